/*
 * Converts the node's data files between record file bytes, typed values and one line of JSON,
 * with DataValue as the meeting point. A dump goes from bytes through DetectKind, unless the kind
 * is forced, to DecodeData and ToJson. A write goes from text through ParseStrictJson and Reader
 * to EncodeData, and the file is replaced last, so a conversion error cannot touch it. DataKind
 * and the alternatives of DataValue must keep the same order, because KindOf casts one to the
 * other.
 */
#include "cmd/kavoctl/data_files.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "cmd/kavoctl/owned_files.h"
#include "cmd/kavoctl/strict_json.h"
#include "dao/proposal.h"
#include "platform/files/files.h"
#include "platform/json/json.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"
#include "transactions/block.h"

namespace kavo::ctl {

namespace {

using transactions::Block;
using transactions::Transaction;
using Node = JsonNode;
using NodeKind = JsonNode::Kind;

// ---- JSON out ----

void WriteTransaction(json::Writer& w, const Transaction& tx) { w.Value(tx); }

// The member names are spelled out by hand and must match the fields Block declares for its
// record: Reader demands exactly those, so a differing name would make a dumped block impossible
// to write back.
void WriteBlock(json::Writer& w, const Block& b) {
  w.BeginObject();
  w.Key("Index");
  w.Uint(b.Index);
  w.Key("PrevHash");
  w.String(b.PrevHash);
  w.Key("Txns");
  w.BeginArray();
  for (const auto& tx : b.Txns) WriteTransaction(w, *tx);
  w.EndArray();
  w.Key("Timestamp");
  w.Int(b.Timestamp);
  w.Key("Nonce");
  w.Uint(b.Nonce);
  w.Key("Hash");
  w.String(b.Hash);
  w.EndObject();
}

// Each proposal is written by its record's own JSON declaration, so the dump
// shows it exactly as GET /dao/proposals/{id} does.
void WriteProposals(json::Writer& w, const dao::ProposalStoreFile& file) {
  // JSON keys are text, so the numeric IDs are converted first. The map then sorts them as text,
  // which puts 10 before 2; reading back does not depend on the order. The pointers refer into
  // `file` and avoid copying the records.
  std::map<std::string, const dao::ProposalRecord*> byKey;
  for (const auto& [id, r] : file.proposals) byKey.emplace(std::to_string(id), &r);
  w.BeginObject();
  w.Key("proposals");
  w.Value(byKey);
  w.Key("nextID");
  w.Uint(file.nextID);
  w.EndObject();
}

// ---- JSON in ----

// Joins a place and its next step: `"alice"` then `Amount` gives
// `"alice".Amount`.
std::string Join(const std::string& place, std::string_view step) {
  // The top level has no place of its own, so the first step stands without a leading dot.
  if (place.empty()) return std::string(step);
  return place + "." + std::string(step);
}
// The key is shown as a JSON string, quotes included, so a key that holds a dot or a quote still
// reads as one step.
std::string KeyStep(std::string_view key) { return json::Encode(key); }

// Turns a parsed JSON tree into the node's typed values. The methods pass a place along as they
// descend and return at the first failure, so an error names one exact spot. The sole state is the
// kind's name, which starts every message.
class Reader {
 public:
  explicit Reader(DataKind kind) : kind_(KindName(kind)) {}

  // Builds kind, place and message in that order and drops the place when it is empty. A nextID of
  // 0 in a file without proposals gives "proposals: nextID: 0 must be greater than ...".
  std::unexpected<Error> Refuse(const std::string& place, const std::string& message) const {
    std::string text(kind_);
    text += ": ";
    if (!place.empty()) text += place + ": ";
    text += message;
    return Fail(ErrorKind::kInvalidInput, std::move(text));
  }
  std::unexpected<Error> Expected(const std::string& place, std::string_view what,
                                  const Node& got) const {
    return Refuse(place, "expected " + std::string(what) + ", got " + Shown(got));
  }

