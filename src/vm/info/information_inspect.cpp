// Rendering what is known about a value, or about a shared cell through a capability.
#include "vm/info/information_inspect.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vm/values/equality.hpp"
#include "vm/info/claim_record.hpp"
#include "vm/info/info_calls.hpp"
#include "vm/info/information_record.hpp"
#include "vm/info/shared_cells.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_report.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Builds a map describing what is known about a slot, or about the shared cell behind a
// capability. information_inspect picks one of two paths by the argument's variant, and both
// gather their entries in a MapBuilder, which remembers the first failure so that it surfaces
// once, at finish. For an ordinary slot the facts come from its resolved value, its derivation
// graph and its information, claim and planned-effect links. Record fields are copied under the
// record's lock before building starts, while a shared cell stays locked until its map is done.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr const char* kRecordPoisoned = "information cell lock poisoned";

// Exact up to 2^53; larger ids may round, so 9007199254740993 becomes 9007199254740992. The
// textual "id" entries use std::to_string and keep every digit.
double num(uint64_t v) { return static_cast<double>(v); }

// A map built entry by entry; the first failure is kept and later writes do nothing.
class MapBuilder {
 public:
  MapBuilder(Vm& vm, uint64_t room) : vm_(vm) {
    auto m = new_map(vm.heap, room);
    // On failure map_ stays unset. That is sound only because put and finish look at error_ before
    // they touch the map.
    if (!m) {
      error_ = m.error();
      return;
    }
    map_ = make_rc<SharedMap>(std::move(*m));
  }
  void put(std::string_view key, Slot value) {
    if (error_ != kOk) return;
    auto g = map_->lock.lock("map lock poisoned");
    error_ = map_insert(map_->object, key, std::move(value), false);
  }
  // Takes the result of another builder's finish or of an array call directly, so a failure in a
  // nested part becomes the failure of this map.
  void put(std::string_view key, SlotResult value) {
    if (!value.ok()) {
      fail(value.error());
      return;
    }
    put(key, std::move(value.slot));
  }
  void text(std::string_view key, std::string_view s) {
    auto made = new_string(*vm_.heap, s);
    if (!made) return fail(made.error());
    put(key, Slot(Value::string(std::move(*made))));
  }
  void number(std::string_view key, double d) { put(key, Slot(Value::number(d))); }
  void boolean(std::string_view key, bool b) { put(key, Slot(Value::boolean(b))); }
  void fail(ErrorCode e) {
    // Keeps the earliest code; later failures do not replace it.
    if (error_ == kOk) error_ = e;
  }
  ErrorCode error() const { return error_; }
  // Hands the map over, so a builder is finished once and takes no more entries afterwards.
  SlotResult finish() {
    if (error_ != kOk) return error_;
    return map_slot_from_object(std::move(map_));
  }

 private:
  Vm& vm_;
  Rc<SharedMap> map_;
  ErrorCode error_ = kOk;
};

using IdPair = std::pair<uint64_t, uint64_t>;

IdPair id_of(const Derivation& d) { return {d.lineage, d.serial}; }

SlotResult id_pair_value(Vm& vm, IdPair id) {
  std::vector<Slot> pair;
  pair.push_back(Slot(Value::number(num(id.first))));
  pair.push_back(Slot(Value::number(num(id.second))));
  return array_value_from_slots(vm.heap, std::move(pair));
}

SlotResult id_list_value(Vm& vm, const std::vector<IdPair>& ids) {
  std::vector<Slot> items;
  items.reserve(ids.size());
  for (IdPair id : ids) {
    SlotResult p = id_pair_value(vm, id);
    if (!p.ok()) return p;
    items.push_back(std::move(p.slot));
  }
  return array_value_from_slots(vm.heap, std::move(items));
}

