#ifndef KAVO_PLATFORM_FILES_DURABLE_STORE_H_
#define KAVO_PLATFORM_FILES_DURABLE_STORE_H_

// The durable half of a store that keeps its data in one file: the store
// derives from DurableStore, keeps its rules, and gets group commit, the
// save, the rollback and the save observer from here, written once.
//
// A store keeps two copies of its state: the live one, which readers see
// under mu_, and a staged twin under writeMu_, equal to the live one
// whenever writeMu_ is free. A durable write goes through Submit; the
// batch's committer, holding writeMu_ throughout:
//   1. stages every change of the batch in the twin (Stage),
//   2. encodes the twin and writes it to the file, synced (Encode, then the
//      atomic write through the file system),
//   3. on failure takes the staged changes back (Unstage) and fails each
//      with the save's error, kind kIo;
//   4. on success publishes them to the live state in one step that holds
//      writeMu_ and mu_ (Publish), so nothing of the batch is visible
//      before it is on disk and no other change slips between the save and
//      the publication;
//   5. then, with no lock held, runs AfterPublish.
// Changes outside the durable path take writeMu_ and then mu_ and make
// themselves in both copies. Lock order: writeMu_, then mu_; the store's
// own locks come after both.
//
// Every write of the file goes through one path: the durable writes' commit
// and SaveNow both encode the staged twin and write it holding writeMu_, so
// writes run one at a time and each writes the newest state: an older copy
// can never be renamed over a newer one.
//
// The observer hears of every save (seconds and success) on the writing
// thread, with writeMu_ held: it must be quick and must not call back into
// the store.
//
// Deferred saves (DeferSaves, FlushDeferred) serve one owner that applies a
// run of changes on one thread and saves each file once for all of them
// (the cluster's apply of a log batch): while deferred, a durable write
// stages and publishes its change and succeeds without writing the file,
// and FlushDeferred then writes it once. The change is visible before it is
// on disk, so that owner answers nobody before the flush succeeded, keeps
// in its own journal what a crash before the flush would lose, and is the
// only writer while it defers.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/group_commit.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/files/files.h"

namespace kavo {

// Where a store keeps its data and who hears of its saves.
struct StoreFile {
  StoreFile() = default;
  StoreFile(std::string path, FileSystem& fs, SaveObserver onSave = {})
      : path(std::move(path)), fs(&fs), onSave(std::move(onSave)) {}

  // False for the default: a store without a file loads nothing and every
  // save of it fails.
  bool Exists() const { return fs != nullptr && !path.empty(); }
  // The file's bytes through `fs`; nullopt when there is no file to read.
  // Fails as ReadFileIfExists does.
  Result<std::optional<std::string>> Read() const {
    if (!Exists()) return std::optional<std::string>();
    return ReadFileIfExists(*fs, path);
  }
  // Replaces the file with `bytes` (WriteFileAtomically) and tells the
  // observer how long it took since `start` and whether it succeeded.
  Status Write(std::chrono::steady_clock::time_point start,
               const Result<std::string>& bytes) const {
    Status saved = !bytes     ? Fail(bytes.error())
                   : Exists() ? WriteFileAtomically(*fs, path, *bytes)
                              : Fail(ErrorKind::kIo, "open " + path + ": the store has no file");
    if (onSave) {
      onSave(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             saved.has_value());
    }
    return saved;
  }

  std::string path;
  FileSystem* fs = nullptr;
  SaveObserver onSave;
};

template <class Change, class Outcome>
class DurableStore {
 public:
  DurableStore(const DurableStore&) = delete;
  DurableStore& operator=(const DurableStore&) = delete;

  // The file the durable writes replace.
  const std::string& Path() const { return file_.path; }

  // The store's reader lock, named so that a caller's lock can be declared
  // to come before it.
  SharedMutex& Mu() const RETURN_CAPABILITY(mu_) { return mu_; }

  // Writes the store as it is now to its file: for a tool that fills a
  // store with changes outside the durable path and then saves it once.
  // Fails with the atomic write's error or the encoder's.
  Status SaveNow() const EXCLUDES(writeMu_) {
    MutexLock write(writeMu_);
    Status saved = writeFile();
    // The newest state is on disk, deferred changes included.
    if (saved) pending_ = false;
    return saved;
  }

  // Starts or ends deferring the durable writes' saves (see above). Ending
  // it writes nothing: a deferred change not yet flushed stays pending for
  // the next FlushDeferred or save.
  void DeferSaves(bool defer) EXCLUDES(writeMu_) {
    MutexLock write(writeMu_);
    deferred_ = defer;
  }

  // Writes the file once for every change deferred since the last save;
  // nothing when there is none. On failure the changes stay pending (in
  // memory, published) and a later call writes them: the save has nothing
  // to take back, since the owner answered nobody yet.
  Status FlushDeferred() EXCLUDES(writeMu_) {
    MutexLock write(writeMu_);
    if (!pending_) return {};
    Status saved = SaveBeside();
    if (saved) saved = writeFile();
    if (saved) pending_ = false;
    return saved;
  }

  // Told, with the number of changes queued, each time a durable write
  // joins the queue; called with the queue's lock held, so it must not
  // call into the store. For tests that build a batch of known changes.
  void SetQueueHook(std::function<void(size_t queued)> hook) {
    writes_.SetQueueHook(std::move(hook));
  }

