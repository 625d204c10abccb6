// Feeds arbitrary bytes as the content of an approved "PARAM_CHANGE"
// proposal: a client writes that content freely, and it is decoded only when
// the proposal closes, long after it was accepted. The proposal is closed the
// way the node's store closes it (one voter holding all the stake votes yes
// once the period has passed: ApplyVote), and executed as the store executes
// a vote that closed and approved it.
//
// Checks, besides "never crash, never allocate without bound": the proposal
// is approved and executed exactly once, logging exactly one line; that line
// is the applied change with the values a direct decode yields, or the
// decoder's error when that decode fails; and a second close does nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dao/proposal.h"
#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/json/json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}

// The log line without its "YYYY/MM/DD HH:MM:SS " prefix and newline; a
// target's line breaks are escaped, so the line feed is the last byte.
std::string Text(const std::string& line) {
  constexpr size_t kPrefix = 20;
  Check(line.size() > kPrefix && line.find('\n') == line.size() - 1);
  return line.substr(kPrefix, line.size() - kPrefix - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavo::log::SetSink([](std::string_view line) { Lines().emplace_back(line); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  kavo::FakeClock clock(1'700'000'000);
  kavo::dao::ProposalRecord record = kavo::dao::NewProposalRecord(
      1, "t", content, "c", std::string(kavo::dao::kParamChange), 10, clock);
  const kavo::dao::StakeWeights weights = [] { return kavo::dao::Stakes{{"alice", 100}}; };
  // What the store does after a vote's save: execute when it closed and approved.
  auto vote = [&](const std::string& voter) {
    const kavo::dao::VoteEffect effect =
        kavo::dao::ApplyVote(record, voter, true, clock.NowUnixSeconds(), weights);
    if (effect.closes && effect.approved) kavo::dao::Proposal(record).Execute();
  };
  vote("alice");
  Check(!record.Closed);
  clock.Advance(10);

  Lines().clear();
  vote("alice");
  Check(record.Closed && record.Approved);
  Check(Lines().size() == 1);
  const std::string logged = Text(Lines()[0]);

  kavo::dao::ParamChange change;
  auto decoded = kavo::json::DecodeFirstValue(content, change);
  if (decoded) {
    Check(logged == kavo::log::LineText("⚙️ Aplicando PARAM_CHANGE: " + change.target + " = " +
                                        std::to_string(change.value)));
    // The decoded change survives the writer unchanged.
    kavo::dao::ParamChange again;
    Check(kavo::json::DecodeFirstValue(kavo::json::Encode(change), again).has_value());
    Check(again.target == change.target && again.value == change.value);
  } else {
    Check(logged ==
          kavo::log::LineText("❌ Erro ao executar proposta PARAM_CHANGE: " + decoded.error().text));
  }

  vote("bob");
  Check(Lines().size() == 1);
  return 0;
}
