/*
 * Finds a message's block hash by trying a dynamic_cast to each of the three record kinds,
 * ignoring the text in Type().
 */
#include "consensus/messages.h"

namespace kavo::consensus {

const std::string* BlockHashOf(const ConsensusMessage& msg) {
  if (auto* proposal = dynamic_cast<const ProposalMsg*>(&msg)) return &proposal->BlockHash;
  if (auto* prevote = dynamic_cast<const PrevoteMsg*>(&msg)) return &prevote->BlockHash;
  if (auto* precommit = dynamic_cast<const PrecommitMsg*>(&msg)) return &precommit->BlockHash;
  return nullptr;
}

}  // namespace kavo::consensus
