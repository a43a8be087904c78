// Declared-type conformance, interface membership and the object value check.
#include "vm/objects/declared_types.hpp"

#include <algorithm>
#include <string>

#include "vm/objects/class_instances.hpp"
#include "vm/values/equality.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/tensor/tensor_args.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Decides whether a runtime value conforms to a declared type name, and separately whether a value
// is built only from supported kinds of data. check_declared_type peels Information wrappers from
// uncertain slots, settles interfaces and class handles itself, and hands what remains to
// check_value_type, which knows the built-in names and value objects. check_object_value is an
// independent recursive walk over containers. Both check_value_type and check_object_value spend
// the VM's instruction budget through charge_unit and stop at the same depth cap, so a large or
// deeply nested value ends in an error code instead of unbounded work.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr uint64_t kMaxCheckDepth = 64;
constexpr std::string_view kInformationOpen = "Information<";

// The wrapped name T of "Information<T>", or none.
std::optional<std::string_view> information_inner(std::string_view name) {
  // The prefix is 12 characters and the closing bracket one more, so 13 is the shortest accepted
  // name, and it yields an empty inner name. "Information<map>" has 16 characters, so the inner
  // part is 16 - 12 - 1 = 3 long: "map". One layer comes off per call; nested wrappers need
  // repeated calls.
  if (name.size() < 13 || !name.starts_with(kInformationOpen) || !name.ends_with('>')) {
    return std::nullopt;
  }
  return name.substr(kInformationOpen.size(), name.size() - kInformationOpen.size() - 1);
}

bool derived_by_snapshot(const Slot& s) {
  return s.derivation && s.derivation->operation && s.derivation->operation->view() == "snapshot";
}

// One unit of the instruction budget, after the cancel flag.
ErrorCode charge_unit(Vm& vm) {
  // Cancellation is tested first, so a cancelled run reports Cancelled even when its budget is
  // also used up. A refused call leaves the counter unchanged.
  if (vm.cancel_flag && vm.cancel_flag->is_set()) return ErrorCode::Cancelled;
  if (vm.instructions >= vm.instruction_limit) return ErrorCode::Limit;
  ++vm.instructions;
  return kOk;
}

// The first interface of the object types named `qualified`, in key order.
bool is_declared_interface(const Vm& vm, std::string_view qualified) {
  if (!vm.object_types) return false;
  // The match is on the descriptor's own qualified name, not on the map key, hence the scan over
  // the entries. Null descriptors are skipped.
  for (const auto& [key, d] : *vm.object_types) {
    if (d && d->kind == "interface" && d->qualified_name == qualified) return true;
  }
  return false;
}

// Applies `check` to every alternative of a possibility or every path value of a paths value;
// the first failure, else Ok.
template <class F>
ErrorCode each_outcome(const Value& v, F&& check) {
  // Callers must test is_outcome_set first, because whatever is not a possibility is read as a
  // paths value. A set with no outcomes passes.
  if (v.is(Variant::Possibility)) {
    for (const Slot& alt : v.get<Variant::Possibility>()->alternatives) {
      if (ErrorCode e = check(alt); e != kOk) return e;
    }
  } else {
    for (const PathEntry& p : v.get<Variant::Paths>()->entries) {
      if (ErrorCode e = check(p.value); e != kOk) return e;
    }
  }
  return kOk;
}

bool is_outcome_set(const Value& v) { return v.is(Variant::Possibility) || v.is(Variant::Paths); }

ErrorCode to_status(const Expected<DescriptorRef, ErrorCode>& r) { return r ? kOk : r.error(); }

// Step 5 of the value rules: a built-in name against the value; none for other names.
std::optional<ErrorCode> builtin_match(Vm& vm, const Value& v, std::string_view n) {
  // A known name that does not fit gives Type, while an unknown name gives none at the end. The
  // caller relies on that difference to go on to object types.
  auto is = [&](Variant want) { return v.is(want) ? kOk : ErrorCode::Type; };
  if (n == "number") return is(Variant::Number);
  if (n == "string") return is(Variant::String);
  if (n == "bool") return is(Variant::Bool);
  if (n == "null") return is(Variant::Null);
  if (n == "array") return is(Variant::Array);
  if (n == "map") return is(Variant::Map);
  if (n == "STATE") return is(Variant::State);
  if (n == "STATE_DIST") return is(Variant::StateDist);
  if (n == "Tensor") return is(Variant::Tensor);
  if (n == "Dynamic") return kOk;
  if (n == "Shape") {
    // Shape has no variant of its own: the value must convert to a shape, and the converter's
    // error is passed on unchanged.
    auto shape = shape_from_array(vm.heap, v);
    return shape ? kOk : shape.error();
  }
  return std::nullopt;
}

}  // namespace

