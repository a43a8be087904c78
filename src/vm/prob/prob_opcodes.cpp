// The probabilistic opcodes as the step runs them. Each case reads its operands from the top
// frame, makes the checks that belong to the step (a string-constant operand must name a
// String constant; the kinds listed per opcode), calls the service through the machine's
// service table with copies of the operands, writes the result and attaches the result's
// derivation, whose inputs are the operands' derivations.
#include "vm/prob/prob_opcodes.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "platform/fatal.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/services.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

using bytecode::Instruction;
using bytecode::Opcode;

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

// The operands of one instruction, read from the top frame.
struct Operands {
  // All three members are references, so an Operands is only usable while the machine, the
  // instruction and the service table outlive it; it is built per instruction and passed down by
  // reference.
  Vm& vm;
  const Instruction& ins;
  const ProbabilisticServices& svc;

  // The top frame is looked up again on each use, so no case here relies on a frame or register
  // staying at one address while a service runs.
  Frame& frame() { return vm.top_frame(); }
  // This is the bounds check that copy and reg leave out, so each case calls it for a register
  // operand before touching that register.
  bool has(uint32_t r) { return r < frame().registers.size(); }
  // A copy of register r (the caller has checked it exists).
  Slot copy(uint32_t r) { return frame().registers[r]; }
  Slot& reg(uint32_t r) { return frame().registers[r]; }
};

// An index past the pool and a constant of another kind both give Type, and `out` is written only
// when the result is Ok.
ErrorCode string_constant(const Vm& vm, uint32_t index, std::string_view* out) {
  const auto& pool = vm.chunk->constants;
  if (index >= pool.size() || pool[index].kind() != bytecode::ConstantKind::String) {
    return ErrorCode::Type;
  }
  *out = pool[index].as_string();
  return kOk;
}

// Follows the same contract as string_constant: the range test comes first, so the pool is never
// indexed out of bounds, and `out` stays untouched on failure.
ErrorCode number_constant(const Vm& vm, uint32_t index, double* out) {
  const auto& pool = vm.chunk->constants;
  if (index >= pool.size() || pool[index].kind() != bytecode::ConstantKind::Number) {
    return ErrorCode::Type;
  }
  *out = pool[index].as_number();
  return kOk;
}

bool is_kind(const Slot& s, Variant v) { return s.value.is(v); }

// The result into register `dest`, releasing what it held.
ErrorCode store(Operands& o, uint32_t dest, SlotResult r) {
  // A failed service result returns before the register is touched, which is what keeps the
  // destination's old value on failure.
  if (!r.ok()) return r.error();
  o.reg(dest) = std::move(r.slot);
  return kOk;
}

// Runs after the result is in `dest`. The inputs must be the caller's copies, taken before that
// write: when an instruction uses one register as both source and destination, the register
// already holds the result, and only the copy still has the operand's derivation.
ErrorCode attach(Operands& o, uint32_t dest, uint32_t kind, std::string_view operation,
                 std::initializer_list<const Slot*> inputs, uint32_t exactness,
                 std::string_view summary) {
  // There is room for two links, so a caller passes at most two inputs. An operand without a
  // derivation still takes its place as a null link.
  Rc<Derivation> links[2];
  size_t n = 0;
  for (const Slot* s : inputs) links[n++] = s->derivation;
  return o.svc.attach_derivation(o.vm, dest, kind, operation, std::span(links, n), o.ins.line,
                                 exactness, summary);
}

ErrorCode attach_op(Operands& o, uint32_t dest, std::string_view operation,
                    std::initializer_list<const Slot*> inputs, std::string_view summary) {
  return attach(o, dest, kDerivationOperation, operation, inputs, kExact, summary);
}

// A state result: written through the state write (validated, counted, recorded in history).
ErrorCode store_state(Operands& o, uint32_t dest, Expected<StateSnapshot, ErrorCode> r) {
  // The error is returned before the state write, so a refused operation leaves the destination
  // alone.
  if (!r) return r.error();
  return write_state_register(o.vm, dest, r->state, std::move(r->metadata));
}

