// Possibility, distribution and table-joint builders.
#include "vm/prob/builders.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/fatal.hpp"
#include "vm/values/equality.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/equal_index.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

// Raw slots and text become possibility, distribution and joint records here in a fixed order:
// check kinds and numbers, drop, refuse or merge duplicates, transfer the kept values into the
// machine, then allocate. Duplicates are found through an EqualIndex that maps a hash to a
// position in the list built so far, so the index and the list must grow together. The
// finite-joint route flattens nested arrays and feeds the table builder, which reads its names
// text with the dependency-identity parser. Arrays are copied out under their lock, so checks and
// transfers run without holding it.
constexpr ErrorCode kOk = ErrorCode::Ok;

// The tolerance is absolute. Ten weights of 0.1 miss 1 only by rounding and pass, while three of
// 0.333 give 0.999 and fail; a sum that overflowed to infinity fails too.
bool weights_sum_to_one(double sum) { return std::isfinite(sum) && std::fabs(sum - 1) <= 1e-12; }

// The slot must already be known to hold an array. The result is a snapshot: later writes to the
// array do not change its list of slots.
std::vector<Slot> elements_of(const Slot& array) {
  SharedArray& a = *array.value.get<Variant::Array>();
  auto guard = a.lock.lock("array lock poisoned");
  return std::vector<Slot>(a.object.slots().begin(), a.object.slots().end());
}

// Captures every slot into the machine under one context.
ErrorCode capture_all(Vm& vm, std::vector<Slot>& slots) {
  SnapshotContext ctx = new_snapshot_context();
  for (Slot& s : slots) {
    SlotResult r = transfer_value(vm, s, ctx);
    // A failure leaves the earlier slots already replaced, so the caller has to drop the list, as
    // both callers do by returning the code.
    if (!r.ok()) return r.error();
    s = std::move(r.slot);
  }
  return kOk;
}

// The length of the Unicode white-space character at the start of `s`, or 0.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  // Reading past the end yields 0, which matches none of the continuation bytes below, so a
  // sequence cut short at the end of the text counts as no space.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xE2 && at(1) == 0x80) {
    const unsigned char c = at(2);
    // These third bytes cover U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
  }
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

bool admissible_alternative(const Value& v) {
  switch (v.variant()) {
    case Variant::JointState:
    case Variant::Kernel:
    case Variant::Network:
    case Variant::Function:
    case Variant::Task:
    case Variant::StateDist: return false;
    // A variant not named above is admitted. Possibilities, distributions and paths therefore
    // pass, and callers that cannot take them need a test of their own, as the evidence check in
    // conditioning has.
    default: return true;
  }
}

SlotResult build_possibility(Vm& vm, std::span<const Slot> alternatives) {
  if (alternatives.empty()) return ErrorCode::Format;
  Possibility p;
  EqualIndex taken;
  for (const Slot& s : alternatives) {
    if (!admissible_alternative(s.value)) return ErrorCode::Type;
    const uint64_t h = value_eq_hash(s);
    // The hash narrows the search and value_eq decides, so a hash collision does not drop a
    // distinct value.
    if (taken.find(h, [&](uint64_t i) { return value_eq(p.alternatives[i], s); }) >= 0) continue;
    // The index must be given the size before the push, because that is the position the new
    // alternative takes.
    taken.add(h, p.alternatives.size());
    p.alternatives.push_back(s);
  }
  // Transfer follows the duplicate check, so dropped values cost nothing, and the identity counter
  // advances only once every kept value is captured.
  if (ErrorCode e = capture_all(vm, p.alternatives); e != kOk) return e;
  p.id = vm.next_dependency_id++;
  return possibility_slot(vm, std::move(p));
}

