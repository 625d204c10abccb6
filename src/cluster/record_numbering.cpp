#include "cluster/record_numbering.h"

#include <map>
#include <memory>
#include <string>

#include "dao/proposal_store.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"
#include "transactions/block.h"

namespace kavo::cluster {

void NumberRecordShapes() {
  // What State, StakingStore, ProposalStore and BlockStore encode; empty
  // values number the same shapes as full ones.
  (void)recordfile::Encode(std::map<std::string, uint64_t>{});
  (void)recordfile::Encode(std::map<std::string, std::shared_ptr<const staking::StakeEntry>>{});
  (void)recordfile::Encode(dao::ProposalStoreFile{.proposals = {}, .nextID = 0});
  (void)recordfile::Encode(transactions::Block{});
}

}  // namespace kavo::cluster
