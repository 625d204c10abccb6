#ifndef KAVO_LEDGER_ENCODING_H_
#define KAVO_LEDGER_ENCODING_H_

// The byte form of an Entry, as a log stores it and every replica reads it.
//
// Deterministic and canonical: one entry has exactly one encoding, and
// DecodeEntry accepts exactly the encodings EncodeEntry writes, so
// Encode(Decode(b)) == b for every b that decodes. The layout: a version
// byte (kEntryVersion), then the fields in declaration order. Unsigned
// integers are minimal base-128 varints, signed ones zigzagged first;
// doubles are their eight IEEE bytes, little-endian (a NaN keeps its bits);
// bools one byte 0 or 1; texts a varint length and the bytes; optional
// values a presence byte; lists a varint count and the elements; maps the
// same, their keys strictly ascending; the request a tag byte (its index
// in Request) and its fields.
//
// Strict: bytes from another replica, a log or an attacker are decoded
// without trust. Anything but a complete encoding (a short read, an unknown
// version or tag, an overlong varint, a bool that is not 0 or 1, keys out of
// order, a reward list with repeats, trailing bytes) fails with kCorrupt,
// never crashes, and allocates no more than a small multiple of the input's
// size. Stateless and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledger/entry.h"
#include "platform/base/error.h"

namespace kavo::ledger {

inline constexpr uint8_t kEntryVersion = 1;

std::string EncodeEntry(const Entry& entry);

// Fails with kCorrupt "ledger entry: <what>" ("ledger entry: unexpected
// end", "ledger entry: unknown request tag 9", …).
Result<Entry> DecodeEntry(std::string_view bytes);

}  // namespace kavo::ledger

#endif  // KAVO_LEDGER_ENCODING_H_
