#ifndef KAVO_RECORDFILE_RECORDFILE_H_
#define KAVO_RECORDFILE_RECORDFILE_H_

// The record file encoding of the node's data files: a self-describing typed
// stream that first defines the shapes a value uses (records with named
// fields, lists, maps), each under a type number, then carries the value. A
// reader needs no schema: it learns the shapes from the stream and matches
// record fields by name, so files stay readable when fields are added,
// dropped or reordered.
//
// Type numbers are given out once per process and shape (from 64, under one
// lock) and never reused, so the bytes of a file depend on what the process
// wrote before. Encode and Decode are safe to call from any thread; each call
// works on its own stream.
//
// The reader is hardened against hostile input: it returns a value or an
// error, never reads past a count, and never allocates more than the input's
// size can justify.

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/files/files.h"
#include "recordfile/codec.h"
#include "recordfile/shape.h"
#include "recordfile/wire.h"

namespace kavo::recordfile {

// What EncodeWith hands its caller to write a value with.
using Writer = detail::Writer;

namespace detail {
// A process saves the same files again and again at much the same size, so
// the last value of each type is the guess for the next one's buffer.
template <class T>
inline std::atomic<size_t> lastSize{0};
}  // namespace detail

// One complete stream of a value of type T whose bytes `put(Writer&)`
// writes, as Codec<T>::Put would: for a store that keeps parts of its
// value's encoding between saves. `put` returns false after Writer::Fail,
// whose text the error then carries.
// The stream is built in `buffer`, whose capacity a caller that saves again
// and again can hand back each time (its contents are dropped).
template <detail::Storable T, class Put>
Result<std::string> EncodeWith(std::string buffer, Put&& put) {
  using C = detail::Codec<T>;
  std::string stream = std::move(buffer);
  stream.clear();
  int64_t id = 0;
  {
    detail::Numbering& numbering = detail::Numbering::Global();
    MutexLock lock(numbering.mu);
    id = C::Assign(numbering.table);
    detail::DescribeState state{numbering.table, stream, {}};
    C::Describe(state, detail::Place::kTop);
    if (!state.ok) return Fail(ErrorKind::kInvalidInput, "recordfile: definition too large");
  }
  detail::Writer w(std::move(stream));
  const auto message = w.BeginMessage(detail::lastSize<T>.load(std::memory_order_relaxed));
  w.Int(id);
  if constexpr (!detail::IsRecordShape<T>::value) w.Byte(0);
  if (!put(w)) return Fail(ErrorKind::kInvalidInput, w.Error());
  detail::lastSize<T>.store(w.Size() - message.at - message.room, std::memory_order_relaxed);
  if (!w.EndMessage(message)) return Fail(ErrorKind::kInvalidInput, "recordfile: value too large");
  return std::move(w.Bytes());
}

template <detail::Storable T, class Put>
Result<std::string> EncodeWith(Put&& put) {
  return EncodeWith<T>(std::string(), std::forward<Put>(put));
}

// One complete stream: the definitions `value` needs, then its value message.
// Fails when a list or map element (or the value itself) is an absent
// reference.
template <detail::Storable T>
Result<std::string> Encode(const T& value) {
  return EncodeWith<T>([&](detail::Writer& w) { return detail::Codec<T>::Put(w, value); });
}

// Reads the first value of `stream` into `value`: lists are replaced, maps
// merged (a later duplicate key wins), record fields the stream lacks keep
// their value. Fails with "EOF" on an empty stream, "unexpected EOF" when it
// ends inside a message or before the value, and a descriptive text for any
// other fault; what was decoded before a failure may already be in `value`.
// Nothing after the value is read. The records a map or list of references
// receives are allocated together in blocks of about 16 KiB, so a record
// kept after its container is dropped keeps its block's memory.
template <detail::Storable T>
Status Decode(std::string_view stream, T& value) {
  using C = detail::Codec<T>;
  detail::Decoder d(stream);
  int64_t id = 0;
  if (!d.Start(&id)) return Fail(ErrorKind::kCorrupt, d.Error());
  if (!C::Compatible(d, id)) {
    if (!d.Failed()) {
      d.Fail("recordfile: stream holds " + d.DescribeType(id) + ", expected " + C::LocalName());
    }
    return Fail(ErrorKind::kCorrupt, d.Error());
  }
  if constexpr (!detail::IsRecordShape<T>::value) {
    uint8_t b = 0;
    if (!d.Byte(&b)) return Fail(ErrorKind::kCorrupt, d.Error());
    if (b != 0)
      return Fail(ErrorKind::kCorrupt, "recordfile: missing 0 byte before a top-level value");
  }
  if (!C::Get(d, id, value)) return Fail(ErrorKind::kCorrupt, d.Error());
  return {};
}

// Encodes `value` and replaces the file at `path` with it durably (see
// WriteFileAtomically): a crash mid-save leaves the previous file whole.
template <detail::Storable T>
Status SaveFile(FileSystem& fs, const std::string& path, const T& value) {
  auto bytes = Encode(value);
  if (!bytes) return Fail(bytes.error());
  return WriteFileAtomically(fs, path, *bytes);
}

// Reads the file at `path` into `value`. Returns false, leaving `value`
// untouched, when the file does not exist; fails with ReadFileIfExists's
// errors ("open <path>: not a regular file" among them) or the decoder's
// text.
template <detail::Storable T>
Result<bool> LoadFile(FileSystem& fs, const std::string& path, T& value) {
  auto contents = ReadFileIfExists(fs, path, kMaxDataFileBytes);
  if (!contents) return Fail(contents.error());
  if (!contents->has_value()) return false;
  if (auto st = Decode(**contents, value); !st) return Fail(st.error());
  return true;
}

}  // namespace kavo::recordfile

#endif  // KAVO_RECORDFILE_RECORDFILE_H_
