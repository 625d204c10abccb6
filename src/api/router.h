#ifndef KAVO_API_ROUTER_H_
#define KAVO_API_ROUTER_H_

// The API's route table. The router cleans paths (301), and answers 404 and
// 405 by itself; see platform/http/http_router.h.

#include <memory>
#include <string>
#include <vector>

#include "api/handler.h"
#include "platform/http/http_router.h"

namespace kavo::api {

// A router with the routes of routes.h registered in their order, each
// bound to an operation of `h`, which must outlive the router. Routes answered
// from memory are marked as not blocking; those that read or write files run
// on the server's worker pool. When `h` signs writes, GET
// /accounts/{address}/sequence comes last, and POST /transaction runs on the
// pool too: its signature check and its sequence's save must not hold up an
// I/O thread. A cluster replica's handler adds GET /cluster after them.
std::unique_ptr<http::Router> NewRouter(Handler& h);

// The table's distinct patterns in its order (GET and POST "/dao/proposals"
// share one): the route labels the node gives its metrics. `signsWrites` and
// `inCluster` as the handler's.
std::vector<std::string> RoutePatterns(bool signsWrites = false, bool inCluster = false);

}  // namespace kavo::api

#endif  // KAVO_API_ROUTER_H_
