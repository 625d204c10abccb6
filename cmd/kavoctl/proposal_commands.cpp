/*
 * Implements the proposal commands: create, list, show and vote. AddProposal binds the options to
 * argument structs while the command line is set up; after parsing, the matching function builds a
 * request from its struct and hands it to Api with a printer for the answer. Create, show and vote
 * print the single proposal that comes back, and list prints a table.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "api/records.h"
#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/units.h"
#include "fmt/format.h"
#include "platform/json/json.h"

namespace kavo::ctl::commands {

namespace {

// Lists the votes as "key yes" or "key no". A vote that is not a JSON true counts as no, and a
// missing, malformed or empty Votes member gives "none".
std::string Votes(const bj::value& p) {
  const bj::value* votes = Member(p, "Votes");
  if (votes == nullptr || !votes->is_object() || votes->get_object().empty()) return "none";
  std::vector<std::string> parts;
  for (const auto& [k, v] : votes->get_object())
    parts.push_back(
        fmt::format("{} {}", std::string_view(k), v.is_bool() && v.get_bool() ? "yes" : "no"));
  // Sorting makes the order independent of the node's: {"bob":true,"alice":false} prints as "alice
  // no, bob yes".
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& s : parts) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Approved is looked at only once Closed is true, so a proposal still being voted on reads "open"
// whatever its Approved member says.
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

// The duration stays text here because the option accepts forms such as "1h"; the request's own
// Duration is filled in when the command runs.
struct CreateArgs {
  api::CreateProposalRequest request;
  std::string duration;
};
int ProposalCreate(Context& c, const CreateArgs& a) {
  api::CreateProposalRequest request = a.request;
  // Dereferenced without a test: this relies on DurationCheck having accepted the same text during
  // parsing. Taking that check off the option would make this line undefined for bad input.
  request.Duration = *ParseDuration(a.duration);
  return Api(c, "POST", "/dao/proposals", json::Encode(request),
             [&](const bj::value& d) { PrintProposal(c.out, d); });
}

int ProposalList(Context& c, const NoArgs&) {
  return Api(c, "GET", "/dao/proposals", "", [&](const bj::value& d) {
    // An answer that is not an array is treated like an empty list.
    if (!d.is_array() || d.get_array().empty()) {
      c.out << "no proposals\n";
      return;
    }
    // Sorting pointers avoids copying whole JSON trees. They point into `d`, which outlives this
    // printer call.
    std::vector<const bj::value*> ps;
    for (const auto& p : d.get_array()) ps.push_back(&p);
    // The node lists in no order; IDs are what a reader looks for.
    std::sort(ps.begin(), ps.end(), [](const bj::value* a, const bj::value* b) {
      // Compared as numbers, so 2 comes before 10; an ID that is missing or no integer sorts as 0.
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
  // The ID is free text from the command line; encoding keeps a character such as '/' or '?' in it
  // from changing the request's path.
  return Api(c, "GET", "/dao/proposals/" + PercentEncode(a.id), "",
             [&](const bj::value& d) { PrintProposal(c.out, d); });
}

// `no` is never sent. It records that --no was given, because request.Approve is false both for a
// no vote and when neither flag was used.
struct VoteArgs {
  std::string id;
  api::VoteRequest request;
  bool no = false;
};
int ProposalVote(Context& c, const VoteArgs& a) {
  return Api(c, "POST", "/dao/proposals/" + PercentEncode(a.id) + "/vote", json::Encode(a.request),
             [&](const bj::value& d) { PrintProposal(c.out, d); });
}

}  // namespace

void AddProposal(CLI::App& app, Context& c) {
  CLI::App* proposal = app.add_subcommand("proposal", "create, list, show and vote on proposals");
  // Exactly one subcommand must follow; a bare "kavoctl proposal" is a usage error.
  proposal->require_subcommand(1);
  proposal->footer("Example:\n  kavoctl proposal vote 1 --address alice --yes");

  // CLI11 writes into these fields through references while parsing, so each struct lives on the
  // heap under a shared pointer and outlasts this function.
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
  // --yes sets the field that is sent, while --no sets only the local marker.
  CLI::Option* yesFlag = vote->add_flag("--yes", v->request.Approve, "vote yes");
  CLI::Option* noFlag = vote->add_flag("--no", v->no, "vote no");
  // Giving both flags is refused during parsing, so the callback below has only the case of
  // neither left to catch.
  yesFlag->excludes(noFlag);
  vote->footer("Example:\n  kavoctl proposal vote 1 --address alice --yes");
  // This command sets its own callback because it has a rule that no single option can express.
  // Without the test, leaving out both flags would send Approve as false, a no vote nobody asked
  // for.
  vote->callback([&c, v] {
    if (!v->request.Approve && !v->no) throw CLI::RequiredError("--yes or --no");
    // Parsing only stores the action; the vote is sent when the action is run. The captured
    // pointer keeps the arguments alive until then.
    c.action = [&c, v] { return ProposalVote(c, *v); };
  });
}

}  // namespace kavo::ctl::commands
