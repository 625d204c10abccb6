#ifndef KAVO_AUTH_STRUCTURED_FIELDS_H_
#define KAVO_AUTH_STRUCTURED_FIELDS_H_

// The part of RFC 8941 (Structured Field Values for HTTP) that the
// Signature-Input, Signature and Content-Digest headers use: a dictionary
// whose members are items or inner lists, each with parameters, and the
// bare items integer, decimal, string, token, byte sequence and boolean.
// Parsing is strict (any byte the grammar does not allow fails the whole
// field) and bounded: a field longer than kMaxFieldBytes, or with more
// members, items or parameters than the bounds below, is refused before it
// can make the parser hold more than the field's own size.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace kavo::auth::sf {

inline constexpr size_t kMaxFieldBytes = 8 << 10;
inline constexpr size_t kMaxMembers = 16;
inline constexpr size_t kMaxInnerItems = 16;
inline constexpr size_t kMaxParameters = 16;

struct BareItem {
  enum class Kind { kInteger, kDecimal, kString, kToken, kBytes, kBoolean };
  Kind kind = Kind::kInteger;
  int64_t integer = 0;   // kInteger
  bool boolean = false;  // kBoolean
  // kString and kToken: the value unescaped; kBytes: the decoded bytes;
  // kDecimal: the digits as sent.
  std::string text;
  bool operator==(const BareItem&) const = default;

  static BareItem Integer(int64_t v) { return {Kind::kInteger, v, false, {}}; }
  static BareItem Boolean(bool v) { return {Kind::kBoolean, 0, v, {}}; }
  static BareItem Text(Kind kind, std::string v) { return {kind, 0, false, std::move(v)}; }
  static BareItem String(std::string v) { return Text(Kind::kString, std::move(v)); }
};

// Keys in the order sent; a repeated key overwrites the earlier value in
// its place, as the grammar says.
using Parameters = std::vector<std::pair<std::string, BareItem>>;

struct Item {
  BareItem value;
  Parameters params;
  bool operator==(const Item&) const = default;
};

struct Member {
  bool innerList = false;
  Item item;                // when !innerList
  std::vector<Item> items;  // when innerList
  Parameters params;        // the inner list's own parameters
};

using Dictionary = std::vector<std::pair<std::string, Member>>;

// Fails with kInvalidInput and a short English reason.
Result<Dictionary> ParseDictionary(std::string_view field);

// The member `key`, or nullptr.
const Member* Find(const Dictionary& dict, std::string_view key);
// The parameter `key`, or nullptr.
const BareItem* Find(const Parameters& params, std::string_view key);

// The canonical serialisation of an inner list with its parameters, as the
// signature base's "@signature-params" line carries it.
std::string SerializeInnerList(const std::vector<Item>& items, const Parameters& params);

// RFC 4648 base64 with padding, as byte sequences carry it.
std::string Base64Encode(std::string_view bytes);

}  // namespace kavo::auth::sf

#endif  // KAVO_AUTH_STRUCTURED_FIELDS_H_
