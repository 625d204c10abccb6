/*
 * Checks the parsing, TLS file, base64 and prefix helpers as plain functions, then drives the
 * client against etcd members started for the test. Each client test builds its own cluster,
 * asserts that it came up and only then makes a client from its URLs, so no keys or revisions
 * carry over between tests. Writes return revisions, and later reads, watches and compactions are
 * checked against those numbers rather than against fixed ones. Members are killed in one test to
 * show failover and the loss of quorum.
 */
#include "cluster/etcd_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cluster/testing/etcd_cluster.h"
#include "platform/files/testing/scratch_dir.h"

namespace kavo::cluster {
namespace {

using std::chrono::milliseconds;

// Without a `rangeEnd` the request reads the single key; with one it covers the half-open range
// [key, rangeEnd).
RangeRequest KeyRange(std::string key, std::string rangeEnd = {}) {
  RangeRequest r;
  r.key = std::move(key);
  r.rangeEnd = std::move(rangeEnd);
  return r;
}

// A lease of 0 attaches none, so the key stays until it is deleted.
PutOp Put(std::string key, std::string value, int64_t lease = 0) {
  return PutOp{.key = std::move(key), .value = std::move(value), .lease = lease};
}

TEST(ParseEndpointsTest, AcceptsClientUrlsAndNamesTheBadOne) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, uint16_t>> want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:2379", {{"127.0.0.1", 2379}}},
      {"http://127.0.0.1:2379/", {{"127.0.0.1", 2379}}},
      {"http://[::1]:2479,http://etcd-1:1", {{"::1", 2479}, {"etcd-1", 1}}},
      // The same member twice is tried once.
      {"http://a:1,http://a:1", {{"a", 1}}},
      {"https://etcd-1:2379,http://10.0.0.2:2379", {{"etcd-1", 2379}, {"10.0.0.2", 2379}}},
      {"", {}},
      {"127.0.0.1:2379", {}},
      {"ftp://127.0.0.1:2379", {}},
      {"https://", {}},
      {"http://127.0.0.1", {}},
      {"http://127.0.0.1:0", {}},
      {"http://127.0.0.1:65536", {}},
      {"http://127.0.0.1:02379", {}},
      {"http://:2379", {}},
      {"http://::1:2379", {}},
      {"http://127.0.0.1:2379/v3", {}},
      {"http://u@127.0.0.1:2379", {}},
      {"http://127.0.0.1:2379,", {}},
  };
  for (const Case& c : cases) {
    auto parsed = ParseEndpoints(c.text);
    if (c.want.empty()) {
      // Must stop the test here, since the error read next exists only on a failed result.
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().kind, ErrorKind::kInvalidInput);
      EXPECT_NE(parsed.error().text.find("URL de etcd inválida"), std::string::npos) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text;
    // Compares hosts and ports in the order given, so a dropped, repeated or reordered member
    // shows up.
    std::vector<std::pair<std::string, uint16_t>> got;
    for (const Endpoint& e : *parsed) got.emplace_back(e.host, e.port);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ParseEndpointsTest, HttpsMembersAreSpokenToOverTls) {
  auto parsed = ParseEndpoints("https://[::1]:2379,http://[::1]:2479");
  ASSERT_TRUE(parsed) << parsed.error().text;
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_TRUE((*parsed)[0].tls);
  EXPECT_FALSE((*parsed)[1].tls);
}

// A TLS file that does not load is refused naming it, before any member is
// called.
TEST(CheckTlsFilesTest, RefusesFilesThatDoNotLoadNamingThem) {
  kavo::testing::ScratchDir dir{"kavo-tls-"};
  const std::string garbage = (dir.Path() / "garbage.pem").string();
  {
    // The inner scope closes the stream, so the content is on disk before CheckTlsFiles reads it.
    std::ofstream out(garbage);
    out << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  }
  // Never created: this path covers a file that cannot be opened, while the garbage one opens but
  // holds no certificate.
  const std::string missing = (dir.Path() / "missing.pem").string();
  struct Case {
    TlsFiles files;
    std::string named;
  };
  // The last case gives a certificate without its key. No file is to blame for that, so the error
  // has to name the option that is lacking.
  for (const Case& c :
       {Case{{.caFile = garbage, .certFile = {}, .keyFile = {}}, garbage},
        Case{{.caFile = missing, .certFile = {}, .keyFile = {}}, missing},
        Case{{.caFile = {}, .certFile = garbage, .keyFile = garbage}, garbage},
        Case{{.caFile = {}, .certFile = garbage, .keyFile = {}}, "--cluster-key"}}) {
    auto checked = CheckTlsFiles(c.files);
    ASSERT_FALSE(checked) << c.named;
    EXPECT_EQ(checked.error().kind, ErrorKind::kInvalidInput);
    EXPECT_NE(checked.error().text.find(c.named), std::string::npos) << checked.error().text;
  }
  EXPECT_TRUE(CheckTlsFiles({}));
}

TEST(Base64Test, MatchesTheStandardVectorsAndRefusesMalformedText) {
  // One byte left over after groups of three gives "==", two give "=". The last vector, 00 ff fe,
  // splits into the six-bit values 0, 15, 63 and 62, which are "AP/+": it covers both
  // non-alphanumeric symbols and a leading NUL, hence the explicit length.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain) << encoded;
  }
  // In order: a length that is no multiple of four, too much padding, data after padding, a
  // character outside the alphabet, leading padding, and padding before the final group.
  for (std::string_view bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zg=", "Zg==Zg=="}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(PrefixEndTest, EndsTheRangeOfThePrefix) {
  // The last byte is raised by one: "/" is 0x2f, so it becomes "0", 0x30.
  EXPECT_EQ(PrefixEnd("/kavo/"), "/kavo0");
  // 0xff cannot be raised, so it is dropped and the byte before it goes from "a" to "b".
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
  // An empty prefix has no byte to raise; etcd takes a range end of one NUL byte as every key from
  // the start key on.
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));
}

