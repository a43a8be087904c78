// Building, allocating and attaching provenance nodes.
#include "vm/prob/derivation_build.hpp"

#include <algorithm>

#include "platform/fatal.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/shared_texts.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// The shared words of tape nodes, made once for the process.
struct TapeWords {
  Rc<StringObject> input = arc_str_from("input");
  Rc<StringObject> autodiff = arc_str_from("autodiff");
  Rc<StringObject> empty = arc_str_from("");
  Rc<StringObject> none = arc_str_from("none");
};
// Built on the first call; a function-local static is initialised once even when threads race, and
// later calls return the same four strings, which `alloc_derivation` compares against to recognise
// a tape node.
const TapeWords& tape_words() {
  static const TapeWords words;
  return words;
}

}  // namespace

Expected<DerivationWords, ErrorCode> derivation_words(Vm& vm, std::string_view operation,
                                                     std::string_view label,
                                                     std::string_view summary,
                                                     std::string_view reason) {
  DerivationWords w;
  // Both words must match: operation "input" with another summary takes the ordinary path. On the
  // tape path the `label` and `reason` passed in are not read; the node gets the empty label and
  // "none" whatever they say.
  const bool tape = summary == "autodiff" && (operation == "input" || operation == "autodiff");
  if (tape) {
    const TapeWords& t = tape_words();
    w.operation = operation == "input" ? t.input : t.autodiff;
    w.label = t.empty;
    w.summary = t.autodiff;
    w.reason = t.none;
  } else {
    // One heap string per distinct word of the machine, shared by its nodes.
    auto op = shared_text(vm, operation);
    if (!op) return unexpected(ErrorCode::Oom);
    auto lb = shared_text(vm, label);
    if (!lb) return unexpected(ErrorCode::Oom);
    auto su = shared_text(vm, summary);
    if (!su) return unexpected(ErrorCode::Oom);
    auto re = shared_text(vm, reason);
    if (!re) return unexpected(ErrorCode::Oom);
    w.operation = std::move(*op);
    w.label = std::move(*lb);
    w.summary = std::move(*su);
    w.reason = std::move(*re);
  }
  // Looked up on both paths, since the function name belongs to the machine; so even a tape node
  // can be refused with Oom here.
  auto fn = shared_function_name(vm);
  if (!fn) return unexpected(ErrorCode::Oom);
  w.function = std::move(*fn);
  return w;
}

Derivation new_derivation(Vm& vm, uint32_t kind, const DerivationWords& words,
                          std::span<const Rc<Derivation>> inputs, uint32_t line,
                          uint32_t exactness, uint32_t outcome) {
  Derivation d;
  // An upper bound: absent inputs are dropped below, so {null, right} ends as the single entry
  // [right], and an entry's position does not tell which operand it came from. Code that walks
  // `inputs`, such as `derivation_to_map`, dereferences the entries unchecked and relies on this.
  d.inputs.reserve(inputs.size());
  for (const Rc<Derivation>& in : inputs) {
    if (in) d.inputs.push_back(in);
  }
  d.operation = words.operation;
  d.label = words.label;
  d.summary = words.summary;
  d.reason = words.reason;
  d.function = words.function;
  d.gradient = make_rc<GradientCell>();
  d.lineage = vm.lineage;
  // Pre-increment, so after id 7 the node gets 8. The number is spent here, before allocation; a
  // node that is then refused leaves a gap in the serials.
  d.serial = ++vm.last_derivation_id;
  d.revision = vm.revision;
  d.exactness = exactness;
  d.outcome = outcome;
  d.kind = kind;
  d.line = line;
  return d;
}

Expected<Derivation, ErrorCode> new_derivation(Vm& vm, uint32_t kind, std::string_view operation,
                                               std::span<const Rc<Derivation>> inputs,
                                               std::string_view label, uint32_t line,
                                               uint32_t exactness, std::string_view summary,
                                               uint32_t outcome, std::string_view reason) {
  // Words come first: when one is refused, no serial has been taken yet.
  auto words = derivation_words(vm, operation, label, summary, reason);
  if (!words) return unexpected(words.error());
  return new_derivation(vm, kind, *words, inputs, line, exactness, outcome);
}

Expected<Rc<Derivation>, ErrorCode> alloc_derivation(Vm& vm, Derivation node) {
  // Tape nodes are made per recorded operation and die with the values computed from them;
  // as nodes cannot form cycles they need no collector cell (which would also keep them, and
  // the tensors they hold, alive until the next collection). They carry their own charge.
  const TapeWords& w = tape_words();
  // The operation word alone decides; the summary is not looked at, which works because
  // `derivation_words` hands out these two strings only for tape nodes.
  if (node.operation == w.input || node.operation == w.autodiff)
    return alloc_leaf_derivation(vm, std::move(node));
  ManagedContext ctx = managed_context(vm);
  return alloc_derivation(ctx, std::move(node));
}

Expected<Rc<Derivation>, ErrorCode> alloc_leaf_derivation(Vm& vm, Derivation node) {
  // The size is measured and charged before the node is allocated, so a refusal leaves nothing to
  // undo. The charge then moves into the node and lasts as long as it does.
  std::optional<uint64_t> bytes = managed_bytes(node);
  if (!bytes) return unexpected(ErrorCode::Oom);
  auto charge = heap_charge(vm.heap, *bytes);
  if (!charge) return unexpected(charge.error());
  node.charge = std::move(*charge);
  return make_rc<Derivation>(std::move(node));
}

