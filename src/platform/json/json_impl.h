#ifndef KAVO_PLATFORM_JSON_JSON_IMPL_H_
#define KAVO_PLATFORM_JSON_JSON_IMPL_H_

// The templates behind "platform/json/json.h"; include that header, not this one.
//
// Writing: Writer appends compact JSON to a string the caller owns; Value()
// picks the form of a C++ value at compile time. Reading: DecodeFirstValue
// turns the destination into a Target (what a JSON value may be stored into,
// and where) and hands it to one non-template parser in json_reader.cpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace kavo::json {

class Writer;

namespace detail {

// Both hooks are found by argument-dependent lookup only: nothing in this
// namespace may be named WriteJson or JsonFields.
template <class T>
concept HasWriteJson = requires(Writer& w, const T& value) {
  WriteJson(w, value);
};
template <class T>
concept HasJsonFields = requires(const T* record) {
  JsonFields(record);
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Maps whose iteration order already is ascending bytewise key order
// (std::string compares its chars as unsigned bytes).
template <class T>
struct IsOrderedStringMap : std::false_type {};
template <class V, class A>
struct IsOrderedStringMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <class V, class A>
struct IsOrderedStringMap<std::map<std::string, V, std::less<>, A>> : std::true_type {};

// Other maps with text keys; their keys are sorted before writing.
template <class T>
struct IsUnorderedStringMap : std::false_type {};
template <class V, class C, class A>
struct IsUnorderedStringMap<std::map<std::string, V, C, A>>
    : std::bool_constant<!IsOrderedStringMap<std::map<std::string, V, C, A>>::value> {};
template <class V, class H, class E, class A>
struct IsUnorderedStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

}  // namespace detail

// A text escaped once, for a constant that many answers carry: the writer
// copies its JSON form instead of scanning the text again.
class Escaped {
 public:
  explicit Escaped(std::string_view text);
  // The text as Writer::String writes it, quotes included.
  std::string_view Json() const { return json_; }

 private:
  std::string json_;
};

// Appends one compact JSON document to a caller-owned string, inserting the
// separators itself: a caller only makes the Key / value / Begin / End calls
// in document order. The caller keeps the calls balanced; the writer does not
// check the structure. Not safe for concurrent use; the string must outlive
// the writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest decimal that reads back as v; plain notation for
  // 1e-6 <= |v| < 1e21, exponent notation otherwise. NaN and infinities have
  // no JSON form and are written as null, so the document stays valid (they
  // can only come from data files, never from a request).
  void Double(double v);
  // Escapes '"', '\\', control characters, '<', '>', '&', U+2028 and U+2029;
  // each byte that does not start well-formed UTF-8 becomes \ufffd.
  void String(std::string_view utf8_or_not);
  void String(const Escaped& text);

  void BeginObject();
  // Writes a member key; the next value call gives the member's value.
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // Writes any supported value: a type's own WriteJson hook first; then bool,
  // integers, doubles, texts; optional and pointers (empty is null, else the
  // pointee); vectors as arrays; maps with text keys as objects in ascending
  // bytewise key order; records with JsonFields as objects in declaration
  // order.
  template <class T>
  void Value(const T& v);

  // Writes a record with JsonFields as an object, members in declaration
  // order, ignoring any WriteJson hook: the hook of a record that must be
  // read under a lock takes the lock and calls this.
  template <class T>
  void Fields(const T& record);

 private:
  // Writes the comma a value needs when it follows another in the same
  // container; a value right after its key needs none.
  void beforeValue();

  std::string& out_;
  bool needComma_ = false;
  bool afterKey_ = false;
};

template <class T>
void Writer::Value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasWriteJson<U>) {
    WriteJson(*this, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    Bool(v);
  } else if constexpr (std::is_same_v<U, Escaped>) {
    String(v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      Null();
    } else {
      String(v);
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    String(std::string_view(v));
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      Int(v);
    } else {
      Uint(v);
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    Double(static_cast<double>(v));
  } else if constexpr (detail::IsOptional<U>::value) {
    if (v.has_value()) {
      Value(*v);
    } else {
      Null();
    }
  } else if constexpr (std::is_pointer_v<U> || detail::IsSmartPointer<U>::value) {
    if (v == nullptr) {
      Null();
    } else {
      Value(*v);
    }
  } else if constexpr (detail::IsVector<U>::value) {
    BeginArray();
    for (const auto& element : v) Value(element);
    EndArray();
  } else if constexpr (detail::IsOrderedStringMap<U>::value) {
    BeginObject();
    for (const auto& [key, element] : v) {
      Key(key);
      Value(element);
    }
    EndObject();
  } else if constexpr (detail::IsUnorderedStringMap<U>::value) {
    std::vector<const typename U::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& entry : v) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    BeginObject();
    for (const auto* entry : entries) {
      Key(entry->first);
      Value(entry->second);
    }
    EndObject();
  } else if constexpr (detail::HasJsonFields<U>) {
    Fields(v);
  } else {
    static_assert(detail::kAlwaysFalse<U>,
                  "no JSON form: give the type JsonFields or a WriteJson hook");
  }
}

template <class T>
void Writer::Fields(const T& record) {
  BeginObject();
  std::apply([&](const auto&... field) { ((Key(field.name), Value(record.*(field.member))), ...); },
             JsonFields(std::addressof(record)));
  EndObject();
}