// The shortest decimal that reads back as the weight, never in exponent form.
std::string weight_text(double w) {
  // In fixed form the largest double has 309 digits and the smallest, 5e-324, takes 326
  // characters, so 400 leaves room to spare. A weight of 0.25 gives "w=0.25".
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, w, std::chars_format::fixed);
  if (res.ec != std::errc()) return "w=";
  return "w=" + std::string(buf, res.ptr);
}

// The elements of an array register, copied under its lock.
std::vector<Slot> array_elements(const Slot& array) {
  // The caller must have checked that the slot is an array. The guard lasts until the copy is
  // made, so the builders work on a fixed list without holding the lock, and later changes to the
  // array do not reach them.
  SharedArray& a = *array.value.get<Variant::Array>();
  auto guard = a.lock.lock("array lock poisoned");
  return std::vector<Slot>(a.object.slots().begin(), a.object.slots().end());
}

// ---- State algebra -------------------------------------------------------------------------

ErrorCode op_state_new(Operands& o) {
  // Only `a` is a register here; `b`, `c` and `imm` index the constant pool.
  const Instruction& ins = o.ins;
  if (!o.has(ins.a)) return kRegisterFault;
  double p = 0, re = 0, im = 0;
  if (number_constant(o.vm, ins.b, &p) != kOk || number_constant(o.vm, ins.c, &re) != kOk ||
      number_constant(o.vm, ins.imm, &im) != kOk) {
    return ErrorCode::Type;
  }
  // The three numbers go through normalization before they become a state, and a refusal there
  // leaves register `a` as it was. The new state starts with empty metadata.
  auto s = o.svc.normalize_binary_state(p, re, im);
  if (!s) return s.error();
  return write_state_register(o.vm, ins.a, *s, {});
}

ErrorCode op_state_build(Operands& o) {
  // The sources are `a`, `b` and `c` and the destination is `imm`, unlike STATE_NEW, which writes
  // to `a`.
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b) || !o.has(ins.c) || !o.has(ins.imm)) return kRegisterFault;
  Slot p = o.copy(ins.a), re = o.copy(ins.b), im = o.copy(ins.c);
  if (!p.value.is_number() || !re.value.is_number() || !im.value.is_number()) {
    return ErrorCode::Type;
  }
  auto s = o.svc.normalize_binary_state(p.value.as_number(), re.value.as_number(),
                                        im.value.as_number());
  if (!s) return s.error();
  return write_state_register(o.vm, ins.imm, *s, {});
}

ErrorCode op_transform(Operands& o) {
  // `a` is the destination, `b` the source and `c` the transform code, which is passed on
  // unchecked; the service decides whether it is valid.
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot src = o.copy(ins.b);
  if (is_kind(src, Variant::State)) {
    auto s = o.svc.apply_binary_transform(ins.c, src.value.as_state());
    if (!s) return s.error();
    // The transformed state carries on the source's metadata, where a newly built state starts
    // with none.
    return write_state_register(o.vm, ins.a, *s, src.value.share_state_metadata());
  }
  if (is_kind(src, Variant::StateDist)) {
    return store(o, ins.a, o.svc.transform_state_dist(o.vm, ins.c, src));
  }
  return ErrorCode::Type;
}

ErrorCode op_measure(Operands& o) {
  // Both accepted kinds come down to one probability `p`. measure_by_mode then takes it with
  // register `b` and mode `c`, so this case writes no register itself.
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot src = o.copy(ins.a);
  double p = 0;
  if (is_kind(src, Variant::State)) {
    p = src.value.as_state().p;
  } else if (is_kind(src, Variant::StateDist)) {
    auto q = o.svc.state_dist_probability(o.vm, src);
    if (!q) return q.error();
    p = *q;
  } else {
    return ErrorCode::Type;
  }
  return o.svc.measure_by_mode(o.vm, ins.b, ins.c, p);
}

