#ifndef KAVO_CMD_KAVOCTL_UI_FORWARD_H_
#define KAVO_CMD_KAVOCTL_UI_FORWARD_H_

// Which of the page's requests kavoctl passes on to the node, and what of the
// node's metrics it hands back. The page speaks to kavoctl only; kavoctl
// forwards a request when it names one of the node's own API routes with its
// method (the node's route lists, api/routes.h, not a copy of them), or the
// metrics, and refuses everything else, so the console can never be used to
// reach an arbitrary URL with the operator's credentials.

#include <optional>
#include <string>
#include <string_view>

namespace kavo::ctl::ui {

// The page's prefix for everything kavoctl forwards: /api/health is the
// node's /health.
inline constexpr std::string_view kApiPrefix = "/api";

enum class Upstream { kApi, kMetrics };

struct Forwarding {
  Upstream upstream = Upstream::kApi;
  std::string target;  // path and query on the upstream, still percent-encoded
  bool operator==(const Forwarding&) const = default;
};

// The node's request for the page's `method` and `target` (e.g. GET
// "/api/stake/alice" is GET "/stake/alice" on the API; GET "/api/metrics"
// is "/metrics" on the metrics listener), or nothing when the pair names no
// route of the node. A path variable is one segment of unreserved characters
// and %XX escapes whose decoded text is neither empty, "." nor "..", nor
// holds a "/". A query may hold only the members the route reads, each once
// with a clean value; POST /unstake takes exactly "address=VALUE".
std::optional<Forwarding> AllowForward(std::string_view method, std::string_view target);

// The lines of a Prometheus text exposition whose series the page shows,
// without comments: the node's identity, consensus, counters, uptime and
// mempool series. Everything else a scrape carries stays on the node.
std::string PageMetrics(std::string_view exposition);

}  // namespace kavo::ctl::ui

#endif  // KAVO_CMD_KAVOCTL_UI_FORWARD_H_
