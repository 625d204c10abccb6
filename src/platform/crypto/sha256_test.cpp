/*
 * Checks the hashing helpers against well-known SHA-256 values, both in one call and piece by
 * piece, so that a wrong digest or state left over between computations fails.
 */
#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(Sha256Test, KnownDigestsInOnePassAndPieceByPiece) {
  EXPECT_EQ(HexLower(Sha256Of("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexLower(Sha256Of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 running;
  running.Update("a");
  // An empty piece in mid-stream must leave the digest of "abc" unchanged.
  running.Update("");
  running.Update("bc");
  EXPECT_EQ(HexLower(running.Finish()), HexLower(Sha256Of("abc")));
  // Finish leaves the object ready for an independent computation.
  running.Update("abc");
  EXPECT_EQ(HexLower(running.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexLower(Sha256Of("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kavo
