#ifndef KAVO_PLATFORM_BASE_FIELD_H_
#define KAVO_PLATFORM_BASE_FIELD_H_

// One stored or serialized member of a record: the name it goes by outside
// the program and a pointer to the member. The JSON codec and the record file
// encoding both declare a record's members as a list of these (json::Field
// and recordfile::Field are this type), so a record that is both sent and
// stored spells its members the same way twice, in the same vocabulary.

#include <string_view>

namespace kavo {

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
};

// Spelled out for compilers without deduction for aggregates (clang 14, used
// by the fuzz and thread-safety builds), so Field{"Name", &R::Member} works.
template <class Record, class Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_FIELD_H_