  // The digit test comes first to separate two errors: -5, 1.0 and 1e3 are not unsigned integers
  // at all, whereas 18446744073709551616 is one but exceeds the range by one.
  Result<uint64_t> Uint(const Node& n, const std::string& place) const {
    if (n.kind != NodeKind::kNumber || n.text.find_first_not_of("0123456789") != std::string::npos)
      return Expected(place, "an unsigned integer", n);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (ec != std::errc() || end != n.text.data() + n.text.size())
      return Refuse(place, Shown(n) + " is out of range for an unsigned 64-bit integer");
    return v;
  }
  // The sign is removed from a view used for the digit test; the conversion still reads the full
  // text, minus included. -7 passes, and 9223372036854775808 is reported as out of range.
  Result<int64_t> Int(const Node& n, const std::string& place) const {
    std::string_view digits = n.text;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (n.kind != NodeKind::kNumber || digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return Expected(place, "an integer", n);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (ec != std::errc() || end != n.text.data() + n.text.size())
      return Refuse(place, Shown(n) + " is out of range for a signed 64-bit integer");
    return v;
  }
  // Fractions and exponents are allowed here. A number such as 1e999 is refused instead of
  // becoming infinity.
  Result<double> Double(const Node& n, const std::string& place) const {
    if (n.kind != NodeKind::kNumber) return Expected(place, "a number", n);
    double v = 0;
    auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (ec != std::errc() || end != n.text.data() + n.text.size())
      return Refuse(place, Shown(n) + " is out of range for a double");
    return v;
  }
  Result<bool> Bool(const Node& n, const std::string& place) const {
    if (n.kind != NodeKind::kBool) return Expected(place, "true or false", n);
    return n.boolean;
  }
  Result<std::string> String(const Node& n, const std::string& place) const {
    if (n.kind != NodeKind::kString) return Expected(place, "a string", n);
    return n.text;
  }

  // The entries of a JSON object standing for a map; a repeated key fails.
  Result<std::vector<const JsonMember*>> MapEntries(const Node& n, const std::string& place) const {
    // The result holds pointers into `n`, so the tree must outlive it. Callers can insert the
    // entries into an empty map without testing for repeats, since these have failed here.
    if (n.kind != NodeKind::kObject) return Expected(place, "an object", n);
    std::set<std::string_view> seen;
    std::vector<const JsonMember*> out;
    for (const auto& member : n.members) {
      if (!seen.insert(member.first).second)
        return Refuse(place, "duplicate key " + KeyStep(member.first));
      out.push_back(&member);
    }
    return out;
  }

  // The members of a JSON object standing for a record, in the order of
  // `names`; each must be there once, and nothing else may be.
  Result<std::vector<const Node*>> RecordMembers(const Node& n, const std::string& place,
                                                 std::span<const std::string_view> names) const {
    // Input members may come in any order. With the names {"proposals", "nextID"}, a nextID that
    // comes first still lands in slot 1.
    if (n.kind != NodeKind::kObject) return Expected(place, "an object", n);
    std::vector<const Node*> out(names.size(), nullptr);
    for (const auto& [key, value] : n.members) {
      auto it = std::find(names.begin(), names.end(), key);
      if (it == names.end()) return Refuse(place, "unknown member " + KeyStep(key));
      // A null slot means not seen yet. This serves twice: a filled slot reveals a repeated member
      // here, and a slot still null after the loop reveals a missing one.
      const Node*& slot = out[static_cast<std::size_t>(it - names.begin())];
      if (slot != nullptr) return Refuse(place, "duplicate key " + KeyStep(key));
      slot = &value;
    }
    std::size_t i = 0;
    for (std::string_view name : names) {
      if (out[i++] == nullptr) return Refuse(place, "missing member " + KeyStep(name));
    }
    return out;
  }

  // One member of a record, by its type: every type the node's records hold.
  Status ReadInto(const Node& n, const std::string& place, uint64_t& out) const {
    // The type of `out` picks the overload and with it the rule: a uint64_t field refuses a sign,
    // an int64_t field takes one. Take joins the conversion to the caller's variable.
    return Take(Uint(n, place), out);
  }
  Status ReadInto(const Node& n, const std::string& place, int64_t& out) const {
    return Take(Int(n, place), out);
  }
  Status ReadInto(const Node& n, const std::string& place, double& out) const {
    return Take(Double(n, place), out);
  }
  Status ReadInto(const Node& n, const std::string& place, bool& out) const {
    return Take(Bool(n, place), out);
  }
  Status ReadInto(const Node& n, const std::string& place, std::string& out) const {
    return Take(String(n, place), out);
  }
  // Entries are added as they are read, so after a failure `out` may hold the earlier ones;
  // callers must drop it together with the error.
  Status ReadInto(const Node& n, const std::string& place, std::map<std::string, bool>& out) const {
    auto entries = MapEntries(n, place);
    if (!entries) return Fail(entries.error());
    for (const auto* e : *entries) {
      bool value = false;
      if (auto read = ReadInto(e->second, Join(place, KeyStep(e->first)), value); !read) {
        return read;
      }
      out.emplace(e->first, value);
    }
    return {};
  }
  // Reads an array of shared records. An item is filled as a local value and then moved into a
  // const object, so nothing changes it once it is shared. Places carry the index from 0, as in
  // Txns[2].
  template <class R>
  Status ReadInto(const Node& n, const std::string& place,
                  std::vector<std::shared_ptr<const R>>& out) const {
    if (n.kind != NodeKind::kArray) return Expected(place, "an array", n);
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      R item;
      if (auto read = ReadInto(n.items[i], place + "[" + std::to_string(i) + "]", item); !read) {
        return read;
      }
      out.push_back(std::make_shared<const R>(std::move(item)));
    }
    return {};
  }
  // A record: the members its file declaration names, each read by its own
  // type, so a field added to a record needs no line here.
  template <recordfile::detail::DeclaresRecordFields R>
  Status ReadInto(const Node& n, const std::string& place, R& r) const {
    // The null pointer serves to select the declaration by type. This is evaluated at compile
    // time, where it could not be dereferenced.
    static constexpr auto kShape = RecordFields(static_cast<const R*>(nullptr));
    // The names come out in declaration order, and RecordMembers returns its nodes in that same
    // order. That is what lets one index pair a node with its field below.
    static constexpr auto kNames = std::apply(
        [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
        kShape.fields);
    auto members = RecordMembers(n, place, kNames);
    if (!members) return Fail(members.error());
    // Starts out as success, which the chain below needs to read its first field.
    Status read;
    std::size_t i = 0;
    // The fold runs from left to right. Once a field fails, `read` keeps that error and later
    // fields are skipped, so the first failing field in declaration order is the one reported,
    // whatever the order in the input.
    std::apply(
        [&](const auto&... f) {
          ((read = read ? ReadInto(*(*members)[i], Join(place, f.name), r.*(f.member)) : read, ++i),
           ...);
        },
        kShape.fields);
    return read;
  }

  // The key itself is the top-level place, so a bad amount is reported as balances: "alice":
  // followed by the reason.
  Result<Balances> ReadBalances(const Node& top) const {
    auto entries = MapEntries(top, "");
    if (!entries) return Fail(entries.error());
    Balances out;
    for (const auto* e : *entries) {
      auto v = Uint(e->second, KeyStep(e->first));
      if (!v) return Fail(v.error());
      out.emplace(e->first, *v);
    }
    return out;
  }

  // Stake entries go through the record overload, which demands all declared members. An entry is
  // stored as a shared const object because the Stakes type holds it that way.
  Result<Stakes> ReadStakes(const Node& top) const {
    auto entries = MapEntries(top, "");
    if (!entries) return Fail(entries.error());
    Stakes out;
    for (const auto* e : *entries) {
      staking::StakeEntry entry;
      if (auto read = ReadInto(e->second, KeyStep(e->first), entry); !read)
        return Fail(read.error());
      out.emplace(e->first, std::make_shared<const staking::StakeEntry>(entry));
    }
    return out;
  }

  // Reads the two-member wrapper, then the proposals, and checks nextID last because its lower
  // bound depends on the highest ID found.
  Result<dao::ProposalStoreFile> ReadProposals(const Node& top) const {
    static constexpr std::string_view kMembers[] = {"proposals", "nextID"};
    auto m = RecordMembers(top, "", kMembers);
    if (!m) return Fail(m.error());
    auto entries = MapEntries(*(*m)[0], "proposals");
    if (!entries) return Fail(entries.error());
    dao::ProposalStoreFile out;
    for (const auto* e : *entries) {
      const std::string place = Join("proposals", KeyStep(e->first));
      dao::ProposalRecord r;
      if (auto read = ReadInto(e->second, place, r); !read) return Fail(read.error());
      // Comparing as text also refuses other spellings of the number: key "01" with ID 1 fails
      // because the ID prints as "1". As the keys are distinct, the IDs are too, so no proposal is
      // lost on insertion.
      if (e->first != std::to_string(r.ID)) {
        return Refuse(Join(place, "ID"),
                      std::to_string(r.ID) + " differs from its key " + KeyStep(e->first));
      }
      out.proposals.emplace(r.ID, std::move(r));
    }
    auto next = Uint(*(*m)[1], "nextID");
    if (!next) return Fail(next.error());
    out.nextID = *next;
    // The store gives out nextID to the next proposal: at or below an
    // existing ID it would overwrite that proposal, and 0 is never an ID.
    const uint64_t highest = out.proposals.empty() ? 0 : out.proposals.rbegin()->first;
    // With proposals 1 and 3 the highest is 3, so nextID must be 4 or more; with none it must be 1
    // or more.
    if (out.nextID <= highest || out.nextID == 0) {
      return Refuse("nextID", std::to_string(out.nextID) + " must be greater than every ID (" +
                                  std::to_string(highest) + ") and at least 1");
    }
    return out;
  }

  // Checks form and number ranges through the record overload. Hash and PrevHash are taken as
  // given and are not computed again.
  Result<Block> ReadBlock(const Node& top) const {
    Block b;
    if (auto read = ReadInto(top, "", b); !read) return Fail(read.error());
    return b;
  }

 private:
  // Leaves `out` untouched on failure and moves the value into it on success.
  template <class T>
  static Status Take(Result<T> value, T& out) {
    if (!value) return Fail(value.error());
    out = std::move(*value);
    return {};
  }

  // A view is enough here because KindName returns string literals, which last as long as the
  // program.
  std::string_view kind_;
};

// True when the stream's type `id` is a record that has a field named
// `name`.
bool RecordHas(const recordfile::detail::Decoder& d, int64_t id, std::string_view name) {
  const auto* t = d.Find(id);
  if (t == nullptr || t->kind != recordfile::detail::WireType::Kind::kRecord) return false;
  return std::any_of(t->fields.begin(), t->fields.end(),
                     [&](const auto& f) { return f.name == name; });
}

}  // namespace

// The one table of kind names. ParseKind searches it, and error messages start with its text, so a
// renamed kind changes in both.
std::string_view KindName(DataKind kind) {
  switch (kind) {
    case DataKind::kBalances:
      return "balances";
    case DataKind::kStakes:
      return "stakes";
    case DataKind::kProposals:
      return "proposals";
    case DataKind::kBlock:
      return "block";
  }
  // Reached for a value outside the enumeration, which a cast can produce.
  return "?";
}

// The match is exact, including case. A new DataKind must be added to this list as well, or its
// name will not be recognised.
std::optional<DataKind> ParseKind(std::string_view name) {
  for (DataKind k :
       {DataKind::kBalances, DataKind::kStakes, DataKind::kProposals, DataKind::kBlock})
    if (KindName(k) == name) return k;
  return std::nullopt;
}

// Relies on both lists having the same order: a DataValue holding Stakes has index 1, and kStakes
// is 1. Reordering either one alone would mislabel values.
DataKind KindOf(const DataValue& value) { return static_cast<DataKind>(value.index()); }

// Judges by the declared type of the top-level value, not by the data in it, so a detected kind
// does not yet mean that the file decodes.
Result<DataKind> DetectKind(std::string_view stream) {
  using recordfile::detail::WireType;
  recordfile::detail::Decoder d(stream);
  int64_t id = 0;
  if (!d.Start(&id)) return Fail(ErrorKind::kCorrupt, d.Error());
  if (const WireType* t = d.Find(id); t != nullptr) {
    // Balances and stakes are both maps with text keys, so the element type decides: an unsigned
    // integer means balances, a record with an Amount field means stakes.
    if (t->kind == WireType::Kind::kMap && t->key == recordfile::kTextNumber) {
      if (t->elem == recordfile::kUintNumber) return DataKind::kBalances;
      if (RecordHas(d, t->elem, "Amount")) return DataKind::kStakes;
    }
    // One of the two field names is enough to recognise either record.
    if (RecordHas(d, id, "proposals") || RecordHas(d, id, "nextID")) return DataKind::kProposals;
    if (RecordHas(d, id, "Index") || RecordHas(d, id, "Txns")) return DataKind::kBlock;
  }
  return Fail(ErrorKind::kCorrupt, "the file holds a " + d.DescribeType(id) +
                                       ", which is none of balances, stakes, proposals or block; "
                                       "name the kind with --kind");
}

// The lambda takes an empty value of the wanted type, lets the decoder fill it, and wraps it. The
// type passed in each case thus fixes which alternative the result holds.
Result<DataValue> DecodeData(DataKind kind, std::string_view stream) {
  auto decode = [&](auto value) -> Result<DataValue> {
    if (auto st = recordfile::Decode(stream, value); !st) return Fail(st.error());
    return DataValue(std::move(value));
  };
  switch (kind) {
    case DataKind::kBalances:
      return decode(Balances{});
    case DataKind::kStakes:
      return decode(Stakes{});
    case DataKind::kProposals:
      return decode(dao::ProposalStoreFile{});
    case DataKind::kBlock:
      return decode(Block{});
  }
  return Fail(ErrorKind::kInvalidInput, "unknown kind");
}

// The writer appends to `out`, which is why the string is returned after the visit. Proposals and
// blocks have writers of their own above; the two map types go to the generic one.
std::string ToJson(const DataValue& value) {
  std::string out;
  json::Writer w(out);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dao::ProposalStoreFile>) {
          WriteProposals(w, v);
        } else if constexpr (std::is_same_v<T, Block>) {
          WriteBlock(w, v);
        } else {
          w.Value(v);
        }
      },
      value);
  return out;
}

