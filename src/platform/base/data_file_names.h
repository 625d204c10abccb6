#ifndef KAVO_PLATFORM_BASE_DATA_FILE_NAMES_H_
#define KAVO_PLATFORM_BASE_DATA_FILE_NAMES_H_

#include <string_view>

namespace kavo {

// The base names of the node's data files inside its data directory. The
// node, its tools and its metrics' labels all name them from here, so a file
// a user backs up or inspects has one name everywhere. Header-only: anything
// above the platform may include it.
inline constexpr std::string_view kBalancesFile = "state.gob";
inline constexpr std::string_view kStakesFile = "staking.db";
inline constexpr std::string_view kProposalsFile = "proposals.db";
// The tallies closed proposals were decided with, beside the proposals.
inline constexpr std::string_view kClosingTalliesFile = "proposal_tallies.db";
// Only in the signed-writes mode: the last sequence of each signing address.
inline constexpr std::string_view kSequencesFile = "sequences.db";

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_DATA_FILE_NAMES_H_
