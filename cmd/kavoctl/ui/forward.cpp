/*
 * Decides which page requests may go to the node and cuts the node's metrics down to a fixed list
 * of series. AllowForward strips the prefix, splits off the query, and accepts the metrics path or
 * the first route whose method and pattern fit; Matches compares the path by segments, and
 * QueryAllowed checks the query members. Both use CleanValue for the parts the page fills in. What
 * passes is forwarded in its original encoding, so decoding serves only the checks.
 */
#include "cmd/kavoctl/ui/forward.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <vector>

#include "api/routes.h"

namespace kavo::ctl::ui {

namespace {

// Names are compared whole, so a longer name that starts with one of these is left out. Keep the
// count exact: a spare element would be an empty view, which matches a blank line.
constexpr std::array<std::string_view, 14> kPageSeries{
    "kavo_api_listening",
    "kavo_build_info",
    "kavo_node_info",
    "kavo_consensus_active_validator",
    "kavo_consensus_height",
    "kavo_consensus_round",
    "kavo_consensus_validators",
    "kavo_consensus_validator_stake",
    "kavo_tx_total",
    "kavo_finalized_blocks_total",
    "kavo_uptime_seconds",
    "kavo_mempool_transactions",
    "kavo_mempool_bytes",
    "kavo_mempool_max_bytes",
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `text` is a path variable or query value the page may send: its
// characters unreserved or %XX, its decoded form neither a path step nor
// empty (a variable) nor holding a "/".
bool CleanValue(std::string_view text, bool mayBeEmpty) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // std::isalnum is undefined for negative values, which a plain char can hold.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Two digits must follow: "%4" stops here, while "%41" decodes to 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return false;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' ||
               c == '*' || c == '\'' || c == '(' || c == ')') {
      decoded.push_back(static_cast<char>(c));
    } else {
      return false;
    }
  }
  // Tested on the decoded text, so "a%2Fb" and "%2e%2e" are refused as "a/b" and "..".
  if (decoded.find('/') != std::string::npos) return false;
  if (decoded == "." || decoded == "..") return false;
  return mayBeEmpty || !decoded.empty();
}

// Needs a path that starts with "/", which AllowForward checks first. "/stake/alice" gives "stake"
// and "alice"; "/stake/" gives "stake" and an empty segment, so a trailing slash changes the
// count.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;  // after the leading "/"
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// A "{name}" segment of a route's pattern stands for one path variable.
bool Matches(std::string_view pattern, std::string_view path) {
  const auto want = Segments(pattern);
  const auto got = Segments(path);
  if (want.size() != got.size()) return false;
  // Fixed segments are compared undecoded, so an escaped spelling of a route name does not match.
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with('{') && want[i].ends_with('}')) {
      if (!CleanValue(got[i], /*mayBeEmpty=*/false)) return false;
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

// Whether `query` is what `route` reads: members of its list, each at most
// once, with clean values; for a route whose query is required, exactly its
// one member.
bool QueryAllowed(const api::RouteEntry& route, bool hasQuery, std::string_view query) {
  if (!hasQuery) return !route.queryRequired;
  if (route.query.empty()) return false;
  std::vector<std::string_view> allowed;
  for (std::string_view rest = route.query; !rest.empty();) {
    const std::size_t space = rest.find(' ');
    allowed.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  }
  std::vector<std::string_view> seen;
  for (std::string_view rest = query;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // An empty pair, left by a bare "?" or a trailing "&", has no "=" and is refused here.
    if (eq == std::string_view::npos) return false;
    const std::string_view key = pair.substr(0, eq);
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
    if (!CleanValue(pair.substr(eq + 1), /*mayBeEmpty=*/true)) return false;
    seen.push_back(key);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return !route.queryRequired || (seen.size() == 1 && seen.front() == allowed.front());
}

}  // namespace

std::optional<Forwarding> AllowForward(std::string_view method, std::string_view target) {
  if (!target.starts_with(kApiPrefix)) return std::nullopt;
  std::string_view rest = target.substr(kApiPrefix.size());
  std::string_view query;
  bool hasQuery = false;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    hasQuery = true;
  }
  // Refuses "/apix", which has the prefix but leaves "x".
  if (!rest.starts_with('/')) return std::nullopt;
  if (rest == "/metrics") {
    if (method != "GET" || hasQuery) return std::nullopt;
    return Forwarding{Upstream::kMetrics, "/metrics"};
  }
  // Exactly the node's own routes (api/routes.h), each at its method; the
  // signed-writes and cluster modes' too, which a node without them answers
  // 404.
  for (std::span<const api::RouteEntry> routes :
       {std::span<const api::RouteEntry>(api::kRoutes),
        std::span<const api::RouteEntry>(api::kSignedRoutes),
        std::span<const api::RouteEntry>(api::kClusterRoutes)}) {
    for (const api::RouteEntry& route : routes) {
      if (route.method != method || !Matches(route.pattern, rest)) continue;
      // The first route that fits decides; a refused query is not tried on later ones.
      if (!QueryAllowed(route, hasQuery, query)) return std::nullopt;
      return Forwarding{Upstream::kApi, std::string(target.substr(kApiPrefix.size()))};
    }
  }
  return std::nullopt;
}

std::string PageMetrics(std::string_view exposition) {
  std::string out;
  std::size_t start = 0;
  while (start < exposition.size()) {
    std::size_t end = exposition.find('\n', start);
    // A last line without a newline is handled too, and gets one if it is kept.
    if (end == std::string_view::npos) end = exposition.size();
    const std::string_view line = exposition.substr(start, end - start);
    start = end + 1;
    // The name ends at its labels or at the space before the value. A "# HELP" line gives "#",
    // which is not in the list.
    const std::size_t nameEnd = line.find_first_of("{ ");
    const std::string_view name = line.substr(0, nameEnd);
    for (std::string_view wanted : kPageSeries) {
      if (name == wanted) {
        out.append(line);
        out.push_back('\n');
        break;
      }
    }
  }
  return out;
}

}  // namespace kavo::ctl::ui
