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
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "api/records.h"
#include "cmd/kavoctl/data_check.h"
#include "cmd/kavoctl/data_files.h"
#include "cmd/kavoctl/http_client.h"
#include "cmd/kavoctl/init.h"
#include "cmd/kavoctl/ui/server.h"
#include "cmd/kavoctl/units.h"
#include "fmt/format.h"
#include "platform/files/files.h"
#include "platform/json/json.h"
#include "transactions/transaction.h"

namespace kavo::ctl {

namespace {

namespace bj = boost::json;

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
  GlobalOptions global;
  std::function<int()> action;  // set by the subcommand that was parsed

  // "kavoctl: <text>" on standard error, then `status`.
  int Say(int status, const std::string& text) {
    err << "kavoctl: " << text << "\n";
    return status;
  }
  int Say(const Error& e) {
    return Say(e.kind == ErrorKind::kInvalidInput ? kExitUsage : kExitUnreachable, e.text);
  }
};

// An answer that is not the node's own: what to say and the exit status.
struct DoorAnswer {
  int status;
  std::string text;
};

// The front door's own answers, told apart from the node's (their bodies
// are the proxy's HTML, which would read as the node's refusal); nullopt for
// the node's answers. The node never answers 401, 403 or a redirect for the
// targets kavoctl sends, and its 503 is JSON.
std::optional<DoorAnswer> FrontDoorAnswer(const HttpReply& reply) {
  if (reply.status == 401 || reply.status == 403) {
    return DoorAnswer{kExitRefused,
                      fmt::format("the front door refused the credentials ({})", reply.status)};
  }
  if (reply.status >= 300 && reply.status < 400) {
    const std::string location = reply.Header("Location");
    return DoorAnswer{
        kExitRefused,
        fmt::format("the answer is a redirect ({}) to {}; give that address as --node",
                    reply.status, location.empty() ? "nowhere" : MaskPassword(location))};
  }
  if (reply.status == 502 || reply.status == 503 || reply.status == 504) {
    bj::error_code ec;
    bj::parse(reply.body, ec);
    if (ec) {
      return DoorAnswer{kExitUnreachable,
                        fmt::format("the front door could not reach the node ({})", reply.status)};
    }
  }
  return std::nullopt;
}

// Sends one request and judges the answer (with --json, after printing its
// body). On success returns the answer's "data", or the whole body for the
// routes without an envelope; on failure, having said why on standard
// error, the exit status.
std::variant<bj::value, int> Call(Context& c, std::string_view method, const std::string& target,
                                  const std::string& body = {}, bool enveloped = true) {
  auto client = NodeClient(c.global);
  if (!client) return c.Say(client.error());
  auto reply = client->Send(method, target, {}, body);
  if (!reply) return c.Say(reply.error());
  if (auto door = FrontDoorAnswer(*reply)) return c.Say(door->status, door->text);
  if (c.global.json) c.out << reply->body;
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
    return c.Say(kExitRefused, fmt::format("the node answered {}: {}", reply->status, text));
  }
  if (ec) return c.Say(kExitRefused, "the node's answer is not JSON: " + reply->body);
  if (!enveloped) return parsed;
  if (const bj::value* data = Member(parsed, "data"); data != nullptr) return *data;
  return c.Say(kExitRefused, "the node's answer has no data: " + reply->body);
}

// Runs a request and, unless --json, hands its data to `print`.
int Api(Context& c, std::string_view method, const std::string& target, const std::string& body,
        const std::function<void(const bj::value&)>& print, bool enveloped = true) {
  auto result = Call(c, method, target, body, enveloped);
  if (std::holds_alternative<int>(result)) return std::get<int>(result);
  if (!c.global.json) print(std::get<bj::value>(result));
  return kExitOk;
}

// ---- status ----

// One sample of the text exposition format: "name{labels} value".
struct Sample {
  std::string labels;  // between the braces, "" without
  std::string value;
};

