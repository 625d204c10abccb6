/*
 * Checks how transactions change balances and stakes, and which error text each refusal gives.
 * Balance rules run as a table, each row on a state of its own, while the stake tests drive a
 * shared fixture and look at both the staking store and the balances. Time comes from a fake clock
 * that moves only when a test advances it, so lock periods end at exact seconds. A last test
 * covers a state built without a staking store.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "state/state.h"

namespace kavo::state {
namespace {

using transactions::Transaction;

Transaction Tx(std::string type, std::string from, std::string to, double value,
               uint64_t nonce = 0) {
  Transaction tx;
  tx.Type = std::move(type);
  tx.From = std::move(from);
  tx.To = std::move(to);
  tx.Value = value;
  tx.Nonce = nonce;
  return tx;
}

// A state over a staking store of the test's own, so tests do not see each
// other's stakes.
class ApplyTxTest : public ::testing::Test {
 protected:
  // Declaration order matters: the store is built over the clock and the state over the store, so
  // each must be constructed before, and destroyed after, the one that uses it.
  FakeClock clock_{1'700'000'000};
  staking::StakingStore stakes_{clock_};
  State state_{stakes_, StoreFile()};
};

TEST_F(ApplyTxTest, RulesAndTheirErrors) {
  struct Case {
    const char* name;
    Transaction tx;
    const char* error;  // nullptr: succeeds
    // The whole ledger expected afterwards, zero balances included: sending all 10 leaves alice at
    // 0 rather than absent.
    std::map<std::string, uint64_t> after;
  } cases[] = {
      {"transfer", Tx("TRANSFER", "alice", "bob", 4), nullptr, {{"alice", 6}, {"bob", 4}}},
      {"transfer whole balance",
       Tx("TRANSFER", "alice", "bob", 10),
       nullptr,
       {{"alice", 0}, {"bob", 10}}},
      {"fraction moves its whole part",
       Tx("TRANSFER", "alice", "bob", 10.9),
       nullptr,
       {{"alice", 0}, {"bob", 10}}},
      {"same address checked before value",
       Tx("TRANSFER", "alice", "alice", 0),
       "origem e destino iguais",
       {{"alice", 10}}},
      {"zero value", Tx("TRANSFER", "alice", "bob", 0), "valor inválido", {{"alice", 10}}},
      {"negative value", Tx("TRANSFER", "alice", "bob", -5), "valor inválido", {{"alice", 10}}},
      {"NaN value",
       Tx("TRANSFER", "alice", "bob", std::nan("")),
       "valor inválido",
       {{"alice", 10}}},
      {"below one",
       Tx("TRANSFER", "alice", "bob", 0.5),
       "valor da transferência deve ser maior que zero",
       {{"alice", 10}}},
      {"too little", Tx("TRANSFER", "alice", "bob", 11), "saldo insuficiente", {{"alice", 10}}},
      {"huge value saturates and fails",
       Tx("TRANSFER", "alice", "bob", 1e30),
       "saldo insuficiente",
       {{"alice", 10}}},
      {"lower-case type",
       Tx("transfer", "alice", "bob", 1),
       "tipo de transação não suportado: transfer",
       {{"alice", 10}}},
      {"empty type",
       Tx("", "alice", "bob", 1),
       "tipo de transação não suportado: ",
       {{"alice", 10}}},
      {"stake leaves balances", Tx("STAKE", "alice", "", 100, 3600), nullptr, {{"alice", 10}}},
      {"stake of zero", Tx("STAKE", "alice", "", 0), "valor inválido para stake", {{"alice", 10}}},
      {"stake negative",
       Tx("STAKE", "alice", "", -1),
       "valor inválido para stake",
       {{"alice", 10}}},
      {"unstake of none",
       Tx("UNSTAKE", "alice", "", 0),
       "erro ao aplicar unstake: nenhum stake encontrado",
       {{"alice", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so the stake made by one row cannot turn up in the later "unstake of
    // none" row.
    staking::StakingStore stakes(clock_);
    State state(stakes, StoreFile());
    state.Mint("alice", 10);
    auto applied = state.ApplyTx(c.tx);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(applied) << applied.error().text;
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().text, c.error);
    }
    // Compared for failing rows too, which shows that a refused transaction leaves the balances
    // alone.
    EXPECT_EQ(state.Balances(), c.after);
  }
}

TEST_F(ApplyTxTest, StakeUsesValueAndNonceAsAmountAndPeriod) {
  // The amount loses its fraction, 100.7 becoming 100, and the To address plays no part in a
  // stake.
  ASSERT_TRUE(state_.ApplyTx(Tx("STAKE", "alice", "ignored", 100.7, 3600)));
  auto entry = stakes_.GetStakeInfo("alice");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry, (staking::StakeEntry{100, 1'700'000'000, 3600, true}));

  // A value in (0, 1) passes the check and stakes 0; a Nonce of 2^64 - 1 is
  // a period of -1, so the stake is free at once.
  ASSERT_TRUE(state_.ApplyTx(Tx("STAKE", "bob", "", 0.5, UINT64_MAX)));
  EXPECT_EQ(*stakes_.GetStakeInfo("bob"), (staking::StakeEntry{0, 1'700'000'000, -1, true}));
  // The lock ended at 1,699,999,999, one second before the clock's time, so no advance is needed.
  EXPECT_TRUE(state_.ApplyTx(Tx("UNSTAKE", "bob", "", 0)));
}

TEST_F(ApplyTxTest, SecondStakeIsWrapped) {
  ASSERT_TRUE(state_.ApplyTx(Tx("STAKE", "alice", "", 100, 60)));
  auto again = state_.ApplyTx(Tx("STAKE", "alice", "", 5, 1));
  ASSERT_FALSE(again);
  // The text is the prefix added by applyStake followed by the store's own message.
  EXPECT_EQ(again.error().text, "erro ao aplicar stake: stake já existente — use Unstake primeiro");
  EXPECT_EQ(stakes_.GetStakeInfo("alice")->Amount, 100u);
}

TEST_F(ApplyTxTest, UnstakeReleasesWithoutCrediting) {
  state_.Mint("alice", 10);
  ASSERT_TRUE(state_.ApplyTx(Tx("STAKE", "alice", "", 100, 60)));
  // Neither To nor Value is read when unstaking: bob gains nothing, and the amount released is the
  // one the stake holds.
  auto early = state_.ApplyTx(Tx("UNSTAKE", "alice", "bob", 100));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "erro ao aplicar unstake: stake ainda bloqueado");

  // Exactly the period: the lock is over at its last second, not one second after it.
  clock_.Advance(60);
  ASSERT_TRUE(state_.ApplyTx(Tx("UNSTAKE", "alice", "bob", 100)));
  EXPECT_EQ(stakes_.GetStakeInfo("alice"), nullptr);
  // Still the 10 minted at the start: staking 100 took nothing from the balance, and releasing it
  // adds nothing.
  EXPECT_EQ(state_.Balances(), (std::map<std::string, uint64_t>{{"alice", 10}}));
}

TEST(ApplyTxWithoutStakesTest, StakeRulesFailOnABalancesOnlyState) {
  State state;
  for (const char* type : {"STAKE", "UNSTAKE"}) {
    // A value of 0 would also be refused for a stake, so this pins the order too: the missing
    // store is reported before the value is looked at.
    auto applied = state.ApplyTx(Tx(type, "alice", "", 0));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text, "staking store não está inicializado") << type;
  }
  EXPECT_TRUE(state.Balances().empty());
}

}  // namespace
}  // namespace kavo::state
