// The chain as the node stores it: `block list`, `block show HEIGHT` and
// `mempool`, over the node's read routes for blocks and the mempool.

#include <string>
#include <vector>

#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/units.h"
#include "fmt/format.h"

namespace kavo::ctl::commands {

namespace {

// The page sizes the node accepts.
constexpr uint64_t kMinLimit = 1;
constexpr uint64_t kMaxLimit = 100;

// CLI11 takes an empty string from a validator as acceptance and anything else as the error text.
// The bounds are inclusive: 1 and 100 pass, while 0, 101 and text that ParseAmount rejects get the
// message. The lambda leaves `s` as typed, and that text later goes into the URL.
CLI::Validator LimitCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        auto n = ParseAmount(s);
        if (n && *n >= kMinLimit && *n <= kMaxLimit) return std::string();
        return fmt::format("invalid limit \"{}\": expected {} to {}", s, kMinLimit, kMaxLimit);
      },
      "N");
}

// Same contract as LimitCheck, but with no range of its own: whatever ParseAmount accepts passes,
// and a height above the chain's end is left to the node's answer.
CLI::Validator HeightCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return ParseAmount(s) ? std::string()
                              : "invalid height \"" + s + "\": expected an unsigned integer";
      },
      "HEIGHT");
}

// Transactions as rows: a block's or the mempool's.
void PrintTransactions(std::ostream& out, const bj::value* txs, std::string_view none) {
  // A missing member, a value that is not an array and an empty array are all treated as no
  // transactions, so the caller need not check before calling.
  if (txs == nullptr || !txs->is_array() || txs->get_array().empty()) {
    out << none << "\n";
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& t : txs->get_array()) {
    // The cells must stay in the order of the headings passed to PrintTable below.
    rows.push_back({MemberText(t, "Type"), MemberText(t, "From"), MemberText(t, "To"),
                    MemberText(t, "Value"), MemberText(t, "Nonce"), MemberText(t, "Gas")});
  }
  PrintTable(out, {"TYPE", "FROM", "TO", "VALUE", "NONCE", "GAS"}, rows);
}

// The values are kept as text so that an empty string can mean "not given"; the query then omits
// the parameter and the node's default applies.
struct ListArgs {
  std::string limit, before;
};
// Builds the query from the options given: limit 10 and before 120 make
// "/blocks?limit=10&before=120", while before alone makes "/blocks?before=120". The values are
// appended without escaping, relying on LimitCheck and HeightCheck having parsed them.
int BlockList(Context& c, const ListArgs& a) {
  std::string target = "/blocks";
  std::string sep = "?";
  if (!a.limit.empty()) {
    target += sep + "limit=" + a.limit;
    // Once one parameter has been written, the next must be joined with "&" instead of "?".
    sep = "&";
  }
  if (!a.before.empty()) target += sep + "before=" + a.before;
  return Api(c, "GET", target, "", [&](const bj::value& d) {
    const bj::value* blocks = Member(d, "blocks");
    if (blocks == nullptr || !blocks->is_array() || blocks->get_array().empty()) {
      c.out << "no blocks\n";
    } else {
      std::vector<std::vector<std::string>> rows;
      for (const auto& b : blocks->get_array()) {
        rows.push_back({MemberText(b, "Index"), Moment(b, "Timestamp"), MemberText(b, "TxCount"),
                        MemberText(b, "Hash")});
      }
      PrintTable(c.out, {"HEIGHT", "TIME", "TXS", "HASH"}, rows);
    }
    // An answer without `next` prints no hint. The printed command carries only --before, so a
    // --limit has to be repeated by the user to keep the page size.
    if (auto next = MemberInt(d, "next")) {
      c.out << fmt::format("older: kavoctl block list --before {}\n", *next);
    }
  });
}

struct ShowArgs {
  std::string height;
};
int BlockShow(Context& c, const ShowArgs& a) {
  return Api(c, "GET", "/blocks/" + PercentEncode(a.height), "", [&](const bj::value& d) {
    const bj::value* txs = Member(d, "Txns");
    // The count falls to 0 when Txns is missing or not an array, so the summary still prints and
    // the table is skipped.
    const std::size_t count = txs != nullptr && txs->is_array() ? txs->get_array().size() : 0;
    PrintLines(c.out, {{"Height", MemberText(d, "Index")},
                       {"Hash", MemberText(d, "Hash")},
                       {"PrevHash", MemberText(d, "PrevHash")},
                       {"Time", Moment(d, "Timestamp")},
                       {"Nonce", MemberText(d, "Nonce")},
                       {"Transactions", std::to_string(count)}});
    if (count > 0) {
      c.out << "\n";
      // The text for an empty list can be blank because count > 0 already guarantees a row.
      PrintTransactions(c.out, txs, "");
    }
  });
}

struct MempoolArgs {
  std::string limit;
};
int Mempool(Context& c, const MempoolArgs& a) {
  // There is a single optional parameter, so "?" can be written straight into the path.
  const std::string target = a.limit.empty() ? "/mempool" : "/mempool?limit=" + a.limit;
  return Api(c, "GET", target, "", [&](const bj::value& d) {
    PrintLines(c.out, {{"transactions", MemberText(d, "size")}, {"bytes", MemberText(d, "bytes")}});
    c.out << "\n";
    PrintTransactions(c.out, Member(d, "transactions"), "none waiting");
  });
}

}  // namespace

// CLI11 keeps references to the option fields and writes them during the parse, after this
// function has returned. The argument structs are therefore on the heap, and their shared pointers
// are handed on to OnParsed; locals would dangle.
void AddBlock(CLI::App& app, Context& c) {
  CLI::App* block = app.add_subcommand("block", "list and show the stored blocks");
  // Exactly one of list and show must follow, so a bare `kavoctl block` is a parse error.
  block->require_subcommand(1);
  block->footer("Example:\n  kavoctl block list --limit 5");

  auto l = std::make_shared<ListArgs>();
  CLI::App* list = block->add_subcommand("list", "the newest blocks first, a page at a time");
  list->add_option("--limit", l->limit, "blocks on the page, 1 to 100 (the node's default: 20)")
      ->check(LimitCheck());
  list->add_option("--before", l->before, "only blocks below this height (the next page)")
      ->check(HeightCheck());
  list->footer(
      "A page that has older blocks after it ends with the command that lists them.\n"
      "Example:\n  kavoctl block list --limit 10 --before 120");
  OnParsed(list, c, l, &BlockList);

  auto s = std::make_shared<ShowArgs>();
  CLI::App* show = block->add_subcommand("show", "one block and its transactions");
  // A name without dashes makes this a positional argument.
  show->add_option("HEIGHT", s->height, "the block's height")->required()->check(HeightCheck());
  show->footer("Example:\n  kavoctl block show 1");
  OnParsed(show, c, s, &BlockShow);
}

void AddMempool(CLI::App& app, Context& c) {
  // Shared for the same reason as in AddBlock: the parse writes `limit` after this function
  // returns.
  auto a = std::make_shared<MempoolArgs>();
  CLI::App* cmd = app.add_subcommand("mempool", "the transactions waiting, newest first");
  cmd->add_option("--limit", a->limit, "transactions shown, 1 to 100 (the node's default: 20)")
      ->check(LimitCheck());
  cmd->footer("Example:\n  kavoctl mempool --limit 5");
  OnParsed(cmd, c, a, &Mempool);
}

}  // namespace kavo::ctl::commands
