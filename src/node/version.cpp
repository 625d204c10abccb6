/*
 * Fills the two version constants from macros set outside the source.
 */
#include "node/version.h"

namespace kavo::node {

const std::string_view kVersion = KAVO_VERSION;
const std::string_view kRevision = KAVO_REVISION;

}  // namespace kavo::node
