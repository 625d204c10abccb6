/*
 * Implements the status command, which asks the node's three probes, then /cluster, then the
 * metrics endpoint, and merges the answers into one report. Status builds two forms side by side,
 * text lines and a JSON object, and prints one of them at the very end, so an early return leaves
 * no partial report behind. ParseScrape and Label take the metrics text apart; AddClusterLines and
 * CopyJson render the same cluster data for the two forms.
 */
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/units.h"
#include "fmt/format.h"
#include "platform/json/json.h"

#include <boost/json/parse.hpp>

namespace kavo::ctl::commands {

namespace {

// One sample of the text exposition format: "name{labels} value".
struct Sample {
  std::string labels;  // between the braces, "" without
  std::string value;
};

// Samples are keyed by bare name, and emplace keeps the first one, so of several series that
// differ only in labels the later ones are dropped. Comments and lines without a name end or
// closing brace are skipped, not reported.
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
      // Searched from the right because a quoted label value may itself hold a '}'.
      const std::size_t close = line.rfind('}');
      if (close == std::string::npos || close < nameEnd) continue;
      s.labels = line.substr(nameEnd + 1, close - nameEnd - 1);
      valueAt = close + 1;
    }
    while (valueAt < line.size() && line[valueAt] == ' ') ++valueAt;
    // Stops at the space before an optional timestamp: "height 42 1700" gives "42". Without one,
    // find returns npos, the difference stays huge, and substr takes the rest of the line.
    s.value = line.substr(valueAt, line.find(' ', valueAt) - valueAt);
    samples.emplace(line.substr(0, nameEnd), std::move(s));
  }
  return samples;
}

// The value of label `key` in "a=\"x\",b=\"y\"", unescaped; "" when absent.
std::string Label(const std::string& labels, std::string_view key) {
  const std::string head = std::string(key) + "=\"";
  std::size_t at = 0;
  // A hit counts only at the start or after a comma or space. Looking for id in
  // `node_id="a",id="b"`, the hit at 5 follows '_' and is passed over; the one at 12 follows the
  // comma and is taken.
  while ((at = labels.find(head, at)) != std::string::npos) {
    if (at == 0 || labels[at - 1] == ',' || labels[at - 1] == ' ') break;
    ++at;
  }
  if (at == std::string::npos) return "";
  std::string out;
  for (std::size_t i = at + head.size(); i < labels.size() && labels[i] != '"'; ++i) {
    // The escaped character is consumed together with its backslash, so an escaped quote does not
    // end the value in the loop's test.
    if (labels[i] == '\\' && i + 1 < labels.size()) {
      ++i;
      out.push_back(labels[i] == 'n' ? '\n' : labels[i]);
    } else {
      out.push_back(labels[i]);
    }
  }
  return out;
}

// GET /cluster's data, copied member by member into `w`.
void CopyJson(json::Writer& w, const bj::value& v) {
  if (v.is_object()) {
    w.BeginObject();
    for (const auto& member : v.as_object()) {
      w.Key(member.key());
      CopyJson(w, member.value());
    }
    w.EndObject();
  } else if (v.is_string()) {
    w.String(v.as_string());
  } else if (v.is_bool()) {
    w.Bool(v.as_bool());
  } else if (v.is_int64()) {
    // Boost.JSON holds signed, unsigned and floating numbers as separate kinds; writing each
    // through its own call keeps large integers from being rounded as doubles.
    w.Int(v.as_int64());
  } else if (v.is_uint64()) {
    w.Uint(v.as_uint64());
  } else if (v.is_double()) {
    w.Double(v.as_double());
  } else {
    w.Null();
  }
}

// The cluster lines of a replica (its GET /cluster data).
void AddClusterLines(Lines& lines, const bj::value& data) {
  // A member that is absent or not an integer shows as "?" and does not fail the command.
  const auto number = [&](std::string_view key) {
    const auto n = MemberInt(data, key);
    return n ? std::to_string(*n) : std::string("?");
  };
  const bj::value* connected = Member(data, "connected");
  const bj::value* proposes = Member(data, "proposes");
  const std::string proposer = MemberText(data, "proposer");
  lines.emplace_back(
      "replica", MemberText(data, "replicaId") + " (cluster " + MemberText(data, "cluster") + ")");
  lines.emplace_back("connected", connected != nullptr ? Text(*connected) : "?");
  lines.emplace_back("lag", fmt::format("{} (applied {}, log {})", number("lag"),
                                        number("appliedIndex"), number("logIndex")));
  lines.emplace_back("replicas seen", number("replicas"));
  std::string role;
  // Only a real JSON true counts as proposing. Otherwise the proposer's text decides, and since
  // MemberText gives "" for an absent member, a missing proposer reads the same as an empty one.
  if (proposes != nullptr && proposes->is_bool() && proposes->as_bool()) {
    role = fmt::format("yes, height {}", number("height"));
  } else if (proposer.empty()) {
    role = "no: there is no validator";
  } else {
    role = fmt::format("no: {} proposes height {}", proposer, number("height"));
  }
  lines.emplace_back("proposes", role);
}