Rc<Derivation> new_provenance_value(Vm& vm, uint32_t kind, std::string_view operation,
                                    std::span<const Rc<Derivation>> inputs, std::string_view label,
                                    uint32_t line, std::string_view summary,
                                    std::string_view reason) {
  auto node = new_derivation(vm, kind, operation, inputs, label, line, kExact, summary,
                             kOutcomeSuccess, reason);
  // Both refusals end as a null link and their codes are dropped, so a caller cannot tell why
  // there is no node.
  if (!node) return {};
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return {};
  return std::move(*link);
}

ErrorCode attach_derivation(Vm& vm, uint32_t dest, uint32_t kind, std::string_view operation,
                            std::span<const Rc<Derivation>> inputs, uint32_t line,
                            uint32_t exactness, std::string_view summary) {
  if (vm.frames.empty()) fatal("VM always has at least one frame");
  if (dest >= vm.top_frame().registers.size()) fatal("attach_derivation beyond the frame");
  auto node = new_derivation(vm, kind, operation, inputs, "", line, exactness, summary,
                             kOutcomeSuccess, "none");
  if (!node) return ErrorCode::Oom;
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return ErrorCode::Oom;
  // The only write to the register, made after both steps have succeeded; on the earlier returns
  // the old link stays.
  vm.top_frame().registers[dest].derivation = std::move(*link);
  return ErrorCode::Ok;
}

ErrorCode attach_exact_operation_derivation(Vm& vm, uint32_t dest, std::string_view operation,
                                           std::span<const Rc<Derivation>> inputs,
                                           uint32_t line, std::string_view summary) {
  return attach_derivation(vm, dest, kDerivationOperation, operation, inputs, line, kExact,
                           summary);
}

// The node of a BINARY, COMPARE or UNARY whose operand carried a derivation: an exact, pure
// operation over the operands' nodes, stored on the destination that already holds the result.
ErrorCode attach_operation_derivation(Vm& vm, const char* operation, const Slot& left,
                                      const Slot* right, uint32_t line, Slot& destination) {
  // For a unary operation `right` is null and the span covers one entry. A binary operand without
  // a node still counts in the span of 2, and `new_derivation` drops it.
  const Rc<Derivation> inputs[2] = {left.derivation, right ? right->derivation : Rc<Derivation>()};
  auto node = new_derivation(vm, kDerivationOperation, operation,
                             std::span<const Rc<Derivation>>(inputs, right ? 2 : 1), "", line,
                             kExact, "pure", kOutcomeSuccess, "none");
  if (!node) return ErrorCode::Oom;
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return ErrorCode::Oom;
  destination.derivation = std::move(*link);
  return ErrorCode::Ok;
}

uint32_t derivation_level(const Derivation& d) {
  // Tested first, so an unresolved observation is level 0, not 4. The other outcomes do not change
  // the level.
  if (d.outcome == kOutcomeUnresolved) return 0;
  if (d.kind == kDerivationObservation && d.exactness == kExact) return 4;
  // Exactness codes do not sort by strength (exact is 0, sampled 1, approximate 2), so they are
  // mapped to levels that can be compared with `min`.
  switch (d.exactness) {
    case kExact: return 3;
    case kSampled: return 1;
    default: return 2;
  }
}

ErrorCode derive_binary_result(Vm& vm, uint32_t dest, std::string_view operation,
                               const Rc<Derivation>& left, const Rc<Derivation>& right,
                               uint32_t line, std::string_view summary) {
  if (vm.frames.empty()) fatal("VM always has at least one frame");
  if (dest >= vm.top_frame().registers.size()) fatal("derive_binary_result beyond the frame");
  // An absent input is exact but not observed: next to an observed input (4) it pulls the result
  // down to 3.
  const uint32_t l = left ? derivation_level(*left) : 3;
  const uint32_t r = right ? derivation_level(*right) : 3;
  struct Row {
    uint32_t kind, exactness, outcome;
  };
  // Indexed by level, so the rows must stay in the order of `derivation_level`. Each row also
  // describes a node of that same level: row 1, a sample with sampled exactness, reads back as 1,
  // so chained results keep the weakest level.
  static constexpr Row kRows[] = {
      {kDerivationOperation, kExact, kOutcomeUnresolved},
      {kDerivationSample, kSampled, kOutcomeSuccess},
      {kDerivationAssumption, kApproximate, kOutcomeSuccess},
      {kDerivationOperation, kExact, kOutcomeSuccess},
      {kDerivationObservation, kExact, kOutcomeSuccess},
  };
  // Left sampled (1) and right observed (4) give row 1, a sampled node. Levels run from 0 to 4, so
  // the index stays within the five rows.
  const Row& row = kRows[std::min(l, r)];
  const Rc<Derivation> inputs[2] = {left, right};
  auto node = new_derivation(vm, row.kind, operation, inputs, "", line, row.exactness, summary,
                             row.outcome, "none");
  if (!node) return ErrorCode::Oom;
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return ErrorCode::Oom;
  vm.top_frame().registers[dest].derivation = std::move(*link);
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
