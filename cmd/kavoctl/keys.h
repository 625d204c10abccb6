#ifndef KAVO_CMD_KAVOCTL_KEYS_H_
#define KAVO_CMD_KAVOCTL_KEYS_H_

// kavoctl's signing keys: one Ed25519 private key per name, each in
// "<dir>/<name>.pem" (PKCS #8, the form `openssl genpkey -algorithm
// ed25519` writes), readable by its owner only, in a directory only its
// owner may enter. Beside each key, "<name>.seq" holds the last sequence
// kavoctl signed with it, so that the next write needs no question to the
// node. A KeyStore is a directory name; it holds no open file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/ed25519.h"
#include "platform/base/error.h"

namespace kavo::ctl {

// The directory of `--keys` (KAVOCTL_KEYS); otherwise
// $XDG_CONFIG_HOME/kavo/keys, or ~/.config/kavo/keys.
std::string DefaultKeysDir();

// A key's name: 1 to 64 letters, digits, ".", "_" or "-", not starting
// with "." (so that it names no hidden file and no path).
bool IsKeyName(std::string_view name);

struct KeyInfo {
  std::string name;
  std::string address;
};

class KeyStore {
 public:
  explicit KeyStore(std::string dir) : dir_(std::move(dir)) {}

  // Makes a new key under `name` and returns its address. Fails with
  // kInvalidInput for a bad name or a name already taken (the old key is
  // never replaced), kIo when the file cannot be written.
  Result<KeyInfo> Create(const std::string& name) const;
  // The key under `name`. Fails with kInvalidInput "no key NAME in DIR" or
  // for a file that is not a private key of ours, kIo when it cannot be
  // read; a key file others may read is refused.
  Result<auth::PrivateKey> Load(const std::string& name) const;
  // Every key, by name.
  Result<std::vector<KeyInfo>> List() const;

  // The last sequence signed with `name`; nullopt when kavoctl never signed
  // with it here.
  Result<std::optional<uint64_t>> LastSequence(const std::string& name) const;
  // Records `sequence` as the last signed with `name`, durably, before the
  // request that carries it is sent: a request whose answer is lost still
  // counts as sent, so its sequence is never used twice.
  Status SetLastSequence(const std::string& name, uint64_t sequence) const;

  const std::string& Dir() const { return dir_; }

 private:
  std::string path(const std::string& name, std::string_view ext) const;
  std::string dir_;
};

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_KEYS_H_