std::string resolve_type_name(std::string_view name, const bytecode::Descriptor& owner) {
  // A name with a slash counts as already qualified. Any other name borrows the owner's prefix up
  // to its last slash: with owner "a/b/C", "D" becomes "a/b/D". An owner without a slash gives
  // "/D".
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const std::string& q = owner.qualified_name;
  const size_t slash = q.rfind('/');
  std::string out = slash == std::string::npos ? std::string() : q.substr(0, slash);
  out += '/';
  out += name;
  return out;
}

bool is_uncertain(const Slot& slot) {
  // A slot can be uncertain through what is attached to it, information or a snapshot derivation,
  // or through the kind of its value alone.
  return slot.information || derived_by_snapshot(slot) || slot.value.is(Variant::JointState) ||
         slot.value.is(Variant::Possibility) || slot.value.is(Variant::Paths);
}

Expected<DescriptorRef, ErrorCode> implements_interface(Vm& vm, const Slot& slot,
                                                        std::string_view name) {
  DescriptorRef d;
  if (slot.value.is(Variant::ValueObject)) {
    d = slot.value.get<Variant::ValueObject>()->descriptor;
  } else if (slot.value.is(Variant::Class)) {
    const ClassHandle& h = *slot.value.get<Variant::Class>();
    // The handle must belong to this VM and its entry must still be obtainable before its class is
    // consulted; otherwise the upgrade error is returned in place of a type mismatch.
    auto entry = upgrade_same_object(vm.vm_identity_token, h.vm_identity, h.entry);
    if (!entry) return unexpected(entry.error());
    d = h.klass;
  } else {
    return unexpected(ErrorCode::Type);
  }
  // The name is compared as a whole string, so callers pass the qualified form from
  // resolve_type_name.
  if (!d || std::find(d->implements.begin(), d->implements.end(), name) == d->implements.end()) {
    return unexpected(ErrorCode::Type);
  }
  return d;
}

ErrorCode check_declared_type(Vm& vm, const Slot& slot, std::string_view type,
                              const bytecode::Descriptor& owner) {
  // Only an uncertain slot may satisfy Information<T> here. For a certain one the wrapper stays on
  // the name, matches no built-in or object type further down, and check_value_type answers Type.
  if (auto inner = information_inner(type); inner && is_uncertain(slot)) {
    Slot v = resolve_slot(slot);
    if (v.value.is(Variant::JointState)) {
      // A joint state stands in for a map once its wrapper is removed; builtin_match would refuse
      // it because its variant is not Map.
      if (*inner == "map" || *inner == "Dynamic") return kOk;
      return check_declared_type(vm, v, *inner, owner);
    }
    if (is_outcome_set(v.value)) {
      // Every outcome has to fit the inner type. For Information<number>, a possibility of 1 and
      // "x" fails with Type at the second alternative.
      return each_outcome(v.value, [&](const Slot& s) {
        return check_declared_type(vm, s, *inner, owner);
      });
    }
    return check_declared_type(vm, v, *inner, owner);
  }
  const std::string qualified = resolve_type_name(type, owner);
  // Interfaces are looked up before the built-in names, so an interface declared beside the owner
  // takes precedence over a built-in of the same name.
  if (is_declared_interface(vm, qualified)) {
    if (slot.information) return ErrorCode::UnresolvedValue;
    return to_status(implements_interface(vm, slot, qualified));
  }
  // This must precede the information test: Dynamic accepts a slot that still carries information,
  // whereas other names report it as unresolved.
  if (type == "Dynamic") return kOk;
  if (slot.information) return ErrorCode::UnresolvedValue;
  if (slot.value.is(Variant::Class)) {
    const ClassHandle& h = *slot.value.get<Variant::Class>();
    auto entry = upgrade_same_object(vm.vm_identity_token, h.vm_identity, h.entry);
    if (!entry) return entry.error();
    // "Self" means the owner itself and so skips the prefix rule, which would have produced a
    // sibling type called Self.
    const std::string want = type == "Self" ? owner.qualified_name : qualified;
    return h.klass && h.klass->qualified_name == want ? kOk : ErrorCode::Type;
  }
  return check_value_type(vm, slot, type, owner, 0);
}

