#ifndef KAVO_CLUSTER_SNAPSHOT_H_
#define KAVO_CLUSTER_SNAPSHOT_H_

// Snapshots of a replica's files kept in etcd, so the log can be compacted
// behind them and a replica that fell behind the compaction can catch up.
//
// Every replica holds byte-identical files after the same entries, so the
// files of any replica right after it applied revision R (its data files,
// its block files, and R itself) are the ledger as of R. Such an image is
// kept in etcd in chunks under "/<name>/snapshot/data/<id>/", since etcd
// refuses requests past ~1.5 MiB; it becomes the snapshot only when the one
// pointer key "/<name>/snapshot/pointer" names it. The pointer is put by a
// transaction conditional on the pointer being as it was read, on this
// replica still holding the maintenance lock, and on the image's first
// chunk existing (chunks of one image are deleted by one range delete), so
// two replicas at work at once can never publish an image that is half
// there or overwrite a newer one.
//
// Compaction runs under the lock, a key held by a lease
// ("/<name>/snapshot/lock"): one replica at a time takes a snapshot at R,
// deletes older images, then, up to the index P of the snapshot R replaced,
// raises the floor ("/<name>/snapshot/floor": log keys at or below it may
// be gone), deletes the log's batches at or below P (the genesis key
// stays: appends and seeding are conditional on it) and compacts etcd's
// revision history up to P. The log so keeps between one and two
// thresholds of batches, and nothing is deleted that the published
// snapshot does not cover.
//
// Installing writes the image's files through the apply journal: Begin
// opens a group at R, the image's files replace them through the journal's
// file system (which keeps each replaced file and marks each one it
// creates), Commit sets
// the applied index to R. A crash in between is undone by the
// journal's Recover at the next start, so the files are the old ones or the
// new ones, never a mix.
//
// Thread safety: one user at a time (the apply thread, or start-up before
// it runs), as the journal it writes through.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/apply_journal.h"
#include "cluster/etcd_client.h"
#include "platform/base/error.h"
#include "platform/files/file_system.h"
#include "platform/files/files.h"

namespace kavo::cluster {

// What the pointer names: the image of the files as of applied revision
// `index`, in `chunks` chunks under the id, `bytes` long, whose SHA-256 is
// `sha256` (hex).
struct SnapshotManifest {
  int64_t index = 0;
  std::string id;
  uint64_t chunks = 0;
  uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const SnapshotManifest&) const = default;
};

// The pointer's value: one line of text, "index id chunks bytes sha256".
std::string EncodeManifest(const SnapshotManifest& manifest);
Result<SnapshotManifest> DecodeManifest(std::string_view text);

// The files of an image, by base name.
struct SnapshotImage {
  int64_t index = 0;
  std::vector<std::pair<std::string, std::string>> dataFiles;
  std::vector<std::pair<std::string, std::string>> blockFiles;
};

// What etcd holds about snapshots, read at one revision.
struct SnapshotState {
  std::optional<SnapshotManifest> newest;
  int64_t pointerModRevision = 0;
  int64_t floor = 0;     // log keys at or below it may be gone
  int64_t revision = 0;  // the store's revision it was read at
};

class Snapshots {
 public:
  struct Options {
    std::string clusterName = "kavo";
    std::string replicaId;
    // The data files an entry may change (the journal's), and the block
    // files: those in `blockDir` that `isBlockFile` accepts.
    std::vector<std::string> dataFiles;
    std::string blockDir;
    NameFilter isBlockFile;
    // Once this many batches are in the log behind the newest snapshot, a
    // replica takes a new one and compacts; 0: never.
    int64_t every = 10000;
    size_t chunkBytes = 512 * 1024;
    // The maintenance lock outlives a replica that dies holding it by this.
    int64_t lockTtlSeconds = 60;
  };

  Snapshots(EtcdClient& client, FileSystem& fs, ApplyJournal& journal, Options options);

  // The image of this replica's files now, which are those of `index`.
  Result<std::string> Take(int64_t index);
  // Decodes an image, refusing names of files this replica does not keep.
  Result<SnapshotImage> Decode(std::string_view image) const;

  // The pointer and the floor, linearizably at `revision` (0: the newest).
  Result<SnapshotState> Read(int64_t revision = 0);
  // The image the manifest names, read at `revision`, its hash checked.
  Result<std::string> Fetch(const SnapshotManifest& manifest, int64_t revision);
  // Replaces this replica's files with the image's, through the journal;
  // the image's index is then the applied index. On failure the files are
  // put back as they were; when even that fails, every later Install fails
  // too, and the next start's Recover puts them back.
  kavo::Status Install(std::string_view image);

  // Called after each group of `batches` applied batches, the last at
  // `applied`: every `every` batches, counts the log
  // behind the newest snapshot, and when it holds `every` batches or more
  // takes the lock, snapshots the files (at `applied`) and compacts. Fails
  // only on etcd or file errors; true when this call published a snapshot.
  Result<bool> AfterApplied(int64_t applied, int64_t batches = 1);
  // Takes the lock, publishes the image of the files as of `applied` and
  // compacts behind it; false when another replica holds the lock or has
  // published as far.
  Result<bool> SnapshotAndCompact(int64_t applied);

  // The index of the newest snapshot this replica published, installed or
  // read; from any thread.
  int64_t NewestIndex() const { return newestIndex_.load(); }

 private:
  // The lock's mod revision once taken; nullopt when another holds it.
  Result<std::optional<int64_t>> lock();
  void unlock(int64_t lockRevision);
  // Puts the image's chunks and then the pointer; the index of the snapshot
  // it replaced (0: none), or nullopt when the pointer moved on or the lock
  // was lost.
  Result<std::optional<int64_t>> publish(int64_t index, const std::string& image,
                                         int64_t lockRevision);
  kavo::Status compact(int64_t index, int64_t lockRevision);
  kavo::Status deleteOtherImages(const std::string& keep, int64_t lockRevision);
  std::string chunkKey(const std::string& id, uint64_t n) const;
  // Install's writes, inside the journal's open batch.
  kavo::Status replaceFiles(const SnapshotImage& image);

  EtcdClient& client_;
  FileSystem& fs_;
  ApplyJournal& journal_;
  const Options options_;
  const std::string pointerKey_;
  const std::string floorKey_;
  const std::string lockKey_;
  const std::string chunksPrefix_;
  const std::string logPrefix_;
  const std::string genesisKey_;
  int64_t sinceCheck_ = 0;
  bool unsafe_ = false;  // an install failed and was not undone
  std::atomic<int64_t> newestIndex_{0};
};

// At start, before the stores load: when etcd answers and its newest
// snapshot is past `applied`, installs it and returns its index; otherwise
// `applied`. An etcd that does not answer is no failure (the apply thread
// keeps trying); a file or image error is.
Result<int64_t> InstallNewerSnapshot(Snapshots& snapshots, int64_t applied);

}  // namespace kavo::cluster

#endif  // KAVO_CLUSTER_SNAPSHOT_H_
