#ifndef KAVO_RECORDFILE_CODEC_H_
#define KAVO_RECORDFILE_CODEC_H_

// The record file encoding of each C++ type we store: Codec<T> numbers T's
// shape, describes it, writes its values and reads them back from a stream
// whose shapes may differ from ours. Supported:
//   bool; signed and unsigned integers of every width; double; std::string;
//   std::vector<E>; std::map<K, V>; std::shared_ptr<E> (written as the
//   pointee; also with const E); records that declare RecordFields (shape.h).
// Anything else fails to compile. Everything here is stateless; the process
// numbering lives in wire.h.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "recordfile/shape.h"
#include "recordfile/wire.h"

namespace kavo::recordfile::detail {

template <class T>
struct Codec;  // unsupported types have no codec

// What the encoding needs of a stored C++ type T, provided by Codec<T>.
template <class C, class T>
concept CodecFor = requires(NumberingTable& table, DescribeState& state, Writer& w, Decoder& d,
                            const T& value, T& out, int64_t id) {
  // Numbers T's shape and every shape it reaches, once per process; returns
  // T's number. Called with the numbering mutex held.
  { C::Assign(table) } -> std::same_as<int64_t>;
  // T's number after Assign.
  { C::Number(std::as_const(table)) } -> std::same_as<int64_t>;
  // Appends the definitions of T's shape and those it reaches that the
  // stream does not have yet; the place decides the name a shape carries.
  C::Describe(state, Place::kTop);
  // T's name inside the names of lists and maps of it ("TextList"), and in
  // error texts ("list of text").
  { C::Label() } -> std::convertible_to<std::string>;
  { C::LocalName() } -> std::convertible_to<std::string>;
  // Whether a value of stream type `id` can be read into T; checks the whole
  // shape before any value is read.
  { C::Compatible(d, id) } -> std::same_as<bool>;
  // True when a record field holding `value` is left out of the stream.
  { C::IsZero(value) } -> std::same_as<bool>;
  // Writes and reads one value; false after Writer::Fail / Decoder::Fail.
  { C::Put(w, value) } -> std::same_as<bool>;
  { C::Get(d, id, out) } -> std::same_as<bool>;
};

// A type the record file encoding can store: bool, integers, double,
// std::string, vectors and maps of storable types, shared_ptr to one, and
// records that declare RecordFields.
template <class T>
concept Storable = CodecFor<Codec<T>, T>;

// A distinct address per C++ type, identifying its shape in the numbering
// table and in the reader's field plans.
template <class T>
const void* ShapeKey() {
  static const char key = 0;
  return &key;
}

template <class T>
concept DeclaresRecordFields = requires {
  RecordFields(static_cast<const T*>(nullptr));
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// A value of a record-kind shape is written without the extra 0 byte at the
// top level; shared_ptr to a record counts as a record.
template <class T>
struct IsRecordShape : std::bool_constant<DeclaresRecordFields<T>> {};
template <class E>
struct IsRecordShape<std::shared_ptr<E>> : IsRecordShape<std::remove_const_t<E>> {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class Cmp, class Alloc>
struct IsMap<std::map<K, V, Cmp, Alloc>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class E>
struct IsSharedPtr<std::shared_ptr<E>> : std::true_type {};

// Fresh records for the `count` references of one map or list, allocated
// in blocks: a block is one allocation whose records share its count of
// owners, so that a large file costs an allocation per block rather than per
// record. A block lives while any of its records is referenced.
template <class E>
class FreshRecords {
 public:
  explicit FreshRecords(uint64_t count) : left_(count) {}
  // Called at most `count` times.
  std::shared_ptr<E> Next() {
    if (used_ == blockSize_) {
      blockSize_ = static_cast<size_t>(std::min<uint64_t>(left_, kBlockSize));
      block_ = std::make_shared<E[]>(blockSize_);
      used_ = 0;
    }
    --left_;
    return std::shared_ptr<E>(block_, &block_[used_++]);
  }

 private:
  // 16 KiB: large enough that allocations are rare (512 stake entries a
  // block), small enough that a record kept after its map is gone holds
  // little else alive.
  static constexpr uint64_t kBlockSize = std::max<uint64_t>(1, 16384 / sizeof(E));
  uint64_t left_;
  std::shared_ptr<E[]> block_;
  size_t blockSize_ = 0;
  size_t used_ = 0;
};

// The fresh records for `count` elements of type T, when T is a reference.
template <class T>
auto FreshFor(uint64_t count) {
  if constexpr (IsSharedPtr<T>::value) {
    return FreshRecords<std::remove_const_t<typename T::element_type>>(count);
  } else {
    return 0;  // nothing to prepare
  }
}

// Basic kinds share one form: a predefined number and no description.
template <int64_t kNumber>
struct BasicCodec {
  static int64_t Assign(NumberingTable&) { return kNumber; }
  static int64_t Number(const NumberingTable&) { return kNumber; }
  static void Describe(DescribeState&, Place) {}
  static bool Compatible(Decoder&, int64_t id) { return id == kNumber; }
};

template <>
struct Codec<bool> : BasicCodec<kBoolNumber> {
  static std::string Label() { return "Bool"; }
  static std::string LocalName() { return "bool"; }
  static bool IsZero(bool v) { return !v; }
  static bool Put(Writer& w, bool v) {
    w.Uint(v ? 1 : 0);
    return true;
  }
  static bool Get(Decoder& d, int64_t, bool& out) {
    uint64_t u;
    if (!d.Uint(&u)) return false;
    if (u > 1) return d.Fail("recordfile: boolean value " + std::to_string(u) + " out of range");
    out = u == 1;
    return true;
  }
};

template <Integer T>
requires std::is_signed_v<T>
struct Codec<T> : BasicCodec<kIntNumber> {
  static std::string Label() { return "Int"; }
  static std::string LocalName() { return "signed integer"; }
  static bool IsZero(T v) { return v == 0; }
  static bool Put(Writer& w, T v) {
    w.Int(static_cast<int64_t>(v));
    return true;
  }
  static bool Get(Decoder& d, int64_t, T& out) {
    int64_t v;
    if (!d.Int(&v)) return false;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return d.Fail("recordfile: signed value " + std::to_string(v) + " out of range");
    }
    out = static_cast<T>(v);
    return true;
  }
};

template <Integer T>
requires std::is_unsigned_v<T>
struct Codec<T> : BasicCodec<kUintNumber> {
  static std::string Label() { return "Uint"; }
  static std::string LocalName() { return "unsigned integer"; }
  static bool IsZero(T v) { return v == 0; }
  static bool Put(Writer& w, T v) {
    w.Uint(static_cast<uint64_t>(v));
    return true;
  }
  static bool Get(Decoder& d, int64_t, T& out) {
    uint64_t v;
    if (!d.Uint(&v)) return false;
    if (v > std::numeric_limits<T>::max()) {
      return d.Fail("recordfile: unsigned value " + std::to_string(v) + " out of range");
    }
    out = static_cast<T>(v);
    return true;
  }
};

template <>
struct Codec<double> : BasicCodec<kFloatNumber> {
  static std::string Label() { return "Float"; }
  static std::string LocalName() { return "floating point"; }
  static bool IsZero(double v) { return v == 0.0; }  // negative zero too
  static bool Put(Writer& w, double v) {
    w.Float(v);
    return true;
  }
  static bool Get(Decoder& d, int64_t, double& out) { return d.Float(&out); }
};

template <>
struct Codec<std::string> : BasicCodec<kTextNumber> {
  static std::string Label() { return "Text"; }
  static std::string LocalName() { return "text"; }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static bool Put(Writer& w, const std::string& v) {
    w.Text(v);
    return true;
  }
  static bool Get(Decoder& d, int64_t, std::string& out) { return d.Text(&out); }
};

// A reference is stored as what it points to; the pointee's shape is its
// shape.
template <class E>
requires Storable<std::remove_const_t<E>>
struct Codec<std::shared_ptr<E>> {
  using Inner = Codec<std::remove_const_t<E>>;
  static int64_t Assign(NumberingTable& t) { return Inner::Assign(t); }
  static int64_t Number(const NumberingTable& t) { return Inner::Number(t); }
  static void Describe(DescribeState& s, Place place) { Inner::Describe(s, place); }
  static std::string Label() { return Inner::Label(); }
  static std::string LocalName() { return Inner::LocalName(); }
  static bool Compatible(Decoder& d, int64_t id) { return Inner::Compatible(d, id); }
  // An absent field is simply not stored.
  static bool IsZero(const std::shared_ptr<E>& p) { return !p || Inner::IsZero(*p); }
  static bool Put(Writer& w, const std::shared_ptr<E>& p) {
    if (!p) return w.Fail("recordfile: cannot store an absent reference");
    return Inner::Put(w, *p);
  }
  // Decodes into a fresh pointee (a copy of the current one, so fields the
  // stream lacks keep their value): the old pointee may be shared.
  static bool Get(Decoder& d, int64_t id, std::shared_ptr<E>& p) {
    auto fresh = p ? std::make_shared<std::remove_const_t<E>>(*p)
                   : std::make_shared<std::remove_const_t<E>>();
    bool ok = Inner::Get(d, id, *fresh);
    p = std::move(fresh);
    return ok;
  }
};

template <Storable E>
struct Codec<std::vector<E>> {
  using Elem = Codec<E>;
  static int64_t Assign(NumberingTable& t) {
    if (int64_t id = t.Find(ShapeKey<std::vector<E>>())) return id;
    Elem::Assign(t);
    if (int64_t id = t.Find(ShapeKey<std::vector<E>>())) return id;  // numbered via recursion
    return t.Add(ShapeKey<std::vector<E>>());
  }
  static int64_t Number(const NumberingTable& t) { return t.Find(ShapeKey<std::vector<E>>()); }
  static void Describe(DescribeState& s, Place place) {
    int64_t id = Number(s.table);
    if (!s.described.insert(id).second) return;
    AppendListDefinition(s, id, place == Place::kTop ? std::string() : Label(),
                         Elem::Number(s.table));
    Elem::Describe(s, Place::kElement);
  }
  static std::string Label() { return Elem::Label() + "List"; }
  static std::string LocalName() { return "list of " + Elem::LocalName(); }
  static bool Compatible(Decoder& d, int64_t id) {
    const WireType* t = d.Find(id);
    return t != nullptr && t->kind == WireType::Kind::kList && Elem::Compatible(d, t->elem);
  }
  static bool IsZero(const std::vector<E>& v) { return v.empty(); }
  static bool Put(Writer& w, const std::vector<E>& v) {
    w.Uint(v.size());
    for (const E& e : v) {
      if (!Elem::Put(w, e)) return false;
    }
    return true;
  }
  // The stream's list replaces ours, element by fresh element.
  static bool Get(Decoder& d, int64_t id, std::vector<E>& out) {
    const int64_t elem = d.Find(id)->elem;
    uint64_t n;
    if (!d.Enter() || !d.Count(&n, "list length")) return false;
    out.clear();
    // n is bounded by the bytes left, but lists nest: reserve no more than a
    // modest amount up front and let real elements grow the rest.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(n, 1 << 16)));
    [[maybe_unused]] auto fresh = FreshFor<E>(n);
    for (uint64_t i = 0; i < n; ++i) {
      if constexpr (IsSharedPtr<E>::value) {
        auto record = fresh.Next();
        const bool ok = Codec<std::remove_const_t<typename E::element_type>>::Get(d, elem, *record);
        out.push_back(std::move(record));
        if (!ok) return false;
      } else {
        if (!Elem::Get(d, elem, out.emplace_back())) return false;
      }
    }
    d.Leave();
    return true;
  }
};

template <Storable K, Storable V, class Cmp, class Alloc>
struct Codec<std::map<K, V, Cmp, Alloc>> {
  using Map = std::map<K, V, Cmp, Alloc>;
  using Key = Codec<K>;
  using Elem = Codec<V>;
  static int64_t Assign(NumberingTable& t) {
    if (int64_t id = t.Find(ShapeKey<Map>())) return id;
    Key::Assign(t);
    Elem::Assign(t);
    if (int64_t id = t.Find(ShapeKey<Map>())) return id;
    return t.Add(ShapeKey<Map>());
  }
  static int64_t Number(const NumberingTable& t) { return t.Find(ShapeKey<Map>()); }
  static void Describe(DescribeState& s, Place place) {
    int64_t id = Number(s.table);
    if (!s.described.insert(id).second) return;
    AppendMapDefinition(s, id, place == Place::kTop ? std::string() : Label(), Key::Number(s.table),
                        Elem::Number(s.table));
    Key::Describe(s, Place::kElement);
    Elem::Describe(s, Place::kElement);
  }
  static std::string Label() { return Elem::Label() + "Map"; }
  static std::string LocalName() {
    return "map from " + Key::LocalName() + " to " + Elem::LocalName();
  }
  static bool Compatible(Decoder& d, int64_t id) {
    const WireType* t = d.Find(id);
    return t != nullptr && t->kind == WireType::Kind::kMap && Key::Compatible(d, t->key) &&
           Elem::Compatible(d, t->elem);
  }
  static bool IsZero(const Map&) { return false; }  // a map is stored even when empty
  static bool Put(Writer& w, const Map& m) {
    w.Uint(m.size());
    // Walking a large map is mostly waiting for its nodes to load. An
    // iterator kLookAhead entries ahead starts those loads (and the loads of
    // what the entries point to) early, so that they overlap the writing of
    // the entries before; the iterators in between wait in a ring.
    std::array<typename Map::const_iterator, kLookAhead> ring;
    auto ahead = m.begin();
    for (size_t i = 0; i < kLookAhead && ahead != m.end(); ++i, ++ahead) {
      Touch(ahead->second);
      ring[i] = ahead;
    }
    for (size_t i = 0, n = m.size(); i < n; ++i) {
      typename Map::const_iterator& slot = ring[i % kLookAhead];
      const auto& [k, v] = *slot;
      if (!Key::Put(w, k) || !Elem::Put(w, v)) return false;
      if (ahead != m.end()) {
        Touch(ahead->second);
        slot = ahead++;
      }
    }
    return true;
  }
  static constexpr size_t kLookAhead = 4;
  template <class P>
  static void Touch(const P& v) {
    if constexpr (IsSharedPtr<P>::value) __builtin_prefetch(v.get());
  }
  // Merges: each entry read replaces ours under the same key, others stay.
  static bool Get(Decoder& d, int64_t id, Map& out) {
    const WireType* t = d.Find(id);
    const int64_t key_id = t->key;
    const int64_t elem_id = t->elem;
    uint64_t n;
    if (!d.Enter() || !d.Count(&n, "map entry count")) return false;
    [[maybe_unused]] auto fresh = FreshFor<V>(n);
    for (uint64_t i = 0; i < n; ++i) {
      K k{};
      if (!Key::Get(d, key_id, k)) return false;
      // Our own files list keys in order, which makes the end the right hint
      // (emplace_hint compares half as often as try_emplace to find that out).
      const size_t before = out.size();
      auto entry = out.emplace_hint(out.end(), std::move(k), V{});
      if (out.size() != before) {
        // A new entry: read straight into it; there is no old value to keep.
        bool ok;
        if constexpr (IsSharedPtr<V>::value) {
          auto record = fresh.Next();
          ok = Codec<std::remove_const_t<typename V::element_type>>::Get(d, elem_id, *record);
          entry->second = std::move(record);
        } else {
          ok = Elem::Get(d, elem_id, entry->second);
        }
        if (!ok) {
          out.erase(entry);
          return false;
        }
        continue;
      }
      V v{};
      if (!Elem::Get(d, elem_id, v)) return false;
      entry->second = std::move(v);
    }
    d.Leave();
    return true;
  }
};

// The declared fields of record R, evaluated once at compile time.
template <class R>
inline constexpr auto kRecordShape = RecordFields(static_cast<const R*>(nullptr));

template <class F>
struct FieldTraits;
template <class R, class M>
struct FieldTraits<Field<R, M>> {
  using Member = M;
};

template <class R, size_t I>
using FieldMember = typename FieldTraits<
    std::remove_cvref_t<std::tuple_element_t<I, decltype(kRecordShape<R>.fields)>>>::Member;

// What the reader needs of one receiving field, reachable by index at run
// time.
template <class R>
struct FieldOps {
  std::string_view name;
  bool (*compatible)(Decoder&, int64_t);
  bool (*get)(Decoder&, int64_t, R&);
  std::string (*localName)();
};

// Records: the declared fields, in declaration order. A field's type is
// checked where the record's shape is numbered, not here, so that a record
// may reach itself through a list, map or reference.
template <DeclaresRecordFields R>
struct Codec<R> {
  static constexpr size_t kFieldCount = std::tuple_size_v<decltype(kRecordShape<R>.fields)>;

  template <size_t I>
  static const auto& Member(const R& r) {
    return r.*(std::get<I>(kRecordShape<R>.fields).member);
  }

  static int64_t Assign(NumberingTable& t) {
    static_assert(
        []<size_t... I>(std::index_sequence<I...>) {
          return (Storable<FieldMember<R, I>> && ...);
        }(std::make_index_sequence<kFieldCount>()),
        "a declared field has a type the record file encoding cannot store");
    if (int64_t id = t.Find(ShapeKey<R>())) return id;
    // Numbered before its fields, so a record reached again through them
    // finds its number.
    int64_t id = t.Add(ShapeKey<R>());
    [&]<size_t... I>(std::index_sequence<I...>) { (Codec<FieldMember<R, I>>::Assign(t), ...); }
    (std::make_index_sequence<kFieldCount>());
    return id;
  }
  static int64_t Number(const NumberingTable& t) { return t.Find(ShapeKey<R>()); }

  static void Describe(DescribeState& s, Place place) {
    int64_t id = Number(s.table);
    if (!s.described.insert(id).second) return;
    std::vector<std::pair<std::string_view, int64_t>> fields;
    fields.reserve(kFieldCount);
    [&]<size_t... I>(std::index_sequence<I...>) {
      (fields.emplace_back(std::get<I>(kRecordShape<R>.fields).name,
                           Codec<FieldMember<R, I>>::Number(s.table)),
       ...);
    }
    (std::make_index_sequence<kFieldCount>());
    AppendRecordDefinition(s, id, place == Place::kElement ? std::string_view() : Name(), fields);
    [&]<size_t... I>(std::index_sequence<I...>) {
      (Codec<FieldMember<R, I>>::Describe(s, Place::kField), ...);
    }
    (std::make_index_sequence<kFieldCount>());
  }

  static std::string_view Name() { return kRecordShape<R>.name; }
  static std::string Label() { return Name().empty() ? "Record" : std::string(Name()); }
  static std::string LocalName() {
    return Name().empty() ? "record" : "record " + std::string(Name());
  }

  static bool IsZero(const R&) { return false; }  // nested records are always stored

  static bool Put(Writer& w, const R& r) {
    FieldGaps gaps(w);
    bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
      return (PutField<I>(w, gaps, r) && ...);
    }
    (std::make_index_sequence<kFieldCount>());
    gaps.End();
    return ok;
  }
  // Put, split around field I, whose value the caller writes between
  // `before` (the fields ahead of it and the gap announcing it) and `after`
  // (the fields behind it and the record's end). Field I must be a map: a
  // map is stored even when empty, so the gaps do not depend on its value.
  template <size_t I>
  static bool PutAround(Writer& before, Writer& after, const R& r) {
    static_assert(I < kFieldCount);
    static_assert(IsMap<FieldMember<R, I>>::value, "only a map field is always stored");
    FieldGaps ahead(before);
    bool ok = [&]<size_t... J>(std::index_sequence<J...>) {
      return (PutField<J>(before, ahead, r) && ...);
    }
    (std::make_index_sequence<I>());
    ahead.At(static_cast<int64_t>(I));
    FieldGaps behind(after, static_cast<int64_t>(I));
    ok = ok&& [&]<size_t... J>(std::index_sequence<J...>) {
      return (PutField<I + 1 + J>(after, behind, r) && ...);
    }
    (std::make_index_sequence<kFieldCount - I - 1>());
    behind.End();
    return ok;
  }

  // Zero fields are left out: the reader keeps its own value for them.
  template <size_t I>
  static bool PutField(Writer& w, FieldGaps& gaps, const R& r) {
    const auto& m = Member<I>(r);
    using M = FieldMember<R, I>;
    if (Codec<M>::IsZero(m)) return true;
    gaps.At(static_cast<int64_t>(I));
    return Codec<M>::Put(w, m);
  }

  template <size_t I>
  static bool GetField(Decoder& d, int64_t id, R& r) {
    return Codec<FieldMember<R, I>>::Get(d, id, r.*(std::get<I>(kRecordShape<R>.fields).member));
  }
  template <size_t I>
  static bool FieldCompatible(Decoder& d, int64_t id) {
    return Codec<FieldMember<R, I>>::Compatible(d, id);
  }
  template <size_t... I>
  static constexpr std::array<FieldOps<R>, sizeof...(I)> MakeOps(std::index_sequence<I...>) {
    return {FieldOps<R>{std::get<I>(kRecordShape<R>.fields).name, &FieldCompatible<I>, &GetField<I>,
                        &Codec<FieldMember<R, I>>::LocalName}...};
  }
  static const std::array<FieldOps<R>, kFieldCount>& Ops() {
    static constexpr std::array<FieldOps<R>, kFieldCount> kOps =
        MakeOps(std::make_index_sequence<kFieldCount>());
    return kOps;
  }

  // Matches the stream record's fields to ours by name, once per stream and
  // stream type; nested records are matched as their fields are checked,
  // so a mismatch anywhere in the shape fails before any value is read.
  static bool Compatible(Decoder& d, int64_t id) {
    const WireType* t = d.Find(id);
    if (t == nullptr || t->kind != WireType::Kind::kRecord) return false;
    if (d.FindPlan(ShapeKey<R>(), id) != nullptr) return true;  // done or under way
    Decoder::Plan& new_plan = d.NewPlan(ShapeKey<R>(), id);
    new_plan.type = t;
    std::vector<int>& plan = new_plan.local;
    plan.assign(t->fields.size(), -1);
    const auto& ops = Ops();
    bool matched = false;
    for (size_t i = 0; i < t->fields.size(); ++i) {
      const WireField& wf = t->fields[i];
      for (size_t j = 0; j < kFieldCount; ++j) {
        if (ops[j].name != wf.name) continue;
        if (!ops[j].compatible(d, wf.id)) {
          return d.Fail("recordfile: field " + wf.name + " of " + LocalName() + ": stream has " +
                        d.DescribeType(wf.id) + ", expected " + ops[j].localName());
        }
        plan[i] = static_cast<int>(j);
        matched = true;
        break;
      }
    }
    if (!matched && kFieldCount > 0 && !t->fields.empty()) {
      return d.Fail("recordfile: no field of the stream's " + d.DescribeType(id) + " matches " +
                    LocalName());
    }
    return true;
  }

  static bool Get(Decoder& d, int64_t id, R& r) {
    const Decoder::Plan* plan = d.FindPlan(ShapeKey<R>(), id);
    if (plan == nullptr) {  // reached only through a path that was checked; stay safe anyway
      if (!Compatible(d, id)) return d.Fail("recordfile: incompatible record");
      plan = d.FindPlan(ShapeKey<R>(), id);
    }
    const WireType* t = plan->type;
    const auto& ops = Ops();
    const int64_t last = static_cast<int64_t>(t->fields.size()) - 1;
    return d.NestedFields(last, t->label, [&](int64_t field) {
      const size_t f = static_cast<size_t>(field);
      const int local = plan->local[f];
      return local < 0 ? d.Skip(t->fields[f].id)
                       : ops[static_cast<size_t>(local)].get(d, t->fields[f].id, r);
    });
  }
};

}  // namespace kavo::recordfile::detail

#endif  // KAVO_RECORDFILE_CODEC_H_
