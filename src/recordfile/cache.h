#ifndef KAVO_RECORDFILE_CACHE_H_
#define KAVO_RECORDFILE_CACHE_H_

// Encodings kept between saves, for a store that writes its whole file on
// every change but changes little of it each time: the bytes of a large map
// are kept in runs of consecutive entries, and a save encodes again only the
// runs whose entries changed; a record can be written around one of its map
// fields, so that the map's kept bytes go between the record's own.
//
// What is written is exactly what Encode writes for the same value; the
// owner's part of that promise is to tell the cache of every key it changes
// before the next Put. Not synchronized: the owner guards a cache as it
// guards the value it mirrors.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "recordfile/codec.h"
#include "recordfile/recordfile.h"
#include "recordfile/wire.h"

namespace kavo::recordfile {

template <class M>
struct MemberPointer;
template <class R, class M>
struct MemberPointer<M R::*> {
  using Record = R;
};

// The position of `member` among the stored fields of its record.
template <auto member>
constexpr size_t FieldIndex() {
  using R = typename MemberPointer<decltype(member)>::Record;
  constexpr auto& fields = detail::kRecordShape<R>.fields;
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  size_t index = kCount;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if constexpr (std::is_same_v<decltype(std::get<I>(fields).member), decltype(member)>) {
            if (std::get<I>(fields).member == member && index == kCount) index = I;
          }
        }(),
        ...);
  }
  (std::make_index_sequence<kCount>());
  return index;
}

// Writes record `r` as its codec does, split around its map field `member`:
// the fields ahead of it and its gap into `before`, the fields behind it and
// the record's end into `after`; the map's own bytes go between.
template <auto member, class R>
bool PutRecordAround(Writer& before, Writer& after, const R& r) {
  constexpr size_t kIndex = FieldIndex<member>();
  static_assert(kIndex < detail::Codec<R>::kFieldCount, "not a stored field of the record");
  return detail::Codec<R>::template PutAround<kIndex>(before, after, r);
}

// Writes record `r` as its codec does, except that the value of its map
// field `member` is written by `put(Writer&)`.
template <auto member, class R, class Put>
bool PutRecordWith(Writer& w, const R& r, Put&& put) {
  Writer before, after;
  if (!PutRecordAround<member>(before, after, r)) return w.Fail(before.Error() + after.Error());
  w.Raw(before.Bytes());
  if (!put(w)) return false;
  w.Raw(after.Bytes());
  return true;
}

// Writes map `m` as its codec does, except that each entry's value is
// written by `put(Writer&, key, value)`.
template <class Map, class Put>
bool PutMapWith(Writer& w, const Map& m, Put&& put) {
  w.Uint(m.size());
  for (const auto& [key, value] : m) {
    if (!detail::Codec<typename Map::key_type>::Put(w, key) || !put(w, key, value)) return false;
  }
  return true;
}

// The encoding of one std::map kept in runs of consecutive entries of about
// kRunBytes each. Changed(key) marks the run that holds (or would hold) key;
// Put encodes the marked runs again, splits a run grown past twice the
// size, drops one left empty, and writes the map as Codec<Map>::Put does.
template <class Map>
class MapCache {
 public:
  using Key = typename Map::key_type;

  // `key` was inserted, erased or given another value in the map.
  void Changed(const Key& key) {
    if (runs_.empty()) {
      built_ = false;
      return;
    }
    runOf(key)->second.stale = true;
  }

  // Forgets every run: the next Put encodes the whole map.
  void Reset() {
    runs_.clear();
    built_ = false;
  }

  // Writes `m`, which must be the map the changes were reported of. After
  // a failure the next Put encodes the whole map.
  bool Put(Writer& w, const Map& m) {
    if (!refresh(w, m)) {
      Reset();
      return false;
    }
    w.Uint(m.size());
    for (const auto& [key, run] : runs_) w.Raw(run.bytes);
    return true;
  }

 private:
  static constexpr size_t kRunBytes = 2048;

  struct Run {
    std::string bytes;
    bool stale = false;
  };
  using Runs = std::map<Key, Run, typename Map::key_compare>;

  // The run that holds `key`: the last whose first key is not above it, or
  // the first run for a key below every run. A run's range runs from its key
  // to the next run's; the first run's from below every key.
  typename Runs::iterator runOf(const Key& key) {
    auto it = runs_.upper_bound(key);
    return it == runs_.begin() ? it : std::prev(it);
  }

  bool refresh(Writer& out, const Map& m) {
    if (!built_) {
      runs_.clear();
      if (!encodeRange(out, m.begin(), m.end(), runs_.end())) return false;
      built_ = true;
      return true;
    }
    for (auto run = runs_.begin(); run != runs_.end();) {
      auto next = std::next(run);
      if (!run->second.stale) {
        run = next;
        continue;
      }
      const auto from = run == runs_.begin() ? m.begin() : m.lower_bound(run->first);
      const auto to = next == runs_.end() ? m.end() : m.lower_bound(next->first);
      if (from == to) {
        // No entry left in its range, which the run before (or, for the
        // first, the one after) takes over.
        runs_.erase(run);
      } else if (!reencode(out, run, from, to)) {
        return false;
      }
      run = next;
    }
    return true;
  }

  // Encodes [from, to) into runs of about kRunBytes placed before `at`, each
  // under the key of its first entry.
  bool encodeRange(Writer& out, typename Map::const_iterator from, typename Map::const_iterator to,
                   typename Runs::iterator at) {
    Writer w;
    const Key* first = nullptr;
    auto flush = [&] {
      runs_.emplace_hint(at, *first, Run{std::move(w.Bytes()), false});
      w = Writer();
      first = nullptr;
    };
    for (auto it = from; it != to; ++it) {
      if (first == nullptr) first = &it->first;
      if (!putEntry(w, *it)) return out.Fail(w.Error());
      if (w.Size() >= kRunBytes) flush();
    }
    if (first != nullptr) flush();
    return true;
  }

  // Encodes the entries [from, to) of a stale run again: in its place while
  // they stay under twice kRunBytes, split into runs of kRunBytes beyond.
  // A piece's key may differ from the run's: no entry lies between them.
  bool reencode(Writer& out, typename Runs::iterator run, typename Map::const_iterator from,
                typename Map::const_iterator to) {
    Writer w;
    for (auto it = from; it != to; ++it) {
      if (!putEntry(w, *it)) return out.Fail(w.Error());
    }
    if (w.Size() < 2 * kRunBytes) {
      run->second = Run{std::move(w.Bytes()), false};
      return true;
    }
    return encodeRange(out, from, to, runs_.erase(run));
  }

  static bool putEntry(Writer& w, const typename Map::value_type& entry) {
    return detail::Codec<Key>::Put(w, entry.first) &&
           detail::Codec<typename Map::mapped_type>::Put(w, entry.second);
  }

  Runs runs_;
  bool built_ = false;
};

}  // namespace kavo::recordfile

#endif  // KAVO_RECORDFILE_CACHE_H_