// The evidence and assumption nodes reachable from `root`, each listed once, sorted.
void walk_derivations(const Rc<Derivation>& root, std::vector<IdPair>& evidence,
                      std::vector<IdPair>& assumptions) {
  // An explicit stack keeps long derivation chains from using up the call stack. The raw pointers
  // stay valid because `root`, which must not be null, keeps its inputs alive.
  std::vector<const Derivation*> stack{root.get()};
  std::set<IdPair> visited;
  while (!stack.empty()) {
    const Derivation* d = stack.back();
    stack.pop_back();
    // Inputs may be shared between nodes, so the graph can reach a node by several routes; the id
    // check makes it count once and also ends the walk on a cycle.
    if (!visited.insert(id_of(*d)).second) continue;
    if (d->kind == 0) evidence.push_back(id_of(*d));
    if (d->kind == 1) assumptions.push_back(id_of(*d));
    for (const Rc<Derivation>& in : d->inputs) {
      if (in) stack.push_back(in.get());
    }
  }
  // The stack visits inputs last to first, so sorting gives an order that does not depend on the
  // walk: lineage first, then serial, with (1, 9) before (2, 3).
  std::sort(evidence.begin(), evidence.end());
  std::sort(assumptions.begin(), assumptions.end());
}

// The defaults describe an ordinary value: definite, with a single alternative and finite support.
// form_of returns them for variants it does not list.
struct Form {
  std::string_view name = "definite";
  uint64_t remaining = 1;
  bool finite = true;
};

Form form_of(const Value& v) {
  switch (v.variant()) {
    case Variant::Possibility: {
      const Possibility& p = *v.get<Variant::Possibility>();
      // The presence of weights alone separates a distribution from a possibility. The count is of
      // stored alternatives, before equal ones are merged.
      return {p.weights ? "distribution" : "possibility", p.alternatives.size(), true};
    }
    case Variant::Paths: return {"paths", v.get<Variant::Paths>()->entries.size(), true};
    case Variant::JointState: {
      const uint64_t rows = v.get<Variant::JointState>()->rows.size();
      // A joint without rows is reported as having no finite support and 0 remaining alternatives.
      return {"joint", rows, rows > 0};
    }
    case Variant::StateDist: return {"state_dist", 0, false};
    default: return {};
  }
}

// Copies a slot into `out` through a fresh snapshot context, so that each value is captured
// independently of the others.
ErrorCode captured(Vm& vm, const Slot& s, Slot& out) {
  SnapshotContext ctx = new_snapshot_context();
  capture_value(out, vm, s, ctx);
  if (!out.is_empty()) return kOk;
  // An empty slot whose code is still Ok is reported as Oom; otherwise callers would take the
  // failed capture for a success.
  return out.empty_code() == kOk ? ErrorCode::Oom : out.empty_code();
}

// The support of a possibility or distribution: equal alternatives merged, weights summed.
SlotResult possibility_support(Vm& vm, const Possibility& p) {
  // These point into p.alternatives, so `p` must stay unchanged until the copies are made.
  std::vector<const Slot*> values;
  std::vector<double> weights;
  for (size_t i = 0; i < p.alternatives.size(); ++i) {
    // An alternative beyond the end of the weight list counts as 0.
    const double w = p.weights && i < p.weights->size() ? (*p.weights)[i] : 0.0;
    // Each alternative is compared with the distinct ones so far and keeps the place of its first
    // occurrence. Alternatives x, y, x with weights 0.25, 0.5, 0.25 give x 0.5 and y 0.5. The cost
    // grows with the square of the number of distinct values.
    auto same = std::find_if(values.begin(), values.end(),
                             [&](const Slot* s) { return value_eq(*s, p.alternatives[i]); });
    if (same != values.end()) {
      weights[static_cast<size_t>(same - values.begin())] += w;
    } else {
      values.push_back(&p.alternatives[i]);
      weights.push_back(w);
    }
  }
  std::vector<Slot> entries;
  for (size_t i = 0; i < values.size(); ++i) {
    MapBuilder entry(vm, 2);
    Slot copy;
    if (ErrorCode e = captured(vm, *values[i], copy); e != kOk) return e;
    entry.put("value", std::move(copy));
    // A plain possibility gets entries without a "weight" key rather than weights of 0.
    if (p.weights) entry.number("weight", weights[i]);
    SlotResult m = entry.finish();
    if (!m.ok()) return m;
    entries.push_back(std::move(m.slot));
  }
  return array_value_from_slots(vm.heap, std::move(entries));
}

