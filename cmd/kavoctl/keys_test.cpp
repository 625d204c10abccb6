#include "cmd/kavoctl/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/files/testing/scratch_dir.h"

namespace kavo::ctl {
namespace {

TEST(KeyNameTest, NamesNoPathAndNoHiddenFile) {
  for (const char* good : {"alice", "node-A", "k.1_x", "a"}) {
    EXPECT_TRUE(IsKeyName(good)) << good;
  }
  const std::string tooLong(65, 'a');
  for (const std::string& bad :
       {std::string(), std::string(".hidden"), std::string("a/b"), std::string(".."),
        std::string("a b"), std::string("é"), tooLong}) {
    EXPECT_FALSE(IsKeyName(bad)) << bad;
  }
}

class KeyStoreTest : public ::testing::Test {
 protected:
  kavo::testing::ScratchDir scratch_{"kavo-keys-"};
  KeyStore keys_{(scratch_.Path() / "keys").string()};
};

TEST_F(KeyStoreTest, AKeyIsItsOwnersAndNeverReplaced) {
  auto made = keys_.Create("alice");
  ASSERT_TRUE(made) << made.error().text;
  const std::string file = keys_.Dir() + "/alice.pem";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(keys_.Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = keys_.Create("alice");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kInvalidInput);
  auto loaded = keys_.Load("alice");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Address(), made->address) << "the first key is still there";

  // A key others may read is refused, as ssh refuses one.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  auto exposed = keys_.Load("alice");
  ASSERT_FALSE(exposed);
  EXPECT_NE(exposed.error().text.find("chmod 600"), std::string::npos) << exposed.error().text;
  EXPECT_FALSE(keys_.List());
}

TEST_F(KeyStoreTest, TheLastSequenceIsKeptBesideTheKey) {
  ASSERT_TRUE(keys_.Create("alice"));
  auto none = keys_.LastSequence("alice");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(keys_.SetLastSequence("alice", 41));
  EXPECT_EQ(*keys_.LastSequence("alice"), 41u);
  std::ofstream(keys_.Dir() + "/alice.seq") << "4x\n";
  EXPECT_FALSE(keys_.LastSequence("alice"));
  EXPECT_FALSE(keys_.Load("bob"));
}

}  // namespace
}  // namespace kavo::ctl
