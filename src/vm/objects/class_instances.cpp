// Class instances: allocation into the class arena, adoption between machines, descriptor
// equality and the reachability check.
#include "vm/objects/class_instances.hpp"

#include <new>
#include <unordered_set>
#include <vector>

#include "vm/values/accounted_vec.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/equality.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

namespace {

// Creates class instances as a pair of entry and handle, copies finished ones into other machines,
// and walks values to refuse instances that may not be used yet. The arena holds the entry
// strongly, while entry and handle refer to each other weakly, so neither keeps the other alive.
// An instance starts with empty fields; adoption fills a copy and then sets `complete`, which
// later adoptions and reachability checks read. Growth, charging and the append of a new entry
// happen under one hold of the arena lock.
constexpr ErrorCode kOk = ErrorCode::Ok;

// Makes room for one more entry in the arena (its lock held): the capacity grows to
// max(4, 2 × length) and the reservation is recharged first.
ErrorCode grow_arena_locked(Vm& vm, CollectorOwner& owner) {
  std::vector<Rc<ArenaEntry>>& arena = owner.class_arena;
  if (arena.size() < arena.capacity()) return kOk;
  // The shared charge starts at zero bytes on the first growth, so the recharge below treats first
  // and later growths alike.
  if (!owner.arena_reservation) {
    auto empty = heap_charge(vm.heap, 0);
    if (!empty) return empty.error();
    owner.arena_reservation = make_rc<SharedCharge>(std::move(*empty));
  }
  SharedCharge& reservation = *owner.arena_reservation;
  auto guard = reservation.lock.lock("arena reservation lock poisoned");
  const uint64_t length = arena.size();
  // Length equals capacity here, because an arena with spare room returned above. A full arena of
  // 4 goes to 8 elements, charged at 64 bytes.
  const uint64_t capacity = length < 2 ? 4 : 2 * length;
  // Charging before reserving lets the heap refuse the growth while the vector is still unchanged.
  // If the allocation then fails, the charge goes back to the old capacity.
  if (ErrorCode e = heap_recharge(reservation.charge, kArenaElementBytes * capacity); e != kOk) {
    return e;
  }
  try {
    arena.reserve(capacity);
  } catch (const std::bad_alloc&) {
    (void)heap_recharge(reservation.charge, kArenaElementBytes * length);
    return ErrorCode::Oom;
  }
  return kOk;
}

}  // namespace

// Takes every step that can return a code before the append, so a refusal leaves no partial
// instance in the arena, though its capacity may already have grown. Because room was made first,
// the append does not reallocate.
Expected<Rc<ClassHandle>, ErrorCode> alloc_class_instance(Vm& vm, const DescriptorRef& klass) {
  if (!vm.collector_owner) return unexpected(ErrorCode::InvalidState);
  CollectorOwner& owner = *vm.collector_owner;
  const uint64_t n = klass->fields.size();
  auto guard = owner.arena_lock.lock("class arena lock poisoned");
  if (ErrorCode e = grow_arena_locked(vm, owner); e != kOk) return unexpected(e);
  auto charge = heap_charge(vm.heap, kInstanceFieldBytes * (n + 1));
  if (!charge) return unexpected(charge.error());
  // Three fields reserve 16 edges beside the 2 nodes, on a byte charge of 104 × 4 = 416.
  const uint64_t edges = 5 * n + 1;
  if (ErrorCode e = collector_reserve(*charge, 2, edges); e != kOk) return unexpected(e);
  charge->reserved_nodes = 2;
  charge->reserved_edges = edges;

  Rc<ArenaEntry> entry = make_rc<ArenaEntry>();
  Rc<ClassHandle> handle = make_rc<ClassHandle>();
  // The charge moves into the entry, so the accounting lasts as long as the fields it pays for.
  entry->charge = std::move(*charge);
  entry->fields.assign(n, Slot::empty());
  entry->instance = Weak<ClassHandle>::share(handle.header());
  handle->klass = klass;
  handle->vm_identity = vm.vm_identity_token;
  handle->entry = Weak<ArenaEntry>::share(entry.header());
  owner.class_arena.push_back(std::move(entry));
  vm.heap->mutations.fetch_add(1, std::memory_order_acq_rel);
  ++vm.instance_count;
  return handle;
}