 protected:
  explicit DurableStore(StoreFile file)
      : file_(std::move(file)),
        writes_([this](std::vector<Change>& changes) { return commit(changes); }) {}
  virtual ~DurableStore() = default;

  // Returns once a save carrying `change` has succeeded or failed.
  Outcome Submit(Change change) EXCLUDES(writeMu_, mu_) {
    return writes_.Submit(std::move(change));
  }

  // Applies `change` to the staged twin only and returns its outcome; true
  // in `changed` when the file must be written for it. May record in
  // `change` what Unstage needs.
  virtual Outcome Stage(Change& change, bool& changed) REQUIRES(writeMu_) = 0;
  // Takes back a change Stage applied with success; called newest first.
  virtual void Unstage(const Change& change, const Outcome& outcome) REQUIRES(writeMu_) = 0;
  // The bytes of the staged twin, as the file holds them.
  virtual Result<std::string> Encode() const REQUIRES(writeMu_) = 0;
  // Given back the bytes of each write of the file once it is done,
  // succeeded or not, so that the next Encode can fill the same buffer: a
  // large file's buffer is then not allocated (and its pages faulted in)
  // afresh for every save.
  virtual void Reuse(std::string /*bytes*/) const REQUIRES(writeMu_) {}
  // Writes what the staged batch keeps in files of the store's own beside
  // its file, before that file is replaced; a failure takes the batch back
  // as a failed save of the file does.
  virtual Status SaveBeside() REQUIRES(writeMu_) { return {}; }
  // Makes a saved change visible in the live state; may replace the outcome
  // (a store answers with its live record).
  virtual void Publish(const Change& change, Outcome& outcome) REQUIRES(writeMu_, mu_) = 0;
  // After the batch was published, without locks: effects that must follow
  // the save (the proposals' execution).
  virtual void AfterPublish(std::span<const Change>, std::span<const Outcome>) {}

  // The file's bytes, for the store's load; nullopt when there is none.
  Result<std::optional<std::string>> ReadFile() const { return file_.Read(); }

  mutable Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  mutable SharedMutex mu_;

 private:
  std::vector<Outcome> commit(std::vector<Change>& changes) EXCLUDES(writeMu_, mu_) {
    std::vector<Outcome> outcomes;
    outcomes.reserve(changes.size());
    bool published;
    {
      MutexLock write(writeMu_);
      published = deferred_ ? stageOnly(changes, outcomes) : stageAndSave(changes, outcomes);
      if (published) publish(changes, outcomes);
    }
    if (published) AfterPublish(changes, outcomes);
    return outcomes;
  }

  // Stages the batch and saves the twin; false after a failed save, which
  // took the batch back.
  bool stageAndSave(std::vector<Change>& changes, std::vector<Outcome>& outcomes)
      REQUIRES(writeMu_) {
    bool changed = false;
    for (Change& change : changes) {
      bool changedOne = false;
      outcomes.push_back(Stage(change, changedOne));
      changed = changed || changedOne;
    }
    if (!changed) return true;
    Status saved = SaveBeside();
    if (saved) saved = writeFile();
    if (saved) return true;
    rollBack(changes, outcomes, saved.error());
    return false;
  }

  // Encodes the staged twin and writes it to the file; the save's time
  // counts from before the encoding.
  Status writeFile() const REQUIRES(writeMu_) {
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> bytes = Encode();
    Status saved = file_.Write(start, bytes);
    if (bytes) Reuse(std::move(*bytes));
    return saved;
  }

  // A deferred batch: staged and, by the caller, published; its save is left
  // to FlushDeferred.
  bool stageOnly(std::vector<Change>& changes, std::vector<Outcome>& outcomes) REQUIRES(writeMu_) {
    for (Change& change : changes) {
      bool changed = false;
      outcomes.push_back(Stage(change, changed));
      pending_ = pending_ || changed;
    }
    return true;
  }

  // The one way a batch becomes visible: writeMu_ held since it was staged.
  void publish(std::span<const Change> changes, std::span<Outcome> outcomes) REQUIRES(writeMu_) {
    WriterLock lock(mu_);
    for (size_t i = 0; i < changes.size(); ++i) {
      if (outcomes[i]) Publish(changes[i], outcomes[i]);
    }
  }

  // Newest first, so that two changes of one thing in a batch come out as
  // they went in.
  void rollBack(std::span<const Change> changes, std::span<Outcome> outcomes, const Error& cause)
      REQUIRES(writeMu_) {
    for (size_t i = changes.size(); i-- > 0;) {
      if (outcomes[i]) Unstage(changes[i], outcomes[i]);
    }
    for (Outcome& outcome : outcomes) {
      if (outcome) outcome = Fail(ErrorKind::kIo, cause.text);
    }
  }

  const StoreFile file_;
  GroupCommit<Change, Outcome> writes_;
  bool deferred_ GUARDED_BY(writeMu_) = false;
  // A deferred change is staged and published but not yet written.
  mutable bool pending_ GUARDED_BY(writeMu_) = false;
};

}  // namespace kavo

#endif  // KAVO_PLATFORM_FILES_DURABLE_STORE_H_
