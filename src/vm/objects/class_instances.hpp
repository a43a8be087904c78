// Class instances and object identity: how an instance is allocated and charged, how it is
// tied to the machine that made it, how it is carried into another machine (adoption, a copy
// with fresh identity), when two descriptors are the same type, and the reachability check
// that keeps an instance under construction from escaping before its fields are set.
//
// The handle is the identity; the `ArenaEntry` with the fields is held strongly only by the
// machine's class arena, so a handle that outlives its entry fails every use with 18.
#pragma once

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm {

struct Vm;
struct SnapshotContext;

// Bytes charged per field (plus one) of a class instance, and per element of arena capacity.
inline constexpr uint64_t kInstanceFieldBytes = 104;
inline constexpr uint64_t kArenaElementBytes = 8;

// A new instance of `klass` under construction: n empty fields, 104 × (n + 1) bytes, 2
// collector nodes and 5n + 1 edges reserved, appended to the class arena. On failure nothing
// stays and the arena keeps its length.
Expected<Rc<ClassHandle>, ErrorCode> alloc_class_instance(Vm& vm, const DescriptorRef& klass);

// The instance as seen from `vm`: itself when it is this machine's, else a complete copy made
// once per context (22 unfinished or locked, 18 reclaimed, 4 an unset field).
Expected<Rc<ClassHandle>, ErrorCode> adopt_class_instance(Vm& vm, const Rc<ClassHandle>& handle,
                                                          SnapshotContext& ctx);

// Whether two descriptors agree in every member.
bool descriptor_equal(const bytecode::Descriptor& a, const bytecode::Descriptor& b);

// Whether some descriptor of the machine's object types equals `d`.
bool has_equal_object_type(const Vm& vm, const bytecode::Descriptor& d);

// The entry of a handle that belongs to the machine of `token`, or 18.
Expected<Rc<ArenaEntry>, ErrorCode> upgrade_same_object(const Rc<VmIdentityToken>& token,
                                                        const Rc<VmIdentityToken>& vm_identity,
                                                        const Weak<ArenaEntry>& entry);

// Ok when nothing the slot reaches is an instance of another machine, a reclaimed one, or an
// unfinished one that is not under construction here with every field set. Charges one unit
// of the instruction budget per slot visited (17), reads the cancel flag (19).
ErrorCode check_reachable_objects(Vm& vm, const Slot& slot);

}  // namespace tuvo::vm
