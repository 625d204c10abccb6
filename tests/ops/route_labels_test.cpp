// The metrics count requests under the route patterns the node takes from
// the route table (api::RoutePatterns). A pattern there that the API's router
// does not serve would be a label no request ever gets, and a dashboard row
// that stays empty: every one must reach a route of the real route table and
// be counted as itself.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/router.h"
#include "monitoring/metrics.h"

namespace kavo {
namespace {

// The pattern with each {variable} replaced by "1", a value every route's
// variable accepts.
std::string PathFor(std::string_view pattern) {
  std::string path;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      path += '1';
      i = pattern.find('}', i);
    } else {
      path += pattern[i];
    }
  }
  return path;
}

using RouteLabels = api::testing::ApiTest;

TEST_F(RouteLabels, EveryCountedRouteIsServed) {
  const monitoring::Metrics metrics(&std::chrono::steady_clock::now, api::RoutePatterns());
  for (std::string_view pattern : api::RoutePatterns()) {
    std::string path = PathFor(pattern);
    http::Response get = Call("GET", path);
    http::Response post = Call("POST", path, "{}");
    // A served pattern reaches its handler at one of its methods; the
    // router's own 404 means no pattern matched, its 405 that only the other
    // method is served. (A handler's 404, such as an unknown hash, is served.)
    auto reachedHandler = [](const http::Response& r) {
      return r.status != 405 && r.body != "404 page not found\n";
    };
    bool served = reachedHandler(get) || reachedHandler(post);
    EXPECT_TRUE(served) << pattern << " as " << path << ": GET " << get.status << ", POST "
                        << post.status;
    EXPECT_EQ(metrics.RouteLabel(pattern), pattern);
  }
}

}  // namespace
}  // namespace kavo
