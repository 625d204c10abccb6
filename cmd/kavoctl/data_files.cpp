#include "cmd/kavoctl/data_files.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "cmd/kavoctl/owned_files.h"
#include "cmd/kavoctl/strict_json.h"
#include "dao/proposal.h"
#include "platform/files/files.h"
#include "platform/json/json.h"
#include "recordfile/recordfile.h"

namespace kavo::ctl {

namespace {

using transactions::Block;
using transactions::Transaction;
using Node = JsonNode;
using NodeKind = JsonNode::Kind;

// ---- JSON out ----

void WriteTransaction(json::Writer& w, const Transaction& tx) { w.Value(tx); }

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
  if (place.empty()) return std::string(step);
  return place + "." + std::string(step);
}
std::string KeyStep(std::string_view key) { return json::Encode(key); }

class Reader {
 public:
  explicit Reader(DataKind kind) : kind_(KindName(kind)) {}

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

  Result<uint64_t> Uint(const Node& n, const std::string& place) const {
    if (n.kind != NodeKind::kNumber || n.text.find_first_not_of("0123456789") != std::string::npos)
      return Expected(place, "an unsigned integer", n);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (ec != std::errc() || end != n.text.data() + n.text.size())
      return Refuse(place, Shown(n) + " is out of range for an unsigned 64-bit integer");
    return v;
  }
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
  Result<std::vector<const Node*>> RecordMembers(
      const Node& n, const std::string& place,
      std::initializer_list<std::string_view> names) const {
    if (n.kind != NodeKind::kObject) return Expected(place, "an object", n);
    std::vector<const Node*> out(names.size(), nullptr);
    for (const auto& [key, value] : n.members) {
      auto it = std::find(names.begin(), names.end(), key);
      if (it == names.end()) return Refuse(place, "unknown member " + KeyStep(key));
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

  Result<Stakes> ReadStakes(const Node& top) const {
    auto entries = MapEntries(top, "");
    if (!entries) return Fail(entries.error());
    Stakes out;
    for (const auto* e : *entries) {
      const std::string place = KeyStep(e->first);
      auto m = RecordMembers(e->second, place, {"Amount", "StartTime", "Duration", "Locked"});
      if (!m) return Fail(m.error());
      auto entry = std::make_shared<staking::StakeEntry>();
      auto amount = Uint(*(*m)[0], Join(place, "Amount"));
      if (!amount) return Fail(amount.error());
      auto start = Int(*(*m)[1], Join(place, "StartTime"));
      if (!start) return Fail(start.error());
      auto duration = Int(*(*m)[2], Join(place, "Duration"));
      if (!duration) return Fail(duration.error());
      auto locked = Bool(*(*m)[3], Join(place, "Locked"));
      if (!locked) return Fail(locked.error());
      *entry = {*amount, *start, *duration, *locked};
      out.emplace(e->first, std::move(entry));
    }
    return out;
  }

  Result<dao::ProposalRecord> ReadProposal(const Node& n, const std::string& place) const {
    auto m = RecordMembers(n, place,
                           {"ID", "Title", "Content", "Type", "Creator", "CreatedAt", "Duration",
                            "Votes", "Closed", "Approved"});
    if (!m) return Fail(m.error());
    const auto& f = *m;
    dao::ProposalRecord r;
    auto id = Uint(*f[0], Join(place, "ID"));
    if (!id) return Fail(id.error());
    r.ID = *id;
    const std::pair<std::string_view, std::string*> texts[] = {
        {"Title", &r.Title}, {"Content", &r.Content}, {"Type", &r.Type}, {"Creator", &r.Creator}};
    for (std::size_t i = 0; i < 4; ++i) {
      auto s = String(*f[1 + i], Join(place, texts[i].first));
      if (!s) return Fail(s.error());
      *texts[i].second = std::move(*s);
    }
    auto created = Int(*f[5], Join(place, "CreatedAt"));
    if (!created) return Fail(created.error());
    r.CreatedAt = *created;
    auto duration = Int(*f[6], Join(place, "Duration"));
    if (!duration) return Fail(duration.error());
    r.Duration = *duration;
    const std::string votesPlace = Join(place, "Votes");
    auto votes = MapEntries(*f[7], votesPlace);
    if (!votes) return Fail(votes.error());
    for (const auto* v : *votes) {
      auto b = Bool(v->second, Join(votesPlace, KeyStep(v->first)));
      if (!b) return Fail(b.error());
      r.Votes.emplace(v->first, *b);
    }
    auto closed = Bool(*f[8], Join(place, "Closed"));
    if (!closed) return Fail(closed.error());
    r.Closed = *closed;
    auto approved = Bool(*f[9], Join(place, "Approved"));
    if (!approved) return Fail(approved.error());
    r.Approved = *approved;
    return r;
  }

  Result<dao::ProposalStoreFile> ReadProposals(const Node& top) const {
    auto m = RecordMembers(top, "", {"proposals", "nextID"});
    if (!m) return Fail(m.error());
    auto entries = MapEntries(*(*m)[0], "proposals");
    if (!entries) return Fail(entries.error());
    dao::ProposalStoreFile out;
    for (const auto* e : *entries) {
      const std::string place = Join("proposals", KeyStep(e->first));
      auto r = ReadProposal(e->second, place);
      if (!r) return Fail(r.error());
      if (e->first != std::to_string(r->ID)) {
        return Refuse(Join(place, "ID"),
                      std::to_string(r->ID) + " differs from its key " + KeyStep(e->first));
      }
      out.proposals.emplace(r->ID, std::move(*r));
    }
    auto next = Uint(*(*m)[1], "nextID");
    if (!next) return Fail(next.error());
    out.nextID = *next;
    // The store gives out nextID to the next proposal: at or below an
    // existing ID it would overwrite that proposal, and 0 is never an ID.
    const uint64_t highest = out.proposals.empty() ? 0 : out.proposals.rbegin()->first;
    if (out.nextID <= highest || out.nextID == 0) {
      return Refuse("nextID", std::to_string(out.nextID) + " must be greater than every ID (" +
                                  std::to_string(highest) + ") and at least 1");
    }
    return out;
  }

  Result<Block> ReadBlock(const Node& top) const {
    auto m = RecordMembers(top, "", {"Index", "PrevHash", "Txns", "Timestamp", "Nonce", "Hash"});
    if (!m) return Fail(m.error());
    const auto& f = *m;
    Block b;
    auto index = Uint(*f[0], "Index");
    if (!index) return Fail(index.error());
    b.Index = *index;
    auto prev = String(*f[1], "PrevHash");
    if (!prev) return Fail(prev.error());
    b.PrevHash = std::move(*prev);
    if (f[2]->kind != NodeKind::kArray) return Expected("Txns", "an array", *f[2]);
    for (std::size_t i = 0; i < f[2]->items.size(); ++i) {
      auto tx = ReadTransaction(f[2]->items[i], "Txns[" + std::to_string(i) + "]");
      if (!tx) return Fail(tx.error());
      b.Txns.push_back(std::make_shared<const Transaction>(std::move(*tx)));
    }
    auto ts = Int(*f[3], "Timestamp");
    if (!ts) return Fail(ts.error());
    b.Timestamp = *ts;
    auto nonce = Uint(*f[4], "Nonce");
    if (!nonce) return Fail(nonce.error());
    b.Nonce = *nonce;
    auto hash = String(*f[5], "Hash");
    if (!hash) return Fail(hash.error());
    b.Hash = std::move(*hash);
    return b;
  }

  Result<Transaction> ReadTransaction(const Node& n, const std::string& place) const {
    auto m = RecordMembers(n, place, {"Type", "From", "To", "Value", "Nonce", "Gas", "Signature"});
    if (!m) return Fail(m.error());
    const auto& f = *m;
    Transaction tx;
    const std::pair<std::size_t, std::string*> texts[] = {
        {0, &tx.Type}, {1, &tx.From}, {2, &tx.To}, {6, &tx.Signature}};
    static constexpr std::string_view kNames[] = {"Type",  "From", "To",       "Value",
                                                  "Nonce", "Gas",  "Signature"};
    for (const auto& [i, out] : texts) {
      auto s = String(*f[i], Join(place, kNames[i]));
      if (!s) return Fail(s.error());
      *out = std::move(*s);
    }
    auto value = Double(*f[3], Join(place, "Value"));
    if (!value) return Fail(value.error());
    tx.Value = *value;
    auto nonce = Uint(*f[4], Join(place, "Nonce"));
    if (!nonce) return Fail(nonce.error());
    tx.Nonce = *nonce;
    auto gas = Uint(*f[5], Join(place, "Gas"));
    if (!gas) return Fail(gas.error());
    tx.Gas = *gas;
    return tx;
  }

 private:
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
  return "?";
}

std::optional<DataKind> ParseKind(std::string_view name) {
  for (DataKind k :
       {DataKind::kBalances, DataKind::kStakes, DataKind::kProposals, DataKind::kBlock})
    if (KindName(k) == name) return k;
  return std::nullopt;
}

DataKind KindOf(const DataValue& value) { return static_cast<DataKind>(value.index()); }

Result<DataKind> DetectKind(std::string_view stream) {
  using recordfile::detail::WireType;
  recordfile::detail::Decoder d(stream);
  int64_t id = 0;
  if (!d.Start(&id)) return Fail(ErrorKind::kCorrupt, d.Error());
  if (const WireType* t = d.Find(id); t != nullptr) {
    if (t->kind == WireType::Kind::kMap && t->key == recordfile::kTextNumber) {
      if (t->elem == recordfile::kUintNumber) return DataKind::kBalances;
      if (RecordHas(d, t->elem, "Amount")) return DataKind::kStakes;
    }
    if (RecordHas(d, id, "proposals") || RecordHas(d, id, "nextID")) return DataKind::kProposals;
    if (RecordHas(d, id, "Index") || RecordHas(d, id, "Txns")) return DataKind::kBlock;
  }
  return Fail(ErrorKind::kCorrupt, "the file holds a " + d.DescribeType(id) +
                                       ", which is none of balances, stakes, proposals or block; "
                                       "name the kind with --kind");
}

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

Result<std::string> EncodeData(const DataValue& value) {
  return std::visit([](const auto& v) { return recordfile::Encode(v); }, value);
}

Result<std::string> DumpDataFile(const std::string& path, std::optional<DataKind> forced) {
  auto contents = ReadFileIfExists(PosixFileSystem(), path);
  if (!contents) return Fail(contents.error());
  if (!contents->has_value()) {
    return Fail(ErrorKind::kNotFound, "open " + path + ": " + ErrnoText(ENOENT));
  }
  const std::string& bytes = **contents;
  DataKind kind;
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

Status WriteDataFile(DataKind kind, std::string_view json, const std::string& path) {
  auto value = FromJson(kind, json);
  if (!value) return Fail(value.error());
  auto bytes = EncodeData(*value);
  if (!bytes) return Fail(bytes.error());
  // A fresh set-up has no "data" yet; the node would create it too.
  return WriteOwnedFile(path, *bytes);
}

}  // namespace kavo::ctl
