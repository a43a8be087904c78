// Dataset identities: digests over length-prefixed parts, the source row label, and the
// walks over live and stored provenance.
#include "runtime/dataset/identity.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/utf8.hpp"
#include "runtime/dataset/canonical_decimal.hpp"

namespace tuvo::runtime {

namespace {

using vm::Derivation;
using vm::Rc;

// Hashed as the first part of a derivation id, which keeps these ids apart from the path digests
// made with the same part encoding. Changing the text changes each id, so stored ids would no
// longer match.
constexpr std::string_view kDerivationDomain = "tuvo.dataset.derivation.v1";
// What one stack entry, cache entry or emitted identity holds besides its texts.
constexpr uint64_t kEntryBytes = 96;
constexpr uint64_t kIdentityBytes = sizeof(NodeIdentity) + 64;

// A null string reads as empty, so the comparisons below need no null check. The view borrows from
// the string object; whatever outlives the node has to copy it.
std::string_view text_of(const Rc<vm::StringObject>& s) {
  return s ? s->view() : std::string_view();
}

// Decided by the summary alone, whatever the operation. Such a node brings its own row id in its
// label, while other nodes take the row id of the node above them.
bool is_row_source(const Derivation& d) {
  const std::string_view details = text_of(d.summary);
  return details == "source_row" || details == "dataset_row";
}

// Narrower than is_row_source: the operation must match too. These are the nodes at which
// collect_source_rows stops, and their label is read by parse_source_row_label.
bool is_source_row_node(const Derivation& d) {
  return text_of(d.operation) == "dataset_source" && text_of(d.summary) == "source_row";
}

// Upper-case letters give -1, so a digest has a single accepted spelling.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Two digits make one byte, high half first: "1f" gives 1 << 4 | 15 = 31. Any other length than 64
// or any character outside 0-9 and a-f gives nullopt.
std::optional<Sha256Digest> parse_hex_digest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256Digest out{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The source "ab" and the row "7" give "2:ab1:7". The lengths count bytes and tell the parser
// where each id ends, so an id may itself contain a colon or digits.
std::string source_row_label(std::string_view source_id, std::string_view row_id) {
  std::string out = std::to_string(source_id.size());
  out += ':';
  out += source_id;
  out += std::to_string(row_id.size());
  out += ':';
  out += row_id;
  return out;
}

// Reverses source_row_label. For "2:ab1:7" the first pass reads length 2, takes "ab" and leaves
// `at` at 4; the second reads length 1, takes "7" and ends at 7, the size of the text. A length
// outside 1 to 128, or bytes that are not UTF-8, gives Corruption.
Expected<SourceRow, ErrorCode> parse_source_row_label(std::string_view text) {
  std::string fields[2];
  size_t at = 0;
  for (std::string& field : fields) {
    const size_t colon = text.find(':', at);
    if (colon == std::string_view::npos) return unexpected(ErrorCode::Corruption);
    const auto length = parse_canonical_decimal(text.substr(at, colon - at));
    if (!length || *length < 1 || *length > 128) return unexpected(ErrorCode::Corruption);
    at = colon + 1;
    // `at` is at most the size here, being one past a colon that was found, so the subtraction
    // cannot wrap.
    if (text.size() - at < *length) return unexpected(ErrorCode::Corruption);
    const std::string_view bytes = text.substr(at, *length);
    if (!platform::is_valid_utf8(bytes)) return unexpected(ErrorCode::Corruption);
    field = std::string(bytes);
    at += *length;
  }
  // Bytes left after the second field are refused, so a label cannot carry more than the two ids.
  if (at != text.size()) return unexpected(ErrorCode::Corruption);
  return SourceRow{std::move(fields[0]), std::move(fields[1])};
}

// ---- Part digests ----------------------------------------------------------------------------

void PartDigest::length(uint64_t n) {
  // The bytes are laid out lowest first by shifting, so the digest does not depend on the
  // machine's byte order: 258 is hashed as 02 01 and six zeros.
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(n >> (8 * i));
  platform::sha256_update(state_, le, 8);
}
// The length in front keeps neighbouring parts apart: "ab", "c" and "a", "bc" would otherwise hash
// the same bytes.
void PartDigest::text(std::string_view bytes) {
  length(bytes.size());
  platform::sha256_update(state_, bytes);
}
// An integer is a part like the others: its size, 8, and then its value, for which length() serves
// as the eight-byte writer. It adds 16 bytes to the hash.
void PartDigest::integer(uint64_t n) {
  length(8);
  length(n);
}
void PartDigest::digest(const Sha256Digest& d) {
  length(d.size());
  platform::sha256_update(state_, d.data(), d.size());
}

namespace {
// The word separates the numberings, so row 3, exclusion 3 and predicate 3 start from different
// paths.
Sha256Digest root_path(std::string_view word, uint64_t index) {
  PartDigest h;
  h.text(word);
  h.integer(index);
  return h.finish();
}
}  // namespace

Sha256Digest row_path(uint64_t row) { return root_path("row", row); }
Sha256Digest exclusion_path(uint64_t exclusion) { return root_path("exclusion", exclusion); }
Sha256Digest predicate_path(uint64_t exclusion) { return root_path("predicate", exclusion); }
Sha256Digest cell_path(uint64_t row, std::string_view key) {
  PartDigest h;
  h.text("cell");
  h.integer(row);
  h.text(key);
  return h.finish();
}
// A path is built step by step from its root: the second input of the node at row 0 has
// input_path(row_path(0), 1). Two inputs of one node thus differ by position even when they are
// the same kind of operation.
Sha256Digest input_path(const Sha256Digest& parent, uint64_t position) {
  PartDigest h;
  h.digest(parent);
  h.integer(position);
  return h.finish();
}

std::string derivation_id(std::string_view query_id, std::string_view plan_digest,
                          std::string_view source_revision, const Sha256Digest& operator_path,
                          std::string_view operation, std::string_view output_row_id,
                          std::span<const std::string> input_row_ids) {
  // The order of the parts is part of the id's definition. The input row ids come last and carry
  // their own lengths, so their number needs no part of its own. The inputs' derivation ids do not
  // enter the hash.
  PartDigest h;
  h.text(kDerivationDomain);
  h.text(query_id);
  h.text(plan_digest);
  h.text(source_revision);
  h.digest(operator_path);
  h.text(operation);
  h.text(output_row_id);
  for (const std::string& id : input_row_ids) h.text(id);
  return platform::digest_to_hex(h.finish());
}

// The position in the table is the numeric code, so reordering the names changes what gets
// written. A code past the end gives an empty view; the same holds for the two functions below.
std::string_view derivation_kind_name(uint32_t kind) noexcept {
  static constexpr std::array<std::string_view, 8> kNames = {
      "evidence", "assumption", "operation",     "observation",
      "path",     "sample",     "approximation", "resolution"};
  return kind < kNames.size() ? kNames[kind] : std::string_view();
}
std::string_view derivation_exactness_name(uint32_t exactness) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"exact", "sample", "approximate"};
  return exactness < kNames.size() ? kNames[exactness] : std::string_view();
}
std::string_view derivation_outcome_name(uint32_t outcome) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"success", "unresolved",
                                                             "unsupported", "error"};
  return outcome < kNames.size() ? kNames[outcome] : std::string_view();
}

