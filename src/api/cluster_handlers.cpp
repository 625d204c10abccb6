// GET /cluster: a replica's place in the cluster, for operators and kavoctl
// status.
#include <algorithm>

#include "api/envelope.h"
#include "api/handler.h"
#include "api/records.h"
#include "consensus/validator_set.h"

namespace kavo::api {

void Handler::GetCluster(http::Response& w, const http::Request&) const {
  const ClusterView view = config_.cluster();
  ClusterAnswer answer;
  answer.replicaId = view.replicaId;
  answer.cluster = view.clusterName;
  answer.appliedIndex = view.appliedIndex;
  answer.logIndex = view.logIndex;
  // The head is read apart from the applied index: a batch applied between
  // the two reads must not show as a negative lag.
  answer.lag = std::max<int64_t>(0, view.logIndex - view.appliedIndex);
  answer.connected = view.connected;
  answer.caughtUp = view.caughtUp;
  answer.replicas = view.replicas;
  answer.nodeId = config_.nodeID;
  answer.height = view.height;
  const auto set = consensus::NewValidatorSetFromStaking(stores_.stakes, config_.minStake);
  if (const consensus::Validator* proposer = set->SelectProposer(view.height)) {
    answer.proposer = proposer->Address;
    answer.proposes = proposer->Address == config_.nodeID;
  }
  WriteJSON(w, answer);
}

}  // namespace kavo::api
