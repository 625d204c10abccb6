#include "api/handler.h"

#include "api/envelope.h"
#include "api/save_failure.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kavo::api {

std::unique_ptr<Handler> NewHandler(HandlerConfig config) {
  if (config.clock == nullptr) config.clock = &SystemClock();
  auto h = std::make_unique<Handler>();
  h->Store = storage::NewBlockStore(config.blockDir);
  h->Mempool = transactions::NewMempool(config.mempoolMaxBytes);
  h->StakingStore = std::make_shared<staking::StakingStore>(*config.clock);
  h->config = std::move(config);
  return h;
}

std::map<std::string, uint64_t> Handler::snapshotStakes() const {
  std::map<std::string, uint64_t> stakes;
  for (const auto& [address, entry] : StakingStore->Snapshot())
    stakes.emplace(address, entry.Amount);
  return stakes;
}

std::string Handler::stakingPath() const { return JoinPath(config.dataDir, "staking.db"); }

std::string Handler::proposalsPath() const { return JoinPath(config.dataDir, "proposals.db"); }

void ReportSaveFailure(http::Response& w, const std::string& path, const Error& cause) {
  log::Printf("❌ Erro ao salvar {}: {}", path, cause.text);
  WriteError(w, 500, "erro ao salvar dados: " + cause.text);
}

}  // namespace kavo::api
