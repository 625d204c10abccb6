// The exact bytes of a stakes file, encoded from the real StakeEntry
// declaration: every field set to a value that is written, so a field
// dropped from, renamed in or reordered in the declaration changes the bytes.
// The codec itself is tested on its own records in src/recordfile.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "recordfile/recordfile.h"
#include "recordfile/test_records.h"
#include "staking/staking_store.h"

namespace kavo::staking {
namespace {

using namespace recordfile::test_records;

TEST(StakeRecordEncodingTest, EveryFieldOfStakeEntryIsWritten) {
  recordfile::ResetNumberingForTesting();
  const std::map<std::string, std::shared_ptr<const StakeEntry>> stakes = {
      {"v", std::make_shared<const StakeEntry>(StakeEntry{100, 10, 3600, true})}};

  // StakeEntry 64, the map 65.
  const std::string want =
      MapDefinition(65, "", 6, 64) +
      RecordDefinition(64, "", {{"Amount", 3}, {"StartTime", 2}, {"Duration", 2}, {"Locked", 1}}) +
      Bytes()
          .Int(65)
          .Raw(0)
          .Uint(1)
          .Text("v")
          .Uint(1)
          .Uint(100)  // Amount
          .Uint(1)
          .Int(10)  // StartTime
          .Uint(1)
          .Int(3600)  // Duration
          .Uint(1)
          .Uint(1)  // Locked
          .Raw(0)
          .Message();
  auto bytes = recordfile::Encode(stakes);
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(ToHex(*bytes), ToHex(want));

  std::map<std::string, std::shared_ptr<const StakeEntry>> back;
  ASSERT_TRUE(recordfile::Decode(*bytes, back));
  ASSERT_EQ(back.size(), 1u);
  ASSERT_NE(back["v"], nullptr);
  EXPECT_EQ(*back["v"], *stakes.at("v"));
}

}  // namespace
}  // namespace kavo::staking
