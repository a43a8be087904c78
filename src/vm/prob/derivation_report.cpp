// Rendering provenance nodes as maps and text, and marking values as evidence or assumption.
#include "vm/prob/derivation_report.hpp"

#include <string>
#include <vector>

#include "vm/info/info_calls.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

// Exact up to 2^53; a larger count is rounded to a nearby double, while `explain_derivation`
// prints all the digits.
double num(uint64_t v) { return static_cast<double>(v); }

SlotResult id_pair(Vm& vm, const Derivation& d) {
  std::vector<Slot> pair;
  pair.push_back(Slot(Value::number(num(d.lineage))));
  pair.push_back(Slot(Value::number(num(d.serial))));
  return array_value_from_slots(vm.heap, std::move(pair));
}

// A null word becomes the empty string, so its map entry is still present.
Slot text(const Rc<StringObject>& s) { return Slot(Value::string(s ? s : arc_str_from(""))); }

Expected<Slot, ErrorCode> plain_text(Vm& vm, std::string_view s) {
  auto str = new_string(*vm.heap, s);
  if (!str) return unexpected(str.error());
  return Slot(Value::string(std::move(*str)));
}

// A map of the entries, in order.
SlotResult map_of(Vm& vm, std::vector<std::pair<std::string_view, Slot>> entries) {
  auto m = new_map(vm.heap, entries.size());
  if (!m) return m.error();
  // The first refused entry ends the build with its code, and the partly filled map is released
  // with `m`.
  for (auto& [key, value] : entries) {
    if (ErrorCode e = map_insert(*m, key, std::move(value), false); e != kOk) return e;
  }
  return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
}

}  // namespace

std::string_view derivation_source_name(uint32_t kind) {
  static constexpr std::string_view kNames[] = {"evidence",    "assumption", "operation",
                                                "observation", "path",       "sample",
                                                "approximation", "resolution"};
  // A code past the table reads as an operation: 7 gives "resolution", 8 gives "operation". The
  // table's order must follow the kDerivation codes.
  return kind < std::size(kNames) ? kNames[kind] : "operation";
}

std::string_view outcome_name(uint32_t outcome) {
  static constexpr std::string_view kNames[] = {"success", "unresolved", "unsupported", "error"};
  // Codes beyond 3 read as "error", so an unknown outcome is not shown as a success.
  return outcome < std::size(kNames) ? kNames[outcome] : "error";
}

std::string_view derivation_status_name(uint32_t level) {
  static constexpr std::string_view kNames[] = {"unknown", "sampled", "modeled", "exact",
                                                "observed"};
  // Indexed by the result of `derivation_level`; a level above 4 falls back to the weakest name.
  return level < std::size(kNames) ? kNames[level] : "unknown";
}

SlotResult derivation_to_map(Vm& vm, const Derivation& d) {
  SlotResult id = id_pair(vm, d);
  if (!id.ok()) return id;
  std::vector<Slot> input_ids;
  input_ids.reserve(d.inputs.size());
  // Inputs are shown as their [lineage, serial] pairs and not rendered in turn, so the map grows
  // with the direct inputs only, however long the chain behind them. The entries must not be null.
  for (const Rc<Derivation>& in : d.inputs) {
    SlotResult p = id_pair(vm, *in);
    if (!p.ok()) return p;
    input_ids.push_back(std::move(p.slot));
  }
  SlotResult inputs = array_value_from_slots(vm.heap, std::move(input_ids));
  if (!inputs.ok()) return inputs;
  SlotResult source = map_of(vm, {{"label", text(d.label)},
                                  {"function", text(d.function)},
                                  {"line", Slot(Value::number(d.line))}});
  if (!source.ok()) return source;
  SlotResult details = map_of(vm, {{"summary", text(d.summary)}});
  if (!details.ok()) return details;
  auto kind = plain_text(vm, derivation_source_name(d.kind));
  auto exactness = plain_text(vm, exactness_name(d.exactness));
  auto outcome = plain_text(vm, outcome_name(d.outcome));
  // The status is not stored in the node; it is worked out from kind, exactness and outcome at
  // each rendering.
  auto status = plain_text(vm, derivation_status_name(derivation_level(d)));
  if (!kind || !exactness || !outcome || !status) return ErrorCode::Oom;
  return map_of(vm, {{"id", std::move(id.slot)},
                     {"revision", Slot(Value::number(num(d.revision)))},
                     {"kind", std::move(*kind)},
                     {"operation", text(d.operation)},
                     {"inputs", std::move(inputs.slot)},
                     {"source", std::move(source.slot)},
                     {"exactness", std::move(*exactness)},
                     {"details", std::move(details.slot)},
                     {"outcome", std::move(*outcome)},
                     {"status", std::move(*status)},
                     {"reason", text(d.reason)}});
}

SlotResult derivation_record(Vm& vm, const Slot& value) {
  if (!value.derivation) return ErrorCode::UnsupportedOperation;
  return derivation_to_map(vm, *value.derivation);
}

SlotResult explain_derivation(Vm& vm, const Slot& value) {
  if (!value.derivation) return ErrorCode::UnsupportedOperation;
  const Derivation& d = *value.derivation;
  // Lets a null word print as nothing instead of being dereferenced.
  auto view = [](const Rc<StringObject>& s) { return s ? s->view() : std::string_view(); };
  std::string line;
  line += derivation_source_name(d.kind);
  line += ' ';
  line += view(d.operation);
  // Lineage 3 and serial 12 print as id=[3,12], the same pair that `id_pair` builds.
  line += " id=[" + std::to_string(d.lineage) + "," + std::to_string(d.serial) + "]";
  line += " revision=" + std::to_string(d.revision);
  line += " exactness=";
  line += exactness_name(d.exactness);
  line += " outcome=";
  line += outcome_name(d.outcome);
  line += " reason=";
  line += view(d.reason);
  line += " label=";
  line += view(d.label);
  line += " inputs=" + std::to_string(d.inputs.size());
  // Checked on the finished line before it becomes a heap string: 1023 bytes pass, and 1024 are
  // refused rather than cut short.
  if (line.size() >= 1024) return ErrorCode::Limit;
  auto s = plain_text(vm, line);
  if (!s) return s.error();
  return std::move(*s);
}

SlotResult assume_value(Vm& vm, const Slot& value, std::string_view label, bool evidence,
                        uint32_t line) {
  Slot copy = value;
  // A value without a node gives a null entry here, which `new_derivation` drops, so the new node
  // has no inputs; otherwise the old node stays reachable beneath it.
  const Rc<Derivation> inputs[1] = {value.derivation};
  // Evidence is exact and reads back as level 3, an assumption is approximate and reads back as
  // level 2, so a later `derive_binary_result` over both yields an assumption.
  auto node = new_derivation(vm, evidence ? kDerivationEvidence : kDerivationAssumption,
                             evidence ? "evidence" : "assume", inputs, label, line,
                             evidence ? kExact : kApproximate, "root", kOutcomeSuccess, "none");
  if (!node) return ErrorCode::Oom;
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return ErrorCode::Oom;
  // Set on the copy; `value` keeps its old link, also when a step above fails.
  copy.derivation = std::move(*link);
  return copy;
}

}  // namespace tuvo::vm