// ---- Walks over live provenance ----------------------------------------------------------------

IdentityContext::IdentityContext(vm::Rc<vm::Heap> heap, std::string query, std::string plan,
                                 std::string revision)
    : source_revision(std::move(revision)),
      query_id(std::move(query)),
      plan_digest(std::move(plan)),
      meter(std::move(heap)) {}

namespace {

// A node whose inputs are still being visited, with the row id and path it will be named by.
struct WalkEntry {
  Rc<Derivation> node;  // also keeps the cache key's address from being reused
  std::string row_id;
  Sha256Digest path;
  // Index of the next input to look at; once it reaches the number of inputs, the node can be
  // named.
  uint64_t next = 0;
};

// An estimate for the meter: the texts' lengths plus flat allowances for the record and for each
// listed string.
uint64_t identity_bytes(const NodeIdentity& n) {
  uint64_t b = kIdentityBytes + n.id.size() + n.operation.size() + n.output_row_id.size() +
               n.operator_path.size() + n.reason.size() + n.label.size() + n.details.size();
  for (const std::string& s : n.input_ids) b += s.size() + 32;
  for (const std::string& s : n.input_row_ids) b += s.size() + 32;
  return b;
}

// Names the node of the finished entry and records it.
ErrorCode complete_node(IdentityContext& ctx, const WalkEntry& entry) {
  const Derivation& d = *entry.node;
  NodeIdentity n;
  n.operation = std::string(text_of(d.operation));
  n.input_ids.reserve(d.inputs.size());
  n.input_row_ids.reserve(d.inputs.size());
  // Each input must have been named before its user, an order row_identity_digest ensures. A null
  // or unnamed input gives Corruption.
  for (const Rc<Derivation>& input : d.inputs) {
    auto it = input ? ctx.cache.find(input.get()) : ctx.cache.end();
    if (it == ctx.cache.end()) return ErrorCode::Corruption;
    n.input_ids.push_back(it->second.id);
    // The same choice of row id that row_identity_digest makes when it descends to an input.
    n.input_row_ids.push_back(is_row_source(*input) ? std::string(text_of(input->label))
                                                    : entry.row_id);
  }
  n.output_row_id = entry.row_id;
  n.id = derivation_id(ctx.query_id, ctx.plan_digest, ctx.source_revision, entry.path,
                       n.operation, n.output_row_id, n.input_row_ids);
  n.operator_path = platform::digest_to_hex(entry.path);
  n.kind = std::string(derivation_kind_name(d.kind));
  n.exactness = std::string(derivation_exactness_name(d.exactness));
  n.outcome = std::string(derivation_outcome_name(d.outcome));
  n.reason = std::string(text_of(d.reason));
  n.label = std::string(text_of(d.label));
  n.details = std::string(text_of(d.summary));
  // Charged before anything is recorded, so a refusal leaves the cache and the node list as they
  // were.
  if (ErrorCode e = ctx.meter.add(identity_bytes(n)); e != ErrorCode::Ok) return e;
  // The entry's reference to the node goes into the cache with the id, since the key is a bare
  // address. This must come before the next line, which moves `n` away.
  ctx.cache.emplace(&d, IdentityContext::Cached{entry.node, n.id});
  ctx.nodes.push_back(std::move(n));
  return ErrorCode::Ok;
}

}  // namespace

