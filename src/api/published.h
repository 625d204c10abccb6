#ifndef KAVO_API_PUBLISHED_H_
#define KAVO_API_PUBLISHED_H_

// The stores that start-up hands to the endpoints which are not operations of
// the Handler: the balances loaded at start-up (read by the balance endpoint),
// the block store (the same object as Handler::Store, read by the account
// transaction list) and the proposal store (the governance endpoints).
//
// Publish is called once, before the API listener starts; the handlers then
// read the pointers without a lock. The objects are owned by the caller and
// must outlive every request. The pointers are atomic only so that a test that
// publishes again while nothing is serving is still well defined.

#include "dao/proposal_store.h"
#include "state/state.h"
#include "storage/block_store.h"

namespace kavo::api {

void Publish(state::State* globalState, storage::BlockStore* globalBlockStore,
             dao::ProposalStore* daoStore);

// nullptr until Publish has run.
state::State* GlobalState();
storage::BlockStore* GlobalBlockStore();
dao::ProposalStore* DaoStore();

}  // namespace kavo::api

#endif  // KAVO_API_PUBLISHED_H_