SlotResult build_distribution(Vm& vm, std::span<const Slot> pairs) {
  if (pairs.empty()) return ErrorCode::InvalidDistribution;
  Possibility p;
  std::vector<double> weights;
  EqualIndex taken;
  double sum = 0;
  for (const Slot& pair : pairs) {
    if (!pair.value.is(Variant::Array)) return ErrorCode::Type;
    std::vector<Slot> items = elements_of(pair);
    if (items.size() != 2) return ErrorCode::Type;
    if (!admissible_alternative(items[0].value) || !items[1].value.is_number()) {
      return ErrorCode::Type;
    }
    const double w = items[1].value.as_number();
    if (!std::isfinite(w) || !(w > 0)) return ErrorCode::InvalidDistribution;
    const uint64_t h = value_eq_hash(items[0]);
    // A repeated value is refused here, whereas a possibility drops it and a joint table adds the
    // weights together.
    if (taken.find(h, [&](uint64_t i) { return value_eq(p.alternatives[i], items[0]); }) >= 0) {
      return ErrorCode::InvalidDistribution;
    }
    taken.add(h, p.alternatives.size());
    sum += w;
    // The value is moved out only after hashing and comparing. Alternatives and weights are pushed
    // in step, so index i means the same entry in both.
    p.alternatives.push_back(std::move(items[0]));
    weights.push_back(w);
  }
  if (!weights_sum_to_one(sum)) return ErrorCode::InvalidDistribution;
  if (ErrorCode e = capture_all(vm, p.alternatives); e != kOk) return e;
  p.weights = std::move(weights);
  p.id = vm.next_dependency_id++;
  return possibility_slot(vm, std::move(p));
}

// The pieces are views into `text`, which must outlive them. For "a, b;;c " the result is "a", "b"
// and "c ".
std::vector<std::string_view> split_name_list(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t cut = text.find_first_of(",;");
    std::string_view piece = text.substr(0, cut);
    // Emptiness is tested before the spaces are stripped. So "a,,b" gives two pieces but "a, ,b"
    // gives three with an empty middle one, which the identity parser rejects.
    if (!piece.empty()) {
      for (size_t n = leading_space(piece); n != 0; n = leading_space(piece)) piece.remove_prefix(n);
      pieces.push_back(piece);
    }
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return pieces;
}

Expected<DependencyIdentity, ErrorCode> parse_dependency_identity(std::string_view text,
                                                                  uint64_t expected) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return unexpected(ErrorCode::Format);
  // The kind word is compared exactly, without trimming, so a space before it or before the colon
  // is a format error.
  const std::string_view word = text.substr(0, colon);
  DependencyIdentity id;
  if (word == "correlated") {
    id.kind = 1;
  } else if (word == "independent") {
    id.kind = 0;
  } else if (word == "conditional") {
    id.kind = 2;
  } else {
    return unexpected(ErrorCode::Format);
  }
  for (std::string_view piece : split_name_list(text.substr(colon + 1))) {
    if (piece.empty()) return unexpected(ErrorCode::Format);
    if (std::find(id.names.begin(), id.names.end(), piece) != id.names.end()) {
      return unexpected(ErrorCode::InvalidDependency);
    }
    // The count is tested after the repeat check, so "a,a" with one expected name reports the
    // repeated name and not the wrong count.
    if (id.names.size() >= expected) return unexpected(ErrorCode::Format);
    id.names.emplace_back(piece);
  }
  if (id.names.size() < expected) return unexpected(ErrorCode::Format);
  return id;
}

