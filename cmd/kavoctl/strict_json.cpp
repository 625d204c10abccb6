/*
 * Parses one JSON text into a JsonNode tree and renders nodes briefly for error messages.
 * ParseStrictJson runs Boost.JSON's event parser, which calls TreeHandler as it reads; the handler
 * keeps open containers on a stack and attaches a value to its parent once the value is complete.
 * Object members are appended without looking for duplicates. The root is moved out only after the
 * parser has succeeded and the rest of the input has proved to be white space.
 */
#include "cmd/kavoctl/strict_json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace kavo::ctl {

namespace {

// Deeper than any data file (four levels) by a wide margin, and shallow
// enough that the tree's recursive destructor cannot exhaust the stack.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxShown = 40;

// Builds the tree from the parser's events. Containers under construction
// live on `stack_`; a finished value is moved into its parent.
class TreeHandler {
 public:
  // basic_parser reads these four limits from its handler; the largest size_t leaves lengths
  // effectively unbounded, so only depth is restricted, through parse_options.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  JsonNode& Root() { return root_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) {
    stack_.emplace_back();
    stack_.back().kind = JsonNode::Kind::kArray;
    // Arrays get a key slot too, though it stays empty, so `keys_` and `stack_` keep the same
    // height and close() can pop both.
    keys_.emplace_back();
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_object_begin(boost::json::error_code&) {
    stack_.emplace_back();
    stack_.back().kind = JsonNode::Kind::kObject;
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    keys_.back().append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    keys_.back().append(s.data(), s.size());
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    JsonNode node;
    node.kind = JsonNode::Kind::kString;
    // Earlier pieces of a split string wait in `part_`, and `s` is the last piece. The buffer is
    // cleared afterwards because the next string or number uses it too.
    node.text = std::move(part_);
    node.text.append(s.data(), s.size());
    part_.clear();
    return add(std::move(node));
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The converted number is dropped: 1e2 arrives as a double, yet its node keeps the text "1e2".
  bool on_int64(int64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::json::error_code&) {
    return number(s);
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_bool(bool b, boost::json::error_code&) {
    JsonNode node;
    node.kind = JsonNode::Kind::kBool;
    node.boolean = b;
    return add(std::move(node));
  }
  bool on_null(boost::json::error_code&) { return add(JsonNode{}); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  bool number(boost::json::string_view s) {
    JsonNode node;
    node.kind = JsonNode::Kind::kNumber;
    node.text = std::move(part_);
    node.text.append(s.data(), s.size());
    part_.clear();
    return add(std::move(node));
  }
  // Attaches a finished value to the innermost open container, or makes it the root when none is
  // open. In an object the key arrives before its value, so the slot already holds it here and is
  // emptied for the next member.
  bool add(JsonNode node) {
    if (stack_.empty()) {
      root_ = std::move(node);
    } else if (stack_.back().kind == JsonNode::Kind::kArray) {
      stack_.back().items.push_back(std::move(node));
    } else {
      stack_.back().members.push_back(JsonMember{std::move(keys_.back()), std::move(node)});
      keys_.back().clear();
    }
    return true;
  }
  // Pops the container before adding it, so that add() sees the parent on top. For {"a":[1]},
  // closing the array leaves the object with its pending key "a", and the array becomes that
  // member's value.
  bool close() {
    JsonNode done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(done));
  }

  JsonNode root_;
  std::vector<JsonNode> stack_;
  std::vector<std::string> keys_;  // the pending key of each open object
  std::string part_;               // a string or number split across buffers
};

}  // namespace

Result<JsonNode> ParseStrictJson(std::string_view text) {
  try {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    boost::json::basic_parser<TreeHandler> parser(options);
    boost::json::error_code ec;
    // False says that no more input follows, so a value cut short is an error here rather than a
    // pause.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec) {
      // Only white space may follow the value.
      std::size_t rest = text.find_first_not_of(" \t\r\n", used);
      if (rest != std::string_view::npos) {
        return Fail(ErrorKind::kInvalidInput,
                    "not JSON: unexpected text after the value at byte " + std::to_string(rest));
      }
      return std::move(parser.handler().Root());
    }
    // Checked only after the parser has failed, to replace its general message for blank input.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail(ErrorKind::kInvalidInput, "not JSON: the input is empty");
    }
    return Fail(ErrorKind::kInvalidInput,
                "not JSON: " + ec.message() + " at byte " + std::to_string(used));
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kInvalidInput, std::string("not JSON: ") + e.what());
  }
}

std::string Shown(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::kNull:
      return "null";
    case JsonNode::Kind::kBool:
      return node.boolean ? "true" : "false";
    case JsonNode::Kind::kNumber:
      return node.text.size() <= kMaxShown ? node.text : node.text.substr(0, kMaxShown) + "...";
    case JsonNode::Kind::kString: {
      if (node.text.size() <= kMaxShown) return json::Encode(node.text);
      // Cut at a character boundary so the shown text stays valid UTF-8.
      std::size_t cut = kMaxShown;
      while (cut > 0 && (static_cast<unsigned char>(node.text[cut]) & 0xc0) == 0x80) --cut;
      // With a two-byte character at bytes 39 and 40, byte 40 is a continuation byte, so the cut
      // moves back to 39 and the whole character is dropped. The dots stand outside the quotes.
      return json::Encode(node.text.substr(0, cut)) + "...";
    }
    case JsonNode::Kind::kArray:
      return "an array";
    case JsonNode::Kind::kObject:
      return "an object";
  }
  return "?";
}

}  // namespace kavo::ctl