ErrorCode op_measure_basis(Operands& o) {
  // Here `c` is the basis and `imm` the mode, whereas MEASURE keeps its mode in `c`.
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot src = o.copy(ins.a);
  BinaryState state;
  if (is_kind(src, Variant::State)) {
    state = src.value.as_state();
  } else if (is_kind(src, Variant::StateDist)) {
    // A state distribution is first collapsed to a single drawn state, which is accepted only
    // under mode 2. The mode is tested before the draw, so a refused instruction draws nothing.
    if (ins.imm != 2) return ErrorCode::UnsupportedExactMeasurement;
    auto drawn = o.svc.collapse_state_dist(o.vm, src);
    if (!drawn) return drawn.error();
    state = drawn->state;
  } else {
    return ErrorCode::Type;
  }
  // For a distribution the draw has already taken place by now, so an invalid basis is reported
  // after it.
  auto p = o.svc.basis_probability(ins.c, state);
  if (!p) return p.error();
  return o.svc.measure_by_mode(o.vm, ins.b, ins.imm, *p);
}

ErrorCode op_estimate(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot src = o.copy(ins.a);
  if (!is_kind(src, Variant::StateDist)) return ErrorCode::Type;
  auto p = o.svc.estimate_measure_probability(o.vm, src, ins.c, ins.imm);
  if (!p) return p.error();
  // The same estimate is delivered in two shapes: with p = 0.3 one opcode yields the number 0.3
  // and the other a distribution of 0.7 and 0.3, the complement first.
  Value v = ins.opcode == Opcode::ESTIMATE_MEASURE_PROBABILITY ? Value::number(*p)
                                                                : Value::distribution(1 - *p, *p);
  o.reg(ins.b) = Slot(std::move(v));
  // The result is marked approximate, unlike that of EXPECT, which is derived from the same kind
  // of operand but recorded as exact.
  return attach(o, ins.b, kDerivationApproximation, "estimate_measure", {&src}, kApproximate,
                "explicit_sample_count");
}

ErrorCode op_append(Operands& o) {
  // The sources are `a` and `b` and the destination is `c`. The kinds of the two sources are not
  // tested here; the services receive them as they are.
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b) || !o.has(ins.c)) return kRegisterFault;
  Slot l = o.copy(ins.a), r = o.copy(ins.b);
  if (ins.opcode == Opcode::APPEND) return store(o, ins.c, o.svc.append_to_state_dist(o.vm, l, r));
  if (ins.opcode == Opcode::APPEND_FULL_REDUNDANCY) {
    return store(o, ins.c, o.svc.append_redundancy(o.vm, l, r, 2, 0));
  }
  // `imm` names a register only for the two opcodes that get this far, so it must not be checked
  // earlier: APPEND and APPEND_FULL_REDUNDANCY would then fail on an operand they do not read.
  if (!o.has(ins.imm)) return kRegisterFault;
  Slot strength = o.copy(ins.imm);
  if (!strength.value.is_number()) return ErrorCode::Type;
  // Together with the fixed mode 2 above, the redundancy service sees 1 for redundant, 2 for full
  // and 3 for complementary.
  const uint32_t mode = ins.opcode == Opcode::APPEND_REDUNDANT ? 1 : 3;
  return store(o, ins.c, o.svc.append_redundancy(o.vm, l, r, mode, strength.value.as_number()));
}

ErrorCode op_sample_state_dist(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot src = o.copy(ins.a);
  if (!is_kind(src, Variant::StateDist)) return ErrorCode::Type;
  // The drawn state goes through the state write, and this case attaches no derivation of its own.
  return store_state(o, ins.b, o.svc.collapse_state_dist(o.vm, src));
}