// A request that gets no reply from the node ends the command at once, while a bad probe or
// unreadable cluster answer only sets `status` and the report goes on. Later assignments win:
// metrics named with --metrics but not read replace an earlier kExitRefused with kExitUnreachable.
int Status(Context& c, const NoArgs&) {
  auto client = NodeClient(c.global);
  if (!client) return c.Say(client.error());
  Lines lines;
  std::string jsonOut;
  // The writer appends to `jsonOut`, which must therefore outlive it. The object opened here is
  // closed once, after the metrics branches.
  json::Writer w(jsonOut);
  w.BeginObject();
  int status = kExitOk;
  for (std::string_view probe : {"health", "startup", "ready"}) {
    auto reply = client->Send("GET", "/" + std::string(probe));
    if (!reply) return c.Say(reply.error());
    if (auto door = FrontDoorAnswer(*reply, client->Url().prefix + "/" + std::string(probe)))
      return c.Say(door->status, door->text);
    // A good probe shows its body alone; any other has the status in front, as in "503 starting".
    std::string shown =
        reply->status == 200 ? reply->body : fmt::format("{} {}", reply->status, reply->body);
    if (reply->status != 200) status = kExitRefused;
    lines.emplace_back(std::string(probe), shown);
    w.Key(probe);
    w.String(shown);
  }

  // Only a cluster replica serves /cluster; a single node answers 404.
  auto clusterReply = client->Send("GET", "/cluster");
  if (!clusterReply) return c.Say(clusterReply.error());
  if (clusterReply->status == 200) {
    boost::system::error_code ec;
    const bj::value body = bj::parse(clusterReply->body, ec);
    // An unparsable body and one without "data" both end as nullptr and share the "unreadable
    // answer" line below.
    const bj::value* data = ec ? nullptr : Member(body, "data");
    if (data != nullptr && data->is_object()) {
      AddClusterLines(lines, *data);
      w.Key("cluster");
      CopyJson(w, *data);
    } else {
      lines.emplace_back("cluster", "unreadable answer to /cluster");
      status = kExitRefused;
    }
  }

  // The metrics come from where --metrics says, or the node's own host when
  // the node is spoken to directly; a front door does not serve them.
  auto metricsClient = MetricsClient(c.global);
  // Two layers: an error ends the command, while an empty optional means there is no place to
  // scrape and becomes the "not read" text.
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
  // Metrics asked for by name and not read are a failure of their own; the
  // default place is only a guess.
  if (missing && !c.global.metrics.empty()) status = kExitUnreachable;
  if (missing) {
    lines.emplace_back("metrics", *missing);
    w.Key("metrics_error");
    w.String(*missing);
  } else {
    // Gives the sample's text as scraped, so the printed lines show numbers exactly as the node
    // wrote them; only the JSON form and the uptime convert them.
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
    // Compared as text: "1" is yes, any other value no, and a missing sample "?".
    lines.emplace_back("active validator", !active ? "?" : *active == "1" ? "yes" : "no");
    lines.emplace_back("height", value("kavo_consensus_height").value_or("?"));
    lines.emplace_back("round", value("kavo_consensus_round").value_or("?"));
    // The revision is added in brackets only when there is a version to attach it to; without a
    // version it is not shown.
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
      // A sample that was not scraped is written as null, so the object has the same keys whatever
      // the node exposes.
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
    // The cast drops the fraction: an uptime of 3725.9 is formatted as 3725.
    lines.emplace_back(
        "uptime",
        uptime ? FormatDuration(static_cast<int64_t>(std::strtod(uptime->c_str(), nullptr))) : "?");
    lines.emplace_back("transactions", value("kavo_tx_total").value_or("?"));
    lines.emplace_back("finalised blocks", value("kavo_finalized_blocks_total").value_or("?"));
  }
  // Closes the outer object for both branches; each has closed what it opened itself.
  w.EndObject();
  if (c.global.json) {
    c.out << jsonOut << "\n";
  } else {
    PrintLines(c.out, lines);
  }
  return status;
}

}  // namespace

// The command has no options of its own, hence NoArgs: the node and metrics addresses are read
// from c.global when Status runs.
void AddStatus(CLI::App& app, Context& c) {
  CLI::App* status = app.add_subcommand(
      "status",
      "the node's probes, id, validator role, height, version and counters; for a cluster "
      "replica its id, lag, connection and whether its validator proposes");
  status->footer(
      "The metrics come from --metrics (KAVOCTL_METRICS), or, for an http:// node, its host on\n"
      "port 9100. Exit status 1 when a probe fails; 3 when --metrics was given and could not be\n"
      "read.\n"
      "Example:\n  kavoctl status --metrics http://127.0.0.1:9100");
  OnParsed(status, c, std::make_shared<NoArgs>(), &Status);
}

}  // namespace kavo::ctl::commands
