/*
 * Builds the length-prefixed messages of a stream and takes them apart again. On the writing side,
 * definitions are encoded in a Writer of their own and appended whole, while a value message is
 * written in place and gets its prefix last. On the reading side, Decoder::Start frames one
 * message after another, stores each definition in types_, and stops at the head of the value,
 * once the references between types are checked. Skip then uses those types to step over values.
 * Failures travel up as false, with the first text kept by Fail.
 */
#include "recordfile/wire.h"

#include <algorithm>
#include <limits>

namespace kavo::recordfile {
namespace detail {
namespace {

// Type numbers beyond this are refused: no stream of ours comes near, and
// it keeps the negation of a definition's number exact.
constexpr uint64_t kMaxTypeNumber = std::numeric_limits<int32_t>::max();

// The common part of a description, and equally a record's field entry.
void CommonPart(Writer& w, std::string_view name, int64_t id) {
  FieldGaps common(w);
  if (!name.empty()) {
    common.At(CommonPos::kName);
    w.Text(name);
  }
  common.At(CommonPos::kNumber);
  w.Int(id);
  common.End();
}

// Writes a whole definition message: the defined number, then a type
// description of `kind` whose fields body() writes after the common part.
template <class Body>
void AppendDefinition(DescribeState& s, int64_t id, int64_t kind, std::string_view name,
                      Body body) {
  Writer w;
  // A negative number is how Decoder::Start tells a definition from the value message, whose
  // number is not negative.
  w.Int(-id);
  FieldGaps description(w);
  description.At(kind);
  FieldGaps fields(w);
  fields.At(0);  // every kind's common part comes first
  CommonPart(w, name, id);
  body(w, fields);
  // Two zeros follow each other here: the first closes the description of this kind, the second
  // the type description holding it.
  fields.End();
  description.End();
  // Nothing here sets ok back to true, so a caller can describe several shapes and test it once.
  if (!AppendMessage(s.stream, w.Bytes())) s.ok = false;
}

}  // namespace

bool AppendMessage(std::string& stream, std::string_view content) {
  // Checked before the stream is touched, so a refused message leaves it unchanged. The limit
  // itself is refused, as in nextMessage.
  if (content.size() >= kMaxMessageSize) return false;
  Writer prefix;
  prefix.Uint(content.size());
  stream.append(prefix.Bytes());
  stream.append(content);
  return true;
}

namespace {

size_t UintLength(uint64_t v) {
  // Counts the bytes Uint will write. 300 has 55 leading zero bits, so 8 - 55 / 8 = 2 value bytes,
  // plus the count byte makes 3.
  return v < 0x80 ? 1 : 1 + static_cast<size_t>(8 - std::countl_zero(v) / 8);
}

}  // namespace

// Takes the largest of what is needed now, twice the present size, which keeps repeated small
// writes from copying each time, and 64 for a first write. used_ stays as it is, since nothing has
// been written yet.
void Writer::grow(size_t n) { out_.resize(std::max({used_ + n, 2 * out_.size(), size_t{64}})); }

Writer::Message Writer::BeginMessage(size_t expected_size) {
  // The prefix width is a guess from the expected size: 1 byte for 100, 3 for 300. EndMessage
  // corrects it if the content turns out otherwise.
  const Message m{used_, UintLength(expected_size)};
  // An eighth more, so that a file grown by a few entries since the guess
  // still fits: growing would copy the whole value into a buffer twice as
  // large.
  const size_t room = expected_size + expected_size / 8;
  if (out_.size() - used_ < m.room + room) out_.resize(used_ + m.room + room);
  used_ += m.room;
  return m;
}

bool Writer::EndMessage(Message m) {
  const size_t size = used_ - m.at - m.room;
  if (size >= kMaxMessageSize) return false;
  Writer prefix;
  prefix.Uint(size);
  // Spare room is cut off first, so the replace moves written bytes alone and out_.size() is the
  // true end afterwards. With a guess of 100 and 300 bytes of content, a 3-byte prefix replaces 1
  // reserved byte and the content shifts by two; equal widths shift nothing.
  out_.resize(used_);
  out_.replace(m.at, m.room, prefix.Bytes());
  used_ = out_.size();
  return true;
}

Numbering& Numbering::Global() {
  // Constructed on first use, which C++ makes thread-safe, and kept for the process. Callers must
  // still lock mu before using the table.
  static Numbering numbering;
  return numbering;
}

void AppendListDefinition(DescribeState& s, int64_t id, std::string_view name, int64_t elem) {
  // AppendDefinition writes the common part at position 0 for each kind; this breaks the build if
  // the positions stop agreeing with that.
  static_assert(ListPos::kCommon == 0);
  AppendDefinition(s, id, TypeKind::kList, name, [&](Writer& w, FieldGaps& fields) {
    fields.At(ListPos::kElem);
    w.Int(elem);
  });
}

void AppendMapDefinition(DescribeState& s, int64_t id, std::string_view name, int64_t key,
                         int64_t elem) {
  static_assert(MapPos::kCommon == 0);
  AppendDefinition(s, id, TypeKind::kMap, name, [&](Writer& w, FieldGaps& fields) {
    fields.At(MapPos::kKey);
    w.Int(key);
    fields.At(MapPos::kElem);
    w.Int(elem);
  });
}

void AppendRecordDefinition(DescribeState& s, int64_t id, std::string_view name,
                            const std::vector<std::pair<std::string_view, int64_t>>& fields) {
  static_assert(RecordPos::kCommon == 0);
  AppendDefinition(s, id, TypeKind::kRecord, name, [&](Writer& w, FieldGaps& gaps) {
    if (fields.empty()) return;  // an empty list is a zero value, so it is left out
    gaps.At(RecordPos::kFields);
    w.Uint(fields.size());
    for (const auto& [field_name, field_id] : fields) CommonPart(w, field_name, field_id);
  });
}

// Keeps pointers, not a copy, so the stream's bytes must outlive the decoder. p_ and end_ stay
// null until Start frames a message.
Decoder::Decoder(std::string_view stream)
    : stream_(reinterpret_cast<const uint8_t*>(stream.data())),
      streamEnd_(reinterpret_cast<const uint8_t*>(stream.data()) + stream.size()) {}

bool Decoder::longUint(uint8_t count_byte, uint64_t* v) {
  // Uint comes here when fewer than eight bytes are left or the count is over 8, having already
  // consumed the count byte. For fe 01 2c, n is 2 and x goes from 1 to 300.
  unsigned n = 256u - count_byte;
  if (n > 8) {
    return Fail("recordfile: unsigned integer whose count byte announces " + std::to_string(n) +
                " bytes");
  }
  if (static_cast<size_t>(end_ - p_) < n) return runsPast();
  uint64_t x = 0;
  for (unsigned i = 0; i < n; ++i) x = (x << 8) | *p_++;
  *v = x;
  return true;
}

bool Decoder::runsPast() { return Fail("recordfile: value runs past the end of its message"); }

bool Decoder::countTooLarge(const char* what, uint64_t n) {
  return Fail(std::string("recordfile: ") + what + " " + std::to_string(n) +
              " exceeds the bytes left in the message");
}

bool Decoder::pastLastField(std::string_view what) {
  return Fail("recordfile: field delta past last field of " + std::string(what));
}

bool Decoder::tooDeep() {
  return Fail("recordfile: values nested deeper than " + std::to_string(kMaxNestingDepth) +
              " levels");
}

bool Decoder::nextMessage(bool first) {
  // An empty stream is "EOF"; one that ends after definitions, before its value, is "unexpected
  // EOF".
  if (stream_ == streamEnd_) return Fail(first ? "EOF" : "unexpected EOF");
  // The prefix has the form Uint reads, but lies between messages, so it is taken from stream_ and
  // checked against streamEnd_ instead of the message bounds.
  uint8_t b = *stream_++;
  uint64_t n = b;
  if (b >= 0x80) {
    unsigned len = 256u - b;
    if (len > 8) {
      return Fail("recordfile: message length whose count byte announces " + std::to_string(len) +
                  " bytes");
    }
    if (static_cast<size_t>(streamEnd_ - stream_) < len) return Fail("unexpected EOF");
    n = 0;
    for (unsigned i = 0; i < len; ++i) n = (n << 8) | *stream_++;
  }
  if (n >= kMaxMessageSize) {
    return Fail("recordfile: message of " + std::to_string(n) + " bytes is too large");
  }
  if (n == 0) return Fail("recordfile: empty message");
  // Compares sizes before forming stream_ + n, so the message's end cannot point outside the
  // stream.
  if (n > static_cast<uint64_t>(streamEnd_ - stream_)) return Fail("unexpected EOF");
  p_ = stream_;
  end_ = stream_ + n;
  stream_ += n;
  return true;
}

bool Decoder::typeNumber(int64_t* id) {
  uint64_t u;
  if (!Uint(&u)) return false;
  // Works on the unsigned magnitude so the range check precedes negation: 129 is odd, giving 64 +
  // 1 and so -65, while 130 gives 65.
  uint64_t magnitude = (u & 1) ? (u >> 1) + 1 : u >> 1;
  if (magnitude > kMaxTypeNumber) {
    return Fail("recordfile: type number out of range");
  }
  *id = (u & 1) ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool Decoder::Start(int64_t* id) {
  for (bool first = true;; first = false) {
    if (!nextMessage(first)) return false;
    int64_t n;
    if (!typeNumber(&n)) return false;
    if (n >= 0) {
      // Waits until the definitions are read, because one may refer to a type defined after it, or
      // to itself.
      if (!checkReferences()) return false;
      if (!validReference(n)) {
        return Fail("recordfile: value of undefined type " + std::to_string(n));
      }
      *id = n;
      return true;
    }
    if (!define(-n)) return false;
  }
}

bool Decoder::define(int64_t id) {
  if (id < kFirstShapeNumber) {
    return Fail("recordfile: definition of predefined type " + std::to_string(id));
  }
  if (types_.contains(id)) {
    return Fail("recordfile: type " + std::to_string(id) + " defined twice");
  }
  WireType t;
  bool have = false;
  bool fields = Fields(TypeKind::kLast, "a type description", [&](int64_t kind) {
    // Gaps can name several kinds in one description, but t has room for one, so a second is
    // refused.
    if (have) return Fail("recordfile: type description of more than one kind");
    have = true;
    switch (kind) {
      case TypeKind::kList:
        return parseList(&t);
      case TypeKind::kRecord:
        return parseRecord(&t);
      case TypeKind::kMap:
        return parseMap(&t);
      default:
        // Arrays and values that carry their own encoding never occur in our
        // files.
        return Fail("recordfile: unsupported kind of type description");
    }
  });
  if (!fields) return false;
  if (!have) return Fail("recordfile: empty type description");
  if (p_ != end_) return Fail("recordfile: bytes after a type description");
  switch (t.kind) {
    case WireType::Kind::kList:
      t.label = "list";
      break;
    case WireType::Kind::kMap:
      t.label = "map";
      break;
    case WireType::Kind::kRecord:
      t.label = t.name.empty() ? "record" : "record " + t.name;
      break;
  }
  // std::map keeps its nodes in place, so pointers from Find stay valid as more definitions are
  // added.
  types_.emplace(id, std::move(t));
  return true;
}

bool Decoder::parseNamed(std::string* name, int64_t* id, std::string_view what) {
  // A field missing from the stream leaves the caller's value alone. A field entry without a
  // number therefore keeps id 0, which checkReferences refuses.
  return NestedFields(CommonPos::kNumber, what, [&](int64_t field) {
    return field == CommonPos::kName ? Text(name) : Int(id);
  });
}

bool Decoder::parseList(WireType* t) {
  t->kind = WireType::Kind::kList;
  return NestedFields(ListPos::kElem, "a list description", [&](int64_t field) {
    int64_t ignored;  // the number being defined; the message already says
    return field == ListPos::kCommon ? parseNamed(&t->name, &ignored, "a common part")
                                     : Int(&t->elem);
  });
}

bool Decoder::parseMap(WireType* t) {
  t->kind = WireType::Kind::kMap;
  return NestedFields(MapPos::kElem, "a map description", [&](int64_t field) {
    int64_t ignored;
    if (field == MapPos::kCommon) return parseNamed(&t->name, &ignored, "a common part");
    return Int(field == MapPos::kKey ? &t->key : &t->elem);
  });
}

bool Decoder::parseRecord(WireType* t) {
  t->kind = WireType::Kind::kRecord;
  return NestedFields(RecordPos::kFields, "a record description", [&](int64_t field) {
    int64_t ignored;
    if (field == RecordPos::kCommon) return parseNamed(&t->name, &ignored, "a common part");
    uint64_t n;
    // Each entry takes at least its closing 0, so Count bounds n by the bytes left and the reserve
    // below cannot be driven higher.
    if (!Count(&n, "field count")) return false;
    t->fields.clear();
    t->fields.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      WireField& f = t->fields.emplace_back();
      if (!parseNamed(&f.name, &f.id, "a field entry")) return false;
    }
    return true;
  });
}

bool Decoder::validReference(int64_t id) const {
  // 0 and the numbers from 8 to 63 fail both tests, as define refuses numbers below 64.
  return (id >= kBoolNumber && id <= kComplexNumber) || types_.contains(id);
}

bool Decoder::checkReferences() {
  for (const auto& entry : types_) {
    const int64_t id = entry.first;
    const WireType& t = entry.second;
    auto check = [&](int64_t ref) {
      if (validReference(ref)) return true;
      return Fail("recordfile: type " + std::to_string(id) + " refers to undefined type " +
                  std::to_string(ref));
    };
    switch (t.kind) {
      case WireType::Kind::kList:
        if (!check(t.elem)) return false;
        break;
      case WireType::Kind::kMap:
        if (!check(t.key) || !check(t.elem)) return false;
        break;
      case WireType::Kind::kRecord:
        for (const WireField& f : t.fields) {
          if (!check(f.id)) return false;
        }
        break;
    }
  }
  return true;
}

std::string Decoder::DescribeType(int64_t id) const {
  switch (id) {
    case kBoolNumber:
      return "bool";
    case kIntNumber:
      return "signed integer";
    case kUintNumber:
      return "unsigned integer";
    case kFloatNumber:
      return "floating point";
    case kBytesNumber:
      return "byte string";
    case kTextNumber:
      return "text";
    case kComplexNumber:
      return "complex number";
  }
  const WireType* t = Find(id);
  if (t == nullptr) return "type " + std::to_string(id);
  return t->label;
}

bool Decoder::Skip(int64_t id) {
  uint64_t u;
  switch (id) {
    case kBoolNumber:
    case kIntNumber:
    case kUintNumber:
    case kFloatNumber:
      // These share the Uint form on the wire, so one read drops each without interpreting it.
      return Uint(&u);
    case kBytesNumber:
    case kTextNumber:
      if (!Count(&u, "text length")) return false;
      // Count has already made sure that u bytes are left in the message.
      p_ += u;
      return true;
    case kComplexNumber:
      return Uint(&u) && Uint(&u);
  }
  const WireType* t = Find(id);
  if (t == nullptr) return Fail("recordfile: value of undefined type " + std::to_string(id));
  // Types may refer to themselves, so this limit bounds the recursion. The failing returns below
  // skip Leave, which is why a decoder must not be used after a failure.
  if (!Enter()) return false;
  switch (t->kind) {
    case WireType::Kind::kList: {
      uint64_t n;
      if (!Count(&n, "list length")) return false;
      for (uint64_t i = 0; i < n; ++i) {
        if (!Skip(t->elem)) return false;
      }
      break;
    }
    case WireType::Kind::kMap: {
      uint64_t n;
      if (!Count(&n, "map entry count")) return false;
      for (uint64_t i = 0; i < n; ++i) {
        if (!Skip(t->key) || !Skip(t->elem)) return false;
      }
      break;
    }
    case WireType::Kind::kRecord: {
      // A record without fields gives -1, so Fields accepts nothing but the closing 0. Fields is
      // used rather than NestedFields because Enter above has already counted this level.
      const int64_t last = static_cast<int64_t>(t->fields.size()) - 1;
      bool ok = Fields(last, t->label, [&](int64_t field) {
        return Skip(t->fields[static_cast<size_t>(field)].id);
      });
      if (!ok) return false;
      break;
    }
  }
  Leave();
  return true;
}

}  // namespace detail

void ResetNumberingForTesting() {
  detail::Numbering& numbering = detail::Numbering::Global();
  MutexLock lock(numbering.mu);
  // Also sets the next number back, so the next shape added gets 64 again.
  numbering.table.Clear();
}

}  // namespace kavo::recordfile