std::map<std::string, Sample> ParseScrape(const std::string& text) {
  std::map<std::string, Sample> samples;
  std::istringstream scrape(text);
  for (std::string line; std::getline(scrape, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t nameEnd = line.find_first_of("{ ");
    if (nameEnd == std::string::npos) continue;
    Sample s;
    std::size_t valueAt = nameEnd;
    if (line[nameEnd] == '{') {
      const std::size_t close = line.rfind('}');
      if (close == std::string::npos || close < nameEnd) continue;
      s.labels = line.substr(nameEnd + 1, close - nameEnd - 1);
      valueAt = close + 1;
    }
    while (valueAt < line.size() && line[valueAt] == ' ') ++valueAt;
    s.value = line.substr(valueAt, line.find(' ', valueAt) - valueAt);
    samples.emplace(line.substr(0, nameEnd), std::move(s));
  }
  return samples;
}

// The value of label `key` in "a=\"x\",b=\"y\"", unescaped; "" when absent.
std::string Label(const std::string& labels, std::string_view key) {
  const std::string head = std::string(key) + "=\"";
  std::size_t at = 0;
  while ((at = labels.find(head, at)) != std::string::npos) {
    if (at == 0 || labels[at - 1] == ',' || labels[at - 1] == ' ') break;
    ++at;
  }
  if (at == std::string::npos) return "";
  std::string out;
  for (std::size_t i = at + head.size(); i < labels.size() && labels[i] != '"'; ++i) {
    if (labels[i] == '\\' && i + 1 < labels.size()) {
      ++i;
      out.push_back(labels[i] == 'n' ? '\n' : labels[i]);
    } else {
      out.push_back(labels[i]);
    }
  }
  return out;
}

int Status(Context& c) {
  auto client = NodeClient(c.global);
  if (!client) return c.Say(client.error());
  Lines lines;
  std::string jsonOut;
  json::Writer w(jsonOut);
  w.BeginObject();
  int status = kExitOk;
  for (std::string_view probe : {"health", "startup", "ready"}) {
    auto reply = client->Send("GET", "/" + std::string(probe));
    if (!reply) return c.Say(reply.error());
    if (auto door = FrontDoorAnswer(*reply)) return c.Say(door->status, door->text);
    std::string shown =
        reply->status == 200 ? reply->body : fmt::format("{} {}", reply->status, reply->body);
    if (reply->status != 200) status = kExitRefused;
    lines.emplace_back(std::string(probe), shown);
    w.Key(probe);
    w.String(shown);
  }

  // The metrics come from where --metrics says, or the node's own host when
  // the node is spoken to directly; a front door does not serve them.
  auto metricsClient = MetricsClient(c.global);
  if (!metricsClient) return c.Say(metricsClient.error());
  std::optional<std::string> missing;
  std::map<std::string, Sample> samples;
  if (!metricsClient->has_value()) {
    missing = "not read: give --metrics URL (a front door does not serve them)";
  } else if (auto scrape = (*metricsClient)->Send("GET", "/metrics"); !scrape) {
    missing = scrape.error().text;
  } else if (scrape->status != 200) {
    missing = fmt::format("{}/metrics answered {}", (*metricsClient)->Url().shown, scrape->status);
  } else {
    samples = ParseScrape(scrape->body);
  }
  if (missing) {
    lines.emplace_back("metrics", *missing);
    w.Key("metrics_error");
    w.String(*missing);
  } else {
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      auto it = samples.find(std::string(name));
      if (it == samples.end()) return std::nullopt;
      return it->second.value;
    };
    auto label = [&](std::string_view name, std::string_view key) {
      auto it = samples.find(std::string(name));
      return it == samples.end() ? std::string() : Label(it->second.labels, key);
    };
    const std::string nodeId = label("kavo_node_info", "node_id");
    const std::string version = label("kavo_build_info", "version");
    const std::string revision = label("kavo_build_info", "revision");
    const auto active = value("kavo_consensus_active_validator");
    lines.emplace_back("node id", nodeId.empty() ? "?" : nodeId);
    lines.emplace_back("active validator", !active ? "?" : *active == "1" ? "yes" : "no");
    lines.emplace_back("height", value("kavo_consensus_height").value_or("?"));
    lines.emplace_back("round", value("kavo_consensus_round").value_or("?"));
    lines.emplace_back("version", version.empty()    ? "?"
                                  : revision.empty() ? version
                                                     : version + " (" + revision + ")");
    w.Key("node_id");
    w.String(nodeId);
    w.Key("version");
    w.String(version);
    w.Key("metrics");
    w.BeginObject();
    for (std::string_view name :
         {"kavo_consensus_active_validator", "kavo_consensus_height", "kavo_consensus_round",
          "kavo_uptime_seconds", "kavo_tx_total", "kavo_finalized_blocks_total"}) {
      const auto v = value(name);
      w.Key(name);
      if (v) {
        w.Double(std::strtod(v->c_str(), nullptr));
      } else {
        w.Null();
      }
    }
    w.EndObject();
    const auto uptime = value("kavo_uptime_seconds");
    lines.emplace_back(
        "uptime",
        uptime ? FormatDuration(static_cast<int64_t>(std::strtod(uptime->c_str(), nullptr))) : "?");
    lines.emplace_back("transactions", value("kavo_tx_total").value_or("?"));
    lines.emplace_back("finalised blocks", value("kavo_finalized_blocks_total").value_or("?"));
  }
  w.EndObject();
  if (c.global.json) {
    c.out << jsonOut << "\n";
  } else {
    PrintLines(c.out, lines);
  }
  return status;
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

// ---- option checks ----

template <class Parse>
CLI::Validator Check(Parse parse, const char* name) {
  return CLI::Validator(
      [parse](std::string& s) -> std::string {
        auto r = parse(s);
        return r ? std::string() : r.error().text;
      },
      name);
}
CLI::Validator DurationCheck() {
  return Check([](const std::string& s) { return ParseDuration(s); }, "DURATION");
}
CLI::Validator AmountCheck() {
  return Check([](const std::string& s) { return ParseAmount(s); }, "AMOUNT");
}
CLI::Validator UrlCheck() {
  return Check([](const std::string& s) { return ParseNodeUrl(s); }, "URL");
}
CLI::Validator CredentialsCheck() {
  return Check([](const std::string& s) { return ParseCredentials(s); }, "NAME:PASSWORD");
}
CLI::Validator AssignmentCheck() {
  return Check([](const std::string& s) { return ParseAssignment(s); }, "ID=AMOUNT");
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
CLI::Validator KindCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return ParseKind(s) ? std::string()
                            : "unknown kind \"" + s + "\": balances, stakes, proposals or block";
      },
      "KIND");
}

