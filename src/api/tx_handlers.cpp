// POST /transaction and GET /transaction/{hash}.

#include <memory>
#include <string>
#include <utility>

#include "api/envelope.h"
#include "api/handler.h"
#include "api/records.h"
#include "api/save_failure.h"
#include "transactions/transaction.h"

namespace kavo::api {
namespace {

const json::Escaped kReceived("Transação recebida no mempool");

}  // namespace

void Handler::SendTransaction(http::Response& w, const http::Request& r) const {
  transactions::Transaction tx;
  if (!json::DecodeFirstValue(r.body, tx)) {
    WriteError(w, 400, "Transação inválida");
    return;
  }
  // Missing fields (400) and a full pool (503) come back as the outcome.
  const ledger::Outcome outcome = submit(r, ledger::SubmitTransaction{std::move(tx)});
  const auto* accepted = AnswerOr<ledger::TransactionAccepted>(w, outcome);
  if (!accepted) return;
  WriteJSON(w, TransactionAccepted{accepted->hash, &kReceived});
}

void Handler::GetTransactionByHash(http::Response& w, const http::Request& r) const {
  // Compared byte for byte: an upper-case hash names no transaction.
  const std::string_view hash = r.Var("hash");
  if (auto pooled = stores_.mempool.GetByHash(hash)) {
    WriteJSON(w, *pooled);
    return;
  }
  // Only a text that is a transaction hash can name a stored transaction; for
  // any other text this runs on the I/O thread and must read no file.
  if (const auto digest = transactions::ParseHash(hash)) {
    if (auto stored = stores_.blocks.FindTransaction(*digest)) {
      WriteJSON(w, *stored);
      return;
    }
  }
  WriteError(w, 404, "Transação não encontrada");
}

bool Handler::LookupIsSmall(std::string_view hash) const {
  constexpr size_t kSmallText = 4 << 10;
  if (!transactions::ParseHash(hash)) return true;
  auto pooled = stores_.mempool.GetByHash(hash);
  return pooled &&
         pooled->Type.size() + pooled->From.size() + pooled->To.size() + pooled->Signature.size() <=
             kSmallText;
}

bool Handler::LookupReadsBlocks(std::string_view hash) const {
  return transactions::ParseHash(hash) && stores_.mempool.GetByHash(hash) == nullptr;
}

}  // namespace kavo::api
