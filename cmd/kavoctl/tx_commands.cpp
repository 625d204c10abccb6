/*
 * Defines the `tx` and `account` commands: sending and looking up a transaction, and showing an
 * address's balance or its transactions. AddTx and AddAccount bind options to shared argument
 * structs, and a handler later turns a struct into one Api call plus a callback that prints the
 * answer. `account` works both alone and with a subcommand, so it sets its action in a callback of
 * its own.
 */
#include <string>
#include <vector>

#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/units.h"
#include "platform/json/json.h"
#include "transactions/transaction.h"

namespace kavo::ctl::commands {

namespace {

void PrintTransaction(std::ostream& out, const bj::value& tx) {
  Lines lines;
  for (std::string_view k : {"Type", "From", "To", "Value", "Nonce", "Gas", "Signature"})
    lines.emplace_back(std::string(k), MemberText(tx, k));
  PrintLines(out, lines);
}

// The three numbers are kept as text so the option checks can look at what was typed; the "0"
// defaults take the same parsing route as typed values.
struct SendArgs {
  transactions::Transaction tx;
  std::string value, nonce = "0", gas = "0";
};
int TxSend(Context& c, const SendArgs& a) {
  transactions::Transaction tx = a.tx;
  // These dereferences need text that parses, which ValueCheck and AmountCheck on the options are
  // there to ensure.
  tx.Value = *ParseValue(a.value);
  tx.Nonce = *ParseAmount(a.nonce);
  tx.Gas = *ParseAmount(a.gas);
  return Api(c, "POST", "/transaction", json::Encode(tx),
             [&](const bj::value& d) { c.out << MemberText(d, "hash") << "\n"; });
}

struct HashArgs {
  std::string hash;
};
int TxGet(Context& c, const HashArgs& a) {
  return Api(c, "GET", "/transaction/" + PercentEncode(a.hash), "",
             [&](const bj::value& d) { PrintTransaction(c.out, d); });
}

}  // namespace

void AddTx(CLI::App& app, Context& c) {
  CLI::App* tx = app.add_subcommand("tx", "send and look up transactions");
  tx->require_subcommand(1);
  tx->footer("Example:\n  kavoctl tx send --from alice --to bob --value 10");

  auto s = std::make_shared<SendArgs>();
  // Set before add_option so that capture_default_str shows TRANSFER in the help and an omitted
  // --type keeps it.
  s->tx.Type = "TRANSFER";
  CLI::App* send =
      tx->add_subcommand("send", "submit a transaction to the mempool; prints its hash");
  send->add_option("--from", s->tx.From, "sender")->required();
  send->add_option("--to", s->tx.To, "receiver")->required();
  send->add_option("--value", s->value, "amount (a number)")->required()->check(ValueCheck());
  send->add_option("--type", s->tx.Type, "TRANSFER, STAKE or UNSTAKE")->capture_default_str();
  send->add_option("--nonce", s->nonce, "nonce (for a STAKE, the lock period in seconds)")
      ->check(AmountCheck())
      ->capture_default_str();
  send->add_option("--gas", s->gas, "gas")->check(AmountCheck())->capture_default_str();
  send->add_option("--signature", s->tx.Signature, "carried as it is");
  send->footer("Example:\n  kavoctl tx send --from alice --to bob --value 10 --nonce 1");
  OnParsed(send, c, s, &TxSend);

  auto g = std::make_shared<HashArgs>();
  CLI::App* get = tx->add_subcommand("get", "look a transaction up by its hash");
  get->add_option("HASH", g->hash, "64 lower-case hex digits")->required();
  get->footer("Example:\n  kavoctl tx get 3f1a...e9");
  OnParsed(get, c, g, &TxGet);
}

namespace {

int Account(Context& c, const AddressArgs& a) {
  return Api(
      c, "GET", "/accounts/" + PercentEncode(a.address), "",
      [&](const bj::value& d) {
        PrintLines(c.out,
                   {{"address", MemberText(d, "address")}, {"balance", MemberText(d, "balance")}});
      },
      /*enveloped=*/false);
}
int AccountTxs(Context& c, const AddressArgs& a) {
  return Api(
      c, "GET", "/accounts/" + PercentEncode(a.address) + "/txs", "",
      [&](const bj::value& d) {
        // A non-array answer is treated like an empty list, so get_array() below runs only on an
        // array.
        if (!d.is_array() || d.get_array().empty()) {
          c.out << "no transactions\n";
          return;
        }
        std::vector<std::vector<std::string>> rows;
        for (const auto& t : d.get_array()) {
          // The cell order must follow the headings given to PrintTable.
          rows.push_back({MemberText(t, "block"), MemberText(t, "from"), MemberText(t, "to"),
                          MemberText(t, "value"), MemberText(t, "hash")});
        }
        PrintTable(c.out, {"BLOCK", "FROM", "TO", "VALUE", "HASH"}, rows);
      },
      /*enveloped=*/false);
}

}  // namespace

void AddAccount(CLI::App& app, Context& c) {
  auto a = std::make_shared<AddressArgs>();
  CLI::App* account =
      app.add_subcommand("account", "an address's balance (as at the node's start)");
  // Not marked required, because `account txs alice` gives its address to the subcommand and
  // leaves this one empty.
  account->add_option("ADDR", a->address, "the address");
  account->require_subcommand(0, 1);
  account->footer("Examples:\n  kavoctl account alice\n  kavoctl account txs alice");
  auto t = std::make_shared<AddressArgs>();
  CLI::App* txs =
      account->add_subcommand("txs", "the stored transactions an address sent or received");
  txs->add_option("ADDR", t->address, "the address")->required();
  txs->footer("Example:\n  kavoctl account txs alice");
  OnParsed(txs, c, t, &AccountTxs);
  // CLI11 runs this callback for `account txs` too. Without the early return, `account txs alice`
  // would fail here for want of ADDR. The action captures `a` by value, which keeps the struct
  // alive until it runs.
  account->callback([&c, a, txs] {
    if (txs->parsed()) return;
    if (a->address.empty()) throw CLI::RequiredError("ADDR");
    c.action = [&c, a] { return Account(c, *a); };
  });
}

}  // namespace kavo::ctl::commands
