/*
 * Registers the `stake` command with its add, remove and show subcommands and turns each into one
 * request to the node. AddStake binds the options to argument structs and gives each struct, with
 * its handler, to OnParsed. A handler builds the path or JSON body and passes Api a callback that
 * prints the answer's members. Amounts and durations are checked while the command line is parsed,
 * and the handlers rely on that.
 */
#include <string>

#include "api/records.h"
#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/units.h"
#include "platform/json/json.h"

namespace kavo::ctl::commands {

namespace {

struct StakeAddArgs {
  std::string address, amount, duration;
};
int StakeAdd(Context& c, const StakeAddArgs& a) {
  // Both dereferences need text that parses; AmountCheck and DurationCheck on the options are
  // there to refuse other text before this runs.
  const api::StakeRequest request{.Address = a.address,
                                  .Amount = *ParseAmount(a.amount),
                                  .Duration = *ParseDuration(a.duration)};
  return Api(c, "POST", "/stake", json::Encode(request),
             [&](const bj::value& d) { c.out << MemberText(d, "message") << "\n"; });
}
int StakeRemove(Context& c, const AddressArgs& a) {
  // Percent-encoding keeps an address holding "&" or "=" inside this one query value.
  return Api(c, "POST", "/unstake?address=" + PercentEncode(a.address), "",
             [&](const bj::value& d) {
               PrintLines(c.out, {{"unstaked", MemberText(d, "unstaked")},
                                  {"reward", MemberText(d, "reward")},
                                  {"total", MemberText(d, "total")}});
             });
}
int StakeShow(Context& c, const AddressArgs& a) {
  return Api(c, "GET", "/stake/" + PercentEncode(a.address), "", [&](const bj::value& d) {
    // Unlocks is not read from a member of its own: End is given both StartTime and Duration.
    PrintLines(c.out, {{"Amount", MemberText(d, "Amount")},
                       {"Started", Moment(d, "StartTime")},
                       {"Duration", Period(d, "Duration")},
                       {"Unlocks", End(d, "StartTime", "Duration")},
                       {"Locked", MemberText(d, "Locked")}});
  });
}

}  // namespace

void AddStake(CLI::App& app, Context& c) {
  CLI::App* stake = app.add_subcommand("stake", "take, release and show stakes");
  stake->require_subcommand(1);
  stake->footer("Example:\n  kavoctl stake add node-A 1000 30d");

  // CLI11 writes into these fields during parsing, after this function has returned, so the struct
  // is shared rather than local.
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

}  // namespace kavo::ctl::commands
