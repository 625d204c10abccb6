/*
 * Turns a ledger entry into bytes and back. EncodeEntry writes a version byte and a request tag,
 * lets a Put overload write the request's fields through Writer, and ends with the clock reading,
 * replica, serial and optional authorization; DecodeEntry takes the same steps through Reader and
 * the Get overloads. The bytes carry no field names, so each Put and its Get must name the same
 * fields in the same order and change together. Reader also refuses a second spelling of a value,
 * such as a padded integer or unsorted keys. Its first fault is kept until DecodeEntry turns it
 * into one kCorrupt error.
 */
#include "ledger/encoding.h"

#include <bit>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavo::ledger {
namespace {

// The tags are the positions in Request; a new request goes at the end.
static_assert(std::variant_size_v<Request> == 8);
static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>,
              "the clock reading is carried in nanoseconds as the clock keeps it");

// Moves the sign into the lowest bit, so numbers near zero stay short whatever their sign: 0, -1,
// 1, -2 become 0, 1, 2, 3. The left shift is done unsigned to avoid signed overflow; the right
// shift of a negative value gives all ones, which flips the other bits.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
// Undoes ZigZag: 3 has its low bit set, so 1 ^ -1 gives -2.
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

int64_t Nanos(std::chrono::system_clock::time_point t) { return t.time_since_epoch().count(); }

// Appends to a string it only borrows, so that string must outlive the Writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Seven bits per byte, lowest group first, with the top bit set on every byte but the last. 300
  // becomes 0xAC 0x02, zero is a single zero byte, and the largest value takes ten bytes.
  void U64(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void I64(int64_t v) { U64(ZigZag(v)); }
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void Bool(bool b) { Byte(b ? 1 : 0); }
  // Keeps the exact bit pattern, and the shifts fix the byte order as lowest first on any host:
  // 1.0 is six zero bytes, then 0xF0 0x3F.
  void F64(double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    for (int i = 0; i < 8; ++i) Byte(static_cast<uint8_t>(bits >> (8 * i)));
  }
  // The length in bytes comes first, so the text may hold any byte, zero included, and needs no
  // terminator.
  void Text(std::string_view s) {
    U64(s.size());
    out_.append(s);
  }

 private:
  std::string& out_;
};

void Put(Writer& w, const transactions::Transaction& tx) {
  w.Text(tx.Type);
  w.Text(tx.From);
  w.Text(tx.To);
  w.F64(tx.Value);
  w.U64(tx.Nonce);
  w.U64(tx.Gas);
  w.Text(tx.Signature);
}

void Put(Writer& w, const SubmitTransaction& r) { Put(w, r.tx); }
void Put(Writer& w, const Stake& r) {
  w.Text(r.address);
  w.U64(r.amount);
  w.I64(r.durationSeconds);
}
void Put(Writer& w, const Unstake& r) { w.Text(r.address); }
void Put(Writer& w, const CreateProposal& r) {
  w.Text(r.title);
  w.Text(r.content);
  w.Text(r.creator);
  w.Text(r.type);
  w.I64(r.duration);
}
void Put(Writer& w, const Vote& r) {
  w.U64(r.proposalID);
  w.Text(r.address);
  w.Bool(r.approve);
}
void Put(Writer& w, const FinalizeBlock& r) {
  const transactions::Block& b = r.block;
  w.U64(b.Index);
  w.Text(b.PrevHash);
  // A block holds no null transaction; one that did would not survive the
  // trip, so none is written.
  size_t present = 0;
  for (const auto& tx : b.Txns) present += tx != nullptr;
  // Must equal the number of transactions the loop below writes: the reader takes exactly this
  // many before it reads the timestamp.
  w.U64(present);
  for (const auto& tx : b.Txns) {
    if (tx) Put(w, *tx);
  }
  w.I64(b.Timestamp);
  w.U64(b.Nonce);
  w.Text(b.Hash);
  // Ids go out in the order held, and the decoder accepts them only in strictly ascending order,
  // so the list has to be sorted and free of repeats before it is encoded.
  w.U64(r.rewarded.size());
  for (const std::string& id : r.rewarded) w.Text(id);
}
void Put(Writer& w, const Genesis& r) {
  w.U64(r.balances.size());
  for (const auto& [address, balance] : r.balances) {
    w.Text(address);
    w.U64(balance);
  }
  w.U64(r.stakes.size());
  for (const auto& [address, stake] : r.stakes) {
    w.Text(address);
    w.U64(stake.Amount);
    w.I64(stake.StartTime);
    w.I64(stake.Duration);
    w.Bool(stake.Locked);
  }
}
void Put(Writer& w, const ConsensusMessage& r) {
  w.Text(r.type);
  w.U64(r.height);
  w.U64(r.round);
  w.Text(r.validator);
  w.I64(Nanos(r.time));
  w.Text(r.blockHash);
}

