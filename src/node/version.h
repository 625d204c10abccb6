#ifndef KAVO_NODE_VERSION_H_
#define KAVO_NODE_VERSION_H_

#include <string_view>

namespace kavo::node {

// The release this build is of (the project's version, e.g. "0.2.0"), shown by
// `kavod --version` and in the build-info series.
extern const std::string_view kVersion;
// The git commit the build was configured from (short hash), or "unknown"
// when the sources were not a git checkout.
extern const std::string_view kRevision;

}  // namespace kavo::node

#endif  // KAVO_NODE_VERSION_H_
