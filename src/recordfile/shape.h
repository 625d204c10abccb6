#ifndef KAVO_RECORDFILE_SHAPE_H_
#define KAVO_RECORDFILE_SHAPE_H_

// How a record tells the record file encoding which of its fields are stored,
// under which names and in which order. Declared once, next to the record,
// with a function found by argument-dependent lookup:
//
//   constexpr auto RecordFields(const Block*) {
//     return recordfile::Record<Block>("Block",
//         recordfile::Field{"Index", &Block::Index},
//         recordfile::Field{"PrevHash", &Block::PrevHash}, ...);
//   }
//
// The writer and the reader both walk this declaration, so they cannot
// disagree; adding a stored field is one line.

#include <string_view>
#include <tuple>

#include "platform/base/field.h"

namespace kavo::recordfile {

// A stored member of a record, under the name the file gives it.
using kavo::Field;

template <class R, class... Fields>
struct RecordShape {
  std::string_view name;  // the record's own name, used when it is a file's top-level value
  std::tuple<Fields...> fields;
};

template <class R, class... Fields>
constexpr RecordShape<R, Fields...> Record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

}  // namespace kavo::recordfile

#endif  // KAVO_RECORDFILE_SHAPE_H_