// MIX and TRACE_DISTANCE: two states; a state distribution is refused with 22.
ErrorCode two_states(const Slot& l, const Slot& r) {
  // Distributions are looked for first, so a distribution paired with a number gives
  // UnsupportedOperation rather than Type.
  if (is_kind(l, Variant::StateDist) || is_kind(r, Variant::StateDist)) {
    return ErrorCode::UnsupportedOperation;
  }
  if (!is_kind(l, Variant::State) || !is_kind(r, Variant::State)) return ErrorCode::Type;
  return kOk;
}

ErrorCode op_mix(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b) || !o.has(ins.c) || !o.has(ins.imm)) return kRegisterFault;
  // The copies matter beyond the service call: `a` may be the same register as `b` or `c`, and the
  // derivations of `l` and `r` are still needed once the result has been written.
  Slot l = o.copy(ins.b), r = o.copy(ins.c), w = o.copy(ins.imm);
  if (ErrorCode e = two_states(l, r); e != kOk) return e;
  if (!w.value.is_number()) return ErrorCode::Type;
  const double weight = w.value.as_number();
  if (ErrorCode e = store_state(o, ins.a, o.svc.mix(o.vm, l, r, weight)); e != kOk) return e;
  return o.svc.derive_binary_result(o.vm, ins.a, "mix", l.derivation, r.derivation, ins.line,
                                    weight_text(weight));
}

ErrorCode op_trace_distance(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b) || !o.has(ins.c)) return kRegisterFault;
  Slot l = o.copy(ins.b), r = o.copy(ins.c);
  if (ErrorCode e = two_states(l, r); e != kOk) return e;
  auto t = o.svc.trace_distance(o.vm, l, r);
  // Whatever error the service returns, the program sees InvalidState.
  if (!t) return ErrorCode::InvalidState;
  o.reg(ins.a) = Slot(Value::number(*t));
  return o.svc.derive_binary_result(o.vm, ins.a, "trace_distance", l.derivation, r.derivation,
                                    ins.line, "");
}

ErrorCode op_map(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot src = o.copy(ins.b);
  if (!is_kind(src, Variant::StateDist)) return ErrorCode::Type;
  // TRANSFORM leaves its code to the service, but MAP admits only 0 and 1. The summary below
  // depends on this, since it names every code other than 0 "neutralize".
  if (ins.c > 1) return ErrorCode::Transform;
  if (ErrorCode e = store(o, ins.a, o.svc.transform_state_dist(o.vm, ins.c, src)); e != kOk) {
    return e;
  }
  return attach_op(o, ins.a, "map", {&src}, ins.c == 0 ? "invert" : "neutralize");
}

ErrorCode op_support(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot src = o.copy(ins.b);
  if (!is_kind(src, Variant::StateDist)) return ErrorCode::Type;
  // `imm` is handed to the service unexamined, so its meaning and limits are settled there.
  if (ErrorCode e = store(o, ins.a, o.svc.support(o.vm, src, ins.imm)); e != kOk) return e;
  return attach_op(o, ins.a, "support", {&src}, "");
}

ErrorCode op_expect(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot src = o.copy(ins.b);
  if (!is_kind(src, Variant::StateDist)) return ErrorCode::Type;
  // Only 0 is supported in `imm`, and it is tested before any probability is computed.
  if (ins.imm != 0) return ErrorCode::UnsupportedOperation;
  auto p = o.svc.state_dist_probability(o.vm, src);
  if (!p) return p.error();
  // The service gets both the distribution and its probability; an error from either call leaves
  // `a` unchanged.
  if (ErrorCode e = store(o, ins.a, o.svc.expect(o.vm, src, *p)); e != kOk) return e;
  return attach_op(o, ins.a, "expect", {&src}, "exact");
}

ErrorCode op_validate(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b) || !o.has(ins.c)) return kRegisterFault;
  // Neither operand's kind is checked by the step. Both become inputs of the derivation, the value
  // before the schema.
  Slot value = o.copy(ins.b), schema = o.copy(ins.c);
  if (ErrorCode e = store(o, ins.a, o.svc.validate(o.vm, value, schema)); e != kOk) return e;
  return attach_op(o, ins.a, "validate", {&value, &schema}, "");
}

