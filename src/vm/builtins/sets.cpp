// The set host calls (set_new, set_add, set_contains, set_union, set_intersect,
// set_difference).
#include "vm/builtins/sets.hpp"

#include "vm/values/equality.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Builds new sets from old ones and answers membership, finding members by a linear scan under key
// equality. The calls turn their slots into set pointers through set_of, which gives null for a
// value of another kind, so a wrong type becomes ErrorCode::Type before a lock is taken. Members
// are read under their set's own lock and copied into a fresh set charged to the machine's heap.
// That set stays private to the call until finish_set wraps it as a shared value and stores it in
// the result slot.
SharedSet* set_of(const Slot& s) {
  return s.value.is(Variant::Set) ? s.value.get<Variant::Set>() : nullptr;
}

// Values that cannot be set members: bound to an information cell, or uncertain.
bool refused_member(const Slot& s) {
  if (s.information) return true;
  switch (s.value.variant()) {
    case Variant::State:
    case Variant::JointState:
    case Variant::StateDist:
    case Variant::Possibility:
    case Variant::Paths:
      return true;
    default:
      return false;
  }
}

// A caller passing a shared set's vector must hold that set's lock for the whole scan. The cost
// grows with the member count, so the set algebra takes time in proportion to the product of the
// two sizes.
bool contains(const AccountedVec<Slot>& members, const Slot& x) {
  for (const Slot& m : members) {
    if (value_key_eq(m, x)) return true;
  }
  return false;
}

ErrorCode finish_set(SetObject set, Slot& out) {
  out = set_slot_from_object(make_rc<SharedSet>(std::move(set)));
  return ErrorCode::Ok;
}

enum class Algebra { Union, Intersect, Difference };

ErrorCode set_algebra(Vm& vm, const Slot* args, uint64_t argc, Slot& out, Algebra op) {
  if (argc != 2) return ErrorCode::Type;
  SharedSet* a = set_of(args[0]);
  SharedSet* b = set_of(args[1]);
  if (!a || !b) return ErrorCode::Type;
  // The first set's members are copied out before the second set's lock is taken, so no two
  // set locks are ever held together (a set combined with itself cannot deadlock).
  Expected<AccountedVec<Slot>, ErrorCode> first = unexpected(ErrorCode::Oom);
  {
    auto guard = a->lock.lock("set lock poisoned");
    const auto& members = a->object.values;
    first = new_value_vec(vm.heap, members.size(), 0);
    if (!first) return first.error();
    if (ErrorCode e = set_insert_all(*first, members.data(), members.size());
        e != ErrorCode::Ok) {
      return e;
    }
  }
  auto guard = b->lock.lock("set lock poisoned");
  const auto& second = b->object.values;
  // The first set's size is enough room for an intersection or a difference; a union may push past
  // it. {1, 2, 3} with {2, 3, 4} gives 1, 2, 3, 4 for Union, 2, 3 for Intersect and 1 for
  // Difference.
  auto result = new_set(vm.heap, first->size());
  if (!result) return result.error();
  auto& values = result->values;
  for (Slot& x : *first) {
    bool keep = true;
    if (op == Algebra::Intersect) keep = contains(second, x);
    if (op == Algebra::Difference) keep = !contains(second, x);
    if (!keep) continue;
    // The copies in `first` belong to this call, so they can be moved; the second set's members
    // still belong to a shared set and are cloned below.
    if (ErrorCode e = push_value(values, std::move(x)); e != ErrorCode::Ok) return e;
  }
  if (op == Algebra::Union) {
    for (const Slot& y : second) {
      if (contains(values, y)) continue;
      if (ErrorCode e = push_value(values, clone_slot(y)); e != ErrorCode::Ok) return e;
    }
  }
  // Unlocked before `out` is overwritten, since that assignment may drop the last hold on the
  // value stored there.
  guard.unlock();
  return finish_set(std::move(*result), out);
}

}  // namespace

ErrorCode set_new(Vm& vm, const Slot*, uint64_t argc, Slot& out) {
  if (argc != 0) return ErrorCode::Type;
  auto set = new_set(vm.heap, 0);
  if (!set) return set.error();
  return finish_set(std::move(*set), out);
}

ErrorCode set_contains(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2) return ErrorCode::Type;
  SharedSet* set = set_of(args[0]);
  if (!set || refused_member(args[1])) return ErrorCode::Type;
  bool found;
  {
    auto guard = set->lock.lock("set lock poisoned");
    found = contains(set->object.values, args[1]);
  }
  out = Slot(Value::boolean(found));
  return ErrorCode::Ok;
}

ErrorCode set_add(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2) return ErrorCode::Type;
  SharedSet* set = set_of(args[0]);
  if (!set || refused_member(args[1])) return ErrorCode::Type;
  Expected<SetObject, ErrorCode> result = unexpected(ErrorCode::Oom);
  {
    auto guard = set->lock.lock("set lock poisoned");
    const auto& members = set->object.values;
    const bool present = contains(members, args[1]);
    // A value already present still yields a new set, of the same size: adding 2 to {1, 2} copies
    // two members, while adding 3 makes room for three.
    uint64_t capacity = members.size();
    if (!present && !checked_add(capacity, 1, &capacity)) return ErrorCode::Oom;
    result = new_set(vm.heap, capacity);
    if (!result) return result.error();
    if (ErrorCode e = set_insert_all(result->values, members.data(), members.size());
        e != ErrorCode::Ok) {
      return e;
    }
    if (!present) {
      if (ErrorCode e = push_value(result->values, clone_slot(args[1])); e != ErrorCode::Ok) {
        return e;
      }
    }
  }
  return finish_set(std::move(*result), out);
}

ErrorCode set_union(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return set_algebra(vm, args, argc, out, Algebra::Union);
}
ErrorCode set_intersect(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return set_algebra(vm, args, argc, out, Algebra::Intersect);
}
ErrorCode set_difference(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return set_algebra(vm, args, argc, out, Algebra::Difference);
}

}  // namespace tuvo::vm