// The compact JSON text of `value`, without a trailing newline.
template <class T>
std::string Encode(const T& value) {
  std::string out;
  Writer writer(out);
  writer.Value(value);
  return out;
}

namespace detail {

struct RecordBinding;

// Where a decoded JSON value goes and which JSON values it takes. `kSkip`
// accepts anything and stores nothing (members that match no field).
struct Target {
  enum class Kind : uint8_t { kSkip, kString, kBool, kDouble, kSigned, kUnsigned, kRecord };

  Kind kind = Kind::kSkip;
  void* object = nullptr;     // std::string*, bool*, double* or the record
  std::string_view typeName;  // for error texts: "string", "uint64", "record"
  std::string_view field;     // declared key; empty for the document itself
  int64_t min = 0;            // kSigned
  uint64_t max = 0;           // kSigned and kUnsigned
  void (*setSigned)(void*, int64_t) = nullptr;
  void (*setUnsigned)(void*, uint64_t) = nullptr;
  const RecordBinding* record = nullptr;  // kRecord
};

// The JSON members of one record type, indexed in declaration order.
struct RecordBinding {
  std::size_t size;
  std::string_view (*key)(std::size_t i);
  Target (*field)(void* record, std::size_t i);
};

template <class I>
void SetSigned(void* object, int64_t v) {
  *static_cast<I*>(object) = static_cast<I>(v);
}
template <class I>
void SetUnsigned(void* object, uint64_t v) {
  *static_cast<I*>(object) = static_cast<I>(v);
}

template <std::size_t Bytes>
constexpr std::string_view IntegerName(bool is_signed) {
  if constexpr (Bytes == 1) return is_signed ? "int8" : "uint8";
  if constexpr (Bytes == 2) return is_signed ? "int16" : "uint16";
  if constexpr (Bytes == 4) return is_signed ? "int32" : "uint32";
  if constexpr (Bytes == 8) return is_signed ? "int64" : "uint64";
  return is_signed ? "integer" : "unsigned integer";
}

template <class R>
using FieldsOf = decltype(JsonFields(static_cast<const R*>(nullptr)));

template <class T>
Target TargetFor(T& object);

template <class R>
std::string_view RecordKey(std::size_t i) {
  std::string_view key;
  std::size_t n = 0;
  std::apply([&](const auto&... field) { ((n++ == i ? (void)(key = field.name) : (void)0), ...); },
             JsonFields(static_cast<const R*>(nullptr)));
  return key;
}

template <class R>
Target RecordField(void* record, std::size_t i) {
  R& r = *static_cast<R*>(record);
  Target target;
  std::size_t n = 0;
  std::apply(
      [&](const auto&... field) {
        ((n++ == i ? (void)(target = TargetFor(r.*(field.member)), target.field = field.name)
                   : (void)0),
         ...);
      },
      JsonFields(static_cast<const R*>(nullptr)));
  return target;
}

template <class R>
inline constexpr RecordBinding kRecordBinding{std::tuple_size_v<FieldsOf<R>>, &RecordKey<R>,
                                              &RecordField<R>};

template <class T>
Target TargetFor(T& object) {
  Target t;
  t.object = std::addressof(object);
  if constexpr (std::is_same_v<T, std::string>) {
    t.kind = Target::Kind::kString;
    t.typeName = "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    t.kind = Target::Kind::kBool;
    t.typeName = "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    t.kind = Target::Kind::kDouble;
    t.typeName = "double";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    t.kind = Target::Kind::kSigned;
    t.typeName = IntegerName<sizeof(T)>(true);
    t.min = std::numeric_limits<T>::min();
    t.max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    t.setSigned = &SetSigned<T>;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    t.kind = Target::Kind::kUnsigned;
    t.typeName = IntegerName<sizeof(T)>(false);
    t.max = std::numeric_limits<T>::max();
    t.setUnsigned = &SetUnsigned<T>;
  } else if constexpr (HasJsonFields<T>) {
    t.kind = Target::Kind::kRecord;
    t.typeName = "record";
    t.record = &kRecordBinding<T>;
  } else {
    static_assert(kAlwaysFalse<T>,
                  "cannot decode into this type: use text, bool, double, an integer or a record "
                  "with JsonFields");
  }
  return t;
}

// Parses the first JSON value of `body` into `top`; see DecodeFirstValue.
Status DecodeInto(std::string_view body, const Target& top);

}  // namespace detail

// Decodes the first JSON value of `body` into `out`; bytes after that value
// are not looked at. For a record: members bind to fields by exact key, else
// by the first field whose key matches without regard to case; unmatched
// members are skipped; a later duplicate wins; null leaves a field (or, for a
// body of just null, the whole record) unchanged. Fails on an empty body,
// invalid or incomplete JSON, nesting deeper than 10000, and a value that does
// not fit its field (wrong JSON type; for integers a fraction, an exponent, a
// sign on an unsigned field or a value out of range; for doubles a literal
// beyond the double range). Invalid UTF-8 in texts and keys becomes U+FFFD.
// On failure `out` may hold part of the input; callers discard it.
template <class T>
Status DecodeFirstValue(std::string_view body, T& out) {
  return detail::DecodeInto(body, detail::TargetFor(out));
}

}  // namespace kavo::json

#endif  // KAVO_PLATFORM_JSON_JSON_IMPL_H_