// Registers `run` as what the parsed subcommand does, over its own
// arguments `args` (kept alive by the callback).
template <class Args>
void OnParsed(CLI::App* cmd, Context& c, std::shared_ptr<Args> args,
              int (*run)(Context&, const Args&)) {
  cmd->callback([&c, args, run] { c.action = [&c, args, run] { return run(c, *args); }; });
}

// ---- init ----

struct InitArgs {
  std::string dataDir = "data";
  std::vector<std::string> validators;
  std::vector<std::string> balances;
  std::string lock = FormatDuration(kDefaultInitLock);
  bool force = false;
};

int Init(Context& c, const InitArgs& a) {
  InitPlan plan;
  plan.dataDir = a.dataDir;
  plan.lockSeconds = *ParseDuration(a.lock);
  plan.force = a.force;
  plan.now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& v : a.validators) {
    auto [id, amount] = *ParseAssignment(v);
    if (!plan.validators.emplace(id, amount).second)
      return c.Say(kExitUsage, "validator " + id + " is given twice");
  }
  for (const auto& b : a.balances) {
    auto [addr, amount] = *ParseAssignment(b);
    if (!plan.balances.emplace(addr, amount).second)
      return c.Say(kExitUsage, "balance of " + addr + " is given twice");
  }
  if (auto st = InitDataDir(plan); !st) return c.Say(kExitRefused, st.error().text);
  int64_t until = 0;
  const bool never = __builtin_add_overflow(plan.now, plan.lockSeconds, &until);
  c.out << fmt::format("wrote {}: {} balance(s)\n", JoinPath(plan.dataDir, kBalancesFile),
                       plan.balances.size());
  c.out << fmt::format("wrote {}: {} validator(s), locked for {} (until {})\n",
                       JoinPath(plan.dataDir, kStakesFile), plan.validators.size(),
                       FormatDuration(plan.lockSeconds), never ? "never" : FormatLocalTime(until));
  return kExitOk;
}

