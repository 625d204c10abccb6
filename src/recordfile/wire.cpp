#include "recordfile/wire.h"

#include <limits>

namespace kavo::recordfile {
namespace detail {
namespace {

std::mutex& NumberingMutex() {
  static std::mutex mu;
  return mu;
}

NumberingTable& GlobalTable() {
  static NumberingTable table;
  return table;
}

// Type numbers beyond this are refused: no stream of ours comes near, and
// it keeps the negation of a definition's number exact.
constexpr uint64_t kMaxTypeNumber = std::numeric_limits<int32_t>::max();

void CommonPart(Writer& w, std::string_view name, int64_t id) {
  if (!name.empty()) {
    w.Uint(1);
    w.Text(name);
    w.Uint(1);
  } else {
    w.Uint(2);
  }
  w.Int(id);
  w.Byte(0);
}

void Finish(DescribeState& s, Writer& w) {
  if (!AppendMessage(s.stream, w.bytes())) s.ok = false;
}

}  // namespace

bool AppendMessage(std::string& stream, std::string_view content) {
  if (content.size() >= kMaxMessageSize) return false;
  Writer prefix;
  prefix.Uint(content.size());
  stream.append(prefix.bytes());
  stream.append(content);
  return true;
}

bool Writer::EndMessage(size_t at) {
  const size_t size = out_.size() - at - kPrefixRoom;
  if (size >= kMaxMessageSize) return false;
  Writer prefix;
  prefix.Uint(size);
  const std::string& p = prefix.bytes();
  out_.replace(at + kPrefixRoom - p.size(), p.size(), p);
  out_.erase(at, kPrefixRoom - p.size());
  return true;
}

NumberingLock::NumberingLock() : lock_(NumberingMutex()), table_(&GlobalTable()) {}

void AppendListDefinition(DescribeState& s, int64_t id, std::string_view name, int64_t elem) {
  Writer w;
  w.Int(-id);
  w.Uint(2);  // the list position of the type description
  w.Uint(1);
  CommonPart(w, name, id);
  w.Uint(1);
  w.Int(elem);
  w.Byte(0);
  w.Byte(0);
  Finish(s, w);
}

void AppendMapDefinition(DescribeState& s, int64_t id, std::string_view name, int64_t key,
                         int64_t elem) {
  Writer w;
  w.Int(-id);
  w.Uint(4);  // the map position
  w.Uint(1);
  CommonPart(w, name, id);
  w.Uint(1);
  w.Int(key);
  w.Uint(1);
  w.Int(elem);
  w.Byte(0);
  w.Byte(0);
  Finish(s, w);
}

void AppendRecordDefinition(DescribeState& s, int64_t id, std::string_view name,
                            const std::vector<std::pair<std::string_view, int64_t>>& fields) {
  Writer w;
  w.Int(-id);
  w.Uint(3);  // the record position
  w.Uint(1);
  CommonPart(w, name, id);
  if (!fields.empty()) {
    w.Uint(1);
    w.Uint(fields.size());
    for (const auto& [field_name, field_id] : fields) {
      CommonPart(w, field_name, field_id);  // a field entry has the same layout
    }
  }
  w.Byte(0);
  w.Byte(0);
  Finish(s, w);
}

Decoder::Decoder(std::string_view stream)
    : stream_(reinterpret_cast<const uint8_t*>(stream.data())),
      stream_end_(reinterpret_cast<const uint8_t*>(stream.data()) + stream.size()) {}

bool Decoder::LongUint(uint8_t count_byte, uint64_t* v) {
  unsigned n = 256u - count_byte;
  if (n > 8) {
    return Fail("recordfile: unsigned integer whose count byte announces " + std::to_string(n) +
                " bytes");
  }
  if (static_cast<size_t>(end_ - p_) < n) return RunsPast();
  uint64_t x = 0;
  for (unsigned i = 0; i < n; ++i) x = (x << 8) | *p_++;
  *v = x;
  return true;
}

bool Decoder::RunsPast() { return Fail("recordfile: value runs past the end of its message"); }

bool Decoder::CountTooLarge(const char* what, uint64_t n) {
  return Fail(std::string("recordfile: ") + what + " " + std::to_string(n) +
              " exceeds the bytes left in the message");
}

bool Decoder::TooDeep() {
  return Fail("recordfile: values nested deeper than " + std::to_string(kMaxNestingDepth) +
              " levels");
}

bool Decoder::NextMessage(bool first) {
  if (stream_ == stream_end_) return Fail(first ? "EOF" : "unexpected EOF");
  uint8_t b = *stream_++;
  uint64_t n = b;
  if (b >= 0x80) {
    unsigned len = 256u - b;
    if (len > 8) {
      return Fail("recordfile: message length whose count byte announces " + std::to_string(len) +
                  " bytes");
    }
    if (static_cast<size_t>(stream_end_ - stream_) < len) return Fail("unexpected EOF");
    n = 0;
    for (unsigned i = 0; i < len; ++i) n = (n << 8) | *stream_++;
  }
  if (n >= kMaxMessageSize) {
    return Fail("recordfile: message of " + std::to_string(n) + " bytes is too large");
  }
  if (n == 0) return Fail("recordfile: empty message");
  if (n > static_cast<uint64_t>(stream_end_ - stream_)) return Fail("unexpected EOF");
  p_ = stream_;
  end_ = stream_ + n;
  stream_ += n;
  return true;
}

bool Decoder::TypeNumber(int64_t* id) {
  uint64_t u;
  if (!Uint(&u)) return false;
  uint64_t magnitude = (u & 1) ? (u >> 1) + 1 : u >> 1;
  if (magnitude > kMaxTypeNumber) {
    return Fail("recordfile: type number out of range");
  }
  *id = (u & 1) ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool Decoder::Start(int64_t* id) {
  for (bool first = true;; first = false) {
    if (!NextMessage(first)) return false;
    int64_t n;
    if (!TypeNumber(&n)) return false;
    if (n >= 0) {
      if (!CheckReferences()) return false;
      if (!ValidReference(n)) {
        return Fail("recordfile: value of undefined type " + std::to_string(n));
      }
      *id = n;
      return true;
    }
    if (!Define(-n)) return false;
  }
}

bool Decoder::Define(int64_t id) {
  if (id < kFirstShapeNumber) {
    return Fail("recordfile: definition of predefined type " + std::to_string(id));
  }
  if (types_.contains(id)) {
    return Fail("recordfile: type " + std::to_string(id) + " defined twice");
  }
  WireType t;
  bool have = false;
  bool fields = Fields(6, "a type description", [&](int64_t field) {
    if (have) return Fail("recordfile: type description of more than one kind");
    have = true;
    switch (field) {
      case 1:
        return ParseList(&t);
      case 2:
        return ParseRecord(&t);
      case 3:
        return ParseMap(&t);
      default:
        // Arrays and values that carry their own encoding never occur in our
        // files.
        return Fail("recordfile: unsupported kind of type description");
    }
  });
  if (!fields) return false;
  if (!have) return Fail("recordfile: empty type description");
  if (p_ != end_) return Fail("recordfile: bytes after a type description");
  types_.emplace(id, std::move(t));
  return true;
}

template <class ReadField>
bool Decoder::Fields(int64_t last, std::string_view what, ReadField read) {
  int64_t field = -1;
  for (;;) {
    uint64_t delta;
    if (!Uint(&delta)) return false;
    if (delta == 0) return true;
    if (delta > static_cast<uint64_t>(last - field)) {
      return Fail("recordfile: field delta past last field of " + std::string(what));
    }
    field += static_cast<int64_t>(delta);
    if (!read(field)) return false;
  }
}

bool Decoder::ParseCommon(std::string* name) {
  if (!Enter()) return false;
  bool ok = Fields(1, "a common part", [&](int64_t field) {
    if (field == 0) return Text(name);
    int64_t ignored;  // the number being defined; the message already says
    return Int(&ignored);
  });
  Leave();
  return ok;
}

bool Decoder::ParseList(WireType* t) {
  t->kind = WireType::Kind::kList;
  if (!Enter()) return false;
  bool ok = Fields(1, "a list description", [&](int64_t field) {
    return field == 0 ? ParseCommon(&t->name) : Int(&t->elem);
  });
  Leave();
  return ok;
}

bool Decoder::ParseMap(WireType* t) {
  t->kind = WireType::Kind::kMap;
  if (!Enter()) return false;
  bool ok = Fields(2, "a map description", [&](int64_t field) {
    return field == 0 ? ParseCommon(&t->name) : Int(field == 1 ? &t->key : &t->elem);
  });
  Leave();
  return ok;
}

bool Decoder::ParseRecord(WireType* t) {
  t->kind = WireType::Kind::kRecord;
  if (!Enter()) return false;
  bool ok = Fields(1, "a record description", [&](int64_t field) {
    if (field == 0) return ParseCommon(&t->name);
    uint64_t n;
    if (!Count(&n, "field count")) return false;
    t->fields.clear();
    t->fields.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      if (!ParseFieldEntry(&t->fields.emplace_back())) return false;
    }
    return true;
  });
  Leave();
  return ok;
}

bool Decoder::ParseFieldEntry(WireField* f) {
  if (!Enter()) return false;
  bool ok = Fields(1, "a field entry",
                   [&](int64_t field) { return field == 0 ? Text(&f->name) : Int(&f->id); });
  Leave();
  return ok;
}

bool Decoder::ValidReference(int64_t id) const {
  return (id >= kBoolNumber && id <= kComplexNumber) || types_.contains(id);
}

bool Decoder::CheckReferences() {
  for (const auto& entry : types_) {
    const int64_t id = entry.first;
    const WireType& t = entry.second;
    auto check = [&](int64_t ref) {
      if (ValidReference(ref)) return true;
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
  switch (t->kind) {
    case WireType::Kind::kList:
      return "list";
    case WireType::Kind::kMap:
      return "map";
    case WireType::Kind::kRecord:
      return t->name.empty() ? "record" : "record " + t->name;
  }
  return "type " + std::to_string(id);
}

bool Decoder::Skip(int64_t id) {
  uint64_t u;
  switch (id) {
    case kBoolNumber:
    case kIntNumber:
    case kUintNumber:
    case kFloatNumber:
      return Uint(&u);
    case kBytesNumber:
    case kTextNumber:
      if (!Count(&u, "text length")) return false;
      p_ += u;
      return true;
    case kComplexNumber:
      return Uint(&u) && Uint(&u);
  }
  const WireType* t = Find(id);
  if (t == nullptr) return Fail("recordfile: value of undefined type " + std::to_string(id));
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
      const int64_t last = static_cast<int64_t>(t->fields.size()) - 1;
      bool ok = Fields(last, DescribeType(id), [&](int64_t field) {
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
  detail::NumberingLock lock;
  lock.table().Clear();
}

}  // namespace kavo::recordfile
