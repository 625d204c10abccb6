#ifndef KAVO_RECORDFILE_WIRE_H_
#define KAVO_RECORDFILE_WIRE_H_

// The byte level of the record file encoding, shared by the templated codec
// in codec.h: the output buffer, the process-wide table of type numbers, and
// the reader that learns shapes from a stream. Nothing here knows a C++
// record type; that is the codec's job.
//
// A Writer or Decoder is used by one thread at a time. The numbering table is
// process-wide and guarded by Numbering::mu, held for the whole walk of one
// top-level shape so that a shape gets exactly one number even when several
// tasks save files at once.

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace kavo::recordfile {

// Predefined type numbers; our own shapes are numbered from kFirstShapeNumber.
inline constexpr int64_t kBoolNumber = 1;
inline constexpr int64_t kIntNumber = 2;
inline constexpr int64_t kUintNumber = 3;
inline constexpr int64_t kFloatNumber = 4;
inline constexpr int64_t kBytesNumber = 5;
inline constexpr int64_t kTextNumber = 6;
inline constexpr int64_t kComplexNumber = 7;
inline constexpr int64_t kFirstShapeNumber = 64;

// Messages (and so every count inside one) must stay below this size.
inline constexpr uint64_t kMaxMessageSize = uint64_t{1} << 33;

// How deeply lists, maps and records may nest in a stream we read. Our own
// files nest four levels at most; the limit keeps a hostile stream from
// exhausting the stack.
inline constexpr int kMaxNestingDepth = 100;

// Test-only: forgets every number given out, so a test can check the exact
// bytes of a process whose first save it is. Never call it in the node: files
// written before and after would disagree about nothing, but the numbering is
// documented as never reset.
void ResetNumberingForTesting();

namespace detail {

// Field positions of the descriptions a stream carries. Descriptions are
// record values themselves: each present field is written as the gap from the
// previous present field's position (the first from -1), and a 0 ends them.
struct TypeKind {  // a type description holds exactly one of these
  static constexpr int64_t kArray = 0;
  static constexpr int64_t kList = 1;
  static constexpr int64_t kRecord = 2;
  static constexpr int64_t kMap = 3;
  // Positions 4 to 6 are kinds of values that carry their own encoding.
  static constexpr int64_t kLast = 6;
};
struct CommonPos {  // the common part of every description; a field entry too
  static constexpr int64_t kName = 0;
  static constexpr int64_t kNumber = 1;
};
struct ListPos {
  static constexpr int64_t kCommon = 0;
  static constexpr int64_t kElem = 1;
};
struct MapPos {
  static constexpr int64_t kCommon = 0;
  static constexpr int64_t kKey = 1;
  static constexpr int64_t kElem = 2;
};
struct RecordPos {
  static constexpr int64_t kCommon = 0;
  static constexpr int64_t kFields = 1;
};

// Appends encoded values to a byte string. The codec reports failures (an
// absent reference) through Fail, which keeps the first text.
//
// The string is kept larger than what was written (used_ bytes), so that the
// many small writes of a large value are a bounds check and a store each;
// Bytes() trims it.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string start) : out_(std::move(start)), used_(out_.size()) {}

  // Integers and field gaps are forced inline: writing them is most of the
  // work of a large value, and the compiler otherwise keeps them out of line.
  [[gnu::always_inline]] void Uint(uint64_t v) {
    char* p = room(9);
    if (v < 0x80) {
      p[0] = static_cast<char>(v);
      used_ += 1;
      return;
    }
    // The significant bytes, big-endian, after a byte holding their negated
    // count.
    const int n = 8 - std::countl_zero(v) / 8;
    p[0] = static_cast<char>(256 - n);
    const uint64_t big_endian = toBigEndian(v << (64 - 8 * n));
    std::memcpy(p + 1, &big_endian, 8);
    used_ += static_cast<size_t>(n) + 1;
  }
  [[gnu::always_inline]] void Int(int64_t v) {
    uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
    Uint(u);
  }
  // The double's bytes reversed, so that the usual small-exponent values
  // whose low mantissa bytes are zero encode short.
  void Float(double v) { Uint(__builtin_bswap64(std::bit_cast<uint64_t>(v))); }
  void Text(std::string_view s) {
    Uint(s.size());
    std::memcpy(room(s.size()), s.data(), s.size());
    used_ += s.size();
  }
  void Byte(uint8_t b) {
    *room(1) = static_cast<char>(b);
    used_ += 1;
  }
  // Bytes another Writer encoded, as they are: how a kept encoding is put
  // back into a stream.
  void Raw(std::string_view bytes) {
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  // Starts a message at the end of the buffer, expecting about
  // `expected_size` bytes of content: that much and an eighth more is
  // reserved, with room for its length prefix, so that EndMessage moves
  // nothing when the guess holds.
  struct Message {
    size_t at;
    size_t room;
  };
  Message BeginMessage(size_t expected_size = 0);
  // Fills in the length prefix; false when the message is too large.
  bool EndMessage(Message m);

  bool Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  const std::string& Error() const { return error_; }
  size_t Size() const { return used_; }
  std::string& Bytes() {
    out_.resize(used_);
    return out_;
  }

 private:
  static uint64_t toBigEndian(uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
    return v;
  }
  // Where the next `n` bytes go.
  char* room(size_t n) {
    if (out_.size() - used_ < n) grow(n);
    return out_.data() + used_;
  }
  void grow(size_t n);

  std::string out_;
  size_t used_ = 0;  // out_'s bytes past this are spare room
  std::string error_;
};

// Writes the field headers of one record value, ours or a description: each
// present field as its gap from the one before, then the closing 0.
class FieldGaps {
 public:
  explicit FieldGaps(Writer& w) : w_(w) {}
  // Continues a record whose fields up to `last` were written elsewhere.
  FieldGaps(Writer& w, int64_t last) : w_(w), last_(last) {}
  // Announces the field at `position`, which must follow the previous one.
  [[gnu::always_inline]] void At(int64_t position) {
    w_.Uint(static_cast<uint64_t>(position - last_));
    last_ = position;
  }
  void End() { w_.Byte(0); }

 private:
  Writer& w_;
  int64_t last_ = -1;
};

// Appends one message (count prefix, then `content`) to `stream`; false when
// the content is too large for a message.
bool AppendMessage(std::string& stream, std::string_view content);

// A numbering of our shapes. Keys are per-C++-type addresses handed out by
// the codec. Not synchronized: the process-wide one is Numbering::table.
class NumberingTable {
 public:
  // The number of `key`, or 0 when it has none yet.
  int64_t Find(const void* key) const {
    auto it = ids_.find(key);
    return it == ids_.end() ? 0 : it->second;
  }
  int64_t Add(const void* key) {
    int64_t id = next_++;
    ids_.emplace(key, id);
    return id;
  }
  void Clear() {
    ids_.clear();
    next_ = kFirstShapeNumber;
  }

 private:
  std::unordered_map<const void*, int64_t> ids_;
  int64_t next_ = kFirstShapeNumber;
};

// The process-wide numbering. Encode holds mu while it numbers and describes
// one top-level shape, so that the shapes reached from it are numbered in
// one go; nothing else is locked meanwhile.
struct Numbering {
  static Numbering& Global();

  Mutex mu;
  NumberingTable table GUARDED_BY(mu);
};

// Where a shape is reached from; decides the name its description carries.
enum class Place { kTop, kField, kElement };

// One stream's set of shapes already described, and the stream being built.
struct DescribeState {
  NumberingTable& table;
  std::string& stream;
  std::unordered_set<int64_t> described;
  bool ok = true;
};

// Definition messages, appended to the stream.
void AppendListDefinition(DescribeState& s, int64_t id, std::string_view name, int64_t elem);
void AppendMapDefinition(DescribeState& s, int64_t id, std::string_view name, int64_t key,
                         int64_t elem);
void AppendRecordDefinition(DescribeState& s, int64_t id, std::string_view name,
                            const std::vector<std::pair<std::string_view, int64_t>>& fields);

// A shape as a stream describes it.
struct WireField {
  std::string name;
  int64_t id = 0;
};
struct WireType {
  enum class Kind { kList, kRecord, kMap };
  Kind kind = Kind::kRecord;
  std::string name;
  std::string label;  // what error texts call it: "list", "map", "record Block"
  int64_t key = 0;
  int64_t elem = 0;
  std::vector<WireField> fields;
};

// Reads one stream: its definitions, then primitives of the value message on
// behalf of the codec. Every read checks the bytes left in the current
// message, so nothing past a count is ever touched. The first failure's text
// is kept in Error(); after a failure the decoder must not be used further.
class Decoder {
 public:
  explicit Decoder(std::string_view stream);

  // Reads the definition messages and the head of the value message; on
  // success *id is the value's type number and the value's bytes come next.
  bool Start(int64_t* id);

  bool Uint(uint64_t* v) {
    if (p_ == end_) return runsPast();
    uint8_t b = *p_++;
    if (b < 0x80) {
      *v = b;
      return true;
    }
    // With eight bytes at hand, one load and a shift read any length.
    const unsigned n = 256u - b;
    if (n <= 8 && end_ - p_ >= 8) {
      uint64_t big_endian;
      std::memcpy(&big_endian, p_, 8);
      *v = fromBigEndian(big_endian) >> (64 - 8 * n);
      p_ += n;
      return true;
    }
    return longUint(b, v);
  }
  bool Int(int64_t* v) {
    uint64_t u;
    if (!Uint(&u)) return false;
    *v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }
  bool Float(double* v) {
    uint64_t u;
    if (!Uint(&u)) return false;
    *v = std::bit_cast<double>(__builtin_bswap64(u));
    return true;
  }
  bool Text(std::string* s) {
    uint64_t n;
    if (!Count(&n, "text length")) return false;
    s->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  // A count of following items or bytes, which cannot exceed the bytes left
  // in the message since every item takes at least one byte.
  bool Count(uint64_t* n, const char* what) {
    if (!Uint(n)) return false;
    if (*n > static_cast<uint64_t>(end_ - p_)) return countTooLarge(what, *n);
    return true;
  }
  bool Byte(uint8_t* b) {
    if (p_ == end_) return runsPast();
    *b = *p_++;
    return true;
  }

  // Reads and drops one value of stream type `id`.
  bool Skip(int64_t id);

  // Nesting guard around every list, map and record value.
  bool Enter() {
    if (++depth_ > kMaxNestingDepth) return tooDeep();
    return true;
  }
  void Leave() { --depth_; }

  // Walks the field headers of a record value up to its closing 0, calling
  // read(position) for each field present, which must consume the field's
  // value. Fails on a gap past position `last`, naming `what`.
  template <class ReadField>
  bool Fields(int64_t last, std::string_view what, ReadField read) {
    int64_t field = -1;
    for (;;) {
      uint64_t delta;
      if (!Uint(&delta)) return false;
      if (delta == 0) return true;
      if (delta > static_cast<uint64_t>(last - field)) return pastLastField(what);
      field += static_cast<int64_t>(delta);
      if (!read(field)) return false;
    }
  }
  // Fields, one nesting level down: how every record value inside another
  // value is read.
  template <class ReadField>
  bool NestedFields(int64_t last, std::string_view what, ReadField read) {
    if (!Enter() || !Fields(last, what, read)) return false;
    Leave();
    return true;
  }

  // The stream's definition of `id`, or null for predefined and unknown
  // numbers.
  const WireType* Find(int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }
  // A short name of stream type `id` for error texts.
  std::string DescribeType(int64_t id) const;

  // Field plans: for a receiving record (by key) and a stream record type,
  // the stream's description and the receiving field index of each stream
  // field, -1 to skip it. Plan addresses stay valid while plans are added.
  struct Plan {
    const WireType* type = nullptr;
    std::vector<int> local;
  };
  const Plan* FindPlan(const void* key, int64_t id) {
    // Records of one kind usually come in runs (list and map elements).
    if (key == lastKey_ && id == lastId_) return lastPlan_;
    auto it = plans_.find({key, id});
    if (it == plans_.end()) return nullptr;
    lastKey_ = key;
    lastId_ = id;
    lastPlan_ = &it->second;
    return lastPlan_;
  }
  Plan& NewPlan(const void* key, int64_t id) { return plans_[{key, id}]; }

  bool Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  static uint64_t fromBigEndian(uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
    return v;
  }
  bool longUint(uint8_t count_byte, uint64_t* v);
  bool runsPast();
  bool countTooLarge(const char* what, uint64_t n);
  bool tooDeep();
  bool pastLastField(std::string_view what);
  bool nextMessage(bool first);
  bool typeNumber(int64_t* id);
  bool define(int64_t id);
  // A common part or a field entry: a name and a number.
  bool parseNamed(std::string* name, int64_t* id, std::string_view what);
  bool parseList(WireType* t);
  bool parseMap(WireType* t);
  bool parseRecord(WireType* t);
  bool checkReferences();
  bool validReference(int64_t id) const;

  const uint8_t* stream_;         // unread rest of the stream
  const uint8_t* streamEnd_;      //
  const uint8_t* p_ = nullptr;    // unread rest of the current message
  const uint8_t* end_ = nullptr;  //
  std::map<int64_t, WireType> types_;
  std::map<std::pair<const void*, int64_t>, Plan> plans_;
  const void* lastKey_ = nullptr;
  int64_t lastId_ = 0;
  const Plan* lastPlan_ = nullptr;
  int depth_ = 0;
  std::string error_;
};

}  // namespace detail
}  // namespace kavo::recordfile

#endif  // KAVO_RECORDFILE_WIRE_H_