void AddInit(CLI::App& app, Context& c) {
  auto a = std::make_shared<InitArgs>();
  CLI::App* cmd = app.add_subcommand(
      "init", "seed a data directory: balances and the validators' locked stakes (offline)");
  cmd->add_option("--data-dir", a->dataDir, "the node's data directory")->capture_default_str();
  cmd->add_option("--validator", a->validators, "a validator and its locked stake (repeatable)")
      ->required()
      ->check(AssignmentCheck());
  cmd->add_option("--balance", a->balances, "an address and its balance (repeatable)")
      ->check(AssignmentCheck());
  cmd->add_option("--lock", a->lock, "how long the validators' stakes stay locked")
      ->check(DurationCheck())
      ->capture_default_str();
  cmd->add_flag("--force", a->force, "replace data files that already exist");
  cmd->footer(
      "Refuses, changing nothing, when a data file already exists (unless --force) or a\n"
      "validator's stake is below the node's minimum (" +
      std::to_string(kNodeMinStake) +
      "). What it creates takes the owner of the\n"
      "directory it lands in. The node whose id is a validator here finalises blocks when\n"
      "the validators it reaches hold more than two thirds of the stake.\n"
      "Example:\n"
      "  kavoctl init --data-dir /var/lib/kavo/data --validator node-A=1000 --balance alice=250");
  OnParsed(cmd, c, a, &Init);
}

// ---- data ----

struct DumpArgs {
  std::string path, kind;
};
int DataDump(Context& c, const DumpArgs& a) {
  std::optional<DataKind> kind;
  if (!a.kind.empty()) kind = ParseKind(a.kind);
  auto text = DumpDataFile(a.path, kind);
  if (!text) return c.Say(kExitRefused, text.error().text);
  c.out << *text;
  return kExitOk;
}

struct WriteArgs {
  std::string kind, path;
};
int DataWrite(Context& c, const WriteArgs& a) {
  auto input = ReadAll(c.in);
  if (!input) return c.Say(kExitRefused, input.error().text);
  if (auto st = WriteDataFile(*ParseKind(a.kind), *input, a.path); !st)
    return c.Say(kExitRefused, st.error().text);
  return kExitOk;
}

struct CheckArgs {
  std::string dir = "data", blocks = "/tmp/kavo-data";
};
int DataCheck(Context& c, const CheckArgs& a) {
  CheckReport report = CheckData(a.dir, a.blocks);
  c.out << FormatReport(report);
  return report.nodeWouldStart ? kExitOk : kExitRefused;
}

void AddData(CLI::App& app, Context& c) {
  CLI::App* data = app.add_subcommand("data", "read, write and check data files (offline)");
  data->require_subcommand(1);
  data->footer("Example:\n  kavoctl data dump data/staking.db");

  auto d = std::make_shared<DumpArgs>();
  CLI::App* dump = data->add_subcommand("dump", "print a data or block file as one line of JSON");
  dump->add_option("PATH", d->path, "the file")->required();
  dump->add_option("--kind", d->kind, "balances, stakes, proposals or block (default: recognised)")
      ->check(KindCheck());
  dump->footer("Example:\n  kavoctl data dump /tmp/kavo-data/block_1.gob");
  OnParsed(dump, c, d, &DataDump);

  auto w = std::make_shared<WriteArgs>();
  CLI::App* write = data->add_subcommand(
      "write", "write a data or block file from JSON on standard input, as the node saves it");
  write->add_option("KIND", w->kind, "balances, stakes, proposals or block")
      ->required()
      ->check(KindCheck());
  write->add_option("PATH", w->path, "the file to replace")->required();
  write->footer(
      "The JSON is the form `data dump` prints, checked strictly: unknown or missing members,\n"
      "repeated keys and numbers that do not fit are refused and the file is left untouched.\n"
      "What it creates takes the owner of the directory it lands in.\n"
      "Example:\n"
      "  echo '{\"node-A\":{\"Amount\":1000,\"StartTime\":1797815393,\"Duration\":3600,"
      "\"Locked\":true}}' \\\n"
      "    | kavoctl data write stakes data/staking.db");
  OnParsed(write, c, w, &DataWrite);

  auto k = std::make_shared<CheckArgs>();
  CLI::App* check =
      data->add_subcommand("check", "say whether the node would start on these files, and why");
  check->add_option("DIR", k->dir, "the data directory")->capture_default_str();
  check->add_option("--blocks", k->blocks, "the block directory")->capture_default_str();
  check->footer(
      "Exit status 1 when the node would refuse to start (a bad stakes or proposals file).\n"
      "Example:\n  kavoctl data check data --blocks /tmp/kavo-data");
  OnParsed(check, c, k, &DataCheck);
}

