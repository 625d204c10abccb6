#include "auth/sequence_store.h"

#include <utility>

#include "recordfile/recordfile.h"

namespace kavo::auth {

SequenceStore::SequenceStore(StoreFile file) : DurableStore(std::move(file)) {}

Status SequenceStore::Spend(const std::string& address, uint64_t sequence) {
  return Submit(SequenceChange{address, sequence, std::nullopt});
}

uint64_t SequenceStore::Last(const std::string& address) const {
  ReaderLock lock(mu_);
  auto it = last_.find(address);
  return it == last_.end() ? 0 : it->second;
}

Status SequenceStore::LoadFromDisk() {
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  auto bytes = ReadFile();
  if (!bytes) return Fail(bytes.error());
  Map loaded;
  if (bytes->has_value()) {
    if (auto decoded = recordfile::Decode(**bytes, loaded); !decoded) return decoded;
  }
  last_ = loaded;
  staged_ = std::move(loaded);
  encoded_.Reset();
  return {};
}

SequenceOutcome SequenceStore::Stage(SequenceChange& change, bool& changed) {
  auto it = staged_.find(change.address);
  const uint64_t last = it == staged_.end() ? 0 : it->second;
  if (change.sequence <= last) {
    changed = false;
    return Fail(ErrorKind::kConflict,
                "sequência já usada (última aceita: " + std::to_string(last) + ")");
  }
  if (it == staged_.end()) {
    staged_.emplace(change.address, change.sequence);
  } else {
    change.previous = it->second;
    it->second = change.sequence;
  }
  encoded_.Changed(change.address);
  changed = true;
  return {};
}

void SequenceStore::Unstage(const SequenceChange& change, const SequenceOutcome&) {
  if (change.previous) {
    staged_[change.address] = *change.previous;
  } else {
    staged_.erase(change.address);
  }
  encoded_.Changed(change.address);
}

Result<std::string> SequenceStore::Encode() const {
  // Pointers taken here, where writeMu_ is held: EncodeWith calls the
  // writer before it returns, so they stay guarded throughout.
  recordfile::MapCache<Map>* encoded = &encoded_;
  const Map* staged = &staged_;
  return recordfile::EncodeWith<Map>(
      [encoded, staged](recordfile::detail::Writer& w) { return encoded->Put(w, *staged); });
}

void SequenceStore::Publish(const SequenceChange& change, SequenceOutcome&) {
  // Later changes of one address in a batch publish after earlier ones, so
  // the last write is the highest.
  last_[change.address] = change.sequence;
}

}  // namespace kavo::auth
