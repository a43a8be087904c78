// The dataset snapshot record: its JSON form, the strict reader, the validator, and the
// canonical text with its byte-exact reader.
#include "runtime/dataset/snapshot_record.hpp"

#include <initializer_list>
#include <unordered_set>

#include "runtime/dataset/canonical_decimal.hpp"
#include "runtime/dataset/heap_meter.hpp"
#include "runtime/dataset/row_tagged.hpp"
#include "vm/info/json_tree.hpp"

namespace tuvo::runtime {

namespace {

namespace codec = vm::information_codec;
using vm::JsonArray;
using vm::JsonObject;
using vm::JsonValue;
using Type = JsonValue::Type;

// Converts a DatasetSnapshot to and from JSON and decides whether its parts agree with each other.
// Decoding checks version and format, reads the record strictly, validates it, then encodes it
// again and demands the same bytes. The validator takes the nodes first and fills a NodeIndex on
// the way, because the rows and exclusion groups that follow look up their derivations there and
// share one walk budget. The reading helpers answer only true or false, and snapshot_from_json
// turns a false into Corruption.
Unexpected<ErrorCode> fail(ErrorCode e) { return unexpected(e); }

// What one entry of the node index and of the row id set costs while validation runs.
constexpr uint64_t kIndexEntryBytes = 64;
// The set holds views of the row ids, so its cost is flat, while an index entry is also charged
// for the length of its id.
constexpr uint64_t kSetEntryBytes = 48;

JsonValue str(const std::string& s) { return JsonValue::of_string(s); }
JsonValue str_list(const std::vector<std::string>& list) {
  JsonArray out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(str(s));
  return JsonValue::of_array(std::move(out));
}
// None becomes an explicit null, because the Stored reading accepts no record with a member left
// out.
JsonValue optional_str(const std::optional<std::string>& s) {
  return s ? str(*s) : JsonValue::null();
}

// ---- Reading ------------------------------------------------------------------------------

// The members of one record by their declaration position; null where absent.
using Fields = std::vector<const JsonValue*>;

// A record as an object (every name once, nothing else) or, when reading a value, as an
// array of its members in declaration order. `optional` names the positions that a value
// may leave out.
bool read_fields(const JsonValue& json, std::initializer_list<std::string_view> names,
                 std::initializer_list<size_t> optional, SnapshotReading reading, Fields& out) {
  // The pointers lead into json, which must outlive them. Every position starts as null, which is
  // how absent and repeated members are told apart below.
  out.assign(names.size(), nullptr);
  // In the array form position alone gives the meaning, so even optional members need a place: a
  // decision given as an array of two fails, while one of three with a null at the end can be
  // read.
  if (json.type == Type::Array && reading == SnapshotReading::Value) {
    if (json.array.size() != names.size()) return false;
    for (size_t k = 0; k < names.size(); ++k) out[k] = &json.array[k];
    return true;
  }
  if (json.type != Type::Object) return false;
  for (const auto& [key, value] : json.object) {
    // k ends as the position of the key among the names: in a decision "predicate_value" gives 1,
    // and an unknown name gives 3, the number of names.
    size_t k = 0;
    for (std::string_view name : names) {
      if (name == key) break;
      ++k;
    }
    if (k == names.size() || out[k] != nullptr) return false;  // unknown or repeated
    out[k] = &value;
  }
  // After success a position not listed as optional is never null, and callers rely on this when
  // they dereference a field directly. In the Stored reading the optional list has no effect.
  for (size_t k = 0; k < names.size(); ++k) {
    if (out[k] != nullptr) continue;
    bool may_be_absent = false;
    for (size_t o : optional) may_be_absent |= o == k;
    if (!may_be_absent || reading != SnapshotReading::Value) return false;
  }
  return true;
}

// An absent member, passed as null, fails in the same way as one of the wrong type.
bool get_text(const JsonValue* j, std::string& out) {
  if (j == nullptr || j->type != Type::String) return false;
  out = j->text;
  return true;
}
// On a wrong item the list is left partly filled; the callers then give up the whole record.
bool get_texts(const JsonValue* j, std::vector<std::string>& out) {
  if (j == nullptr || j->type != Type::Array) return false;
  out.clear();
  out.reserve(j->array.size());
  for (const JsonValue& item : j->array) {
    if (item.type != Type::String) return false;
    out.push_back(item.text);
  }
  return true;
}
// A string, or none for null or an absent member.
bool get_optional_text(const JsonValue* j, std::optional<std::string>& out) {
  if (j == nullptr || j->type == Type::Null) {
    out.reset();
    return true;
  }
  if (j->type != Type::String) return false;
  out = j->text;
  return true;
}
bool get_array(const JsonValue* j) { return j != nullptr && j->type == Type::Array; }

// The numbers of f follow the order of the names, which is also the order of the array form. A
// name inserted in the middle would shift every number after it and change how array records are
// read.
bool read_node(const JsonValue& j, SnapshotReading r, NodeIdentity& n) {
  Fields f;
  return read_fields(j,
                     {"id", "operation", "input_ids", "input_row_ids", "output_row_id",
                      "operator_path", "kind", "exactness", "outcome", "reason", "label", "details"},
                     {}, r, f) &&
         get_text(f[0], n.id) && get_text(f[1], n.operation) && get_texts(f[2], n.input_ids) &&
         get_texts(f[3], n.input_row_ids) && get_text(f[4], n.output_row_id) &&
         get_text(f[5], n.operator_path) && get_text(f[6], n.kind) &&
         get_text(f[7], n.exactness) && get_text(f[8], n.outcome) && get_text(f[9], n.reason) &&
         get_text(f[10], n.label) && get_text(f[11], n.details);
}

bool read_decision(const JsonValue& j, SnapshotReading r, RowDecision& d) {
  Fields f;
  if (!read_fields(j, {"operation", "predicate_value", "predicate_derivation"}, {2}, r, f)) return false;
  // f[1] needs no null test, since position 1 is not optional.
  if (!get_text(f[0], d.operation) || f[1]->type != Type::Bool) return false;
  d.predicate_value = f[1]->boolean;
  return get_optional_text(f[2], d.predicate_derivation);
}

bool read_row_evidence(const JsonValue& j, SnapshotReading r, RowEvidence& e) {
  Fields f;
  if (!read_fields(j, {"output_id", "derivation_id", "operation", "input_ids", "cell_derivations", "decisions"},
                   {}, r, f)) {
    return false;
  }
  if (!get_text(f[0], e.output_id) || !get_text(f[1], e.derivation_id) ||
      !get_text(f[2], e.operation) || !get_texts(f[3], e.input_ids) || !get_array(f[4]) ||
      !get_array(f[5])) {
    return false;
  }
  // A cell derivation is a pair of column and derivation id, in that order. Pairs are appended
  // without clearing e first, so e must arrive empty, as it does from read_evidence.
  for (const JsonValue& pair : f[4]->array) {
    if (pair.type != Type::Array || pair.array.size() != 2 || pair.array[0].type != Type::String ||
        pair.array[1].type != Type::String) {
      return false;
    }
    e.cell_derivations.emplace_back(pair.array[0].text, pair.array[1].text);
  }
  for (const JsonValue& item : f[5]->array) {
    RowDecision d;
    if (!read_decision(item, r, d)) return false;
    e.decisions.push_back(std::move(d));
  }
  return true;
}

// Both predicate members, positions 5 and 6, may be missing in a value, because exclusions by a
// join or a limit carry neither.
bool read_exclusion(const JsonValue& j, SnapshotReading r, ExclusionIdentity& x) {
  Fields f;
  if (!read_fields(j, {"source_id", "row_id", "operation", "reason", "input_derivation",
                       "predicate_derivation", "predicate_value"},
                   {5, 6}, r, f)) {
    return false;
  }
  if (!get_text(f[0], x.source_id) || !get_text(f[1], x.row_id) || !get_text(f[2], x.operation) ||
      !get_text(f[3], x.reason) || !get_text(f[4], x.input_derivation) ||
      !get_optional_text(f[5], x.predicate_derivation)) {
    return false;
  }
  // Null and absence both read as none, which is kept apart from false: check_exclusion_group
  // accepts filter_false only with a false that is present.
  if (f[6] == nullptr || f[6]->type == Type::Null) {
    x.predicate_value.reset();
  } else if (f[6]->type == Type::Bool) {
    x.predicate_value = f[6]->boolean;
  } else {
    return false;
  }
  return true;
}

bool read_evidence(const JsonValue& j, SnapshotReading r, SnapshotEvidence& e) {
  Fields f;
  if (!read_fields(j, {"nodes", "rows"}, {}, r, f) || !get_array(f[0]) || !get_array(f[1])) return false;
  // Records are filled in place at their array position; the validator depends on this order,
  // since a node may only refer to earlier ones.
  e.nodes.resize(f[0]->array.size());
  for (size_t k = 0; k < e.nodes.size(); ++k) {
    if (!read_node(f[0]->array[k], r, e.nodes[k])) return false;
  }
  e.rows.resize(f[1]->array.size());
  for (size_t k = 0; k < e.rows.size(); ++k) {
    if (!read_row_evidence(f[1]->array[k], r, e.rows[k])) return false;
  }
  return true;
}

// ---- Validation -------------------------------------------------------------------------------

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

// For both of these details values check_node demands that the label equal the output row id,
// which is why a row node's label can stand for its row.
bool is_row_node(const NodeIdentity& n) {
  return n.details == "source_row" || n.details == "dataset_row";
}

// The index holds only the nodes listed before n. Inputs must therefore come earlier than the node
// that uses them, which rules out cycles and self-reference.
ErrorCode check_node(const DatasetSnapshot& s, const NodeIdentity& n, const NodeIndex& index) {
  constexpr ErrorCode bad = ErrorCode::Corruption;
  auto path = parse_hex_digest(n.operator_path);
  if (!path) return bad;
  // The id is computed again from the snapshot's identity and the node's path, operation and row
  // ids, so changing one of these without the id is Corruption. Members outside that list, such as
  // kind and input_ids, get their own checks below.
  if (n.id != derivation_id(s.query_id, s.plan_digest, s.source_revision, *path, n.operation,
                            n.output_row_id, n.input_row_ids)) {
    return bad;
  }
  // The loop at the end pairs input_ids[k] with input_row_ids[k], so the lengths must agree first.
  if (n.input_ids.size() != n.input_row_ids.size() || n.output_row_id.empty() ||
      n.operation.empty()) {
    return bad;
  }
  // These lists are closed: a new kind, exactness or outcome has to be added here before a
  // snapshot that uses it can validate.
  if (!one_of(n.kind, {"path", "sample", "evidence", "operation", "assumption", "resolution",
                       "observation", "approximation"}) ||
      !one_of(n.exactness, {"exact", "sample", "approximate"}) ||
      !one_of(n.outcome, {"success", "error", "unresolved", "unsupported"})) {
    return bad;
  }
  if (n.details == "source_row" &&
      (n.operation != "dataset_source" || n.kind != "evidence" || n.label != n.output_row_id ||
       !parse_source_row_label(n.label))) {
    return bad;
  }
  // A row that came through a filter carries the reason "true"; one that the filter turned away is
  // an exclusion with filter_false instead.
  if (n.details == "dataset_row" &&
      (n.kind != "operation" || n.exactness != "exact" || n.outcome != "success" ||
       n.label != n.output_row_id || (n.operation == "filter" && n.reason != "true"))) {
    return bad;
  }
  // All inputs are looked up before the loop below uses index.at, which throws for an id that is
  // missing.
  for (const std::string& input : n.input_ids) {
    if (!index.count(input)) return bad;
  }
  // A repeated id would not enter the index, and since positions are taken from its size, each
  // later node would be filed one place too low.
  if (index.count(n.id)) return bad;
  for (size_t k = 0; k < n.input_ids.size(); ++k) {
    const NodeIdentity& input = s.evidence.nodes[index.at(n.input_ids[k])];
    // A row input counts under its own label, any other input under the row this node works for. A
    // node for row "r9" with one row input labelled "r2" and one other input must list "r2", "r9".
    const std::string& seen = is_row_node(input) ? input.label : n.output_row_id;
    if (n.input_row_ids[k] != seen) return bad;
  }
  return ErrorCode::Ok;
}

// Ties together the three places that describe row i: its id, its evidence and its Tagged value.
ErrorCode check_row(const vm::Rc<vm::Heap>& heap, const DatasetSnapshot& s, size_t i,
                    const NodeIndex& index, uint64_t& budget) {
  constexpr ErrorCode bad = ErrorCode::Corruption;
  const std::string& row_id = s.row_ids[i];
  const RowEvidence& e = s.evidence.rows[i];
  if (e.output_id != row_id) return bad;
  auto at = index.find(e.derivation_id);
  if (at == index.end()) return bad;
  const NodeIdentity& node = s.evidence.nodes[at->second];
  // The evidence must repeat what its node says, and the node must be a row node, so a row cannot
  // rest directly on a node of another sort.
  if (node.output_row_id != row_id || node.operation != e.operation ||
      node.input_row_ids != e.input_ids || !is_row_node(node)) {
    return bad;
  }
  const Tagged& row = s.rows[i];
  if (row.kind != codec::TaggedKind::Map) return bad;
  // The code is passed on as it is, so an oversized leaf is reported as Limit and not as
  // Corruption.
  if (ErrorCode c = check_tagged_value(row, 0); c != ErrorCode::Ok) return c;
  if (e.cell_derivations.size() != row.entries.size()) return bad;
  // Cells and columns are paired by position, so the cell derivations must follow the row's key
  // order, which the Tagged check above has just shown to be strictly rising.
  for (size_t k = 0; k < row.entries.size(); ++k) {
    if (e.cell_derivations[k].first != row.entries[k].first ||
        !index.count(e.cell_derivations[k].second)) {
      return bad;
    }
  }
  // The decisions are derived again from the nodes and compared with the stored ones. The steps
  // come from the budget that all rows and exclusion groups share.
  auto decisions = stored_row_decisions(heap, e.derivation_id, s.evidence.nodes, index, budget);
  if (!decisions) return decisions.error();
  if (decisions->size() != e.decisions.size() || !decisions_equal(*decisions, e.decisions)) {
    return bad;
  }
  return ErrorCode::Ok;
}

// The group of exclusions that starts at `pos`; advances `pos` past it.
ErrorCode check_exclusion_group(const vm::Rc<vm::Heap>& heap, const DatasetSnapshot& s,
                                size_t& pos, const NodeIndex& index, uint64_t& budget) {
  constexpr ErrorCode bad = ErrorCode::Corruption;
  // The first entry of a group sets the members that all its entries must share.
  const ExclusionIdentity& x = s.exclusions[pos];
  if (!index.count(x.input_derivation)) return bad;
  if (x.predicate_derivation && !index.count(*x.predicate_derivation)) return bad;
  const bool no_predicate = !x.predicate_derivation && !x.predicate_value;
  // Each reason belongs to one operation. Join and limit exclusions may carry no predicate member
  // at all. For a filter the value must be present and false, because an empty optional is not
  // equal to false; its derivation may be missing.
  const bool paired = (x.reason == "no_matching_key" && x.operation == "join" && no_predicate) ||
                      (x.reason == "limit_excluded" && x.operation == "limit" && no_predicate) ||
                      (x.reason == "filter_false" && x.operation == "filter" &&
                       x.predicate_value == false);
  if (!paired) return bad;
  // One excluded input stands for every source row beneath it: if it derives from two source rows,
  // the group is two entries long, in the order of the walk.
  auto sources = stored_source_rows(heap, x.input_derivation, s.evidence.nodes, index, budget);
  if (!sources) return sources.error();
  // The caller's loop keeps pos below the size, so the subtraction cannot wrap, and the test keeps
  // pos + k in range below.
  if (s.exclusions.size() - pos < sources->size()) return bad;
  for (size_t k = 0; k < sources->size(); ++k) {
    const ExclusionIdentity& y = s.exclusions[pos + k];
    if (y.source_id != (*sources)[k].source_id || y.row_id != (*sources)[k].row_id ||
        y.operation != x.operation || y.reason != x.reason ||
        y.input_derivation != x.input_derivation ||
        y.predicate_derivation != x.predicate_derivation ||
        y.predicate_value != x.predicate_value) {
      return bad;
    }
  }
  pos += sources->size();
  return ErrorCode::Ok;
}

}  // namespace

// ---- The JSON forms ---------------------------------------------------------------------------

JsonValue node_identity_to_json(const NodeIdentity& n) {
  // The member names must match those in read_node, or a snapshot that was written could not be
  // read back.
  return JsonValue::of_object({{"details", str(n.details)},
                               {"exactness", str(n.exactness)},
                               {"id", str(n.id)},
                               {"input_ids", str_list(n.input_ids)},
                               {"input_row_ids", str_list(n.input_row_ids)},
                               {"kind", str(n.kind)},
                               {"label", str(n.label)},
                               {"operation", str(n.operation)},
                               {"operator_path", str(n.operator_path)},
                               {"outcome", str(n.outcome)},
                               {"output_row_id", str(n.output_row_id)},
                               {"reason", str(n.reason)}});
}

JsonValue row_decision_to_json(const RowDecision& d) {
  return JsonValue::of_object({{"operation", str(d.operation)},
                               {"predicate_derivation", optional_str(d.predicate_derivation)},
                               {"predicate_value", JsonValue::of_bool(d.predicate_value)}});
}

// A missing predicate value is written as null and a false one as false, so the difference
// survives reading.
JsonValue exclusion_to_json(const ExclusionIdentity& x) {
  return JsonValue::of_object(
      {{"input_derivation", str(x.input_derivation)},
       {"operation", str(x.operation)},
       {"predicate_derivation", optional_str(x.predicate_derivation)},
       {"predicate_value", x.predicate_value ? JsonValue::of_bool(*x.predicate_value) : JsonValue::null()},
       {"reason", str(x.reason)},
       {"row_id", str(x.row_id)},
       {"source_id", str(x.source_id)}});
}

// The pairs become arrays of two, the only form that read_row_evidence accepts, and keep their
// order, which check_row compares with the row's columns.
JsonValue cell_derivations_to_json(const std::vector<std::pair<std::string, std::string>>& cells) {
  JsonArray out;
  out.reserve(cells.size());
  for (const auto& [column, id] : cells) out.push_back(JsonValue::of_array({str(column), str(id)}));
  return JsonValue::of_array(std::move(out));
}

// Decoding compares this form with the stored text byte for byte, so adding, renaming or dropping
// a member makes texts stored earlier unreadable. Such a change also needs the matching name lists
// in the readers.
JsonValue snapshot_to_json(const DatasetSnapshot& s) {
  JsonArray nodes, evidence_rows, exclusions, rows;
  nodes.reserve(s.evidence.nodes.size());
  for (const NodeIdentity& n : s.evidence.nodes) nodes.push_back(node_identity_to_json(n));
  evidence_rows.reserve(s.evidence.rows.size());
  for (const RowEvidence& e : s.evidence.rows) {
    JsonArray decisions;
    for (const RowDecision& d : e.decisions) decisions.push_back(row_decision_to_json(d));
    evidence_rows.push_back(JsonValue::of_object(
        {{"cell_derivations", cell_derivations_to_json(e.cell_derivations)},
         {"decisions", JsonValue::of_array(std::move(decisions))},
         {"derivation_id", str(e.derivation_id)},
         {"input_ids", str_list(e.input_ids)},
         {"operation", str(e.operation)},
         {"output_id", str(e.output_id)}}));
  }
  exclusions.reserve(s.exclusions.size());
  for (const ExclusionIdentity& x : s.exclusions) exclusions.push_back(exclusion_to_json(x));
  rows.reserve(s.rows.size());
  for (const Tagged& row : s.rows) rows.push_back(codec::tagged_to_json(row));
  return JsonValue::of_object(
      {{"calculation_version", str(s.calculation_version)},
       {"evidence", JsonValue::of_object({{"nodes", JsonValue::of_array(std::move(nodes))},
                                          {"rows", JsonValue::of_array(std::move(evidence_rows))}})},
       {"exclusions", JsonValue::of_array(std::move(exclusions))},
       {"format", str(s.format)},
       {"plan_digest", str(s.plan_digest)},
       {"query_id", str(s.query_id)},
       {"row_ids", str_list(s.row_ids)},
       {"rows", JsonValue::of_array(std::move(rows))},
       {"schema_version", JsonValue::of_unsigned(s.schema_version)},
       {"source_revision", str(s.source_revision)}});
}

Expected<DatasetSnapshot, ErrorCode> snapshot_from_json(const JsonValue& json,
                                                        SnapshotReading reading) {
  // Every failure to read gives this one code; the Tagged reader's own code is dropped as well.
  const Unexpected<ErrorCode> bad = fail(ErrorCode::Corruption);
  Fields f;
  if (!read_fields(json, {"schema_version", "format", "query_id", "source_revision",
                          "calculation_version", "plan_digest", "rows", "row_ids", "evidence",
                          "exclusions"},
                   {}, reading, f)) {
    return bad;
  }
  DatasetSnapshot s;
  // The range is tested before narrowing: 4294967297 would otherwise become 1 and pass as the
  // supported version.
  if (f[0]->type != Type::Unsigned || f[0]->u > UINT32_MAX) return bad;
  s.schema_version = static_cast<uint32_t>(f[0]->u);
  if (!get_text(f[1], s.format) || !get_text(f[2], s.query_id) ||
      !get_text(f[3], s.source_revision) || !get_text(f[4], s.calculation_version) ||
      !get_text(f[5], s.plan_digest) || !get_array(f[6]) || !get_texts(f[7], s.row_ids) ||
      !read_evidence(*f[8], reading, s.evidence) || !get_array(f[9])) {
    return bad;
  }
  s.rows.reserve(f[6]->array.size());
  for (const JsonValue& row : f[6]->array) {
    auto tagged = codec::tagged_from_json(row);
    if (!tagged) return bad;
    s.rows.push_back(std::move(*tagged));
  }
  // Exclusions keep their positions, since the validator recognises a group by its entries
  // standing next to each other.
  s.exclusions.resize(f[9]->array.size());
  for (size_t k = 0; k < s.exclusions.size(); ++k) {
    if (!read_exclusion(f[9]->array[k], reading, s.exclusions[k])) return bad;
  }
  return s;
}

// ---- The three operations ---------------------------------------------------------------------

ErrorCode validate_dataset_snapshot(const vm::Rc<vm::Heap>& heap, const DatasetSnapshot& s,
                                    std::string_view query_id, uint64_t source_revision,
                                    std::string_view plan_digest) {
  constexpr ErrorCode bad = ErrorCode::Corruption;
  // Tested first, so a record of another version or format is reported as Schema before any
  // comparison can call it Corruption.
  if (s.schema_version != 1 || s.format != kSnapshotFormat) return ErrorCode::Schema;
  // The revision is compared as text, so "007" does not match revision 7.
  if (s.query_id != query_id || s.source_revision != std::to_string(source_revision) ||
      s.plan_digest != plan_digest) {
    return bad;
  }
  if (s.query_id.empty() || s.query_id.size() > 128 || s.calculation_version.empty() ||
      !parse_hex_digest(s.plan_digest)) {
    return ErrorCode::Schema;
  }
  // The sizes are bounded before the index and the set are built, which also bounds the work of
  // the loops below.
  if (s.rows.size() > kSnapshotRowLimit || s.evidence.nodes.size() > kSnapshotNodeLimit) {
    return ErrorCode::Limit;
  }
  // check_row reads all three lists with the same i.
  if (s.rows.size() != s.row_ids.size() || s.rows.size() != s.evidence.rows.size()) return bad;

  HeapMeter meter(heap);
  NodeIndex index;
  for (const NodeIdentity& n : s.evidence.nodes) {
    // The order matters: check_node must not find n itself in the index, and the cost is reported
    // before the entry is made.
    if (ErrorCode c = check_node(s, n, index); c != ErrorCode::Ok) return c;
    if (ErrorCode c = meter.add(kIndexEntryBytes + n.id.size()); c != ErrorCode::Ok) return c;
    index.emplace(n.id, index.size());
  }
  uint64_t budget = kStoredWalkBudget;
  // The views point into s.row_ids, which stays unchanged while the set exists.
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < s.rows.size(); ++i) {
    const std::string& row_id = s.row_ids[i];
    if (ErrorCode c = meter.add(kSetEntryBytes); c != ErrorCode::Ok) return c;
    // insert reports false for an id already seen, so two rows with the same id are refused even
    // when their contents differ.
    if (row_id.empty() || !seen.insert(row_id).second) return bad;
    if (ErrorCode c = check_row(heap, s, i, index, budget); c != ErrorCode::Ok) return c;
  }
  // The loop has no step of its own; check_exclusion_group moves pos past the whole group.
  for (size_t pos = 0; pos < s.exclusions.size();) {
    if (ErrorCode c = check_exclusion_group(heap, s, pos, index, budget); c != ErrorCode::Ok) return c;
  }
  return ErrorCode::Ok;
}