// ---- status ----

struct NoArgs {};
int StatusCommand(Context& c, const NoArgs&) { return Status(c); }

void AddStatus(CLI::App& app, Context& c) {
  CLI::App* status = app.add_subcommand(
      "status", "the node's probes, id, validator role, height, version and counters");
  status->footer(
      "The metrics come from --metrics, or, for an http:// node, its host on port 9100.\n"
      "Example:\n  kavoctl status --metrics http://127.0.0.1:9100");
  OnParsed(status, c, std::make_shared<NoArgs>(), &StatusCommand);
}

// ---- tx ----

struct SendArgs {
  transactions::Transaction tx;
  std::string value, nonce = "0", gas = "0";
};
int TxSend(Context& c, const SendArgs& a) {
  transactions::Transaction tx = a.tx;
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

void AddTx(CLI::App& app, Context& c) {
  CLI::App* tx = app.add_subcommand("tx", "send and look up transactions");
  tx->require_subcommand(1);
  tx->footer("Example:\n  kavoctl tx send --from alice --to bob --value 10");

  auto s = std::make_shared<SendArgs>();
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

// ---- account ----

struct AddressArgs {
  std::string address;
};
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
}

void AddAccount(CLI::App& app, Context& c) {
  auto a = std::make_shared<AddressArgs>();
  CLI::App* account =
      app.add_subcommand("account", "an address's balance (as at the node's start)");
  account->add_option("ADDR", a->address, "the address");
  account->require_subcommand(0, 1);
  account->footer("Examples:\n  kavoctl account alice\n  kavoctl account txs alice");
  auto t = std::make_shared<AddressArgs>();
  CLI::App* txs =
      account->add_subcommand("txs", "the stored transactions an address sent or received");
  txs->add_option("ADDR", t->address, "the address")->required();
  txs->footer("Example:\n  kavoctl account txs alice");
  OnParsed(txs, c, t, &AccountTxs);
  account->callback([&c, a, txs] {
    if (txs->parsed()) return;
    if (a->address.empty()) throw CLI::RequiredError("ADDR");
    c.action = [&c, a] { return Account(c, *a); };
  });
}

// ---- stake ----

struct StakeAddArgs {
  std::string address, amount, duration;
};
int StakeAdd(Context& c, const StakeAddArgs& a) {
  const api::StakeRequest request{.Address = a.address,
                                  .Amount = *ParseAmount(a.amount),
                                  .Duration = *ParseDuration(a.duration)};
  return Api(c, "POST", "/stake", json::Encode(request),
             [&](const bj::value& d) { c.out << MemberText(d, "message") << "\n"; });
}
int StakeRemove(Context& c, const AddressArgs& a) {
  return Api(c, "POST", "/unstake?address=" + PercentEncode(a.address), "",
             [&](const bj::value& d) {
               PrintLines(c.out, {{"unstaked", MemberText(d, "unstaked")},
                                  {"reward", MemberText(d, "reward")},
                                  {"total", MemberText(d, "total")}});
             });
}
int StakeShow(Context& c, const AddressArgs& a) {
  return Api(c, "GET", "/stake/" + PercentEncode(a.address), "", [&](const bj::value& d) {
    PrintLines(c.out, {{"Amount", MemberText(d, "Amount")},
                       {"Started", Moment(d, "StartTime")},
                       {"Duration", Period(d, "Duration")},
                       {"Unlocks", End(d, "StartTime", "Duration")},
                       {"Locked", MemberText(d, "Locked")}});
  });
}

void AddStake(CLI::App& app, Context& c) {
  CLI::App* stake = app.add_subcommand("stake", "take, release and show stakes");
  stake->require_subcommand(1);
  stake->footer("Example:\n  kavoctl stake add node-A 1000 30d");

  auto a = std::make_shared<StakeAddArgs>();
  CLI::App* add = stake->add_subcommand("add", "stake AMOUNT for DURATION");
  add->add_option("ADDR", a->address, "the staking address")->required();
  add->add_option("AMOUNT", a->amount, "an unsigned integer")->required()->check(AmountCheck());
  add->add_option("DURATION", a->duration, "seconds, or with a unit: 90s, 1h, 30d")
      ->required()
      ->check(DurationCheck());
  add->footer("Example:\n  kavoctl stake add alice 1000 1h");
  OnParsed(add, c, a, &StakeAdd);

  auto r = std::make_shared<AddressArgs>();
  CLI::App* remove = stake->add_subcommand("remove", "release a stake whose lock period is over");
  remove->add_option("ADDR", r->address, "the staking address")->required();
  remove->footer("Example:\n  kavoctl stake remove alice");
  OnParsed(remove, c, r, &StakeRemove);

  auto s = std::make_shared<AddressArgs>();
  CLI::App* show = stake->add_subcommand("show", "an address's stake");
  show->add_option("ADDR", s->address, "the staking address")->required();
  show->footer("Example:\n  kavoctl stake show alice");
  OnParsed(show, c, s, &StakeShow);
}

// ---- proposal ----

struct CreateArgs {
  api::CreateProposalRequest request;
  std::string duration;
};
int ProposalCreate(Context& c, const CreateArgs& a) {
  api::CreateProposalRequest request = a.request;
  request.Duration = *ParseDuration(a.duration);
  return Api(c, "POST", "/dao/proposals", json::Encode(request),
             [&](const bj::value& d) { PrintProposal(c.out, d); });
}

int ProposalList(Context& c, const NoArgs&) {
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
      const std::size_t n = votes != nullptr && votes->is_object() ? votes->get_object().size() : 0;
      rows.push_back({MemberText(*p, "ID"), MemberText(*p, "Type"), ProposalStatus(*p),
                      std::to_string(n), End(*p, "CreatedAt", "Duration"),
                      MemberText(*p, "Title")});
    }
    PrintTable(c.out, {"ID", "TYPE", "STATUS", "VOTES", "ENDS", "TITLE"}, rows);
  });
}

