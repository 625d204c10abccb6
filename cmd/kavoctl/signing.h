#ifndef KAVO_CMD_KAVOCTL_SIGNING_H_
#define KAVO_CMD_KAVOCTL_SIGNING_H_

// Signed writes from kavoctl and its console: a request signed with one of
// the user's keys (cmd/kavoctl/keys.h) the way a node in the signed-writes
// mode checks it (auth/signature.h), with the key's next sequence.

#include <string>
#include <string_view>

#include "cmd/kavoctl/http_client.h"
#include "cmd/kavoctl/keys.h"
#include "platform/base/error.h"

namespace kavo::ctl {

// Sends one write signed with the key `keyName` of `keys` through `client`
// and returns the node's answer as it came. The sequence is the key's last
// one plus one; a key never used here first asks the node for its address's
// last (GET /accounts/{address}/sequence). The sequence is recorded before
// the request goes out. When the node answers 409 (the key signed
// elsewhere too), the node's last sequence is asked and the write signed
// and sent once more with the one after it: a 409 means nothing was done.
// Fails with the key's errors, the client's, or kIo when the node does not
// tell a sequence. The private key never leaves this process.
Result<HttpReply> SignedSend(const HttpClient& client, const KeyStore& keys,
                             const std::string& keyName, std::string_view method,
                             const std::string& target, const std::string& body);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_SIGNING_H_
