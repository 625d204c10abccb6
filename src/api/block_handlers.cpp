// GET /blocks, GET /blocks/{height}, GET /mempool and GET /params.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/envelope.h"
#include "api/handler.h"
#include "api/page_query.h"
#include "api/records.h"
#include "dao/proposal.h"
#include "staking/rewards.h"

namespace kavo::api {
namespace {

// The height a block file's name gives, for the names SaveBlock writes
// ("block_<decimal>.gob" without leading zeros); nullopt for any other.
std::optional<uint64_t> HeightOfFile(std::string_view name) {
  if (!storage::IsSavedBlockName(name)) return std::nullopt;
  const std::string_view digits = name.substr(6, name.size() - 6 - 4);
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  return ParseDecimal(digits);
}

// The block at `height`: the file SaveBlock names for it, holding a block
// of that Index. A file whose block claims another height is not that
// height's block.
std::shared_ptr<const transactions::Block> BlockAt(const storage::BlockStore& store,
                                                   uint64_t height) {
  auto block = store.LoadBlockFile("block_" + std::to_string(height) + ".gob");
  return block && block->Index == height ? block : nullptr;
}

}  // namespace

void Handler::ListBlocks(http::Response& w, const http::Request& r) const {
  const auto limit = PageLimitOrAnswer(r, w);
  if (!limit) return;
  const QueryNumber before = QueryDecimal(r, "before");
  if (!before.valid) {
    AnswerBadParameter(w, "before");
    return;
  }
  // The names are listed, not read: only the page's files are decoded.
  std::vector<uint64_t> heights;
  for (const std::string& name : stores_.store.ListBlockFiles()) {
    const auto height = HeightOfFile(name);
    if (height && (!before.present || *height < before.value)) heights.push_back(*height);
  }
  std::sort(heights.begin(), heights.end(), std::greater<>());
  // Unreadable files are skipped, but a page tries no more than this many,
  // so a directory of broken files cannot make one request read them all.
  const size_t maxTried = *limit + 64;
  BlockPage page;
  size_t tried = 0;
  for (; tried < heights.size() && tried < maxTried && page.blocks.size() < *limit; ++tried) {
    const auto block = BlockAt(stores_.store, heights[tried]);
    if (!block) continue;
    page.blocks.push_back(BlockSummary{block->Index, block->PrevHash, block->Timestamp,
                                       block->Nonce, block->Hash, block->Txns.size()});
  }
  if (tried < heights.size()) page.next = heights[tried - 1];
  WriteJSON(w, page);
}

void Handler::GetBlock(http::Response& w, const http::Request& r) const {
  const auto height = ParseDecimal(r.Var("height"));
  if (!height) {
    WriteError(w, 400, "altura inválida");
    return;
  }
  const auto block = BlockAt(stores_.store, *height);
  if (!block) {
    WriteError(w, 404, "bloco não encontrado");
    return;
  }
  WriteJSON(w, BlockAnswer{block->Index, block->PrevHash, block->Txns, block->Timestamp,
                           block->Nonce, block->Hash});
}

void Handler::GetMempool(http::Response& w, const http::Request& r) const {
  const auto limit = PageLimitOrAnswer(r, w);
  if (!limit) return;
  transactions::Mempool::Page page = stores_.mempool.Newest(*limit);
  WriteJSON(w, MempoolAnswer{page.bytes, page.size, std::move(page.newest)});
}

void Handler::GetParams(http::Response& w, const http::Request&) const {
  WriteJSON(w, ParamsAnswer{dao::kApprovalPercent, kMaxPageLimit, staking::kRewardRate});
}

}  // namespace kavo::api
