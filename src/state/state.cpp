#include "state/state.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/base/numeric.h"
#include "recordfile/recordfile.h"

namespace kavo::state {

uint64_t State::GetBalance(const std::string& addr) const {
  ReaderLock lock(mu_);
  auto it = balances_.find(addr);
  return it == balances_.end() ? 0 : it->second;
}

kavo::Status State::Transfer(const std::string& from, const std::string& to, uint64_t amount) {
  WriterLock lock(mu_);
  if (from == to)
    return kavo::Fail(ErrorKind::kInvalidInput, "origem e destino não podem ser iguais");
  return transferLocked(from, to, amount);
}

void State::Mint(const std::string& to, uint64_t amount) {
  WriterLock lock(mu_);
  uint64_t& balance = balances_[to];
  uint64_t credited = 0;
  balance = __builtin_add_overflow(balance, amount, &credited)
                ? std::numeric_limits<uint64_t>::max()
                : credited;
}

kavo::Status State::SaveToDisk() const {
  // Only the owning task saves and loads, but taking mu_ costs nothing and
  // keeps a stray concurrent caller from reading a map being changed.
  ReaderLock lock(mu_);
  return file_.Write(std::chrono::steady_clock::now(), recordfile::Encode(balances_));
}

kavo::Status State::LoadFromDisk() {
  WriterLock lock(mu_);
  auto bytes = file_.Read();
  if (!bytes) return kavo::Fail(bytes.error());
  if (!bytes->has_value()) {
    balances_.clear();
    return {};
  }
  return recordfile::Decode(**bytes, balances_);
}

kavo::Status State::ReplaceFromDisk() {
  // Decoded without the lock: readers go on with the old balances until
  // the swap.
  auto bytes = file_.Read();
  if (!bytes) return kavo::Fail(bytes.error());
  std::map<std::string, uint64_t> loaded;
  if (bytes->has_value()) {
    if (auto decoded = recordfile::Decode(**bytes, loaded); !decoded) return decoded;
  }
  {
    WriterLock lock(mu_);
    balances_.swap(loaded);
  }
  // The old balances are freed here, with no reader held up.
  return {};
}

std::map<std::string, uint64_t> State::Balances() const {
  ReaderLock lock(mu_);
  return balances_;
}

std::unique_ptr<State> NewState() { return std::make_unique<State>(); }

uint64_t ValueToAmount(double value) { return SaturatingUint64(value); }

int64_t NonceToPeriod(uint64_t nonce) { return std::bit_cast<int64_t>(nonce); }

}  // namespace kavo::state
