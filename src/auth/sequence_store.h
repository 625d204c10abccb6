#ifndef KAVO_AUTH_SEQUENCE_STORE_H_
#define KAVO_AUTH_SEQUENCE_STORE_H_

// The last sequence the node accepted from each address, kept in a data file
// of its own (a record-file map from address to sequence). Spend is the one
// way a sequence moves: it refuses a sequence not above the last one, and
// otherwise makes the new one durable before it returns, so that the change
// a signed request authorises is applied only once its sequence is on disk.
// A crash between the two costs the client that sequence number (the
// request was not applied, and its sequence is spent); it never lets the
// same request be applied twice.
//
// Safe for concurrent use: a DurableStore, so concurrent Spend calls share
// one write and one fsync, and a sequence becomes visible to Last only
// once it is on disk. Two requests of one address in one batch are checked
// in arrival order against the staged twin, so only one of two equal
// sequences passes. The file is written whole on every save, but its
// encoding is kept between saves in runs of addresses (guarded by writeMu_,
// like the twin it mirrors), so a save encodes again only the runs whose
// sequences moved.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/files/durable_store.h"
#include "recordfile/cache.h"

namespace kavo::auth {

struct SequenceChange {
  std::string address;
  uint64_t sequence = 0;
  std::optional<uint64_t> previous;  // the staged value Stage replaced, for Unstage
};
using SequenceOutcome = Status;

class SequenceStore : private DurableStore<SequenceChange, SequenceOutcome> {
 public:
  explicit SequenceStore(StoreFile file = {});

  // Makes `sequence` the last of `address` on disk. Fails with kConflict
  // "sequência já usada (última aceita: N)" when it is not above the last
  // one (nothing written), or with the save's error, kind kIo, when the
  // save fails (the last sequence is then as it was).
  Status Spend(const std::string& address, uint64_t sequence) EXCLUDES(writeMu_, mu_);

  // The last sequence accepted from `address`; 0 when none.
  uint64_t Last(const std::string& address) const EXCLUDES(mu_);

  // Reads the file (a missing one is an empty store), replacing every
  // sequence the store held. Fails with "open <path>: <cause>", "read
  // <path>: file too large" or the decoder's error, the store left as it
  // was.
  Status LoadFromDisk() EXCLUDES(writeMu_, mu_);

  using DurableStore::DeferSaves;
  using DurableStore::FlushDeferred;
  using DurableStore::Path;

 private:
  using Map = std::map<std::string, uint64_t>;

  SequenceOutcome Stage(SequenceChange& change, bool& changed) override REQUIRES(writeMu_);
  void Unstage(const SequenceChange& change, const SequenceOutcome& outcome) override
      REQUIRES(writeMu_);
  Result<std::string> Encode() const override REQUIRES(writeMu_);
  void Publish(const SequenceChange& change, SequenceOutcome& outcome) override
      REQUIRES(writeMu_, mu_);

  Map last_ GUARDED_BY(mu_);
  // Equal to last_ whenever writeMu_ is free.
  Map staged_ GUARDED_BY(writeMu_);
  // staged_'s encoding; told of every address Stage, Unstage or a load
  // changes.
  mutable recordfile::MapCache<Map> encoded_ GUARDED_BY(writeMu_);
};

}  // namespace kavo::auth

#endif  // KAVO_AUTH_SEQUENCE_STORE_H_
