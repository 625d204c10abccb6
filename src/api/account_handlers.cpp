// GET /accounts/{address} and GET /accounts/{address}/txs: free functions over
// the published stores, answering the bare JSON value (no envelope).

#include <string>
#include <string_view>
#include <vector>

#include "api/handler.h"
#include "api/published.h"
#include "api/records.h"
#include "platform/http_router.h"
#include "platform/json.h"

namespace kavo::api {
namespace {

constexpr std::string_view kAccountsPrefix = "/accounts/";

template <class T>
void WriteBare(http::Response& w, const T& value) {
  w.SetHeader("Content-Type", "application/json");
  w.body += json::Encode(value);
  w.body.push_back('\n');
}

}  // namespace

void HandleGetBalance(http::Response& w, const http::Request& r) {
  std::string_view addr = r.path;
  if (addr.starts_with(kAccountsPrefix)) addr.remove_prefix(kAccountsPrefix.size());
  if (auto slash = addr.find('/'); slash != std::string_view::npos) addr = addr.substr(0, slash);
  if (addr.empty()) {
    http::WritePlainError(w, 400, "endereço inválido");
    return;
  }
  BalanceAnswer answer{std::string(addr), 0};
  // Start-up publishes the state before the listener opens; a handler called
  // without it (only possible outside the node) reports an empty ledger.
  if (const state::State* state = GlobalState()) answer.balance = state->GetBalance(answer.address);
  WriteBare(w, answer);
}

void HandleGetTransactionsByAddress(http::Response& w, const http::Request& r) {
  std::string_view addr = r.path;
  if (addr.starts_with(kAccountsPrefix)) addr.remove_prefix(kAccountsPrefix.size());
  if (addr.ends_with("/txs")) addr.remove_suffix(4);
  if (addr.empty()) {
    http::WritePlainError(w, 400, "endereço inválido");
    return;
  }
  // Never null: a list without matches is written [].
  std::vector<AccountTransaction> txs;
  if (const storage::BlockStore* store = GlobalBlockStore()) {
    for (const auto& block : store->LoadAll()) {
      for (const auto& tx : block->Txns) {
        // "or else": a transaction from addr to addr is listed once.
        if (tx->From == addr || tx->To == addr) {
          txs.push_back({block->Index, tx->From, tx->Hash(), tx->To, tx->Value});
        }
      }
    }
  }
  WriteBare(w, txs);
}

}  // namespace kavo::api