Expected<Rc<ClassHandle>, ErrorCode> adopt_class_instance(Vm& vm, const Rc<ClassHandle>& handle,
                                                          SnapshotContext& ctx) {
  if (handle->vm_identity == vm.vm_identity_token) return handle;
  const void* key = handle->entry.address();
  // The key is the address of the source entry, so two handles to one entry get the same copy.
  if (Rc<ClassHandle> seen = ctx.classes.find<ClassHandle>(key)) return seen;
  Rc<ArenaEntry> source = handle->entry.upgrade();
  if (!source) return unexpected(ErrorCode::Task);
  if (source->complete.load(std::memory_order_acquire) == 0) {
    return unexpected(ErrorCode::UnsupportedOperation);
  }
  // Trying instead of waiting keeps two machines that adopt from each other from blocking on each
  // other's entries.
  auto lock = source->lock.try_lock();
  if (!lock) return unexpected(ErrorCode::UnsupportedOperation);
  auto copy = alloc_class_instance(vm, handle->klass);
  if (!copy) return unexpected(copy.error());
  // Registered before the fields are copied, so a field that leads back to this instance finds the
  // copy instead of adopting it again without end.
  if (ErrorCode e = ctx.classes.insert(vm.heap, key, RcAny(*copy)); e != kOk) {
    return unexpected(e);
  }
  Rc<ArenaEntry> target = (*copy)->entry.upgrade();
  const bool snapshot = ctx.snapshot;
  // Fields are transferred with snapshot mode off. The caller's setting is put back before a field
  // failure is returned, so both outcomes leave the context as it was.
  ctx.snapshot = false;
  ErrorCode failure = kOk;
  for (uint64_t i = 0; i < source->fields.size(); ++i) {
    const Slot& field = source->fields[i];
    if (field.is_empty()) {
      failure = ErrorCode::Type;
      break;
    }
    SlotResult value = transfer_value(vm, field, ctx);
    if (!value.ok()) {
      failure = value.error();
      break;
    }
    set_instance_field(*target, i, std::move(value.slot));
  }
  ctx.snapshot = snapshot;
  if (failure != kOk) return unexpected(failure);
  // Stored after the last field with release order, so a thread that reads 1 with acquire order
  // also sees the fields.
  target->complete.store(1, std::memory_order_release);
  return *copy;
}

bool descriptor_equal(const bytecode::Descriptor& a, const bytecode::Descriptor& b) {
  // Every member, fields and methods element by element, texts byte for byte.
  return a == b;
}

bool has_equal_object_type(const Vm& vm, const bytecode::Descriptor& d) {
  if (!vm.object_types) return false;
  for (const auto& [key, candidate] : *vm.object_types) {
    if (candidate && descriptor_equal(*candidate, d)) return true;
  }
  return false;
}

Expected<Rc<ArenaEntry>, ErrorCode> upgrade_same_object(const Rc<VmIdentityToken>& token,
                                                        const Rc<VmIdentityToken>& vm_identity,
                                                        const Weak<ArenaEntry>& entry) {
  // A null token is refused first, since two null tokens would compare equal. Identity is the
  // address of the token.
  if (!token || vm_identity.get() != token.get()) return unexpected(ErrorCode::Task);
  Rc<ArenaEntry> e = entry.upgrade();
  if (!e) return unexpected(ErrorCode::Task);
  return e;
}

// Works depth first on its own stack, so deeply nested values do not use up the native one.
ErrorCode check_reachable_objects(Vm& vm, const Slot& slot) {
  std::vector<Slot> stack;
  stack.push_back(slot);
  std::unordered_set<const void*> followed;
  while (!stack.empty()) {
    Slot s = std::move(stack.back());
    stack.pop_back();
    if (vm.cancel_flag && vm.cancel_flag->is_set()) return ErrorCode::Cancelled;
    if (vm.instructions >= vm.instruction_limit) return ErrorCode::Limit;
    // Repeats of a container already followed are charged too, before the duplicate test below.
    ++vm.instructions;
    const Value& v = s.value;
    const void* object = nullptr;
    switch (v.variant()) {
      case Variant::Class: {
        const ClassHandle& h = *v.get<Variant::Class>();
        auto entry = upgrade_same_object(vm.vm_identity_token, h.vm_identity, h.entry);
        if (!entry) return entry.error();
        if ((*entry)->complete.load(std::memory_order_acquire) == 0) {
          // An unfinished instance passes when its entry is on this machine's construction stack
          // and none of its fields is empty.
          bool constructing = false;
          for (const Rc<ClassHandle>& c : vm.construction_stack) {
            if (c && c->entry.address() == entry->get()) constructing = true;
          }
          if (!constructing) return ErrorCode::UnsupportedOperation;
          auto g = (*entry)->lock.lock("class instance lock poisoned");
          for (const Slot& f : (*entry)->fields) {
            if (f.is_empty()) return ErrorCode::UnsupportedOperation;
          }
        }
        object = entry->get();
        break;
      }
      case Variant::JointState:
      case Variant::Array:
      case Variant::Map:
      case Variant::Possibility:
      case Variant::Paths:
      case Variant::Adt:
      case Variant::Set:
      case Variant::ValueObject:
        object = v.identity();
        break;
      default:
        break;
    }
    // Values without an identity end here. A container met before is not expanded again, which is
    // what makes a cyclic value terminate.
    if (object == nullptr || !followed.insert(object).second) continue;
    for (uint64_t i = 0;; ++i) {
      SlotResult element = collection_element_at(v, i);
      if (!element.ok()) break;
      stack.push_back(std::move(element.slot));
    }
  }
  return kOk;
}

}  // namespace tuvo::vm

namespace tuvo::vm {

// Arguments sit in consecutive registers from `c`: with c = 5 and imm = 2, registers 5 and 6 are
// checked. The first failure ends the scan.
ErrorCode check_call_arguments_under_construction(Vm& vm, const bytecode::Instruction& ins) {
  for (uint32_t i = 0; i < ins.imm; ++i) {
    Slot argument = vm.top_frame().registers[ins.c + i];
    if (ErrorCode e = check_reachable_objects(vm, argument); e != kOk) return e;
  }
  return kOk;
}

}  // namespace tuvo::vm