SlotResult joint_support(Vm& vm, const JointState& j) {
  std::vector<Slot> entries;
  for (const JointRow& row : j.rows) {
    // Taking the shorter length keeps both lookups in range; surplus names or values are left out.
    const size_t n = std::min(j.names.size(), row.values.size());
    MapBuilder assignment(vm, n);
    for (size_t i = 0; i < n; ++i) {
      Slot copy;
      if (ErrorCode e = captured(vm, row.values[i], copy); e != kOk) return e;
      // A missing name is written as the empty key.
      assignment.put(j.names[i] ? j.names[i]->view() : std::string_view(), std::move(copy));
    }
    MapBuilder entry(vm, 2);
    // A failure while filling the assignment passes through this put into `entry`, so one check
    // after finish covers both maps.
    entry.put("assignment", assignment.finish());
    entry.number("weight", row.weight);
    SlotResult m = entry.finish();
    if (!m.ok()) return m;
    entries.push_back(std::move(m.slot));
  }
  return array_value_from_slots(vm.heap, std::move(entries));
}

// What the inspection reads of an information record, under its lock.
struct RecordView {
  uint64_t information_id = 0;
  uint64_t source_id = 0;
  uint64_t revision = 0;
  uint64_t history_count = 0;
  // This index and the next are turned into text by relationship_name and exactness_name.
  uint32_t relationship = 0;
  uint32_t exactness = 0;
};

RecordView read_record(InformationRecord& r) {
  // The lock covers only this copying, so no map is built while the record is held.
  auto g = r.lock.lock(kRecordPoisoned);
  const InformationState& st = r.state;
  return {st.information_id, st.source_id, st.revision, st.history.size(), st.relationship,
          st.exactness};
}

SlotResult inspect_value(Vm& vm, const Slot& arg) {
  // Form, type and support are read from the resolved slot, but the derivation and the record,
  // claim and effect links from `arg` itself.
  const Slot resolved = resolve_slot(arg);
  const Derivation* node = arg.derivation.get();
  std::optional<RecordView> record;
  // Read once, so the revision and history count shown at the top level and under "metadata"
  // belong to the same moment.
  if (arg.information) record = read_record(*arg.information);

  std::vector<IdPair> evidence, assumptions;
  if (arg.derivation) walk_derivations(arg.derivation, evidence, assumptions);

  MapBuilder m(vm, 32);
  m.number("record_schema", 1);
  // The record takes precedence over the derivation: the id reads like "information/7", or
  // "derivation/3/12" from lineage and serial, or is null when the slot has neither.
  if (record) {
    m.text("id", "information/" + std::to_string(record->information_id));
  } else if (node) {
    m.text("id", "derivation/" + std::to_string(node->lineage) + "/" +
                     std::to_string(node->serial));
  } else {
    m.put("id", Slot());
  }
  m.text("transport_status", "ok");
  m.text("domain_status", "available");
  m.put("payload", Slot());
  m.put("error", Slot());
  m.put("evidence", id_list_value(vm, evidence));
  m.put("assumptions", id_list_value(vm, assumptions));
  {
    // Always present, and an empty map when there is neither a node nor a record.
    MapBuilder meta(vm, 5);
    if (node) meta.put("derivation_id", id_pair_value(vm, id_of(*node)));
    if (record) {
      meta.number("dependency_identity", num(record->source_id));
      meta.text("relationship", relationship_name(record->relationship));
      meta.number("revision", num(record->revision));
      meta.number("history_count", num(record->history_count));
    }
    m.put("metadata", meta.finish());
  }
  const Form form = form_of(resolved.value);
  m.text("form", form.name);
  m.boolean("finite_support", form.finite);
  m.text("kind", "information_snapshot");
  m.text("type", type_of_value(resolved.value));
  // The record's revision wins; without a record only a node whose operation is "snapshot"
  // supplies one, and otherwise it stays 0.
  uint64_t revision = 0;
  if (record) {
    revision = record->revision;
  } else if (node && node->operation && node->operation->view() == "snapshot") {
    revision = node->revision;
  }
  m.number("revision", num(revision));
  // Counted before merging, so it can exceed the length of "support": alternatives x, y, x give 3
  // here and two entries there.
  m.number("remaining_alternatives", num(form.remaining));
  m.boolean("reactive", static_cast<bool>(record));
  m.boolean("sample", arg.value.is(Variant::Sample));
  // Index 2 is "approximate" in the exactness table. A node with index 1 is shown as "exact" here.
  const bool approximate = node && node->exactness == 2;
  m.boolean("approximate", approximate);
  m.text("exactness", approximate ? "approximate" : "exact");
  // Paths, state distributions, definite values and joints without rows get no "support" key at
  // all.
  if (resolved.value.is(Variant::Possibility)) {
    m.put("support", possibility_support(vm, *resolved.value.get<Variant::Possibility>()));
  } else if (resolved.value.is(Variant::JointState) &&
             !resolved.value.get<Variant::JointState>()->rows.empty()) {
    m.put("support", joint_support(vm, *resolved.value.get<Variant::JointState>()));
  }
  if (record) {
    m.number("dependency_identity", num(record->source_id));
    m.text("relationship", relationship_name(record->relationship));
    m.number("history_count", num(record->history_count));
    // Writes the key a second time, now from the record instead of the derivation node. The order
    // of these blocks matters.
    m.text("exactness", exactness_name(record->exactness));
  }
  m.boolean("planned_effect", static_cast<bool>(arg.planned_effect));
  if (arg.claim) {
    const ClaimRecord& claim = *arg.claim;
    MapBuilder c(vm, 4);
    c.put("proposition", Slot(Value::string(claim.proposition)));
    c.text("exactness", exactness_name(claim.exactness));
    c.number("tolerance", claim.tolerance);
    c.boolean("source_valid", claim.source_valid != 0);
    m.put("claim", c.finish());
    // The claim's exactness is written last, after those of the node and the record.
    m.text("exactness", exactness_name(claim.exactness));
  }
  if (node) m.put("derivation", derivation_to_map(vm, *node));
  return m.finish();
}