ErrorCode op_revision(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot src = o.copy(ins.b);
  // A value without a derivation has no revision to report, so it is refused with Type just like a
  // shared capability.
  if (is_kind(src, Variant::SharedCapability) || !src.derivation) return ErrorCode::Type;
  // The revision is read through the copy, which keeps the derivation alive even when `a` and `b`
  // are the same register. Above 2^53 a double can no longer represent every integer.
  o.reg(ins.a) = Slot(Value::number(static_cast<double>(src.derivation->revision)));
  return attach_op(o, ins.a, "revision", {&src}, "");
}

ErrorCode op_attenuate(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b) || !o.has(ins.c)) return kRegisterFault;
  Slot src = o.copy(ins.b), factor = o.copy(ins.c);
  if (!factor.value.is_number()) return ErrorCode::Type;
  const double f = factor.value.as_number();
  ErrorCode e;
  if (is_kind(src, Variant::State)) {
    // A state falls through to the derivation below, while a distribution returns from its own
    // branch.
    e = store_state(o, ins.a, o.svc.attenuate(o.vm, src, f));
  } else if (is_kind(src, Variant::StateDist)) {
    // Graph-building opcodes attach no derivation.
    return store(o, ins.a, o.svc.attenuate_state_dist(o.vm, src, f));
  } else {
    return ErrorCode::Type;
  }
  if (e != kOk) return e;
  return attach_op(o, ins.a, "attenuate", {&src, &factor}, "");
}

// ---- Joint states, possibilities, paths and observation -----------------------------------

ErrorCode op_joint_build(Operands& o) {
  const Instruction& ins = o.ins;
  // The components are the `c` registers starting at `b`. The sum is taken in 64 bits because a
  // 32-bit one could wrap: b = 4294967295 with c = 2 would become 1 and pass. With no components
  // `b` is not read, so it is not checked.
  if (!o.has(ins.a) || (ins.c != 0 && uint64_t{ins.b} + ins.c > o.frame().registers.size())) {
    return kRegisterFault;
  }
  std::string_view identity;
  if (ErrorCode e = string_constant(o.vm, ins.imm, &identity); e != kOk) return e;
  std::vector<Slot> components;
  components.reserve(ins.c);
  for (uint32_t i = 0; i < ins.c; ++i) components.push_back(o.copy(ins.b + i));
  if (ErrorCode e = store(o, ins.a, o.svc.joint_build(o.vm, components, identity)); e != kOk) {
    return e;
  }
  // Only the first component is linked as an input, however many there are; an empty list is
  // handled apart because it has no element 0.
  if (components.empty()) return attach_op(o, ins.a, "joint_build", {}, identity);
  return attach_op(o, ins.a, "joint_build", {&components[0]}, identity);
}

