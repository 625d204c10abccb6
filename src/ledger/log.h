#ifndef KAVO_LEDGER_LOG_H_
#define KAVO_LEDGER_LOG_H_

// The order of the ledger's entries. Submit stamps the entry with this
// replica's id (and, where entries must be told apart, a serial), places it
// in the order and returns its outcome once THIS replica has applied it, so the answer to a
// client is the outcome of its own entry and a success means the change is
// in this replica's files (and, in cluster mode, in the replicated log).
//
// Implementations:
// - LocalLog (below), single-node mode: the order is the order of the
//   stores' locks and group commits; Submit applies the entry on the
//   caller's thread, so the write throughput and the batching of the
//   stores' saves stay what they are without a log.
// - The cluster mode's log: Submit checks the request
//   (CheckRequest), sets the entry's replica and serial, appends its encoding to the
//   replicated log and waits; one apply thread reads the log in order,
//   decodes each entry, calls Applier::Apply and, for an entry this replica
//   took (entry.replica is its id), hands the outcome to the waiting Submit
//   matched by (replica, serial). A Submit whose append outcome is unknown
//   never reports a success: it fails with kind kIo after a bounded wait.
//
// Every Log is safe for concurrent use: any number of threads may Submit at
// once. Submit must not be called with a lock held that the apply thread may
// need (the round state's, whose handlers run on that thread).

#include <string>
#include <utility>

#include "ledger/applier.h"
#include "ledger/entry.h"
#include "ledger/outcome.h"

namespace kavo::ledger {

class Log {
 public:
  virtual ~Log() = default;
  virtual Outcome Submit(Entry entry) = 0;
};

// The single-node order: applies each entry at once through `applier`, on
// the calling thread, as taken by `replica` (the node id). Holds no lock of
// its own; the Applier and the stores guard themselves. The Applier must
// outlive it.
class LocalLog final : public Log {
 public:
  LocalLog(Applier& applier, std::string replica)
      : applier_(applier), replica_(std::move(replica)) {}
  LocalLog(const LocalLog&) = delete;
  LocalLog& operator=(const LocalLog&) = delete;

  Outcome Submit(Entry entry) override {
    entry.replica = replica_;
    return applier_.Apply(entry);
  }

 private:
  Applier& applier_;
  const std::string replica_;
};

}  // namespace kavo::ledger

#endif  // KAVO_LEDGER_LOG_H_
