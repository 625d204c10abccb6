/*
 * Holds three process-wide pointers that start-up sets and request handlers read, without owning
 * what they point to.
 */
#include "api/published.h"

#include <atomic>

namespace kavo::api {
namespace {

std::atomic<state::State*> globalState{nullptr};
std::atomic<storage::BlockStore*> globalBlockStore{nullptr};
std::atomic<dao::ProposalStore*> daoStore{nullptr};

}  // namespace

void Publish(state::State* state, storage::BlockStore* blockStore, dao::ProposalStore* dao) {
  // The release pairs with the getters' acquire: a thread that sees the pointer also sees what was
  // written to the object before Publish.
  globalState.store(state, std::memory_order_release);
  globalBlockStore.store(blockStore, std::memory_order_release);
  daoStore.store(dao, std::memory_order_release);
}

state::State* GlobalState() { return globalState.load(std::memory_order_acquire); }
storage::BlockStore* GlobalBlockStore() { return globalBlockStore.load(std::memory_order_acquire); }
dao::ProposalStore* DaoStore() { return daoStore.load(std::memory_order_acquire); }

}  // namespace kavo::api