ErrorCode op_joint_unary(Operands& o) {
  const Instruction& ins = o.ins;
  // For this whole group `a` is the source and `b` the destination. What `c` and `imm` mean
  // depends on the opcode, so each case checks its own.
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot src = o.copy(ins.a);
  switch (ins.opcode) {
    case Opcode::JOINT_PROJECT: {
      std::string_view names;
      if (ErrorCode e = string_constant(o.vm, ins.c, &names); e != kOk) return e;
      if (!is_kind(src, Variant::JointState)) return ErrorCode::Type;
      if (ErrorCode e = store(o, ins.b, o.svc.joint_project(o.vm, src, names)); e != kOk) return e;
      return attach_op(o, ins.b, "project", {&src}, names);
    }
    case Opcode::JOINT_CONDITION: {
      std::string_view name;
      if (ErrorCode e = string_constant(o.vm, ins.c, &name); e != kOk) return e;
      // `imm` is a register holding the value to condition on; in JOINT_RENAME the same field
      // indexes the constant pool.
      if (!o.has(ins.imm)) return kRegisterFault;
      Slot value = o.copy(ins.imm);
      if (!is_kind(src, Variant::JointState)) return ErrorCode::Type;
      if (ErrorCode e = store(o, ins.b, o.svc.joint_condition(o.vm, src, name, value)); e != kOk) {
        return e;
      }
      return attach_op(o, ins.b, "condition", {&src, &value}, name);
    }
    case Opcode::JOINT_SAMPLE:
      if (!is_kind(src, Variant::JointState)) return ErrorCode::Type;
      if (ErrorCode e = store(o, ins.b, o.svc.joint_sample(o.vm, src)); e != kOk) return e;
      return attach(o, ins.b, kDerivationSample, "joint_sample", {&src}, kSampled, "seeded_rng");
    case Opcode::RESOLVE:
      // RESOLVE accepts any kind here and leaves the refusal to the service.
      if (ErrorCode e = store(o, ins.b, o.svc.resolve(o.vm, src)); e != kOk) return e;
      return attach(o, ins.b, kDerivationResolution, "resolve", {&src}, kExact, "singleton");
    case Opcode::JOINT_BUILD_FINITE: {
      std::string_view names;
      if (ErrorCode e = string_constant(o.vm, ins.c, &names); e != kOk) return e;
      if (ErrorCode e = store(o, ins.b, o.svc.joint_build_finite(o.vm, src, names)); e != kOk) {
        return e;
      }
      return attach_op(o, ins.b, "joint_build_finite", {&src}, names);
    }
    case Opcode::JOINT_RENAME: {
      std::string_view old_name, new_name;
      if (ErrorCode e = string_constant(o.vm, ins.c, &old_name); e != kOk) return e;
      // Both names are fetched before the source's kind is looked at and before the service runs,
      // so a bad constant fails with nothing written.
      if (ErrorCode e = string_constant(o.vm, ins.imm, &new_name); e != kOk) return e;
      if (!is_kind(src, Variant::JointState)) return ErrorCode::Type;
      if (ErrorCode e = store(o, ins.b, o.svc.joint_rename(o.vm, src, old_name, new_name));
          e != kOk) {
        return e;
      }
      return attach_op(o, ins.b, "rename", {&src}, new_name);
    }
    case Opcode::POSSIBILITY_BUILD:
    case Opcode::DISTRIBUTION_BUILD: {
      // This test is the precondition of array_elements, which takes the slot's array without
      // checking.
      if (!is_kind(src, Variant::Array)) return ErrorCode::Type;
      std::vector<Slot> elements = array_elements(src);
      const bool weighted = ins.opcode == Opcode::DISTRIBUTION_BUILD;
      SlotResult r = weighted ? o.svc.distribution_build(o.vm, elements)
                              : o.svc.possibility_build(o.vm, elements);
      if (ErrorCode e = store(o, ins.b, std::move(r)); e != kOk) return e;
      return weighted ? attach_op(o, ins.b, "distribution", {&src}, "finite_weighted_support")
                      : attach_op(o, ins.b, "possibility", {&src}, "equipossible_support");
    }
    case Opcode::INFO_SAMPLE:
      // Sampling is refused while two or more paths are live, and the test precedes the service
      // call so that nothing is drawn in that case.
      if (o.vm.live_paths >= 2) return ErrorCode::UnsupportedOperation;
      if (ErrorCode e = store(o, ins.b, o.svc.info_sample(o.vm, src)); e != kOk) return e;
      return attach(o, ins.b, kDerivationSample, "sample", {&src}, kSampled, "seeded_rng");
    // DERIVATION and EXPLAIN store a record about the source, and the step adds no derivation to
    // that record.
    case Opcode::DERIVATION: return store(o, ins.b, o.svc.derivation_record(o.vm, src));
    case Opcode::EXPLAIN: return store(o, ins.b, o.svc.explain(o.vm, src));
    case Opcode::EVIDENCE:
    case Opcode::ASSUME: {
      std::string_view label;
      // The two opcodes differ only in the flag passed to the service, true for EVIDENCE. The line
      // is passed along too, and no derivation is attached here.
      if (ErrorCode e = string_constant(o.vm, ins.c, &label); e != kOk) return e;
      return store(o, ins.b,
                   o.svc.assume(o.vm, src, label, ins.opcode == Opcode::EVIDENCE, ins.line));
    }
    // Reached when an opcode is listed in is_probabilistic_opcode but has a case neither in the
    // dispatcher nor here.
    default: fatal("not a one-operand probabilistic opcode");
  }
}

