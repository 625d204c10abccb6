// POST /transaction and GET /transaction/{hash}.

#include <memory>
#include <string>
#include <utility>

#include "api/envelope.h"
#include "api/handler.h"
#include "api/records.h"
#include "transactions/transaction.h"

namespace kavo::api {
void Handler::SendTransaction(http::Response& w, const http::Request& r) const {
  transactions::Transaction tx;
  if (!json::DecodeFirstValue(r.body, tx)) {
    WriteError(w, 400, "Transação inválida");
    return;
  }
  std::optional<auth::Grant> grant;
  if (!authorize(w, r, tx.From, grant)) return;
  // Only these three are required; a negative or fractional Value passes, and
  // the signature is carried without being looked at.
  if (tx.From.empty() || tx.To.empty() || tx.Value == 0) {
    WriteError(w, 400, "Campos obrigatórios faltando");
    return;
  }
  if (!spend(w, grant)) return;
  auto hash = stores_.mempool.Add(std::make_shared<const transactions::Transaction>(std::move(tx)));
  if (!hash) {
    // A full pool refuses (503); only accepted transactions are counted.
    WriteError(w, hash.error());
    return;
  }
  if (config_.onTransactionAccepted) config_.onTransactionAccepted();
  WriteJSON(w, TransactionAccepted{std::move(*hash), "Transação recebida no mempool"});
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
    if (auto stored = stores_.store.FindTransaction(*digest)) {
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