struct IdArgs {
  std::string id;
};
int ProposalShow(Context& c, const IdArgs& a) {
  return Api(c, "GET", "/dao/proposals/" + PercentEncode(a.id), "",
             [&](const bj::value& d) { PrintProposal(c.out, d); });
}

struct VoteArgs {
  std::string id;
  api::VoteRequest request;
  bool no = false;
};
int ProposalVote(Context& c, const VoteArgs& a) {
  return Api(c, "POST", "/dao/proposals/" + PercentEncode(a.id) + "/vote", json::Encode(a.request),
             [&](const bj::value& d) { PrintProposal(c.out, d); });
}

void AddProposal(CLI::App& app, Context& c) {
  CLI::App* proposal = app.add_subcommand("proposal", "create, list, show and vote on proposals");
  proposal->require_subcommand(1);
  proposal->footer("Example:\n  kavoctl proposal vote 1 --address alice --yes");

  auto a = std::make_shared<CreateArgs>();
  CLI::App* create = proposal->add_subcommand("create", "open a new proposal");
  create->add_option("--title", a->request.Title, "title")->required();
  create
      ->add_option("--content", a->request.Content, "body; for PARAM_CHANGE a JSON object as text")
      ->required();
  create->add_option("--type", a->request.Type, "kind, e.g. PARAM_CHANGE")->required();
  create->add_option("--duration", a->duration, "voting period: seconds or 90s, 1h, 30d")
      ->required()
      ->check(DurationCheck());
  create->add_option("--creator", a->request.Creator, "the creator's address")->required();
  create->footer(
      "Example:\n  kavoctl proposal create --title 'Raise the minimum stake' \\\n"
      "    --content '{\"target\":\"minStake\",\"value\":500}' --type PARAM_CHANGE \\\n"
      "    --duration 1h --creator alice");
  OnParsed(create, c, a, &ProposalCreate);

  CLI::App* list = proposal->add_subcommand("list", "every proposal, by ID");
  list->footer("Example:\n  kavoctl proposal list");
  OnParsed(list, c, std::make_shared<NoArgs>(), &ProposalList);

  auto s = std::make_shared<IdArgs>();
  CLI::App* show = proposal->add_subcommand("show", "one proposal");
  show->add_option("ID", s->id, "the proposal's ID")->required();
  show->footer("Example:\n  kavoctl proposal show 1");
  OnParsed(show, c, s, &ProposalShow);

  auto v = std::make_shared<VoteArgs>();
  CLI::App* vote = proposal->add_subcommand("vote", "vote yes or no, weighed by the voter's stake");
  vote->add_option("ID", v->id, "the proposal's ID")->required();
  vote->add_option("--address", v->request.Address, "the voter")->required();
  CLI::Option* yesFlag = vote->add_flag("--yes", v->request.Approve, "vote yes");
  CLI::Option* noFlag = vote->add_flag("--no", v->no, "vote no");
  yesFlag->excludes(noFlag);
  vote->footer("Example:\n  kavoctl proposal vote 1 --address alice --yes");
  vote->callback([&c, v] {
    if (!v->request.Approve && !v->no) throw CLI::RequiredError("--yes or --no");
    c.action = [&c, v] { return ProposalVote(c, *v); };
  });
}

