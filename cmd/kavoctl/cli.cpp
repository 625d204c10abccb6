#include "cmd/kavoctl/cli.h"

#include <CLI/CLI.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cmd/kavoctl/data_check.h"
#include "cmd/kavoctl/data_files.h"
#include "cmd/kavoctl/http_client.h"
#include "cmd/kavoctl/ui/server.h"
#include "cmd/kavoctl/units.h"
#include "fmt/format.h"
#include "platform/json.h"

#ifndef KAVOCTL_VERSION
#define KAVOCTL_VERSION "0.1.0"
#endif

namespace kavo::ctl {

namespace {

namespace bj = boost::json;

constexpr std::string_view kDefaultNode = "http://127.0.0.1:8080";
constexpr uint16_t kMetricsPort = 9100;
// Standard input larger than this is refused rather than read: the largest
// data file of a real node (a block of many transactions) is a few MB.
constexpr std::size_t kMaxInput = 256u << 20;

// ---- readable output ----

// One value of an answer as text: strings as they are, numbers in the
// node's JSON form, booleans as yes/no.
std::string Text(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return std::string(v.get_string());
    case bj::kind::int64:
      return std::to_string(v.get_int64());
    case bj::kind::uint64:
      return std::to_string(v.get_uint64());
    case bj::kind::double_: {
      std::string out;
      json::Writer w(out);
      w.Double(v.get_double());
      return out;
    }
    case bj::kind::bool_:
      return v.get_bool() ? "yes" : "no";
    case bj::kind::null:
      return "null";
    default:
      return bj::serialize(v);
  }
}

const bj::value* Member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}
std::string MemberText(const bj::value& v, std::string_view key) {
  const bj::value* m = Member(v, key);
  return m == nullptr ? "" : Text(*m);
}
std::optional<int64_t> MemberInt(const bj::value& v, std::string_view key) {
  const bj::value* m = Member(v, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64() && m->get_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(m->get_uint64());
  return std::nullopt;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

void PrintLines(std::ostream& out, const Lines& lines) {
  std::size_t width = 0;
  for (const auto& [k, v] : lines) width = std::max(width, k.size());
  for (const auto& [k, v] : lines) out << fmt::format("{:<{}}  {}\n", k, width, v);
}

void PrintTable(std::ostream& out, const std::vector<std::string>& head,
                const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(head.size());
  for (std::size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      s += i + 1 == cells.size() ? cells[i] : fmt::format("{:<{}}  ", cells[i], width[i]);
    }
    out << s << "\n";
  };
  line(head);
  for (const auto& r : rows) line(r);
}

std::string Moment(const bj::value& v, std::string_view key) {
  auto t = MemberInt(v, key);
  return t ? FormatLocalTime(*t) : MemberText(v, key);
}
std::string Period(const bj::value& v, std::string_view key) {
  auto d = MemberInt(v, key);
  return d ? FormatDuration(*d) : MemberText(v, key);
}
std::string End(const bj::value& v, std::string_view start, std::string_view period) {
  auto s = MemberInt(v, start);
  auto d = MemberInt(v, period);
  if (!s || !d) return "";
  int64_t end = 0;
  if (__builtin_add_overflow(*s, *d, &end)) return "never";
  return FormatLocalTime(end);
}

void PrintTransaction(std::ostream& out, const bj::value& tx) {
  Lines lines;
  for (std::string_view k : {"Type", "From", "To", "Value", "Nonce", "Gas", "Signature"})
    lines.emplace_back(std::string(k), MemberText(tx, k));
  PrintLines(out, lines);
}

std::string Votes(const bj::value& p) {
  const bj::value* votes = Member(p, "Votes");
  if (votes == nullptr || !votes->is_object() || votes->get_object().empty()) return "none";
  std::vector<std::string> parts;
  for (const auto& [k, v] : votes->get_object())
    parts.push_back(
        fmt::format("{} {}", std::string_view(k), v.is_bool() && v.get_bool() ? "yes" : "no"));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& s : parts) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string ProposalStatus(const bj::value& p) {
  const bj::value* closed = Member(p, "Closed");
  if (closed == nullptr || !closed->is_bool() || !closed->get_bool()) return "open";
  const bj::value* approved = Member(p, "Approved");
  return approved != nullptr && approved->is_bool() && approved->get_bool() ? "approved"
                                                                            : "rejected";
}

void PrintProposal(std::ostream& out, const bj::value& p) {
  PrintLines(out, {{"ID", MemberText(p, "ID")},
                   {"Title", MemberText(p, "Title")},
                   {"Content", MemberText(p, "Content")},
                   {"Type", MemberText(p, "Type")},
                   {"Creator", MemberText(p, "Creator")},
                   {"Created", Moment(p, "CreatedAt")},
                   {"Duration", Period(p, "Duration")},
                   {"Ends", End(p, "CreatedAt", "Duration")},
                   {"Votes", Votes(p)},
                   {"Status", ProposalStatus(p)}});
}

// ---- talking to the node ----

struct Context {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  std::string node{kDefaultNode};
  std::string metrics{};  // empty: the node's host on 9100
  bool json = false;
  std::string timeout = "10s";
};

Result<NodeUrl> NodeOf(const Context& c) { return ParseNodeUrl(c.node); }

std::chrono::milliseconds TimeoutOf(const Context& c) {
  auto t = ParseDuration(c.timeout);
  return std::chrono::seconds(t && *t > 0 ? *t : 10);
}

// Sends one request and judges the answer (with --json, after printing its
// body). On success returns the answer's "data", or the whole body for the
// routes without an envelope; on failure, having said why on standard
// error, the exit status.
std::variant<bj::value, int> Call(Context& c, std::string_view method, const std::string& target,
                                  const std::string& body = {}, bool enveloped = true) {
  auto url = NodeOf(c);
  if (!url) {
    c.err << "kavoctl: " << url.error().text << "\n";
    return kExitUsage;
  }
  auto reply = Send(*url, method, target, body, TimeoutOf(c));
  if (!reply) {
    c.err << "kavoctl: " << reply.error().text << "\n";
    return kExitUnreachable;
  }
  if (c.json) c.out << reply->body;
  bj::error_code ec;
  bj::value parsed = bj::parse(reply->body, ec);
  if (reply->status != 200) {
    std::string text;
    if (!ec && Member(parsed, "error") != nullptr) {
      text = MemberText(parsed, "error");
    } else {
      text = reply->body;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
    c.err << "kavoctl: the node answered " << reply->status << ": " << text << "\n";
    return kExitRefused;
  }
  if (ec) {
    c.err << "kavoctl: the node's answer is not JSON: " << reply->body << "\n";
    return kExitRefused;
  }
  if (!enveloped) return parsed;
  if (const bj::value* data = Member(parsed, "data"); data != nullptr) return *data;
  c.err << "kavoctl: the node's answer has no data: " << reply->body << "\n";
  return kExitRefused;
}

// Runs a request and, unless --json, hands its data to `print`.
int Api(Context& c, std::string_view method, const std::string& target, const std::string& body,
        const std::function<void(const bj::value&)>& print, bool enveloped = true) {
  auto result = Call(c, method, target, body, enveloped);
  if (std::holds_alternative<int>(result)) return std::get<int>(result);
  if (!c.json) print(std::get<bj::value>(result));
  return kExitOk;
}

// A request body, always through the JSON writer so any text arrives intact.
template <class Build>
std::string Body(Build build) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  build(w);
  w.EndObject();
  return out;
}

// ---- commands ----

int Status(Context& c) {
  auto url = NodeOf(c);
  if (!url) {
    c.err << "kavoctl: " << url.error().text << "\n";
    return kExitUsage;
  }
  const auto timeout = TimeoutOf(c);
  Lines lines;
  std::string jsonOut;
  json::Writer w(jsonOut);
  w.BeginObject();
  int status = kExitOk;
  for (std::string_view probe : {"health", "startup", "ready"}) {
    auto reply = Send(*url, "GET", "/" + std::string(probe), "", timeout);
    if (!reply) {
      c.err << "kavoctl: " << reply.error().text << "\n";
      return kExitUnreachable;
    }
    std::string shown =
        reply->status == 200 ? reply->body : fmt::format("{} {}", reply->status, reply->body);
    if (reply->status != 200) status = kExitRefused;
    lines.emplace_back(std::string(probe), shown);
    w.Key(probe);
    w.String(shown);
  }

  std::string metricsText = c.metrics.empty() ? SameHostUrl(*url, kMetricsPort) : c.metrics;
  auto murl = ParseNodeUrl(metricsText);
  if (!murl) {
    c.err << "kavoctl: " << murl.error().text << "\n";
    return kExitUsage;
  }
  auto metrics = Send(*murl, "GET", "/metrics", "", timeout);
  if (!metrics) {
    c.err << "kavoctl: " << metrics.error().text << "\n";
    return kExitUnreachable;
  }
  // The text exposition format: "name value" lines among "# HELP"/"# TYPE".
  std::map<std::string, std::string> samples;
  std::istringstream scrape(metrics->body);
  for (std::string line; std::getline(scrape, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    samples.emplace(line.substr(0, space), line.substr(space + 1));
  }
  const std::pair<std::string_view, std::string_view> wanted[] = {
      {"uptime", "kavo_uptime_seconds"},
      {"transactions", "kavo_tx_total"},
      {"finalised blocks", "kavo_finalized_blocks_total"}};
  w.Key("metrics");
  w.BeginObject();
  for (const auto& [label, name] : wanted) {
    auto it = samples.find(std::string(name));
    std::string value = it == samples.end() ? "?" : it->second;
    w.Key(name);
    if (it == samples.end()) {
      w.Null();
    } else {
      w.Double(std::strtod(value.c_str(), nullptr));
    }
    if (name == "kavo_uptime_seconds" && it != samples.end()) {
      value = FormatDuration(static_cast<int64_t>(std::strtod(value.c_str(), nullptr)));
    }
    lines.emplace_back(std::string(label), value);
  }
  w.EndObject();
  w.EndObject();
  if (c.json) {
    c.out << jsonOut << "\n";
  } else {
    PrintLines(c.out, lines);
  }
  return status;
}

// `ui`: the browser console, whose requests go to the node through this
// client with the global options.
int Ui(Context& c, const std::string& listen) {
  auto api = NodeOf(c);
  auto metrics =
      api ? ParseNodeUrl(c.metrics.empty() ? SameHostUrl(*api, kMetricsPort) : c.metrics) : api;
  if (!metrics) {
    c.err << "kavoctl: " << metrics.error().text << "\n";
    return kExitUsage;
  }
  const auto timeout = TimeoutOf(c);
  auto forward = [api = *api, metrics = *metrics, timeout](
                     ui::Upstream to, std::string_view method, std::string_view target,
                     std::string_view body) -> Result<ui::UpstreamReply> {
    auto reply = Send(to == ui::Upstream::kApi ? api : metrics, method, target, body, timeout);
    if (!reply) return Fail(reply.error());
    return ui::UpstreamReply{reply->status, reply->contentType, std::move(reply->body)};
  };
  return ui::Serve(listen, forward, c.out, c.err);
}

Result<std::string> ReadAll(std::istream& in) {
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxInput) {
      return Fail(ErrorKind::kInvalidInput,
                  fmt::format("standard input is larger than {} bytes", kMaxInput));
    }
  }
  return text;
}