// Reads the encoding front to back; the first fault sticks, and every read
// after it yields zero values, so a decoder checks ok() once at the end of
// each step that allocates.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool AtEnd() const { return in_.empty(); }
  size_t Remaining() const { return in_.size(); }
  // Dropping the rest of the input is what makes later reads come back as zero or empty. The text
  // must not be empty, because ok() judges by the message alone.
  void Fault(std::string what) {
    if (ok()) error_ = std::move(what);
    in_ = {};
  }

  uint8_t Byte() {
    if (in_.empty()) {
      Fault("unexpected end");
      return 0;
    }
    const auto b = static_cast<uint8_t>(in_.front());
    in_.remove_prefix(1);
    return b;
  }
  uint64_t U64() {
    uint64_t v = 0;
    for (int shift = 0; ok(); shift += 7) {
      const uint8_t b = Byte();
      if (!ok()) return 0;
      // Nine bytes have filled 63 bits, so the tenth may add only one more. The test also refuses
      // a continuation bit there, which bounds the loop at ten bytes.
      if (shift == 63 && b > 1) {
        Fault("integer out of range");
        return 0;
      }
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        // A last byte of zero after others would be a second spelling of
        // a shorter number.
        if (b == 0 && shift > 0) Fault("overlong integer");
        return ok() ? v : 0;
      }
    }
    return 0;
  }
  int64_t I64() { return UnZigZag(U64()); }
  bool Bool() {
    const uint8_t b = Byte();
    if (b > 1) Fault("bool that is neither 0 nor 1");
    return b == 1;
  }
  double F64() {
    if (in_.size() < 8) {
      Fault("unexpected end");
      return 0;
    }
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
      bits |= static_cast<uint64_t>(static_cast<uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    return std::bit_cast<double>(bits);
  }
  std::string Text() {
    const uint64_t n = U64();
    if (!ok()) return {};
    // Checked before the cut: substr would quietly shorten the text, and remove_prefix past the
    // end is undefined.
    if (n > in_.size()) {
      Fault("text runs past the end");
      return {};
    }
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  // A count of elements each at least one byte long: never more than the
  // bytes left, so no count makes the decoder allocate beyond its input.
  uint64_t Count() {
    const uint64_t n = U64();
    if (ok() && n > in_.size()) Fault("count runs past the end");
    return ok() ? n : 0;
  }

 private:
  std::string_view in_;
  std::string error_;
};

void Get(Reader& r, transactions::Transaction& tx) {
  tx.Type = r.Text();
  tx.From = r.Text();
  tx.To = r.Text();
  tx.Value = r.F64();
  tx.Nonce = r.U64();
  tx.Gas = r.U64();
  tx.Signature = r.Text();
}

void Get(Reader& r, SubmitTransaction& out) { Get(r, out.tx); }
void Get(Reader& r, Stake& out) {
  out.address = r.Text();
  out.amount = r.U64();
  out.durationSeconds = r.I64();
}
void Get(Reader& r, Unstake& out) { out.address = r.Text(); }
void Get(Reader& r, CreateProposal& out) {
  out.title = r.Text();
  out.content = r.Text();
  out.creator = r.Text();
  out.type = r.Text();
  out.duration = r.I64();
}
void Get(Reader& r, Vote& out) {
  out.proposalID = r.U64();
  out.address = r.Text();
  out.approve = r.Bool();
}
void Get(Reader& r, FinalizeBlock& out) {
  transactions::Block& b = out.block;
  b.Index = r.U64();
  b.PrevHash = r.Text();
  for (uint64_t n = r.Count(); n > 0 && r.ok(); --n) {
    auto tx = std::make_shared<transactions::Transaction>();
    Get(r, *tx);
    // A transaction cut short by a fault is dropped rather than added half filled.
    if (r.ok()) b.Txns.push_back(std::move(tx));
  }
  b.Timestamp = r.I64();
  b.Nonce = r.U64();
  b.Hash = r.Text();
  for (uint64_t n = r.Count(); n > 0 && r.ok(); --n) {
    std::string id = r.Text();
    if (!r.ok()) break;
    // Strictly ascending: "a", "b" passes, while "b", "a" and "a", "a" are faults. The first id
    // has nothing to compare with.
    if (!out.rewarded.empty() && !(out.rewarded.back() < id)) {
      r.Fault("rewarded validators out of order or repeated");
      break;
    }
    out.rewarded.push_back(std::move(id));
  }
}

// The next key of a map whose keys must ascend strictly; "" after a fault.
std::string NextKey(Reader& r, const std::string* previous) {
  std::string key = r.Text();
  if (r.ok() && previous && !(*previous < key)) r.Fault("map keys out of order or repeated");
  return key;
}

void Get(Reader& r, Genesis& out) {
  for (uint64_t n = r.Count(); n > 0 && r.ok(); --n) {
    const std::string* last = out.balances.empty() ? nullptr : &out.balances.rbegin()->first;
    std::string address = NextKey(r, last);
    const uint64_t balance = r.U64();
    // Keys arrive in ascending order, so the end is the right hint and the insertion needs no
    // search.
    if (r.ok()) out.balances.emplace_hint(out.balances.end(), std::move(address), balance);
  }
  for (uint64_t n = r.Count(); n > 0 && r.ok(); --n) {
    const std::string* last = out.stakes.empty() ? nullptr : &out.stakes.rbegin()->first;
    std::string address = NextKey(r, last);
    staking::StakeEntry stake;
    stake.Amount = r.U64();
    stake.StartTime = r.I64();
    stake.Duration = r.I64();
    stake.Locked = r.Bool();
    if (r.ok()) out.stakes.emplace_hint(out.stakes.end(), std::move(address), stake);
  }
}
void Get(Reader& r, ConsensusMessage& out) {
  out.type = r.Text();
  out.height = r.U64();
  out.round = r.U64();
  out.validator = r.Text();
  out.time = std::chrono::system_clock::time_point(std::chrono::nanoseconds(r.I64()));
  out.blockHash = r.Text();
}

// The request of tag `tag`, read into `out`.
template <size_t I = 0>
void GetRequest(Reader& r, uint8_t tag, Request& out) {
  // The tag is known only at run time but emplace needs a constant index, so this steps through
  // the alternatives until one matches, and faults past the last. The emplaced request starts out
  // empty, which the order checks in Get rely on for their first element.
  if constexpr (I < std::variant_size_v<Request>) {
    if (tag == I) {
      Get(r, out.emplace<I>());
      return;
    }
    GetRequest<I + 1>(r, tag, out);
  } else {
    r.Fault("unknown request tag " + std::to_string(tag));
  }
}

}  // namespace