// ---- ui ----

struct UiArgs {
  std::string listen = "127.0.0.1:8088";
  bool anyHost = false;
};
// The browser console: the page's requests reach the node through the same
// clients, and so the same global options, as every command.
int Ui(Context& c, const UiArgs& a) {
  auto api = NodeClient(c.global);
  if (!api) return c.Say(api.error());
  auto metrics = MetricsClient(c.global);
  if (!metrics) return c.Say(metrics.error());
  auto forward = [api = std::move(*api), metrics = std::move(*metrics)](
                     ui::Upstream to, std::string_view method, std::string_view target,
                     std::string_view body) -> Result<ui::UpstreamReply> {
    if (to == ui::Upstream::kMetrics && !metrics)
      return Fail(ErrorKind::kIo, "the front door serves no metrics: give --metrics");
    const HttpClient& client = to == ui::Upstream::kApi ? api : *metrics;
    auto reply = client.Send(method, target, {}, body);
    if (!reply) return Fail(reply.error());
    if (auto door = FrontDoorAnswer(*reply)) return Fail(ErrorKind::kIo, door->text);
    return ui::UpstreamReply{reply->status, reply->Header("Content-Type"), std::move(reply->body)};
  };
  return ui::Serve(a.listen, forward, c.out, c.err, {.anyHost = a.anyHost});
}

void AddUi(CLI::App& app, Context& c) {
  auto a = std::make_shared<UiArgs>();
  CLI::App* cmd = app.add_subcommand("ui", "serve the browser console for the node");
  cmd->add_option("--listen", a->listen, "HOST:PORT to serve the page on")->capture_default_str();
  cmd->add_flag("--any-host", a->anyHost,
                "accept every Host name, not only this address's: opens the page to any name "
                "that resolves here (the token still guards the node)");
  cmd->footer(
      "Prints the URL to open, with a token for this launch; stops on Ctrl-C. The page's\n"
      "requests go to the node with the global options (--node, --metrics, --cacert,\n"
      "--user, ...).\n"
      "Example:\n  kavoctl --node https://node1.example --user writer:PASSWORD ui");
  OnParsed(cmd, c, a, &Ui);
}