// The calls against real members: one member unless a test needs a quorum.
class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so machines without etcd report a skip
    // with its reason, not a failure.
    if (std::string missing = testing::EtcdMissing(); !missing.empty()) GTEST_SKIP() << missing;
  }

  static EtcdClient ClientOf(const testing::EtcdCluster& cluster) {
    return EtcdClient(
        {.endpoints = *ParseEndpoints(cluster.ClientUrls()), .requestTimeout = milliseconds(1000)});
  }
};

TEST_F(EtcdClientTest, PutIfAbsentHappensOnceAndTheLoserReadsTheWinner) {
  testing::EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.Ok());
  EtcdClient client = ClientOf(etcd);
  // The explicit length keeps the bytes after the embedded NUL; without it the key would end at
  // "/t/".
  const std::string key("/t/\x00\xff key", 10);
  const auto putIfAbsent = [&](std::string value) {
    // A create revision of 0 means the key does not exist. Check, put and fallback read are one
    // transaction, so no other writer can get in between.
    return client.Txn({.compare = {{.target = Compare::Target::kCreate,
                                    .op = Compare::Op::kEqual,
                                    .key = key,
                                    .revision = 0}},
                       .success = {Put(key, std::move(value))},
                       .failure = {KeyRange(key)}});
  };
  auto first = putIfAbsent(std::string("one\0", 4));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->succeeded);
  auto second = putIfAbsent("two");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(second->succeeded);
  ASSERT_EQ(second->failure.size(), 1u);
  ASSERT_EQ(second->failure[0].kvs.size(), 1u);
  EXPECT_EQ(second->failure[0].kvs[0].value, std::string("one\0", 4));
  // The losing transaction wrote nothing, so the key still carries the revision of the first put.
  EXPECT_EQ(second->failure[0].kvs[0].modRevision, first->revision);
}

TEST_F(EtcdClientTest, RangeOverAPrefixAndWatchSeeEveryPutInRevisionOrder) {
  testing::EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.Ok());
  EtcdClient client = ClientOf(etcd);
  std::vector<int64_t> revisions;
  // Put out of key order so that the range, sorted by key, and the watch, sorted by revision, give
  // different sequences. "/q/x" is the newest key but lies outside the prefix.
  for (const char* k : {"/p/b", "/p/a", "/p/c", "/q/x"}) {
    auto put = client.Put(Put(k, std::string("v") + k));
    ASSERT_TRUE(put) << put.error().text;
    revisions.push_back(*put);
  }
  auto range = client.Range(KeyRange("/p/", PrefixEnd("/p/")));
  ASSERT_TRUE(range) << range.error().text;
  ASSERT_EQ(range->kvs.size(), 3u);
  EXPECT_EQ(range->kvs[0].key, "/p/a");
  EXPECT_EQ(range->kvs[2].value, "v/p/c");
  RangeRequest newestKey = KeyRange("/p/", PrefixEnd("/p/"));
  newestKey.limit = 1;
  newestKey.keysOnly = true;
  newestKey.sort = RangeRequest::Sort::kModDescending;
  auto newest = client.Range(newestKey);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->kvs.size(), 1u);
  EXPECT_EQ(newest->kvs[0].key, "/p/c");

  auto watch = client.OpenWatch("/p/", PrefixEnd("/p/"), revisions[0]);
  ASSERT_TRUE(watch) << watch.error().text;
  std::vector<std::string> seen;
  // A batch may be empty or bring only the watch's creation answer, so one Next is not enough; 20
  // waits of 500 ms bound the loop to about 10 seconds.
  for (int i = 0; i < 20 && seen.size() < 3; ++i) {
    auto batch = (*watch)->Next(milliseconds(500));
    ASSERT_TRUE(batch) << batch.error().text;
    for (const KeyValue& kv : batch->puts) seen.push_back(kv.key);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/p/b", "/p/a", "/p/c"}));
  // A put made while the watch is open arrives too.
  ASSERT_TRUE(client.Put(Put("/p/d", "late")));
  std::vector<std::string> late;
  for (int i = 0; i < 20 && late.empty(); ++i) {
    auto batch = (*watch)->Next(milliseconds(500));
    ASSERT_TRUE(batch) << batch.error().text;
    for (const KeyValue& kv : batch->puts) late.push_back(kv.value);
  }
  EXPECT_EQ(late, std::vector<std::string>{"late"});
}

