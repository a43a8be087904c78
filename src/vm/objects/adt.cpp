// The algebraic data opcodes: ADT_BUILD makes a tagged tuple from registers, ADT_CASE branches
// on its tag and ADT_GET reads one of its fields. The object never changes after it is built.
#include "vm/objects/adt.hpp"

#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "vm/values/adt_object.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

using bytecode::Instruction;
using bytecode::Opcode;

uint32_t adt_tag_from_number(double d) {
  if (!(d > 0)) return 0;  // negative values, zero and NaN
  if (d >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(d);  // truncation toward zero
}

namespace {

// The tag named by a constant index: 4 when the constant is not a Number.
ErrorCode tag_constant(const Vm& vm, uint64_t index, uint32_t* tag) {
  if (index >= vm.chunk->constants.size()) return ErrorCode::Type;
  const bytecode::Constant& k = vm.chunk->constants[index];
  if (!k.is_number()) return ErrorCode::Type;
  *tag = adt_tag_from_number(k.as_number());
  return ErrorCode::Ok;
}

ErrorCode adt_build(Vm& vm, Frame& f, const Instruction& ins) {
  uint32_t tag = 0;
  if (ErrorCode e = tag_constant(vm, ins.imm, &tag); e != ErrorCode::Ok) return e;
  if (ins.a >= f.registers.size()) return kRegisterFault;
  if (uint64_t{ins.b} + ins.c > f.registers.size()) return kRegisterFault;
  AdtObject payload;
  payload.fields = clone_slot_range(std::span<const Slot>(f.registers).subspan(ins.b, ins.c));
  payload.tag = tag;
  ManagedContext mc = managed_context(vm);
  auto made = alloc_adt(mc, std::move(payload));
  if (!made) return made.error();
  f.registers[ins.a] = Slot(Value::shared<Variant::Adt>(std::move(*made)));
  return ErrorCode::Ok;
}

ErrorCode adt_case(Vm& vm, Frame& f, const Instruction& ins) {
  uint32_t tag = 0;
  if (ErrorCode e = tag_constant(vm, ins.b, &tag); e != ErrorCode::Ok) return e;
  Slot* src = reg_at(f, ins.a);
  if (!src) return kRegisterFault;
  if (!src->value.is(Variant::Adt)) return ErrorCode::Type;
  if (src->value.get<Variant::Adt>()->tag == tag) vm.pc = ins.imm;
  return ErrorCode::Ok;
}

ErrorCode adt_get(Frame& f, const Instruction& ins) {
  Slot* dest = reg_at(f, ins.a);
  Slot* src = reg_at(f, ins.b);
  if (!dest || !src) return kRegisterFault;
  if (!src->value.is(Variant::Adt)) return ErrorCode::Type;
  const AdtObject* adt = src->value.get<Variant::Adt>();
  if (ins.c >= adt->fields.size()) return ErrorCode::InvalidParameters;
  Slot field = clone_slot(adt->fields[ins.c]);  // the copy outlives a write over its owner
  *dest = std::move(field);
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode execute_adt_opcode(Vm& vm, const Instruction& ins) {
  Frame& f = vm.top_frame();
  switch (ins.opcode) {
    case Opcode::ADT_BUILD: return adt_build(vm, f, ins);
    case Opcode::ADT_CASE: return adt_case(vm, f, ins);
    case Opcode::ADT_GET: return adt_get(f, ins);
    default: return ErrorCode::UnsupportedOperation;
  }
}

}  // namespace tuvo::vm