Expected<JointState, ErrorCode> table_joint_record(Vm& vm, std::string_view names,
                                                   std::span<const Slot> values,
                                                   std::span<const double> weights, uint64_t rows,
                                                   uint64_t variables) {
  if (rows == 0 || variables == 0) return unexpected(ErrorCode::Format);
  // The prefix lets the table share the identity parser. The joined text is a temporary, but the
  // parsed names are strings of their own and stay valid.
  auto parsed = parse_dependency_identity("correlated:" + std::string(names), variables);
  if (!parsed) return unexpected(parsed.error());
  // Dividing avoids the overflow that rows × variables could have: 6 values over 2 variables cover
  // at most 3 rows.
  if (values.size() / variables < rows || weights.size() < rows) {  // the caller's sizes
    fatal("joint table shorter than its row count");
  }
  std::vector<size_t> order(variables);
  std::iota(order.begin(), order.end(), size_t{0});
  // Columns are stored in name order; order[i] is the input column that lands in place i. For
  // names "b,a" the order is {1, 0}, so an input row [1, 2] is stored as [2, 1].
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return parsed->names[x] < parsed->names[y]; });
  JointState joint;
  EqualIndex taken;
  double sum = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    const double w = weights[r];
    if (!std::isfinite(w) || !(w > 0)) return unexpected(ErrorCode::InvalidDistribution);
    sum += w;
    JointRow row;
    row.weight = w;
    for (size_t i = 0; i < variables; ++i) {
      const Slot& v = values[r * variables + order[i]];
      if (!admissible_alternative(v.value)) return unexpected(ErrorCode::Type);
      // Each later row is compared with the first kept row, which is enough to hold every column
      // to one kind.
      if (!joint.rows.empty() && value_kind(v.value) != value_kind(joint.rows[0].values[i].value)) {
        return unexpected(ErrorCode::Type);
      }
      row.values.push_back(v);
    }
    // Rows equal value by value merge into the first one seen.
    const uint64_t h = row_eq_hash(row.values);
    const int64_t same = taken.find(h, [&](uint64_t k) {
      const JointRow& kept = joint.rows[k];
      for (size_t i = 0; i < variables; ++i) {
        if (!value_eq(kept.values[i], row.values[i])) return false;
      }
      return true;
    });
    if (same >= 0) {
      // Merging leaves `sum` untouched, because each input row was counted before the search.
      joint.rows[static_cast<size_t>(same)].weight += w;
    } else {
      taken.add(h, joint.rows.size());
      joint.rows.push_back(std::move(row));
    }
  }
  if (!weights_sum_to_one(sum)) return unexpected(ErrorCode::InvalidDistribution);
  SnapshotContext ctx = new_snapshot_context();
  for (JointRow& row : joint.rows) {
    for (Slot& v : row.values) {
      SlotResult c = transfer_value(vm, v, ctx);
      if (!c.ok()) return unexpected(c.error());
      v = std::move(c.slot);
    }
    // The sum may be off by up to 1e-12, and this division takes that remainder out of the stored
    // weights.
    row.weight /= sum;
  }
  for (size_t i : order) {
    auto s = new_string(*vm.heap, parsed->names[i]);
    if (!s) return unexpected(s.error());
    joint.names.push_back(std::move(*s));
  }
  // Row 0 exists because rows is above 0 and the first row has nothing to merge with.
  for (const Slot& v : joint.rows[0].values) {
    joint.kinds.push_back(static_cast<uint8_t>(value_kind(v.value)));
  }
  joint.dependency = 1;
  // The bit of value 2 in these flags is the one joint_condition requires.
  joint.flags = 15;
  return joint;
}

SlotResult build_joint_state(Vm& vm, std::string_view names, std::span<const Slot> values,
                             std::span<const double> weights, uint64_t rows, uint64_t variables) {
  auto joint = table_joint_record(vm, names, values, weights, rows, variables);
  if (!joint) return joint.error();
  return joint_state_slot(vm, std::move(*joint));
}

SlotResult build_finite_joint(Vm& vm, const Slot& rows, std::string_view names) {
  if (!rows.value.is(Variant::Array)) return ErrorCode::Type;
  std::vector<Slot> items = elements_of(rows);
  if (items.empty()) return ErrorCode::Type;
  if (!items[0].value.is(Variant::Array)) return ErrorCode::Format;
  // The first row fixes the width, and its last cell is the weight. Rows [1, 2, 0.5] and [3, 4,
  // 0.5] give k = 3, the values 1, 2, 3, 4 and two variables.
  const size_t k = elements_of(items[0]).size();
  if (k < 2) return ErrorCode::Format;
  std::vector<Slot> values;
  std::vector<double> weights;
  values.reserve(items.size() * (k - 1));
  for (const Slot& item : items) {
    if (!item.value.is(Variant::Array)) return ErrorCode::Type;
    std::vector<Slot> row = elements_of(item);
    if (row.size() != k) return ErrorCode::Format;
    if (!row.back().value.is_number()) return ErrorCode::Type;
    weights.push_back(row.back().value.as_number());
    for (size_t i = 0; i + 1 < k; ++i) values.push_back(std::move(row[i]));
  }
  return build_joint_state(vm, names, values, weights, items.size(), k - 1);
}

Expected<JointState, ErrorCode> reclaim_unique_joint(const Slot& joint) {
  if (!joint.value.is(Variant::JointState)) return unexpected(ErrorCode::Type);
  // The record is copied, so the joint behind the slot keeps its own.
  return JointState(*joint.value.get<Variant::JointState>());
}

}  // namespace tuvo::vm
