/*
 * Wraps the tool's parsers as CLI11 validators, so that a malformed option value is refused while
 * the command line is being parsed, before a command runs. A validator answers with an empty
 * string for a good value and an error text for a bad one. The parsed value itself is thrown away,
 * so a command that needs it parses the same text again.
 */
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "cluster/etcd_client.h"
#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/data_files.h"
#include "cmd/kavoctl/init.h"
#include "cmd/kavoctl/units.h"

namespace kavo::ctl::commands {

namespace {

// `parse` must return a result that tests true on success and otherwise carries error().text. It
// is captured by copy because the validator is used after this call has returned.
template <class Parse>
CLI::Validator Check(Parse parse, const char* name) {
  return CLI::Validator(
      [parse](std::string& s) -> std::string {
        auto r = parse(s);
        return r ? std::string() : r.error().text;
      },
      name);
}

}  // namespace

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
  return Check(
      [](const std::string& s) -> Result<Credentials> {
        // The colon decides: "alice:pw" goes to the full parser, while "alice" passes with an
        // empty password and "" is refused.
        if (s.find(':') != std::string::npos) return ParseCredentials(s);
        if (s.empty()) return Fail(ErrorKind::kInvalidInput, "expected NAME or NAME:PASSWORD");
        return Credentials{s, ""};
      },
      "NAME[:PASSWORD]");
}
CLI::Validator ClusterUrlsCheck() {
  return Check([](const std::string& s) { return cluster::ParseEndpoints(s); }, "URL[,URL...]");
}
CLI::Validator ClusterNameCheck() {
  return Check([](const std::string& s) { return cluster::CheckKeySegment(s); }, "NAME");
}
CLI::Validator AssignmentCheck() {
  return Check([](const std::string& s) { return ParseAssignment(s); }, "ID=AMOUNT");
}
std::optional<double> ParseValue(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string has to be one finite number: "1.5x" stops before its end, "1e999" is out of
  // range, and "inf" and "nan" parse but fail isfinite.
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

}  // namespace kavo::ctl::commands
