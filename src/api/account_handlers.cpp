// GET /accounts/{address} and GET /accounts/{address}/txs, answering the bare
// JSON value (no envelope).

#include <span>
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

// The answer of a history of at most this many entries is kept with it,
// made once for every request until the history changes; a longer one is
// encoded for each request, where its encoding weighs little against
// sending it, and no memory is held for it.
constexpr size_t kKeptHistoryEntries = 64;

std::vector<AccountTransaction> Records(std::span<const storage::AccountHistory::Entry> entries) {
  std::vector<AccountTransaction> txs;
  txs.reserve(entries.size());
  for (const auto& entry : entries) {
    txs.push_back({entry.block, entry.tx->From, entry.hash, entry.tx->To, entry.tx->Value});
  }
  return txs;
}

// The whole body: the JSON list and its line feed.
std::string RenderHistory(std::span<const storage::AccountHistory::Entry> entries) {
  std::string body = json::Encode(Records(entries));
  body.push_back('\n');
  return body;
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
  // The history index answers in the order of a walk over every block.
  const storage::AccountHistory::Transactions history = stores_.blocks.History().Of(addr);
  if (history.size() > kKeptHistoryEntries) {
    WriteBare(w, Records(history.Entries()));
    return;
  }
  // Never null: a list without matches is written [].
  w.SetHeader("Content-Type", "application/json");
  w.body = history.empty() ? std::string_view("[]\n") : history.Memo(&RenderHistory);
}

std::optional<storage::AccountHistory::Extent> Handler::HistoryExtent(
    std::string_view address) const {
  return stores_.blocks.History().ExtentOf(address);
}

}  // namespace kavo::api
