// The exact bytes of a proposals file, encoded from the real ProposalRecord
// and ProposalStoreFile declarations: every field set to a value that is
// written, so a field dropped from, renamed in or reordered in a declaration
// changes the bytes. The codec itself is tested on its own records in
// src/recordfile.

#include <gtest/gtest.h>

#include "dao/proposal.h"
#include "dao/proposal_store.h"
#include "recordfile/recordfile.h"
#include "recordfile/test_records.h"

namespace kavo::dao {
namespace {

using namespace recordfile::test_records;

TEST(ProposalRecordEncodingTest, EveryFieldOfTheProposalsFileIsWritten) {
  recordfile::ResetNumberingForTesting();
  ProposalStoreFile file;
  file.proposals[1] = ProposalRecord{.ID = 1,
                                     .Title = "t",
                                     .Content = "c",
                                     .Type = "GENERAL",
                                     .Creator = "k",
                                     .CreatedAt = 6,
                                     .Duration = 7,
                                     .Votes = {{"v", true}},
                                     .Closed = true,
                                     .Approved = true};
  file.nextID = 2;

  // ProposalStore 64, Proposal 65, the votes 66, the proposal map 67.
  const std::string want =
      RecordDefinition(64, "ProposalStore", {{"proposals", 67}, {"nextID", 3}}) +
      MapDefinition(67, "ProposalMap", 3, 65) +
      RecordDefinition(65, "",
                       {{"ID", 3},
                        {"Title", 6},
                        {"Content", 6},
                        {"Type", 6},
                        {"Creator", 6},
                        {"CreatedAt", 2},
                        {"Duration", 2},
                        {"Votes", 66},
                        {"Closed", 1},
                        {"Approved", 1}}) +
      MapDefinition(66, "BoolMap", 6, 1) +
      Bytes()
          .Int(64)
          .Uint(1)
          .Uint(1)  // proposals: one entry
          .Uint(1)  //   key 1
          .Uint(1)
          .Uint(1)  //   ID
          .Uint(1)
          .Text("t")  //   Title
          .Uint(1)
          .Text("c")  //   Content
          .Uint(1)
          .Text("GENERAL")  //   Type
          .Uint(1)
          .Text("k")  //   Creator
          .Uint(1)
          .Int(6)  //   CreatedAt
          .Uint(1)
          .Int(7)  //   Duration
          .Uint(1)
          .Uint(1)
          .Text("v")
          .Uint(1)  //   Votes: v voted yes
          .Uint(1)
          .Uint(1)  //   Closed
          .Uint(1)
          .Uint(1)  //   Approved
          .Raw(0)
          .Uint(1)
          .Uint(2)  // nextID
          .Raw(0)
          .Message();
  auto bytes = recordfile::Encode(file);
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(ToHex(*bytes), ToHex(want));

  ProposalStoreFile back;
  ASSERT_TRUE(recordfile::Decode(*bytes, back));
  EXPECT_EQ(back.nextID, 2u);
  ASSERT_EQ(back.proposals.size(), 1u);
  const ProposalRecord& p = back.proposals.at(1);
  EXPECT_EQ(p.ID, 1u);
  EXPECT_EQ(p.Title, "t");
  EXPECT_EQ(p.Content, "c");
  EXPECT_EQ(p.Type, "GENERAL");
  EXPECT_EQ(p.Creator, "k");
  EXPECT_EQ(p.CreatedAt, 6);
  EXPECT_EQ(p.Duration, 7);
  EXPECT_EQ(p.Votes, (std::map<std::string, bool>{{"v", true}}));
  EXPECT_TRUE(p.Closed);
  EXPECT_TRUE(p.Approved);
}

}  // namespace
}  // namespace kavo::dao