Expected<std::string, ErrorCode> encode_dataset_snapshot(const DatasetSnapshot& snapshot) {
  std::string out;
  if (!vm::write_json(snapshot_to_json(snapshot), out)) return fail(ErrorCode::Schema);
  // Decoding applies the same limit, so a text returned here is not turned away later for its
  // size.
  if (out.size() > kSnapshotTextLimit) return fail(ErrorCode::Limit);
  return out;
}

Expected<DatasetSnapshot, ErrorCode> decode_dataset_snapshot(const vm::Rc<vm::Heap>& heap,
                                                             std::string_view text,
                                                             std::string_view query_id,
                                                             uint64_t source_revision,
                                                             std::string_view plan_digest) {
  // The length is tested before parsing, so an oversized text costs no JSON tree.
  if (text.size() > kSnapshotTextLimit) return fail(ErrorCode::Limit);
  auto json = vm::read_json(text, vm::kJsonMaxOpenContainers);
  if (!json) return fail(ErrorCode::Corruption);
  if (json->type != Type::Object) return fail(ErrorCode::Schema);
  // Version and format are looked up ahead of the strict reader, so a snapshot with other members
  // from another version gives Schema instead of Corruption. The first occurrence counts here; a
  // repeated name is refused by read_fields afterwards.
  const JsonValue* version = nullptr;
  const JsonValue* format = nullptr;
  for (const auto& [key, value] : json->object) {
    if (key == "schema_version" && version == nullptr) version = &value;
    if (key == "format" && format == nullptr) format = &value;
  }
  if (version == nullptr || version->type != Type::Unsigned || version->u != 1 ||
      format == nullptr || format->type != Type::String || format->text != kSnapshotFormat) {
    return fail(ErrorCode::Schema);
  }
  // The Stored reading accepts records only as objects with every member present.
  auto snapshot = snapshot_from_json(*json, SnapshotReading::Stored);
  if (!snapshot) return snapshot;
  // Here the caller supplies the expected query id, revision and plan digest, so an intact
  // snapshot of another query is refused.
  if (ErrorCode c = validate_dataset_snapshot(heap, *snapshot, query_id, source_revision, plan_digest);
      c != ErrorCode::Ok) {
    return fail(c);
  }
  // Parsing forgives spacing and member order, so the record is written again and compared. A text
  // with one extra space between members reads as the same snapshot but fails here, which leaves
  // each snapshot a single accepted text.
  auto again = encode_dataset_snapshot(*snapshot);
  if (!again) return fail(again.error());
  if (*again != text) return fail(ErrorCode::Corruption);
  return snapshot;
}

}  // namespace tuvo::runtime
