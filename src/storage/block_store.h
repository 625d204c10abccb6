#ifndef KAVO_STORAGE_BLOCK_STORE_H_
#define KAVO_STORAGE_BLOCK_STORE_H_

// Finalised blocks kept as files, one "block_<Index>.gob" per block in one
// directory, in the record file encoding. The store holds no blocks in
// memory and has no lock: every call works on the directory as it is at that
// moment. SaveBlock replaces a file atomically, so a concurrent LoadAll sees
// either the old or the new block, never a partial one.

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "transactions/block.h"

namespace kavo::storage {

class BlockStore {
 public:
  // Creates `path` and its missing parents (0755 before the umask). A failure
  // is ignored here: it shows later as an open error of SaveBlock or an
  // empty LoadAll.
  explicit BlockStore(std::string path);

  // Writes `block` to "block_<Index>.gob" under path(), replacing a block of
  // the same Index. Fails with "open <file>: <cause>" (e.g. "no such file or
  // directory") or the encoder's error; the previous file is then intact.
  kavo::Status SaveBlock(const transactions::Block& block);

  // Every readable block file matching "block_*.gob", in ascending bytewise
  // order of file names (block_10 before block_2). Files that cannot be
  // opened or decoded are skipped silently; a missing or unreadable
  // directory gives an empty list.
  std::vector<std::shared_ptr<transactions::Block>> LoadAll() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<BlockStore> NewBlockStore(std::string path);

}  // namespace kavo::storage

#endif  // KAVO_STORAGE_BLOCK_STORE_H_
