// Moving value graphs into and out of the shared domain. A copy belongs to the calling
// machine and shares nothing mutable with its source: arrays, sets and maps are rebuilt
// with the same sharing and the same cycles, strings are copied into the machine's heap,
// composite values are rebuilt over copied elements, and information records are copied
// with their identity (information id, source id, revision) kept. Immutable payloads are
// shared by reference; a task cannot be copied (4).
//
// A source container is locked only while its element slots are read, never while its
// elements are copied, so copies made by several threads at once never wait on each other
// for long and never deadlock.
#pragma once

#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/identity_table.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct SnapshotContext;

// The copy of `source` into `out`, under the record memo (source record to its copy) and
// the capture context of one copy operation; on failure `out` is untouched.
[[nodiscard]] ErrorCode copy_shared_value(Vm& vm, const Slot& source, Slot& out,
                                          IdentityTable& records, SnapshotContext& ctx);

// The copy of an information record, registered with the machine's collector and marked as
// shared; the earlier copy when the memo holds one.
Expected<Rc<InformationRecord>, ErrorCode> copy_information_record(
    Vm& vm, const Rc<InformationRecord>& record, IdentityTable& records, SnapshotContext& ctx);

// The copies of a list of slots in order; the first failure stops it.
[[nodiscard]] ErrorCode copy_slot_list(Vm& vm, const std::vector<Slot>& source,
                                       std::vector<Slot>& out, IdentityTable& records,
                                       SnapshotContext& ctx);

// `copy_shared_value` under a fresh memo and a fresh capture context.
[[nodiscard]] ErrorCode copy_shared_fresh(Vm& vm, const Slot& source, Slot& out);

}  // namespace tuvo::vm
