#ifndef KAVO_API_API_TEST_UTIL_H_
#define KAVO_API_API_TEST_UTIL_H_

// A node's API in-process: a Handler over stores of the fixture's own, in
// temporary directories, and the real route table. Call() builds the
// Request the server would (path percent-decoded, query kept raw), so every
// test goes through routing exactly as a client's request does. The writes
// go through a LocalLog over an Applier of the same stores, as in the node.
// One clock, standing still until a test moves it, stamps the entries: it
// drives the stakes, rewards and proposals.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "api/router.h"
#include "dao/proposal_store.h"
#include "ledger/applier.h"
#include "ledger/log.h"
#include "platform/base/clock.h"
#include "platform/files/testing/scratch_dir.h"
#include "platform/http/http.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/mempool.h"

namespace kavo::api::testing {

inline constexpr int64_t kT0 = 1'700'000'000;
inline constexpr int64_t kDay = 86'400;

// "%41" → "A"; a malformed escape is kept as it is (the tests send none).
inline std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

class ApiTest : public ::testing::Test {
 protected:
  // The stores' directory below root_; override to point it somewhere
  // unwritable.
  virtual std::string DataDir() { return (root_ / "data").string(); }
  // Runs for every accepted transaction; override to count them.
  virtual void OnTransactionAccepted() {}

  void SetUp() override {
    std::filesystem::create_directories(root_ / "data");
    stakesStore_ = std::make_unique<staking::StakingStore>(
        clock_, StoreFile(JoinPath(DataDir(), "staking.db"), PosixFileSystem()));
    daoStore_ = std::make_unique<dao::ProposalStore>(
        clock_, StoreFile(JoinPath(DataDir(), "proposals.db"), PosixFileSystem()),
        StoreFile(JoinPath(DataDir(), "proposal_tallies.db"), PosixFileSystem()));
    ledgerState_ = std::make_unique<state::State>(
        *stakesStore_, StoreFile(JoinPath(DataDir(), "state.gob"), PosixFileSystem()));
    applier_ = std::make_unique<ledger::Applier>(
        ledger::ApplierParts{.mempool = mempool_,
                             .stakes = *stakesStore_,
                             .proposals = *daoStore_,
                             .balances = *ledgerState_,
                             .blocks = blocks_},
        ledger::ApplierOptions{.finalizedHeight = std::nullopt,
                               .onTransactionAccepted = [this] { OnTransactionAccepted(); },
                               .onBlockSaved = {},
                               .onMessage = {}});
    log_ = std::make_unique<ledger::LocalLog>(*applier_, "node-A");
    handler_ = NewHandler(
        HandlerStores{
            .blocks = blocks_,
            .mempool = mempool_,
            .stakes = *stakesStore_,
            .startupBalances = state_,
            .proposals = *daoStore_,
            .ledger = *log_,
        },
        HandlerConfig{.clock = &clock_, .ready = {}, .nodeID = "node-A", .minStake = 100});
    router_ = NewRouter(*handler_);
  }

  http::Response Call(std::string method, std::string_view target, std::string body = "") {
    http::Request request;
    request.method = request.Keep(std::move(method));
    request.target = request.Keep(std::string(target));
    std::string_view path = request.target;
    if (auto q = path.find('?'); q != std::string_view::npos) {
      request.rawQuery = path.substr(q + 1);
      path = path.substr(0, q);
    }
    request.path = request.Keep(PercentDecode(path));
    request.body = std::move(body);
    http::Response response;
    router_->Serve(request, response);
    return response;
  }

  static std::string Header(const http::Response& r, std::string_view name) {
    const std::string* value = r.FindHeader(name);
    return value ? *value : "<none>";
  }

  static std::string ErrorBody(std::string_view text) {
    return "{\"error\":\"" + std::string(text) + "\",\"success\":false}\n";
  }
  static std::string DataBody(std::string_view json) {
    return "{\"data\":" + std::string(json) + ",\"success\":true}\n";
  }

  // First member, so the files outlive the stores and handler that use them.
  kavo::testing::ScratchDir scratch_{"kavo-api-"};
  const std::filesystem::path root_ = scratch_.Path();
  FakeClock clock_{kT0};
  storage::BlockStore blocks_{(root_ / "blocks").string(), PosixFileSystem()};
  transactions::Mempool mempool_;
  // Built in SetUp, with their files in DataDir().
  std::unique_ptr<staking::StakingStore> stakesStore_;
  state::State state_;
  std::unique_ptr<dao::ProposalStore> daoStore_;
  // The balances finalisations would change; the API's state_ stays apart.
  std::unique_ptr<state::State> ledgerState_;
  std::unique_ptr<ledger::Applier> applier_;
  std::unique_ptr<ledger::LocalLog> log_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<http::Router> router_;
};

}  // namespace kavo::api::testing

#endif  // KAVO_API_API_TEST_UTIL_H_