std::string EncodeEntry(const Entry& entry) {
  std::string out;
  Writer w(out);
  w.Byte(kEntryVersion);
  // The tag is the position in Request, so reordering the alternatives would make bytes already
  // encoded decode as another request.
  w.Byte(static_cast<uint8_t>(entry.request.index()));
  std::visit([&w](const auto& request) { Put(w, request); }, entry.request);
  w.I64(Nanos(entry.takenAt));
  w.Text(entry.replica);
  w.U64(entry.serial);
  // The flag is written even when there is no authorization, so the decoder knows whether two more
  // fields follow.
  w.Bool(entry.authorization.has_value());
  if (entry.authorization) {
    w.Text(entry.authorization->address);
    w.U64(entry.authorization->sequence);
  }
  return out;
}

Result<Entry> DecodeEntry(std::string_view bytes) {
  Reader r(bytes);
  Entry entry;
  if (const uint8_t version = r.Byte(); r.ok() && version != kEntryVersion) {
    r.Fault("unknown version " + std::to_string(version));
  }
  const uint8_t tag = r.Byte();
  // After a fault the tag reads as 0, which is a valid tag, so it must not be acted on.
  if (r.ok()) GetRequest(r, tag, entry.request);
  entry.takenAt = std::chrono::system_clock::time_point(std::chrono::nanoseconds(r.I64()));
  entry.replica = r.Text();
  entry.serial = r.U64();
  if (r.Bool()) {
    Authorization auth;
    auth.address = r.Text();
    auth.sequence = r.U64();
    entry.authorization = std::move(auth);
  }
  // Leftover bytes would let different inputs decode to the same entry. The count is put into the
  // message before Fault empties the input.
  if (r.ok() && !r.AtEnd()) r.Fault(std::to_string(r.Remaining()) + " trailing bytes");
  if (!r.ok()) return Fail(ErrorKind::kCorrupt, "ledger entry: " + r.error());
  return entry;
}

}  // namespace kavo::ledger
