/*
 * Pairs plain structs with RecordFields overloads that list their stored members, and supplies the
 * equality and byte helpers tests compare results with. Members held by shared_ptr are compared
 * through the pointer by hand-written operators, since a defaulted one would compare addresses and
 * a decoded copy has its own. Bytes calls append to one string and return the builder, so they
 * chain in stream order. The definition helpers use that to spell out a description, from its
 * negated number to its closing zeros.
 */
#ifndef KAVO_RECORDFILE_TEST_RECORDS_H_
#define KAVO_RECORDFILE_TEST_RECORDS_H_

// Test-only: records shaped like the node's stored records (same declared
// names, field names and types) so the encoding can be tested, fuzzed and
// measured without depending on the subsystems that own the real ones; and a
// small independent byte builder for hand-made streams.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recordfile/shape.h"

namespace kavo::recordfile::test_records {

struct TestTransaction {
  std::string Type;
  std::string From;
  std::string To;
  double Value = 0;
  uint64_t Nonce = 0;
  uint64_t Gas = 0;
  std::string Signature;
  bool operator==(const TestTransaction&) const = default;
};
// The pointer argument selects the overload by type and is not read. The strings are the file's
// names, so TestTransaction is declared as "Transaction".
constexpr auto RecordFields(const TestTransaction*) {
  using T = TestTransaction;
  return Record<T>("Transaction", Field{"Type", &T::Type}, Field{"From", &T::From},
                   Field{"To", &T::To}, Field{"Value", &T::Value}, Field{"Nonce", &T::Nonce},
                   Field{"Gas", &T::Gas}, Field{"Signature", &T::Signature});
}

struct TestBlock {
  uint64_t Index = 0;
  std::string PrevHash;
  std::vector<std::shared_ptr<const TestTransaction>> Txns;
  int64_t Timestamp = 0;
  uint64_t Nonce = 0;
  std::string Hash;
};
constexpr auto RecordFields(const TestBlock*) {
  using B = TestBlock;
  return Record<B>("Block", Field{"Index", &B::Index}, Field{"PrevHash", &B::PrevHash},
                   Field{"Txns", &B::Txns}, Field{"Timestamp", &B::Timestamp},
                   Field{"Nonce", &B::Nonce}, Field{"Hash", &B::Hash});
}

struct TestStakeEntry {
  uint64_t Amount = 0;
  int64_t StartTime = 0;
  int64_t Duration = 0;
  bool Locked = false;
  bool operator==(const TestStakeEntry&) const = default;
};
constexpr auto RecordFields(const TestStakeEntry*) {
  using S = TestStakeEntry;
  return Record<S>("StakeEntry", Field{"Amount", &S::Amount}, Field{"StartTime", &S::StartTime},
                   Field{"Duration", &S::Duration}, Field{"Locked", &S::Locked});
}

struct TestProposal {
  uint64_t ID = 0;
  std::string Title;
  std::string Content;
  std::string Type;
  std::string Creator;
  int64_t CreatedAt = 0;
  int64_t Duration = 0;
  std::map<std::string, bool> Votes;
  bool Closed = false;
  bool Approved = false;
  bool operator==(const TestProposal&) const = default;
};
constexpr auto RecordFields(const TestProposal*) {
  using P = TestProposal;
  return Record<P>("Proposal", Field{"ID", &P::ID}, Field{"Title", &P::Title},
                   Field{"Content", &P::Content}, Field{"Type", &P::Type},
                   Field{"Creator", &P::Creator}, Field{"CreatedAt", &P::CreatedAt},
                   Field{"Duration", &P::Duration}, Field{"Votes", &P::Votes},
                   Field{"Closed", &P::Closed}, Field{"Approved", &P::Approved});
}

struct TestProposalStore {
  std::map<uint64_t, std::shared_ptr<TestProposal>> proposals;
  uint64_t nextID = 0;
};
constexpr auto RecordFields(const TestProposalStore*) {
  using S = TestProposalStore;
  return Record<S>("ProposalStore", Field{"proposals", &S::proposals}, Field{"nextID", &S::nextID});
}

using Balances = std::map<std::string, uint64_t>;
using Stakes = std::map<std::string, std::shared_ptr<const TestStakeEntry>>;

// Deep equality for the records holding references.
inline bool SameTxns(const TestBlock& a, const TestBlock& b) {
  if (a.Txns.size() != b.Txns.size()) return false;
  for (size_t i = 0; i < a.Txns.size(); ++i) {
    // A null on either side makes the blocks differ, so a block with a null transaction does not
    // even equal itself.
    if (!a.Txns[i] || !b.Txns[i] || !(*a.Txns[i] == *b.Txns[i])) return false;
  }
  return true;
}
inline bool operator==(const TestBlock& a, const TestBlock& b) {
  return a.Index == b.Index && a.PrevHash == b.PrevHash && SameTxns(a, b) &&
         a.Timestamp == b.Timestamp && a.Nonce == b.Nonce && a.Hash == b.Hash;
}
template <class M>
bool SamePointees(const M& a, const M& b) {
  if (a.size() != b.size()) return false;
  // Equal sizes let one end test serve both iterators. std::map iterates in key order, so equal
  // maps show the same key at each step.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !ia->second || !ib->second || !(*ia->second == *ib->second)) {
      return false;
    }
  }
  return true;
}
inline bool operator==(const TestProposalStore& a, const TestProposalStore& b) {
  return a.nextID == b.nextID && SamePointees(a.proposals, b.proposals);
}

