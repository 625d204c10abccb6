#include "storage/block_store.h"

#include <dirent.h>

#include <algorithm>
#include <utility>

#include "platform/files.h"
#include "recordfile/recordfile.h"

namespace kavo::storage {
namespace {

// The whole name is "block_", any run of characters, ".gob"; the two fixed
// parts may not overlap, hence the minimum length.
bool IsBlockFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "block_";
  constexpr std::string_view kSuffix = ".gob";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

std::vector<std::string> BlockFileNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return names;
  while (const dirent* entry = ::readdir(handle)) {
    std::string_view name(entry->d_name);
    if (IsBlockFileName(name)) names.emplace_back(name);
  }
  ::closedir(handle);
  std::sort(names.begin(), names.end());  // std::string compares bytewise (as unsigned char)
  return names;
}

}  // namespace

BlockStore::BlockStore(std::string path) : path_(std::move(path)) {
  (void)kavo::CreateDirectories(path_);
}

kavo::Status BlockStore::SaveBlock(const transactions::Block& block) {
  std::string file = kavo::JoinPath(path_, "block_" + std::to_string(block.Index) + ".gob");
  return recordfile::SaveFile(file, block);
}

std::vector<std::shared_ptr<transactions::Block>> BlockStore::LoadAll() const {
  std::vector<std::shared_ptr<transactions::Block>> blocks;
  for (const std::string& name : BlockFileNames(path_)) {
    auto block = std::make_shared<transactions::Block>();
    auto loaded = recordfile::LoadFile(kavo::JoinPath(path_, name), *block);
    // A file that vanished, cannot be read or does not hold a block is left
    // out; the caller only ever wants the readable blocks.
    if (loaded && *loaded) blocks.push_back(std::move(block));
  }
  return blocks;
}

std::unique_ptr<BlockStore> NewBlockStore(std::string path) {
  return std::make_unique<BlockStore>(std::move(path));
}

}  // namespace kavo::storage