SlotResult inspect_capability(Vm& vm, SharedCapability& cap) {
  if (!cap.cell) return ErrorCode::Capability;
  SharedCell& cell = *cap.cell;
  // Held until return, so that the id, revision and rights below describe one state of the cell.
  auto g = cell.lock.lock("shared cell lock poisoned");
  const double id = num(cell.cell_id);
  const double revision = num(shared_cell_revision(cell));
  MapBuilder m(vm, 16);
  m.text("kind", "shared_information");
  m.number("record_schema", 1);
  m.text("id", "shared/" + std::to_string(cell.cell_id));
  m.text("transport_status", "ok");
  m.text("domain_status", "available");
  // The cell's value is not included; payload and error are null, and the evidence and assumption
  // lists empty, under the same keys that inspect_value uses.
  m.put("payload", Slot());
  m.put("error", Slot());
  m.put("evidence", array_value_from_slots(vm.heap, {}));
  m.put("assumptions", array_value_from_slots(vm.heap, {}));
  m.text("exactness", "exact");
  {
    MapBuilder meta(vm, 2);
    meta.number("identity", id);
    meta.number("revision", revision);
    m.put("metadata", meta.finish());
  }
  m.number("identity", id);
  m.number("revision", revision);
  // The rights are reported, not required: a capability lacking all three still gets a map, with
  // false in these entries.
  m.boolean("can_read", capability_valid(cap, cell, kRightRead));
  m.boolean("can_observe", capability_valid(cap, cell, kRightObserve));
  m.boolean("can_admin", capability_valid(cap, cell, kRightAdmin));
  return m.finish();
}

}  // namespace

namespace info {

ErrorCode information_inspect(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1) return ErrorCode::Type;
  SlotResult r = args[0].value.is(Variant::SharedCapability)
                     ? inspect_capability(vm, *args[0].value.get<Variant::SharedCapability>())
                     : inspect_value(vm, args[0]);
  // A failed result that carries Ok is turned into Oom, so the caller never sees success without a
  // value. `out` is written only on success.
  if (!r.ok()) return r.error() == kOk ? ErrorCode::Oom : r.error();
  out = std::move(r.slot);
  return kOk;
}

}  // namespace info
}  // namespace tuvo::vm
