// Dataset identities: content-addressed names for the provenance a query's rows, cells,
// exclusions and predicates carry, and the walks that compute them over live derivation
// nodes and re-check them over stored node records.
//
// Every digest hashes a list of parts, each its byte length as a little-endian u64 followed
// by its bytes, fed to the digest one by one. A node gets one identity per query: the
// context caches it by node identity, so rows that share source rows, filter nodes and
// predicates cost one walk of the shared part. All walks use explicit stacks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "platform/sha256.hpp"
#include "runtime/dataset/heap_meter.hpp"
#include "vm/prob/derivation.hpp"

namespace tuvo::runtime {

using platform::Sha256Digest;

// The most provenance nodes one query names, and the steps one pass over stored nodes takes.
inline constexpr uint64_t kIdentityNodeLimit = 100'000;
inline constexpr uint64_t kStoredWalkBudget = 5'000'000;

// 64 lowercase hexadecimal characters to 32 bytes; anything else gives none.
std::optional<Sha256Digest> parse_hex_digest(std::string_view text);

// One row of one dataset source.
struct SourceRow {
  std::string source_id;
  std::string row_id;
  bool operator==(const SourceRow&) const = default;
};

// The label of a source row node: "{len}:{source id}{len}:{row id}".
std::string source_row_label(std::string_view source_id, std::string_view row_id);
// Its reader: 38 for a non-canonical or out-of-range length (1..128), missing bytes, bytes
// that are not UTF-8 or anything after the second field.
Expected<SourceRow, ErrorCode> parse_source_row_label(std::string_view text);

// A digest over length-prefixed parts.
class PartDigest {
 public:
  void text(std::string_view bytes);
  void integer(uint64_t n);
  void digest(const Sha256Digest& d);
  Sha256Digest finish() { return platform::sha256_finish(state_); }

 private:
  void length(uint64_t n);
  platform::Sha256State state_;
};

// Root paths and the path of input m below a node at `parent`.
Sha256Digest row_path(uint64_t row);
Sha256Digest cell_path(uint64_t row, std::string_view key);
Sha256Digest exclusion_path(uint64_t exclusion);
Sha256Digest predicate_path(uint64_t exclusion);
Sha256Digest input_path(const Sha256Digest& parent, uint64_t position);

std::string derivation_id(std::string_view query_id, std::string_view plan_digest,
                          std::string_view source_revision, const Sha256Digest& operator_path,
                          std::string_view operation, std::string_view output_row_id,
                          std::span<const std::string> input_row_ids);

// One named provenance node, as the snapshot's evidence stores it.
struct NodeIdentity {
  std::string id;
  std::string operation;
  std::vector<std::string> input_ids;
  std::vector<std::string> input_row_ids;
  std::string output_row_id;
  std::string operator_path;
  std::string kind;
  std::string exactness;
  std::string outcome;
  std::string reason;
  std::string label;
  std::string details;
};

// The names of a node's kind (0..7), exactness (0..2) and outcome (0..3) codes; a code out
// of range gives the empty text.
std::string_view derivation_kind_name(uint32_t kind) noexcept;
std::string_view derivation_exactness_name(uint32_t exactness) noexcept;
std::string_view derivation_outcome_name(uint32_t outcome) noexcept;

// The identities of one query run. The cache and `nodes` are charged to the machine's heap
// while the context lives.
struct IdentityContext {
  IdentityContext(vm::Rc<vm::Heap> heap, std::string query_id, std::string plan_digest,
                  std::string source_revision);

  std::string source_revision;
  std::vector<NodeIdentity> nodes;  // in completion order: inputs before their users
  std::string query_id;
  std::string plan_digest;

  struct Cached {
    vm::Rc<vm::Derivation> node;  // keeps the key's address from being reused
    std::string id;
  };
  std::unordered_map<const vm::Derivation*, Cached> cache;
  HeapMeter meter;
};

// The derivation id of `root` (walking and naming every node below it not yet cached),
// or 17 past the node limit, 38 for an input missing from the cache, 16 for memory.
Expected<std::string, ErrorCode> row_identity_digest(IdentityContext& ctx,
                                                     const vm::Rc<vm::Derivation>& root,
                                                     std::string_view row_id,
                                                     const Sha256Digest& path);
Expected<std::string, ErrorCode> predicate_identity_digest(IdentityContext& ctx,
                                                           const vm::Rc<vm::Derivation>& node,
                                                           std::string_view row_id,
                                                           uint64_t exclusion);

// The source rows below a live node, depth first with inputs in order, repeats kept: 37 when
// there are none, 17 past the node limit, 38 for a bad label, 16 for memory.
Expected<std::vector<SourceRow>, ErrorCode> collect_source_rows(
    const vm::Rc<vm::Heap>& heap, const vm::Rc<vm::Derivation>& node);

// A filter decision found among stored nodes.
struct RowDecision {
  std::string operation;  // "filter"
  bool predicate_value = true;
  std::optional<std::string> predicate_derivation;
};

using NodeIndex = std::unordered_map<std::string, uint64_t>;

// The stored walks share the caller's budget: each step takes one unit, and none left is 17.
// An unknown id is 38. Source rows keep repeats (38 when there are none); decisions come in
// stored order, each filter decision needing the reason "true" (38).
Expected<std::vector<SourceRow>, ErrorCode> stored_source_rows(
    const vm::Rc<vm::Heap>& heap, std::string_view start, const std::vector<NodeIdentity>& nodes,
    const NodeIndex& index, uint64_t& budget);
Expected<std::vector<RowDecision>, ErrorCode> stored_row_decisions(
    const vm::Rc<vm::Heap>& heap, std::string_view start, const std::vector<NodeIdentity>& nodes,
    const NodeIndex& index, uint64_t& budget);

// Element by element, for lists of equal length.
bool decisions_equal(std::span<const RowDecision> a, std::span<const RowDecision> b);

}  // namespace tuvo::runtime
