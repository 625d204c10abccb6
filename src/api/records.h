#ifndef KAVO_API_RECORDS_H_
#define KAVO_API_RECORDS_H_

// The bodies the endpoints read and the answer objects they write. Each record
// declares its JSON members once, here; the endpoints never build JSON by hand.

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json/json.h"

namespace kavo::api {

// Body of POST /stake.
struct StakeRequest {
  std::string Address;
  uint64_t Amount = 0;
  int64_t Duration = 0;
};
constexpr auto JsonFields(const StakeRequest*) {
  return std::tuple{json::Field{"address", &StakeRequest::Address},
                    json::Field{"amount", &StakeRequest::Amount},
                    json::Field{"duration", &StakeRequest::Duration}};
}

// Body of POST /dao/proposals.
struct CreateProposalRequest {
  std::string Title;
  std::string Content;
  std::string Type;
  std::string Creator;
  int64_t Duration = 0;
};
constexpr auto JsonFields(const CreateProposalRequest*) {
  return std::tuple{json::Field{"title", &CreateProposalRequest::Title},
                    json::Field{"content", &CreateProposalRequest::Content},
                    json::Field{"type", &CreateProposalRequest::Type},
                    json::Field{"creator", &CreateProposalRequest::Creator},
                    json::Field{"duration", &CreateProposalRequest::Duration}};
}

// Body of POST /dao/proposals/{id}/vote. A vote without "approve" is a no.
struct VoteRequest {
  std::string Address;
  bool Approve = false;
};
constexpr auto JsonFields(const VoteRequest*) {
  return std::tuple{json::Field{"address", &VoteRequest::Address},
                    json::Field{"approve", &VoteRequest::Approve}};
}

// Answer of POST /transaction.
struct TransactionAccepted {
  std::string hash;
  std::string message;
};
constexpr auto JsonFields(const TransactionAccepted*) {
  return std::tuple{json::Field{"hash", &TransactionAccepted::hash},
                    json::Field{"message", &TransactionAccepted::message}};
}

// Answer of POST /stake.
struct MessageAnswer {
  std::string message;
};
constexpr auto JsonFields(const MessageAnswer*) {
  return std::tuple{json::Field{"message", &MessageAnswer::message}};
}

// Answer of POST /unstake; members in key order.
struct UnstakeAnswer {
  uint64_t reward = 0;
  uint64_t total = 0;
  uint64_t unstaked = 0;
};
constexpr auto JsonFields(const UnstakeAnswer*) {
  return std::tuple{json::Field{"reward", &UnstakeAnswer::reward},
                    json::Field{"total", &UnstakeAnswer::total},
                    json::Field{"unstaked", &UnstakeAnswer::unstaked}};
}

// Answer of GET /accounts/{address}.
struct BalanceAnswer {
  std::string address;
  uint64_t balance = 0;
};
constexpr auto JsonFields(const BalanceAnswer*) {
  return std::tuple{json::Field{"address", &BalanceAnswer::address},
                    json::Field{"balance", &BalanceAnswer::balance}};
}

// One element of GET /accounts/{address}/txs; members in key order. `hash` is
// the transaction's own hash, not its block's.
struct AccountTransaction {
  uint64_t block = 0;
  std::string from;
  std::string hash;
  std::string to;
  double value = 0;
};
constexpr auto JsonFields(const AccountTransaction*) {
  return std::tuple{json::Field{"block", &AccountTransaction::block},
                    json::Field{"from", &AccountTransaction::from},
                    json::Field{"hash", &AccountTransaction::hash},
                    json::Field{"to", &AccountTransaction::to},
                    json::Field{"value", &AccountTransaction::value}};
}

}  // namespace kavo::api

#endif  // KAVO_API_RECORDS_H_
