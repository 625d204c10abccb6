// GET /accounts/{address} and GET /accounts/{address}/txs, answering the bare
// JSON value (no envelope).

#include <string>
#include <string_view>
#include <vector>

#include "api/handler.h"
#include "api/records.h"
#include "platform/http/http_router.h"
#include "platform/json/json.h"

namespace kavo::api {
namespace {

constexpr std::string_view kAccountsPrefix = "/accounts/";

template <class T>
void WriteBare(http::Response& w, const T& value) {
  w.SetHeader("Content-Type", "application/json");
  json::Writer(w.body).Value(value);
  w.body.push_back('\n');
}

}  // namespace

void Handler::HandleGetBalance(http::Response& w, const http::Request& r) const {
  std::string_view addr = r.path;
  if (addr.starts_with(kAccountsPrefix)) addr.remove_prefix(kAccountsPrefix.size());
  if (auto slash = addr.find('/'); slash != std::string_view::npos) addr = addr.substr(0, slash);
  if (addr.empty()) {
    http::WritePlainError(w, 400, "endereço inválido");
    return;
  }
  BalanceAnswer answer{std::string(addr), 0};
  answer.balance = stores_.startupBalances.GetBalance(answer.address);
  WriteBare(w, answer);
}

void Handler::HandleGetTransactionsByAddress(http::Response& w, const http::Request& r) const {
  std::string_view addr = r.path;
  if (addr.starts_with(kAccountsPrefix)) addr.remove_prefix(kAccountsPrefix.size());
  if (addr.ends_with("/txs")) addr.remove_suffix(4);
  if (addr.empty()) {
    http::WritePlainError(w, 400, "endereço inválido");
    return;
  }
  // Never null: a list without matches is written [].
  std::vector<AccountTransaction> txs;
  // The history index answers in the order of a walk over every block.
  const storage::AccountHistory::Transactions history = stores_.blocks.History().Of(addr);
  txs.reserve(history.size());
  for (const auto& entry : history.Entries()) {
    txs.push_back({entry.block, entry.tx->From, entry.hash, entry.tx->To, entry.tx->Value});
  }
  WriteBare(w, txs);
}

std::optional<storage::AccountHistory::Extent> Handler::HistoryExtent(
    std::string_view address) const {
  return stores_.blocks.History().ExtentOf(address);
}

}  // namespace kavo::api