// Builds streams byte by byte, independently of the encoder under test.
class Bytes {
 public:
  Bytes() = default;
  // From 128 up, the loop inserts low bytes at the front, which leaves the big-endian form without
  // leading zeros, and a byte of 256 minus their count goes before them: 300 is 01 2c, two bytes,
  // so fe 01 2c.
  Bytes& Uint(uint64_t v) {
    if (v < 128) return Raw(static_cast<char>(v));
    std::string be;
    while (v != 0) {
      be.insert(be.begin(), static_cast<char>(v & 0xff));
      v >>= 8;
    }
    Raw(static_cast<char>(256 - be.size()));
    s_ += be;
    return *this;
  }
  Bytes& Int(int64_t v) {
    // The sign moves to the lowest bit: 3 becomes 6, -3 becomes 5. Complementing instead of
    // negating also handles the smallest int64_t, which has no positive counterpart.
    return Uint(v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1);
  }
  Bytes& Text(std::string_view t) {
    Uint(t.size());
    s_ += t;
    return *this;
  }
  Bytes& Raw(char c) {
    s_ += c;
    return *this;
  }
  Bytes& Add(std::string_view bytes) {
    s_ += bytes;
    return *this;
  }
  // Space-separated hexadecimal pairs, e.g. "ff 80".
  Bytes& Hex(std::string_view hex) {
    for (size_t i = 0; i < hex.size();) {
      // Spaces are optional between pairs, so "ff80" reads like "ff 80", but must not split one.
      if (hex[i] == ' ') {
        ++i;
        continue;
      }
      s_ += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
      i += 2;
    }
    return *this;
  }
  // This builder's bytes as one message: length prefix, then the bytes.
  std::string Message() const { return Bytes().Uint(s_.size()).Add(s_).Str(); }
  const std::string& Str() const { return s_; }

 private:
  std::string s_;
};

inline std::string FromHex(std::string_view hex) { return Bytes().Hex(hex).Str(); }

inline std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char, because a negative plain char would give a negative index into digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The common part of a description (or a field entry, which has the same
// layout): optional name, then the number.
inline Bytes& CommonPart(Bytes& b, std::string_view name, int64_t id) {
  // Gaps count from position -1: 1 reaches the name and 1 more the number, while 2 goes straight
  // to the number. "ab" and 65 give 01 02 61 62 01 ff 82 00.
  if (!name.empty())
    b.Uint(1).Text(name).Uint(1);
  else
    b.Uint(2);
  return b.Int(id).Raw(0);
}

inline std::string ListDefinition(int64_t id, std::string_view name, int64_t elem) {
  Bytes b;
  // The negated number marks a definition, 2 steps from -1 to the list kind, and 1 opens the
  // common part. For 65, no name and element type 6 the message is 0c ff 81 02 01 02 ff 82 00 01
  // 0c 00 00.
  b.Int(-id).Uint(2).Uint(1);
  CommonPart(b, name, id);
  return b.Uint(1).Int(elem).Raw(0).Raw(0).Message();
}

inline std::string MapDefinition(int64_t id, std::string_view name, int64_t key, int64_t elem) {
  Bytes b;
  b.Int(-id).Uint(4).Uint(1);
  CommonPart(b, name, id);
  // Key and element each lie one position after the field before. The two zeros close the map
  // description, then the type description around it.
  return b.Uint(1).Int(key).Uint(1).Int(elem).Raw(0).Raw(0).Message();
}

inline std::string RecordDefinition(int64_t id, std::string_view name,
                                    const std::vector<std::pair<std::string, int64_t>>& fields) {
  Bytes b;
  b.Int(-id).Uint(3).Uint(1);
  CommonPart(b, name, id);
  // Without fields the list is left out altogether, as AppendRecordDefinition does, so the bytes
  // can match.
  if (!fields.empty()) {
    b.Uint(1).Uint(fields.size());
    // Each entry is a record value with its own closing 0, so its gaps restart from -1.
    for (const auto& [n, t] : fields) CommonPart(b, n, t);
  }
  return b.Raw(0).Raw(0).Message();
}

}  // namespace kavo::recordfile::test_records

#endif  // KAVO_RECORDFILE_TEST_RECORDS_H_