// ---- global options ----

void AddGlobalOptions(CLI::App& app, GlobalOptions& g) {
  app.add_option("--node", g.node, "the node's API, or its front door (https://)")
      ->envname("KAVOCTL_NODE")
      ->check(UrlCheck())
      ->capture_default_str();
  app.add_option("--metrics", g.metrics,
                 "the node's metrics (default: for an http:// node, its host on port 9100)")
      ->check(UrlCheck());
  app.add_option("--cacert", g.caFile,
                 "trust the certificates in FILE (PEM) instead of the system's store")
      ->envname("KAVOCTL_CACERT")
      ->check(CLI::ExistingFile);
  app.add_flag("--insecure", g.insecure, "accept a certificate that does not verify");
  app.add_option("--user", g.user,
                 "NAME:PASSWORD for the front door's basic auth (the URL's own user info wins)")
      ->envname("KAVOCTL_USER")
      ->check(CredentialsCheck());
  app.add_flag("--json", g.json, "print the node's answer body unchanged");
  app.add_option("--timeout", g.timeout, "give up on a node that does not answer within this")
      ->check(DurationCheck())
      ->capture_default_str();
}

}  // namespace

ClientOptions ClientOptionsOf(const GlobalOptions& g) {
  ClientOptions o;
  o.caFile = g.caFile;
  o.insecure = g.insecure;
  auto t = ParseDuration(g.timeout);
  o.timeout = std::chrono::seconds(t && *t > 0 ? *t : 10);
  return o;
}

Result<HttpClient> NodeClient(const GlobalOptions& g) {
  auto url = ParseNodeUrl(g.node);
  if (!url) return Fail(url.error());
  ClientOptions o = ClientOptionsOf(g);
  if (!g.user.empty()) {
    auto credentials = ParseCredentials(g.user);
    if (!credentials) return Fail(credentials.error().Wrap("--user: "));
    // Over plain HTTP no password travels: the node itself asks none.
    if (url->tls) o.credentials = std::move(*credentials);
  }
  return HttpClient(std::move(*url), std::move(o));
}

Result<std::optional<HttpClient>> MetricsClient(const GlobalOptions& g) {
  std::string text = g.metrics;
  if (text.empty()) {
    auto node = ParseNodeUrl(g.node);
    if (!node) return Fail(node.error());
    if (node->tls) return std::optional<HttpClient>();
    text = SameHostUrl(*node, kMetricsPort);
  }
  auto url = ParseNodeUrl(text);
  if (!url) return Fail(url.error());
  return std::optional<HttpClient>(HttpClient(std::move(*url), ClientOptionsOf(g)));
}

int RunKavoctl(int argc, const char* const* argv, std::istream& in, std::ostream& out,
               std::ostream& err) {
  Context c{.in = in, .out = out, .err = err, .global = {}, .action = {}};
  CLI::App app{"kavoctl: set up, inspect and talk to a kavo node.", "kavoctl"};
  app.set_version_flag("--version", "kavoctl " KAVOCTL_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  AddGlobalOptions(app, c.global);
  app.footer(
      "Examples:\n"
      "  kavoctl init --validator node-A=1000 --balance alice=250\n"
      "  kavoctl data check\n"
      "  kavoctl status\n"
      "  kavoctl --node https://node1.example --user writer:PASSWORD stake add alice 500 1h\n"
      "Exit status: 0 success, 1 refused by the node, its front door or a bad file, 2 usage "
      "error,\n3 node unreachable or its certificate does not verify.");
  AddInit(app, c);
  AddData(app, c);
  AddStatus(app, c);
  AddTx(app, c);
  AddAccount(app, c);
  AddStake(app, c);
  AddProposal(app, c);
  AddUi(app, c);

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
  if (!c.action) {
    c.err << "kavoctl: nothing to do\n\n" << app.help();
    return kExitUsage;
  }
  return c.action();
}

}  // namespace kavo::ctl
