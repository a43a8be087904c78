// Dataset rows in Tagged form: the row encoder (arrays and maps walked here so that their
// elements may be possibilities, distributions and correlated joint states, whose run-time
// identities become local ids "1", "2", ... in order of first use), the check every Tagged
// value of a dataset passes, and the conversion of one Tagged leaf into a value and back.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/info/tagged.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::runtime {

using vm::information_codec::Tagged;

// The most alternatives of a possibility or distribution, and rows of a joint, in a row.
inline constexpr uint64_t kRowLeafEntryLimit = 1024;

// The span over which local ids agree (all rows of one snapshot, of one batch).
struct RowEncodingContext {
  // Payload identity of a possibility or distribution to its local id.
  std::map<uint64_t, std::string> dependency_ids;
  struct Relationship {
    vm::Slot joint;  // keeps the key's address from being reused
    std::string id;
  };
  // A correlated joint state, by identity, to its local id.
  std::unordered_map<const vm::JointState*, Relationship> relationship_ids;
  // Arrays and maps whose encoding is in progress.
  std::unordered_set<const void*> open_containers;
  // Joint states met while building row evidence, kept alive for the batch's bindings.
  std::vector<vm::Slot> joint_handles;
};

// A register slot in Tagged form, checked: 17 at depth 65 or more or for a leaf of 0 or more
// than 1024 entries; 37 for side data, a cycle, a support value that is not a scalar or
// state, or what the information encoder refuses; 38 for weights that do not match the
// support or a value that does not survive the round trip.
Expected<Tagged, ErrorCode> encode_row_value(RowEncodingContext& ctx, const vm::Slot& slot,
                                             uint64_t depth);

// 17 beyond depth 64 or for an oversized leaf; 38 for unsorted or repeated map keys, a
// definite, or a leaf that does not come back the same from a private machine; 16 passed on.
[[nodiscard]] ErrorCode check_tagged_value(const Tagged& value, uint64_t depth);

// Each result row encoded at depth 0, in order; the first failure fails them all.
Expected<std::vector<Tagged>, ErrorCode> collect_snapshot_rows(RowEncodingContext& ctx,
                                                               std::span<const vm::Slot> rows);

// ---- The leaf conversion ---------------------------------------------------------------------

// The value of a Tagged leaf built in `vm`: a possibility or distribution needs a canonical
// decimal id (36) and 1..1024 entries (17) of scalar kinds (37); weights must be Reals (36);
// the builders' own failures are passed on. Other variants go through the information decoder.
vm::SlotResult rebuild_information_leaf(const Tagged& leaf, vm::Vm& vm);
// A rebuilt value in Tagged form again, keeping the stored leaf's dependency or relationship
// id; a definite stays a definite around its inner value.
Expected<Tagged, ErrorCode> leaf_to_tagged(const vm::Slot& value, const Tagged& stored);
// Same variant and equal members: texts byte for byte, two numbers as floats, two bit texts
// byte for byte (a number never equals a bit text), lists element by element.
inline bool tagged_equal(const Tagged& a, const Tagged& b) { return a == b; }

}  // namespace tuvo::runtime
