#ifndef KAVO_CMD_KAVOCTL_UI_COMMAND_H_
#define KAVO_CMD_KAVOCTL_UI_COMMAND_H_

// What `kavoctl ui` hands its server (cmd/kavoctl/ui/server.h): the way to
// the node through kavoctl's own clients, so the page's requests carry the
// global options (--node, --cacert, --user, ...), and the user's keys. A
// write the page names a key for is signed exactly as `--key` signs one
// (SignedSend, with the key's sequence kept beside it); the key never
// leaves this process.

#include <optional>
#include <string_view>
#include <vector>

#include "cmd/kavoctl/http_client.h"
#include "cmd/kavoctl/keys.h"
#include "cmd/kavoctl/ui/server.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"

namespace kavo::ctl {

// Safe for use from several threads at once, as the console's forwarding
// pool uses it.
class ConsoleUpstream {
 public:
  ConsoleUpstream(HttpClient api, std::optional<HttpClient> metrics, KeyStore keys)
      : api_(std::move(api)), metrics_(std::move(metrics)), keys_(std::move(keys)) {}

  // A ui::Forward: sends the request, signed with the key `key` unless it is
  // empty. A front door's own answer (its refusal, a redirect) fails with
  // kIo and the text the CLI shows for it; a key that cannot sign fails with
  // its kInvalidInput error.
  Result<ui::UpstreamReply> Send(ui::Upstream to, std::string_view method, std::string_view target,
                                 std::string_view body, std::string_view key);

  // A ui::ListKeys: the names and addresses of the keys in the directory.
  Result<std::vector<ui::KeyEntry>> Keys() const;

 private:
  HttpClient api_;
  std::optional<HttpClient> metrics_;
  KeyStore keys_;
  // Signed writes go one at a time: a key's next sequence is read from its
  // file and written back, and two writes at once would take the same one.
  // Held while the node answers; only the page's signed writes wait on it.
  Mutex signing_;
};

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_UI_COMMAND_H_