ErrorCode check_value_type(Vm& vm, const Slot& slot, std::string_view type,
                           const bytecode::Descriptor& owner, uint64_t depth) {
  if (depth >= kMaxCheckDepth) return ErrorCode::Limit;
  std::string_view name = type;
  // Only a derived slot without information may shed wrappers. The other branch pays one unit and
  // rejects a wrapped name outright.
  if (slot.derivation && !slot.information) {
    for (uint64_t passes = 0;; ++passes) {
      // Wrappers count toward the depth cap together with recursion, so a long chain of them
      // cannot outrun it.
      if (passes + depth >= kMaxCheckDepth) return ErrorCode::Limit;
      // The pass that finds no wrapper is charged too: Information<Information<number>> costs
      // three units.
      if (ErrorCode e = charge_unit(vm); e != kOk) return e;
      auto inner = information_inner(name);
      if (!inner) break;
      if (!derived_by_snapshot(slot)) return ErrorCode::Type;
      name = *inner;
      if (slot.value.is(Variant::JointState) && (name == "map" || name == "Dynamic")) return kOk;
      if (is_outcome_set(slot.value)) {
        return each_outcome(slot.value, [&](const Slot& s) {
          return check_value_type(vm, s, name, owner, depth + 1);
        });
      }
    }
  } else {
    if (ErrorCode e = charge_unit(vm); e != kOk) return e;
    if (information_inner(name)) return ErrorCode::Type;
  }
  const std::string qualified = resolve_type_name(name, owner);
  if (is_declared_interface(vm, qualified)) return to_status(implements_interface(vm, slot, qualified));
  if (auto builtin = builtin_match(vm, slot.value, name)) return *builtin;
  if (slot.value.is(Variant::ValueObject)) {
    const DescriptorRef& d = slot.value.get<Variant::ValueObject>()->descriptor;
    const std::string want = name == "Self" ? owner.qualified_name : qualified;
    // An equal name is not enough for a value object; its descriptor must also pass
    // has_equal_object_type against this VM.
    return d && d->qualified_name == want && has_equal_object_type(vm, *d) ? kOk : ErrorCode::Type;
  }
  return ErrorCode::Type;
}

// Walks a value depth first. snapshot_mode says that an enclosing container came from a snapshot,
// and path holds the identities of the containers now being visited, restored to its former state
// on return.
ErrorCode check_object_value(Vm& vm, const Slot& slot, bool snapshot_mode,
                             std::vector<const void*>& path, uint64_t depth) {
  if (depth >= kMaxCheckDepth) return ErrorCode::Limit;
  if (ErrorCode e = charge_unit(vm); e != kOk) return e;
  if (slot.information || slot.claim || slot.planned_effect) return ErrorCode::UnsupportedValue;
  const Value& v = slot.value;
  bool descend_mode = snapshot_mode;
  switch (v.variant()) {
    case Variant::Null:
    case Variant::Number:
    case Variant::Bool:
    case Variant::String:
    case Variant::State:
    case Variant::StateDist:
    case Variant::Tensor:
      return kOk;
    case Variant::Array:
    case Variant::Map:
    case Variant::Adt:
    case Variant::ValueObject:
      // Once on, the mode stays on for everything below. A container outside it can switch it on
      // for its own elements through its derivation.
      if (!snapshot_mode) descend_mode = derived_by_snapshot(slot);
      break;
    case Variant::JointState:
    case Variant::Possibility:
    case Variant::Paths:
      // Outcome sets and joint states are accepted only within a snapshot or when they were
      // derived by one themselves.
      if (!snapshot_mode && !derived_by_snapshot(slot)) return ErrorCode::UnsupportedValue;
      descend_mode = true;
      break;
    default:
      return ErrorCode::UnsupportedValue;
  }
  const void* object = v.identity();
  // Only enclosing containers are compared, so an array holding itself is refused while the same
  // array appearing twice as a sibling is visited, and charged, twice.
  if (std::find(path.begin(), path.end(), object) != path.end()) return ErrorCode::UnsupportedValue;
  path.push_back(object);
  for (uint64_t i = 0;; ++i) {
    // The walk needs no length: the first index that yields no element ends it.
    SlotResult element = collection_element_at(v, i);
    if (!element.ok()) break;
    if (ErrorCode e = check_object_value(vm, element.slot, descend_mode, path, depth + 1);
        e != kOk) {
      path.pop_back();
      return e;
    }
  }
  path.pop_back();
  return kOk;
}

ErrorCode check_object_value(Vm& vm, const Slot& slot) {
  // The outermost call starts outside snapshot mode with an empty path at depth zero.
  std::vector<const void*> path;
  return check_object_value(vm, slot, false, path, 0);
}

}  // namespace tuvo::vm
