#ifndef KAVO_PLATFORM_JSON_JSON_H_
#define KAVO_PLATFORM_JSON_JSON_H_

// The JSON rules of the node's API: a compact writer (map keys in bytewise
// order, record members in declaration order, <, >, & and U+2028/U+2029
// escaped, shortest round-trip doubles) and a reader that binds the first JSON
// value of a body into a record (exact key first, then without regard to
// case; null leaves a field alone; type and range checked).
//
// A record declares its JSON members once, next to the record, with a
// function found by argument-dependent lookup:
//
//   constexpr auto JsonFields(const Transaction*) {
//     return std::tuple{json::Field{"Type", &Transaction::Type},
//                       json::Field{"From", &Transaction::From}, ...};
//   }
//
// Both directions use that declaration. A type that must be written in a
// special way (under a lock, say) instead provides
//   void WriteJson(json::Writer& w, const T& value);
// found by the same lookup.

#include "platform/base/field.h"

namespace kavo::json {

// A JSON member of a record; its name is the member's key.
using kavo::Field;

}  // namespace kavo::json

// Writer, Encode and DecodeFirstValue; they need Field above.
#include "platform/json/json_impl.h"  // IWYU pragma: export

#endif  // KAVO_PLATFORM_JSON_JSON_H_
