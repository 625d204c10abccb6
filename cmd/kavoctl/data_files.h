#ifndef KAVO_CMD_KAVOCTL_DATA_FILES_H_
#define KAVO_CMD_KAVOCTL_DATA_FILES_H_

// The node's four kinds of data file as kavoctl shows and writes them: each
// value converts to one line of JSON by the node's writer rules (the API's
// own forms for stakes, proposals and transactions) and back, and to the
// record file bytes the node itself would write.
//
// Reading JSON here is strict where the API is lenient: every member must be
// known and present, no key may repeat, numbers must fit their field exactly
// (no sign, fraction or exponent on an unsigned one), and a proposal's map
// key must be its ID. Each refusal names its place, e.g.
//   stakes: "alice".Amount: expected an unsigned integer, got -5
// because a typo in a genesis file must not pass silently.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dao/proposal_store.h"
#include "platform/base/data_file_names.h"
#include "platform/base/error.h"
#include "staking/staking_store.h"
#include "transactions/block.h"

namespace kavo::ctl {

enum class DataKind { kBalances, kStakes, kProposals, kBlock };

// The names of the node's data files inside its data directory.
using kavo::kBalancesFile, kavo::kProposalsFile, kavo::kStakesFile;

// "balances", "stakes", "proposals", "block".
std::string_view KindName(DataKind kind);
std::optional<DataKind> ParseKind(std::string_view name);

// The top-level values, in the very types the node saves, so that the record
// file encoding numbers and writes them exactly as the node does.
using Balances = std::map<std::string, uint64_t>;
using Stakes = std::map<std::string, std::shared_ptr<const staking::StakeEntry>>;
using DataValue = std::variant<Balances, Stakes, dao::ProposalStoreFile, transactions::Block>;

DataKind KindOf(const DataValue& value);

// The kind a record file holds, told from the shapes its stream defines (the
// top-level shape and its parts), not from its name. Fails with the
// decoder's text when the definitions do not read, or with a text saying the
// shape is none of the four.
Result<DataKind> DetectKind(std::string_view stream);

// Decodes `stream` as `kind` with the node's own reader; its error texts.
Result<DataValue> DecodeData(DataKind kind, std::string_view stream);

// One compact line of JSON, without the line feed:
//   balances   {"alice":250}
//   stakes     {"alice":{"Amount":..,"StartTime":..,"Duration":..,"Locked":..}}
//   proposals  {"proposals":{"1":{..as the API shows it..}},"nextID":2}
//   block      {"Index":1,"PrevHash":"genesis","Txns":[..],"Timestamp":..,"Nonce":0,"Hash":".."}
std::string ToJson(const DataValue& value);

// The strict inverse of ToJson. Errors are kInvalidInput and start with the
// kind's name.
Result<DataValue> FromJson(DataKind kind, std::string_view json);

// The bytes the node would write for `value` in this process.
Result<std::string> EncodeData(const DataValue& value);

// `data dump`: the JSON line (with its line feed) of the file at `path`, of
// kind `forced` or of the kind detected. Errors name the path.
Result<std::string> DumpDataFile(const std::string& path, std::optional<DataKind> forced);

// `data write`: checks `json` strictly as `kind`, then replaces the file at
// `path` with the node's crash-safe save (temporary file, fsync, rename,
// directory fsync), creating missing parent directories; what it creates
// takes the owner of the directory it lands in (owned_files.h). On any error
// the file is left as it was.
Status WriteDataFile(DataKind kind, std::string_view json, const std::string& path);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_DATA_FILES_H_
