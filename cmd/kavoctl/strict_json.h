#ifndef KAVO_CMD_KAVOCTL_STRICT_JSON_H_
#define KAVO_CMD_KAVOCTL_STRICT_JSON_H_

// A JSON document kept exactly as written, for the strict reading of data
// files an operator hands to kavoctl: numbers keep their literal text (so
// "1e2" and "100" stay different), objects keep every member in input order,
// duplicates included (so a repeated key can be refused with its place).
// The node's own reader is lenient on purpose; this one is not.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace kavo::ctl {

struct JsonMember;

struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's value, or a number's literal as written
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;  // in the order written
};

// One member of an object, named like a map's entry (first the key, second
// the value). A struct rather than std::pair because a pair cannot hold the
// still incomplete JsonNode inside JsonNode.
struct JsonMember {
  std::string first;
  JsonNode second;
};

// Parses `text`, which must hold exactly one JSON value (white space around
// it is allowed): no comments, no trailing commas, valid UTF-8, nesting at
// most 64 deep. Fails with kInvalidInput and a text naming the byte offset.
Result<JsonNode> ParseStrictJson(std::string_view text);

// A short form of `node` for error texts: the literal of a number, the
// quoted string (cut after 40 bytes), true, false, null, "an array",
// "an object".
std::string Shown(const JsonNode& node);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_STRICT_JSON_H_