ErrorCode op_observe(Operands& o) {
  const Instruction& ins = o.ins;
  if (!o.has(ins.a) || !o.has(ins.b)) return kRegisterFault;
  Slot target = o.copy(ins.a);
  // OBSERVE has its own layout, with a label constant in `c` and the observed value's register in
  // `imm`. The map opcodes keep the evidence register in `c`, which is why `c` is checked as a
  // register only after this branch.
  if (ins.opcode == Opcode::OBSERVE) {
    std::string_view label;
    if (ErrorCode e = string_constant(o.vm, ins.c, &label); e != kOk) return e;
    if (!o.has(ins.imm)) return kRegisterFault;
    Slot observed = o.copy(ins.imm);
    if (ErrorCode e = store(o, ins.b, o.svc.observe(o.vm, target, observed, label, false, ins.b));
        e != kOk) {
      return e;
    }
    return attach(o, ins.b, kDerivationObservation, "observe", {&target, &observed}, kExact,
                  label);
  }
  if (!o.has(ins.c)) return kRegisterFault;
  Slot evidence = o.copy(ins.c);
  if (ins.opcode == Opcode::JOINT_CONDITION_MAP) {
    if (ErrorCode e = store(o, ins.b, o.svc.joint_condition_map(o.vm, target, evidence));
        e != kOk) {
      return e;
    }
    return attach_op(o, ins.b, "condition", {&target, &evidence}, "evidence_map");
  }
  // OBSERVE_MAP: a target bound to an information cell is observed in map form; any other
  // target is conditioned on the map, which counts as an applied observation.
  if (target.information) {
    if (ErrorCode e = store(o, ins.b, o.svc.observe(o.vm, target, evidence, "", true, ins.b));
        e != kOk) {
      return e;
    }
  } else {
    // The path check comes before conditioning, so a refused observation changes neither the
    // register nor the counters.
    if (o.vm.live_paths >= 2) return ErrorCode::UnsupportedOperation;
    if (ErrorCode e = store(o, ins.b, o.svc.joint_condition_map(o.vm, target, evidence));
        e != kOk) {
      return e;
    }
    // The counters move only once the conditioned value is stored, so a failed conditioning is not
    // counted. A derivation refused below comes after them and does not take them back. The branch
    // for information cells leaves both counters to the service.
    ++o.vm.revision;
    ++o.vm.observations;
  }
  return attach(o, ins.b, kDerivationObservation, "observe", {&target, &evidence}, kExact,
                "evidence_map");
}

ErrorCode op_path_split(Operands& o) {
  if (!o.has(o.ins.a)) return kRegisterFault;
  Slot condition = o.copy(o.ins.a);
  // The step only fetches the condition; `imm` goes to the service as it is, and no register is
  // written here.
  return o.svc.path_split(o.vm, condition, o.ins.imm);
}

}  // namespace

