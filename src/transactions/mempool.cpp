#include "transactions/mempool.h"

#include <mutex>
#include <utility>

namespace kavo::transactions {

std::string Mempool::Add(std::shared_ptr<const Transaction> tx) {
  if (!tx) return {};
  // Hashing is the costly part; it needs no lock since nobody changes a
  // transaction once it has been handed over.
  std::string hash = tx->Hash();
  std::unique_lock lock(mu_);
  txs_.push_back(tx);
  byHash_.try_emplace(hash, std::move(tx));
  return hash;
}

std::shared_ptr<const Transaction> Mempool::GetByHash(std::string_view hash) const {
  std::shared_lock lock(mu_);
  auto it = byHash_.find(hash);
  return it == byHash_.end() ? nullptr : it->second;
}

size_t Mempool::size() const {
  std::shared_lock lock(mu_);
  return txs_.size();
}

std::unique_ptr<Mempool> NewMempool() { return std::make_unique<Mempool>(); }

}  // namespace kavo::transactions