// Depth-first walk with its own stack, so a deep graph does not use up the call stack. Nodes are
// named after their inputs: if A and B both use S, and a root uses A and B, the order is S, A, B,
// root. S keeps the id it got by way of A, because the cache in `ctx` outlasts the walk and also
// serves later calls.
Expected<std::string, ErrorCode> row_identity_digest(IdentityContext& ctx,
                                                     const Rc<Derivation>& root,
                                                     std::string_view row_id,
                                                     const Sha256Digest& path) {
  if (!root) return unexpected(ErrorCode::UnsupportedValue);
  // Separate from ctx.meter because the stack lives only for this call, while the identities stay
  // with the context.
  HeapMeter stack_meter(ctx.meter.heap());
  std::vector<WalkEntry> stack;
  if (ErrorCode e = stack_meter.add(kEntryBytes + row_id.size()); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  stack.push_back(WalkEntry{root, std::string(row_id), path, 0});
  while (!stack.empty()) {
    // Counts named and open nodes together. A cycle's nodes would stay open and pile up on the
    // stack, so this bound ends such a walk as well.
    if (ctx.cache.size() + stack.size() > kIdentityNodeLimit) return unexpected(ErrorCode::Limit);
    WalkEntry& top = stack.back();
    // Children are checked before they are pushed, so this catches a root named by an earlier
    // call. It keeps its earlier id, and this call's row id and path go unused.
    if (ctx.cache.count(top.node.get())) {
      stack_meter.remove(kEntryBytes + top.row_id.size());
      stack.pop_back();
      continue;
    }
    const Derivation& d = *top.node;
    if (top.next < d.inputs.size()) {
      // Advanced before descending, so the walk resumes at the following input when this entry is
      // on top again.
      const uint64_t m = top.next++;
      const Rc<Derivation>& child = d.inputs[m];
      if (!child) return unexpected(ErrorCode::Corruption);
      if (ctx.cache.count(child.get())) continue;
      std::string child_row =
          is_row_source(*child) ? std::string(text_of(child->label)) : top.row_id;
      if (ErrorCode e = stack_meter.add(kEntryBytes + child_row.size()); e != ErrorCode::Ok) {
        return unexpected(e);
      }
      // Taken from `top` before the push, which may reallocate the stack and leave that reference
      // dangling.
      Sha256Digest child_path = input_path(top.path, m);
      stack.push_back(WalkEntry{child, std::move(child_row), child_path, 0});
      continue;
    }
    if (ErrorCode e = complete_node(ctx, top); e != ErrorCode::Ok) return unexpected(e);
    stack_meter.remove(kEntryBytes + top.row_id.size());
    stack.pop_back();
  }
  // The lookup finds the root: its entry leaves the stack only once it is in the cache.
  return ctx.cache.find(root.get())->second.id;
}

Expected<std::string, ErrorCode> predicate_identity_digest(IdentityContext& ctx,
                                                           const Rc<Derivation>& node,
                                                           std::string_view row_id,
                                                           uint64_t exclusion) {
  return row_identity_digest(ctx, node, row_id, predicate_path(exclusion));
}

// Lists the source rows below the node in input order, without descending past them. A row reached
// by two routes is listed twice. Finding none gives UnsupportedValue.
Expected<std::vector<SourceRow>, ErrorCode> collect_source_rows(const vm::Rc<vm::Heap>& heap,
                                                                const Rc<Derivation>& node) {
  if (!node) return unexpected(ErrorCode::UnsupportedValue);
  HeapMeter meter(heap);
  // Bare pointers suffice: `node` holds the root, and each node holds its inputs.
  std::vector<const Derivation*> stack{node.get()};
  std::vector<SourceRow> out;
  // Without a visited set, a graph that shares nodes could be walked exponentially often;
  // the step bound of the stored walks keeps this one finite too.
  uint64_t steps = kStoredWalkBudget;
  while (!stack.empty()) {
    if (steps-- == 0) return unexpected(ErrorCode::Limit);
    const Derivation* d = stack.back();
    stack.pop_back();
    if (out.size() + stack.size() > kIdentityNodeLimit) return unexpected(ErrorCode::Limit);
    if (is_source_row_node(*d)) {
      auto row = parse_source_row_label(text_of(d->label));
      if (!row) return unexpected(row.error());
      if (ErrorCode e = meter.add(kEntryBytes + row->source_id.size() + row->row_id.size());
          e != ErrorCode::Ok) {
        return unexpected(e);
      }
      out.push_back(std::move(*row));
      continue;
    }
    if (ErrorCode e = meter.add(8 * d->inputs.size()); e != ErrorCode::Ok) return unexpected(e);
    // Pushed last to first, so the first input is popped first: for inputs A, B the stack receives
    // B, then A. The decrement inside the test lets the unsigned index stop at 0.
    for (size_t k = d->inputs.size(); k-- > 0;) {
      if (!d->inputs[k]) return unexpected(ErrorCode::Corruption);
      stack.push_back(d->inputs[k].get());
    }
  }
  if (out.empty()) return unexpected(ErrorCode::UnsupportedValue);
  return out;
}

// ---- Walks over stored nodes -------------------------------------------------------------------

Expected<std::vector<SourceRow>, ErrorCode> stored_source_rows(
    const vm::Rc<vm::Heap>& heap, std::string_view start, const std::vector<NodeIdentity>& nodes,
    const NodeIndex& index, uint64_t& budget) {
  HeapMeter meter(heap);
  const std::string start_id(start);
  // Points at the local copy of the start id and then at ids inside `nodes`, so `nodes` must stay
  // unchanged during the walk.
  std::vector<const std::string*> stack{&start_id};
  std::vector<SourceRow> out;
  while (!stack.empty()) {
    // The budget belongs to the caller and goes down by one per id popped, repeats included, so
    // several walks can share one bound.
    if (budget == 0) return unexpected(ErrorCode::Limit);
    --budget;
    const std::string& id = *stack.back();
    stack.pop_back();
    auto it = index.find(id);
    // An id without an entry, or an entry past the end of the nodes, means the stored graph is
    // inconsistent.
    if (it == index.end() || it->second >= nodes.size()) return unexpected(ErrorCode::Corruption);
    const NodeIdentity& n = nodes[it->second];
    if (n.details == "source_row" && n.operation == "dataset_source") {
      auto row = parse_source_row_label(n.label);
      if (!row) return unexpected(row.error());
      if (ErrorCode e = meter.add(kEntryBytes + row->source_id.size() + row->row_id.size());
          e != ErrorCode::Ok) {
        return unexpected(e);
      }
      out.push_back(std::move(*row));
      continue;
    }
    if (ErrorCode e = meter.add(8 * n.input_ids.size()); e != ErrorCode::Ok) return unexpected(e);
    for (size_t k = n.input_ids.size(); k-- > 0;) stack.push_back(&n.input_ids[k]);
  }
  // Unlike the walk over live nodes, which answers UnsupportedValue, a stored graph that leads to
  // no source row counts as corrupt.
  if (out.empty()) return unexpected(ErrorCode::Corruption);
  return out;
}

Expected<std::vector<RowDecision>, ErrorCode> stored_row_decisions(
    const vm::Rc<vm::Heap>& heap, std::string_view start, const std::vector<NodeIdentity>& nodes,
    const NodeIndex& index, uint64_t& budget) {
  HeapMeter meter(heap);
  const std::string start_id(start);
  std::vector<const std::string*> stack{&start_id};
  // Views of the same strings the stack points at. The set keeps shared nodes from being expanded
  // twice and makes a cycle end.
  std::unordered_set<std::string_view> visited;
  std::vector<uint64_t> positions;
  while (!stack.empty()) {
    if (budget == 0) return unexpected(ErrorCode::Limit);
    --budget;
    const std::string& id = *stack.back();
    stack.pop_back();
    if (visited.count(id)) continue;
    auto it = index.find(id);
    if (it == index.end() || it->second >= nodes.size()) return unexpected(ErrorCode::Corruption);
    const NodeIdentity& n = nodes[it->second];
    if (ErrorCode e = meter.add(kEntryBytes + 8 * n.input_ids.size()); e != ErrorCode::Ok) {
      return unexpected(e);
    }
    visited.insert(id);
    positions.push_back(it->second);
    for (size_t k = n.input_ids.size(); k-- > 0;) stack.push_back(&n.input_ids[k]);
  }
  // The decisions follow the nodes' stored order, not the order in which the walk met them.
  std::sort(positions.begin(), positions.end());
  std::vector<RowDecision> out;
  for (uint64_t at : positions) {
    const NodeIdentity& n = nodes[at];
    // Filters whose details are not "dataset_row" are passed over; one that is a row filter must
    // have the reason "true", or the graph is corrupt.
    if (n.operation != "filter" || n.details != "dataset_row") continue;
    if (n.reason != "true") return unexpected(ErrorCode::Corruption);
    RowDecision d;
    d.operation = "filter";
    d.predicate_value = true;
    // The second input is taken as the predicate's node. With fewer than two inputs the field
    // keeps its default.
    if (n.input_ids.size() >= 2) d.predicate_derivation = n.input_ids[1];
    out.push_back(std::move(d));
  }
  return out;
}

// Compares position by position, so the same decisions in another order are unequal.
bool decisions_equal(std::span<const RowDecision> a, std::span<const RowDecision> b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].predicate_value != b[k].predicate_value || a[k].operation != b[k].operation ||
        a[k].predicate_derivation != b[k].predicate_derivation) {
      return false;
    }
  }
  return true;
}

}  // namespace tuvo::runtime