TEST_F(EtcdClientTest, AWatchFromACompactedRevisionSaysWhereTheLogNowStarts) {
  testing::EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.Ok());
  EtcdClient client = ClientOf(etcd);
  int64_t last = 0;
  for (int i = 0; i < 5; ++i) last = *client.Put(Put("/c/k", std::to_string(i)));
  ASSERT_TRUE(client.Compact(last));
  // Compacting again at the same revision is what another replica may do.
  EXPECT_TRUE(client.Compact(last));
  // Opening succeeds even though revision 1 is compacted away; the cancellation arrives through
  // Next.
  auto watch = client.OpenWatch("/c/", PrefixEnd("/c/"), 1);
  ASSERT_TRUE(watch) << watch.error().text;
  bool canceled = false;
  for (int i = 0; i < 20 && !canceled; ++i) {
    auto batch = (*watch)->Next(milliseconds(500));
    ASSERT_TRUE(batch) << batch.error().text;
    if (batch->canceled) {
      canceled = true;
      EXPECT_EQ(batch->compactRevision, last);
    }
  }
  EXPECT_TRUE(canceled);
}

TEST_F(EtcdClientTest, FailsOverWhenMembersDieAndFailsAsAValueWhenAMajorityIsGone) {
  testing::EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.Ok());
  EtcdClient client = ClientOf(etcd);
  ASSERT_TRUE(client.Put(Put("/f/k", "0")));
  const size_t first = client.Preferred();
  // Uses the client's endpoint index as the cluster's member number, which holds only while
  // ClientUrls lists the members in that numbering.
  etcd.Kill(static_cast<int>(first));
  // The member it used is gone: the write goes to another one (a new leader
  // may take a moment; each try is bounded).
  Result<int64_t> put = Fail(ErrorKind::kIo, "");
  // `put` starts out as a failure, so the loop makes at least one try and ends at the first
  // success.
  for (int i = 0; i < 10 && !put; ++i) put = client.Put(Put("/f/k", "1"));
  ASSERT_TRUE(put) << put.error().text;
  EXPECT_NE(client.Preferred(), first);
  auto members = client.MemberList();
  ASSERT_TRUE(members) << members.error().text;
  // The list is of configured members, so the killed one still counts.
  EXPECT_EQ(members->size(), 3u);

  // With two of three members dead, the survivor cannot form the majority of two that a write
  // needs.
  etcd.Kill(static_cast<int>(client.Preferred()));
  auto lost = client.Put(Put("/f/k", "2"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::kIo);
  EXPECT_NE(lost.error().text.find("etcd indisponível"), std::string::npos) << lost.error().text;
}

TEST_F(EtcdClientTest, ALeaseKeepsItsKeyUntilItExpires) {
  testing::EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.Ok());
  EtcdClient client = ClientOf(etcd);
  auto lease = client.LeaseGrant(30);
  ASSERT_TRUE(lease) << lease.error().text;
  ASSERT_TRUE(client.Put(Put("/l/me", "x", *lease)));
  EXPECT_TRUE(client.LeaseKeepAlive(*lease));
  auto range = client.Range(KeyRange("/l/me"));
  ASSERT_TRUE(range);
  ASSERT_EQ(range->kvs.size(), 1u);
  EXPECT_EQ(range->kvs[0].lease, *lease);
  // This cluster granted one lease, so an id offset from it is unknown, which is reported like an
  // expired one without waiting out the 30 seconds.
  auto unknown = client.LeaseKeepAlive(*lease + 12345);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace kavo::cluster