// CLI11 check for the options that take a duration or an amount.
CLI::Validator DurationCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        auto d = ParseDuration(s);
        return d ? std::string() : d.error().text;
      },
      "DURATION");
}
CLI::Validator AmountCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        auto a = ParseAmount(s);
        return a ? std::string() : a.error().text;
      },
      "AMOUNT");
}
// A transaction's value: any finite JSON-style number ("10", "-5", "0.5").
std::optional<double> ParseValue(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}
CLI::Validator ValueCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return ParseValue(s) ? std::string() : "invalid value \"" + s + "\": expected a number";
      },
      "NUMBER");
}
CLI::Validator UrlCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        auto url = ParseNodeUrl(s);
        return url ? std::string() : url.error().text;
      },
      "URL");
}
CLI::Validator KindCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return ParseKind(s) ? std::string()
                            : "unknown kind \"" + s + "\": balances, stakes, proposals or block";
      },
      "KIND");
}

}  // namespace

int RunKavoctl(int argc, const char* const* argv, std::istream& in, std::ostream& out,
               std::ostream& err) {
  Context c{.in = in, .out = out, .err = err};
  std::function<int()> action;

  CLI::App app{"kavoctl: set up, inspect and talk to a kavo node.", "kavoctl"};
  app.set_version_flag("--version", "kavoctl " KAVOCTL_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--node", c.node, "the node's API")
      ->envname("KAVOCTL_NODE")
      ->check(UrlCheck())
      ->capture_default_str();
  app.add_option("--metrics", c.metrics, "the node's metrics (default: the node's host, port 9100)")
      ->check(UrlCheck());
  app.add_flag("--json", c.json, "print the node's answer body unchanged");
  app.add_option("--timeout", c.timeout, "give up on a node that does not answer within this")
      ->check(DurationCheck())
      ->capture_default_str();
  app.footer(
      "Examples:\n"
      "  echo '{\"alice\":250}' | kavoctl data write balances data/state.gob\n"
      "  kavoctl data check\n"
      "  kavoctl status\n"
      "  kavoctl --node http://node1.example:8080 account alice\n"
      "Exit status: 0 success, 1 refused by the node or a bad file, 2 usage error, 3 node "
      "unreachable.");

  // data
  CLI::App* data = app.add_subcommand("data", "read, write and check data files (offline)");
  data->require_subcommand(1);
  data->footer("Example:\n  kavoctl data dump data/staking.db");

  std::string dumpPath, dumpKind;
  CLI::App* dump = data->add_subcommand("dump", "print a data or block file as one line of JSON");
  dump->add_option("PATH", dumpPath, "the file")->required();
  dump->add_option("--kind", dumpKind, "balances, stakes, proposals or block (default: recognised)")
      ->check(KindCheck());
  dump->footer("Example:\n  kavoctl data dump /tmp/kavo-data/block_1.gob");
  dump->callback([&] {
    action = [&] {
      std::optional<DataKind> kind;
      if (!dumpKind.empty()) kind = ParseKind(dumpKind);
      auto text = DumpDataFile(dumpPath, kind);
      if (!text) {
        c.err << "kavoctl: " << text.error().text << "\n";
        return kExitRefused;
      }
      c.out << *text;
      return kExitOk;
    };
  });

  std::string writeKind, writePath;
  CLI::App* write = data->add_subcommand(
      "write", "write a data or block file from JSON on standard input, as the node saves it");
  write->add_option("KIND", writeKind, "balances, stakes, proposals or block")
      ->required()
      ->check(KindCheck());
  write->add_option("PATH", writePath, "the file to replace")->required();
  write->footer(
      "The JSON is the form `data dump` prints, checked strictly: unknown or missing members,\n"
      "repeated keys and numbers that do not fit are refused and the file is left untouched.\n"
      "Example:\n"
      "  echo '{\"node-A\":{\"Amount\":1000,\"StartTime\":1797815393,\"Duration\":3600,"
      "\"Locked\":true}}' \\\n"
      "    | kavoctl data write stakes data/staking.db");
  write->callback([&] {
    action = [&] {
      auto input = ReadAll(c.in);
      if (!input) {
        c.err << "kavoctl: " << input.error().text << "\n";
        return kExitRefused;
      }
      if (auto st = WriteDataFile(*ParseKind(writeKind), *input, writePath); !st) {
        c.err << "kavoctl: " << st.error().text << "\n";
        return kExitRefused;
      }
      return kExitOk;
    };
  });

  std::string checkDir = "data", checkBlocks = "/tmp/kavo-data";
  CLI::App* check =
      data->add_subcommand("check", "say whether the node would start on these files, and why");
  check->add_option("DIR", checkDir, "the data directory")->capture_default_str();
  check->add_option("--blocks", checkBlocks, "the block directory")->capture_default_str();
  check->footer(
      "Exit status 1 when the node would refuse to start (a bad stakes or proposals file).\n"
      "Example:\n  kavoctl data check data --blocks /tmp/kavo-data");
  check->callback([&] {
    action = [&] {
      CheckReport report = CheckData(checkDir, checkBlocks);
      c.out << FormatReport(report);
      return report.nodeWouldStart ? kExitOk : kExitRefused;
    };
  });

  // status
  CLI::App* status =
      app.add_subcommand("status", "the node's probes, uptime, transactions and finalised blocks");
  status->footer("Example:\n  kavoctl status --metrics http://127.0.0.1:9100");
  status->callback([&] { action = [&] { return Status(c); }; });

  // tx
  CLI::App* tx = app.add_subcommand("tx", "send and look up transactions");
  tx->require_subcommand(1);
  tx->footer("Example:\n  kavoctl tx send --from alice --to bob --value 10");
  std::string txType = "TRANSFER", txFrom, txTo, txSignature, txNonce = "0", txGas = "0";
  std::string txValue;
  CLI::App* send =
      tx->add_subcommand("send", "submit a transaction to the mempool; prints its hash");
  send->add_option("--from", txFrom, "sender")->required();
  send->add_option("--to", txTo, "receiver")->required();
  send->add_option("--value", txValue, "amount (a number)")->required()->check(ValueCheck());
  send->add_option("--type", txType, "TRANSFER, STAKE or UNSTAKE")->capture_default_str();
  send->add_option("--nonce", txNonce, "nonce (for a STAKE, the lock period in seconds)")
      ->check(AmountCheck())
      ->capture_default_str();
  send->add_option("--gas", txGas, "gas")->check(AmountCheck())->capture_default_str();
  send->add_option("--signature", txSignature, "carried as it is");
  send->footer("Example:\n  kavoctl tx send --from alice --to bob --value 10 --nonce 1");
  send->callback([&] {
    action = [&] {
      const std::string body = Body([&](json::Writer& w) {
        w.Key("Type");
        w.String(txType);
        w.Key("From");
        w.String(txFrom);
        w.Key("To");
        w.String(txTo);
        w.Key("Value");
        w.Double(*ParseValue(txValue));
        w.Key("Nonce");
        w.Uint(*ParseAmount(txNonce));
        w.Key("Gas");
        w.Uint(*ParseAmount(txGas));
        w.Key("Signature");
        w.String(txSignature);
      });
      return Api(c, "POST", "/transaction", body,
                 [&](const bj::value& d) { c.out << MemberText(d, "hash") << "\n"; });
    };
  });

  std::string txHash;
  CLI::App* get = tx->add_subcommand("get", "look a transaction up by its hash");
  get->add_option("HASH", txHash, "64 lower-case hex digits")->required();
  get->footer("Example:\n  kavoctl tx get 3f1a...e9");
  get->callback([&] {
    action = [&] {
      return Api(c, "GET", "/transaction/" + PercentEncode(txHash), "",
                 [&](const bj::value& d) { PrintTransaction(c.out, d); });
    };
  });

  // account
  std::string accountAddr, accountTxsAddr;
  CLI::App* account =
      app.add_subcommand("account", "an address's balance (as at the node's start)");
  account->add_option("ADDR", accountAddr, "the address");
  account->require_subcommand(0, 1);
  account->footer("Examples:\n  kavoctl account alice\n  kavoctl account txs alice");
  CLI::App* accountTxs =
      account->add_subcommand("txs", "the stored transactions an address sent or received");
  accountTxs->add_option("ADDR", accountTxsAddr, "the address")->required();
  accountTxs->footer("Example:\n  kavoctl account txs alice");
  accountTxs->callback([&] {
    action = [&] {
      return Api(
          c, "GET", "/accounts/" + PercentEncode(accountTxsAddr) + "/txs", "",
          [&](const bj::value& d) {
            if (!d.is_array() || d.get_array().empty()) {
              c.out << "no transactions\n";
              return;
            }
            std::vector<std::vector<std::string>> rows;
            for (const auto& t : d.get_array()) {
              rows.push_back({MemberText(t, "block"), MemberText(t, "from"), MemberText(t, "to"),
                              MemberText(t, "value"), MemberText(t, "hash")});
            }
            PrintTable(c.out, {"BLOCK", "FROM", "TO", "VALUE", "HASH"}, rows);
          },
          /*enveloped=*/false);
    };
  });
  account->callback([&] {
    if (accountTxs->parsed()) return;
    if (accountAddr.empty()) throw CLI::RequiredError("ADDR");
    action = [&] {
      return Api(
          c, "GET", "/accounts/" + PercentEncode(accountAddr), "",
          [&](const bj::value& d) {
            PrintLines(c.out, {{"address", MemberText(d, "address")},
                               {"balance", MemberText(d, "balance")}});
          },
          /*enveloped=*/false);
    };
  });

  // stake
  CLI::App* stake = app.add_subcommand("stake", "take, release and show stakes");
  stake->require_subcommand(1);
  stake->footer("Example:\n  kavoctl stake add node-A 1000 30d");
  std::string stakeAddr, stakeAmount, stakeDuration;
  CLI::App* add = stake->add_subcommand("add", "stake AMOUNT for DURATION");
  add->add_option("ADDR", stakeAddr, "the staking address")->required();
  add->add_option("AMOUNT", stakeAmount, "an unsigned integer")->required()->check(AmountCheck());
  add->add_option("DURATION", stakeDuration, "seconds, or with a unit: 90s, 1h, 30d")
      ->required()
      ->check(DurationCheck());
  add->footer("Example:\n  kavoctl stake add alice 1000 1h");
  add->callback([&] {
    action = [&] {
      const std::string body = Body([&](json::Writer& w) {
        w.Key("address");
        w.String(stakeAddr);
        w.Key("amount");
        w.Uint(*ParseAmount(stakeAmount));
        w.Key("duration");
        w.Int(*ParseDuration(stakeDuration));
      });
      return Api(c, "POST", "/stake", body,
                 [&](const bj::value& d) { c.out << MemberText(d, "message") << "\n"; });
    };
  });
  std::string removeAddr;
  CLI::App* remove = stake->add_subcommand("remove", "release a stake whose lock period is over");
  remove->add_option("ADDR", removeAddr, "the staking address")->required();
  remove->footer("Example:\n  kavoctl stake remove alice");
  remove->callback([&] {
    action = [&] {
      return Api(c, "POST", "/unstake?address=" + PercentEncode(removeAddr), "",
                 [&](const bj::value& d) {
                   PrintLines(c.out, {{"unstaked", MemberText(d, "unstaked")},
                                      {"reward", MemberText(d, "reward")},
                                      {"total", MemberText(d, "total")}});
                 });
    };
  });
  std::string showAddr;
  CLI::App* show = stake->add_subcommand("show", "an address's stake");
  show->add_option("ADDR", showAddr, "the staking address")->required();
  show->footer("Example:\n  kavoctl stake show alice");
  show->callback([&] {
    action = [&] {
      return Api(c, "GET", "/stake/" + PercentEncode(showAddr), "", [&](const bj::value& d) {
        PrintLines(c.out, {{"Amount", MemberText(d, "Amount")},
                           {"Started", Moment(d, "StartTime")},
                           {"Duration", Period(d, "Duration")},
                           {"Unlocks", End(d, "StartTime", "Duration")},
                           {"Locked", MemberText(d, "Locked")}});
      });
    };
  });

  // proposal
  CLI::App* proposal = app.add_subcommand("proposal", "create, list, show and vote on proposals");
  proposal->require_subcommand(1);
  proposal->footer("Example:\n  kavoctl proposal vote 1 --address alice --yes");
  std::string pTitle, pContent, pType, pDuration, pCreator;
  CLI::App* create = proposal->add_subcommand("create", "open a new proposal");
  create->add_option("--title", pTitle, "title")->required();
  create->add_option("--content", pContent, "body; for PARAM_CHANGE a JSON object as text")
      ->required();
  create->add_option("--type", pType, "kind, e.g. PARAM_CHANGE")->required();
  create->add_option("--duration", pDuration, "voting period: seconds or 90s, 1h, 30d")
      ->required()
      ->check(DurationCheck());
  create->add_option("--creator", pCreator, "the creator's address")->required();
  create->footer(
      "Example:\n  kavoctl proposal create --title 'Raise the minimum stake' \\\n"
      "    --content '{\"target\":\"minStake\",\"value\":500}' --type PARAM_CHANGE \\\n"
      "    --duration 1h --creator alice");
  create->callback([&] {
    action = [&] {
      const std::string body = Body([&](json::Writer& w) {
        w.Key("title");
        w.String(pTitle);
        w.Key("content");
        w.String(pContent);
        w.Key("type");
        w.String(pType);
        w.Key("creator");
        w.String(pCreator);
        w.Key("duration");
        w.Int(*ParseDuration(pDuration));
      });
      return Api(c, "POST", "/dao/proposals", body,
                 [&](const bj::value& d) { PrintProposal(c.out, d); });
    };
  });
  CLI::App* list = proposal->add_subcommand("list", "every proposal, by ID");
  list->footer("Example:\n  kavoctl proposal list");
  list->callback([&] {
    action = [&] {
      return Api(c, "GET", "/dao/proposals", "", [&](const bj::value& d) {
        if (!d.is_array() || d.get_array().empty()) {
          c.out << "no proposals\n";
          return;
        }
        std::vector<const bj::value*> ps;
        for (const auto& p : d.get_array()) ps.push_back(&p);
        // The node lists in no order; IDs are what a reader looks for.
        std::sort(ps.begin(), ps.end(), [](const bj::value* a, const bj::value* b) {
          return MemberInt(*a, "ID").value_or(0) < MemberInt(*b, "ID").value_or(0);
        });
        std::vector<std::vector<std::string>> rows;
        for (const auto* p : ps) {
          const bj::value* votes = Member(*p, "Votes");
          const std::size_t n =
              votes != nullptr && votes->is_object() ? votes->get_object().size() : 0;
          rows.push_back({MemberText(*p, "ID"), MemberText(*p, "Type"), ProposalStatus(*p),
                          std::to_string(n), End(*p, "CreatedAt", "Duration"),
                          MemberText(*p, "Title")});
        }
        PrintTable(c.out, {"ID", "TYPE", "STATUS", "VOTES", "ENDS", "TITLE"}, rows);
      });
    };
  });
  std::string pId;
  CLI::App* pshow = proposal->add_subcommand("show", "one proposal");
  pshow->add_option("ID", pId, "the proposal's ID")->required();
  pshow->footer("Example:\n  kavoctl proposal show 1");
  pshow->callback([&] {
    action = [&] {
      return Api(c, "GET", "/dao/proposals/" + PercentEncode(pId), "",
                 [&](const bj::value& d) { PrintProposal(c.out, d); });
    };
  });
  std::string voteId, voteAddr;
  bool yes = false, no = false;
  CLI::App* vote = proposal->add_subcommand("vote", "vote yes or no, weighed by the voter's stake");
  vote->add_option("ID", voteId, "the proposal's ID")->required();
  vote->add_option("--address", voteAddr, "the voter")->required();
  CLI::Option* yesFlag = vote->add_flag("--yes", yes, "vote yes");
  CLI::Option* noFlag = vote->add_flag("--no", no, "vote no");
  yesFlag->excludes(noFlag);
  vote->footer("Example:\n  kavoctl proposal vote 1 --address alice --yes");
  vote->callback([&] {
    if (!yes && !no) throw CLI::RequiredError("--yes or --no");
    action = [&] {
      const std::string body = Body([&](json::Writer& w) {
        w.Key("address");
        w.String(voteAddr);
        w.Key("approve");
        w.Bool(yes);
      });
      return Api(c, "POST", "/dao/proposals/" + PercentEncode(voteId) + "/vote", body,
                 [&](const bj::value& d) { PrintProposal(c.out, d); });
    };
  });

  // ui
  std::string uiListen = "127.0.0.1:8088";
  CLI::App* uiCmd = app.add_subcommand("ui", "serve the browser console for the node");
  uiCmd->add_option("--listen", uiListen, "HOST:PORT to serve the page on")->capture_default_str();
  uiCmd->footer(
      "Prints the URL to open; stops on Ctrl-C.\nExample:\n  kavoctl ui --node "
      "http://127.0.0.1:8080");
  uiCmd->callback([&] { action = [&] { return Ui(c, uiListen); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, c.out, c.err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, c.out, c.err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, c.out, c.err);
  } catch (const CLI::ParseError& e) {
    c.err << "kavoctl: " << e.what() << "\n\n" << app.help();
    return kExitUsage;
  }
  if (!action) {
    c.err << "kavoctl: nothing to do\n\n" << app.help();
    return kExitUsage;
  }
  return action();
}

}  // namespace kavo::ctl