// This list and the dispatch below must be kept in step: an opcode missing here is fatal if it
// reaches the dispatcher's default, and one listed here without a case ends in the fatal of
// op_joint_unary.
bool is_probabilistic_opcode(Opcode op) {
  switch (op) {
    case Opcode::STATE_NEW:
    case Opcode::STATE_BUILD:
    case Opcode::TRANSFORM:
    case Opcode::MEASURE:
    case Opcode::APPEND:
    case Opcode::SAMPLE_STATE_DIST:
    case Opcode::MEASURE_BASIS:
    case Opcode::ESTIMATE_MEASURE_PROBABILITY:
    case Opcode::ESTIMATE_MEASURE_DISTRIBUTION:
    case Opcode::JOINT_BUILD:
    case Opcode::JOINT_PROJECT:
    case Opcode::JOINT_CONDITION:
    case Opcode::JOINT_SAMPLE:
    case Opcode::RESOLVE:
    case Opcode::JOINT_BUILD_FINITE:
    case Opcode::JOINT_RENAME:
    case Opcode::POSSIBILITY_BUILD:
    case Opcode::PATH_SPLIT:
    case Opcode::PATH_JOIN:
    case Opcode::OBSERVE:
    case Opcode::INFO_SAMPLE:
    case Opcode::EVIDENCE:
    case Opcode::ASSUME:
    case Opcode::DERIVATION:
    case Opcode::EXPLAIN:
    case Opcode::MIX:
    case Opcode::MAP:
    case Opcode::SUPPORT:
    case Opcode::EXPECT:
    case Opcode::VALIDATE:
    case Opcode::REVISION:
    case Opcode::ATTENUATE:
    case Opcode::TRACE_DISTANCE:
    case Opcode::APPEND_REDUNDANT:
    case Opcode::APPEND_FULL_REDUNDANCY:
    case Opcode::APPEND_COMPLEMENTARY:
    case Opcode::DISTRIBUTION_BUILD:
    case Opcode::JOINT_CONDITION_MAP:
    case Opcode::OBSERVE_MAP:
      return true;
    default:
      return false;
  }
}

ErrorCode execute_probabilistic_opcode(Vm& vm, const Instruction& ins) {
  Operands o{vm, ins, probabilistic_services(vm)};
  switch (ins.opcode) {
    case Opcode::STATE_NEW: return op_state_new(o);
    case Opcode::STATE_BUILD: return op_state_build(o);
    case Opcode::TRANSFORM: return op_transform(o);
    case Opcode::MEASURE: return op_measure(o);
    case Opcode::MEASURE_BASIS: return op_measure_basis(o);
    case Opcode::ESTIMATE_MEASURE_PROBABILITY:
    case Opcode::ESTIMATE_MEASURE_DISTRIBUTION: return op_estimate(o);
    case Opcode::APPEND:
    case Opcode::APPEND_REDUNDANT:
    case Opcode::APPEND_FULL_REDUNDANCY:
    case Opcode::APPEND_COMPLEMENTARY: return op_append(o);
    case Opcode::SAMPLE_STATE_DIST: return op_sample_state_dist(o);
    case Opcode::MIX: return op_mix(o);
    case Opcode::TRACE_DISTANCE: return op_trace_distance(o);
    case Opcode::MAP: return op_map(o);
    case Opcode::SUPPORT: return op_support(o);
    case Opcode::EXPECT: return op_expect(o);
    case Opcode::VALIDATE: return op_validate(o);
    case Opcode::REVISION: return op_revision(o);
    case Opcode::ATTENUATE: return op_attenuate(o);
    case Opcode::JOINT_BUILD: return op_joint_build(o);
    case Opcode::PATH_SPLIT: return op_path_split(o);
    // PATH_JOIN reads no operands and calls no service from here, so it gets just the machine and
    // the line.
    case Opcode::PATH_JOIN: return path_join(vm, ins.line);
    case Opcode::OBSERVE:
    case Opcode::OBSERVE_MAP:
    case Opcode::JOINT_CONDITION_MAP: return op_observe(o);
    default:
      // Opcodes without a case above are taken to be of the one-operand group, once this test has
      // ruled out foreign ones.
      if (!is_probabilistic_opcode(ins.opcode)) fatal("not a probabilistic opcode");
      return op_joint_unary(o);
  }
}

}  // namespace tuvo::vm