// Reader's messages already start with the kind, but the parser does not know it, so a syntax
// error gets the prefix here.
Result<DataValue> FromJson(DataKind kind, std::string_view text) {
  Reader reader(kind);
  auto tree = ParseStrictJson(text);
  if (!tree) return Fail(tree.error().Wrap(std::string(KindName(kind)) + ": "));
  auto wrap = [](auto r) -> Result<DataValue> {
    if (!r) return Fail(r.error());
    return DataValue(std::move(*r));
  };
  switch (kind) {
    case DataKind::kBalances:
      return wrap(reader.ReadBalances(*tree));
    case DataKind::kStakes:
      return wrap(reader.ReadStakes(*tree));
    case DataKind::kProposals:
      return wrap(reader.ReadProposals(*tree));
    case DataKind::kBlock:
      return wrap(reader.ReadBlock(*tree));
  }
  return Fail(ErrorKind::kInvalidInput, "unknown kind");
}

// The visit hands the concrete type to the encoder, so the variant itself leaves no trace in the
// bytes.
Result<std::string> EncodeData(const DataValue& value) {
  return std::visit([](const auto& v) { return recordfile::Encode(v); }, value);
}

Result<std::string> DumpDataFile(const std::string& path, std::optional<DataKind> forced) {
  auto contents = ReadFileIfExists(PosixFileSystem(), path);
  if (!contents) return Fail(contents.error());
  // A missing file comes back as an empty value, not as an error, so it is turned into one here
  // with the system's ENOENT text.
  if (!contents->has_value()) {
    return Fail(ErrorKind::kNotFound, "open " + path + ": " + ErrnoText(ENOENT));
  }
  const std::string& bytes = **contents;
  DataKind kind;
  // A forced kind skips detection, so a file whose shape is not recognised can still be tried; a
  // wrong choice is left for DecodeData to judge.
  if (forced) {
    kind = *forced;
  } else {
    auto detected = DetectKind(bytes);
    if (!detected) return Fail(detected.error().Wrap(path + ": "));
    kind = *detected;
  }
  auto value = DecodeData(kind, bytes);
  if (!value) return Fail(value.error().Wrap(path + ": "));
  return ToJson(*value) + "\n";
}

// Parsing and encoding both finish in memory before WriteOwnedFile is called, so refused JSON
// leaves the existing file as it was.
Status WriteDataFile(DataKind kind, std::string_view json, const std::string& path) {
  auto value = FromJson(kind, json);
  if (!value) return Fail(value.error());
  auto bytes = EncodeData(*value);
  if (!bytes) return Fail(bytes.error());
  // A fresh set-up has no "data" yet; the node would create it too.
  return WriteOwnedFile(path, *bytes);
}

}  // namespace kavo::ctl
