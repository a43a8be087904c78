// The operations that combine rows: group_by, aggregate and join, the group-key encoding and
// the derived ids of group and join rows.
//
// Groups and right rows are found through an index keyed by `value_key_hash` and confirmed
// with `value_key_eq`, giving the same result as comparing each row with every group or
// right row in order. Tracked mode charges the units that the comparison loop would: a row
// joining group g (0-based) g + 1, a row starting a group one per existing group, a left row
// of a join one per right row, failing at the same comparison. In plain mode, where no
// units are counted and no nodes made, an aggregate over a group_by folds each row into its
// group's value as the group is found, rather than building the groups and reading them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <optional>
#include <utility>

#include "platform/fatal.hpp"
#include "vm/dataset/plan_internal.hpp"
#include "vm/values/equality.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

constexpr uint32_t kMaxKeyDepth = 64;
constexpr uint64_t kIndexEntryBytes = 48;

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_double(std::string& out, double d) {
  if (d == 0) d = 0;  // negative zero is written as positive zero
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  put_u64(out, bits);
}

bool valid_state(BinaryState s) {
  if (!std::isfinite(s.p) || !std::isfinite(s.d_re) || !std::isfinite(s.d_im)) return false;
  if (s.p < 0 || s.p > 1) return false;
  if (s.d_re * s.d_re + s.d_im * s.d_im > 1) return false;
  if ((s.p == 0 || s.p == 1) && (s.d_re != 0 || s.d_im != 0)) return false;
  return true;
}

// The index's heap charge, grown in steps while the index lives.
class IndexCharge {
 public:
  explicit IndexCharge(Vm& vm) : vm_(vm) {}
  ErrorCode reserve(uint64_t entries) {
    if (entries <= paid_) return ErrorCode::Ok;
    const uint64_t want = std::max<uint64_t>(entries, std::max<uint64_t>(64, paid_ * 2));
    auto c = heap_charge(vm_.heap, (want - paid_) * kIndexEntryBytes);
    if (!c) return c.error();
    charges_.push_back(std::move(*c));
    paid_ = want;
    return ErrorCode::Ok;
  }

 private:
  Vm& vm_;
  uint64_t paid_ = 0;
  std::vector<HeapCharge> charges_;
};

// Ids (groups or key classes) by key hash: an open-addressing table probed linearly. The
// ids of one hash are met in the order they were added, as no id is ever removed.
class KeyIndex {
 public:
  // The first id under `hash` for which `is_key(id)` holds, or none.
  template <class IsKey>
  std::optional<uint32_t> find(uint64_t hash, IsKey&& is_key) const {
    if (cells_.empty()) return std::nullopt;
    for (uint64_t i = home(hash);; i = (i + 1) & mask_) {
      const Cell& c = cells_[i];
      if (!c.used) return std::nullopt;
      if (c.hash == hash && is_key(c.id)) return c.id;
    }
  }
  void add(uint64_t hash, uint32_t id) {
    if ((count_ + 1) * 2 > cells_.size()) grow();
    place(Cell{hash, id, 1});
    ++count_;
  }

 private:
  struct Cell {
    uint64_t hash = 0;
    uint32_t id = 0;
    uint32_t used = 0;
  };
  uint64_t home(uint64_t hash) const {
    return (hash * 0x9E3779B97F4A7C15ULL) >> shift_;
  }
  void place(const Cell& cell) {
    uint64_t i = home(cell.hash);
    while (cells_[i].used) i = (i + 1) & mask_;
    cells_[i] = cell;
  }
  void grow() {
    std::vector<Cell> old = std::move(cells_);
    const uint64_t size = old.empty() ? 64 : old.size() * 2;
    cells_.assign(size, Cell{});
    mask_ = size - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    // Cells are moved in probe order, starting after an empty cell (the table is at most
    // half full), so the ids of one hash keep the order in which they were added.
    const uint64_t n = old.size();
    uint64_t start = 0;
    while (start < n && old[start].used) ++start;
    for (uint64_t k = 1; k <= n; ++k) {
      const Cell& c = old[(start + k) % n];
      if (c.used) place(c);
    }
  }
  std::vector<Cell> cells_;
  uint64_t mask_ = 0;
  unsigned shift_ = 64;
  uint64_t count_ = 0;
};

// The ids (groups or key classes) of string keys met before, by string object: the rows of
// one table often share one string object per distinct text, whose lookup then needs
// neither hashing nor comparison. Strings are immutable and each entry holds its string, so
// an object's address is not reused for another text while its entry lives. Only ids that
// never change are stored.
class StringIdCache {
 public:
  std::optional<int64_t> find(const Value& key) const {
    if (!key.is_string() || entries_.empty()) return std::nullopt;
    const Entry& e = entries_[slot(key)];
    if (e.text.get() != key.as_string()) return std::nullopt;
    return e.id;
  }
  void put(const Value& key, int64_t id) {
    if (!key.is_string()) return;
    if (entries_.empty()) entries_.resize(uint64_t{1} << kBits);  // made on first use
    Entry& e = entries_[slot(key)];
    e.text = key.share<Variant::String>();
    e.id = id;
  }

 private:
  static constexpr unsigned kBits = 12;
  struct Entry {
    Rc<StringObject> text;
    int64_t id = 0;
  };
  static uint64_t slot(const Value& key) {
    const auto address = reinterpret_cast<uintptr_t>(key.as_string());
    return ((address >> 4) * 0x9E3779B97F4A7C15ULL) >> (64 - kBits);
  }
  std::vector<Entry> entries_;
};

}  // namespace

ErrorCode encode_group_key(const Value& value, uint32_t depth, std::string& out) {
  if (depth > kMaxKeyDepth) return ErrorCode::Limit;
  auto fits = [&](uint64_t more) { return out.size() + more <= kLabelLimit; };
  switch (value.variant()) {
    case Variant::Null:
      if (!fits(1)) return ErrorCode::Limit;
      out.push_back('n');
      return ErrorCode::Ok;
    case Variant::Bool:
      if (!fits(1)) return ErrorCode::Limit;
      out.push_back(value.as_bool() ? 't' : 'f');
      return ErrorCode::Ok;
    case Variant::Number:
      if (!std::isfinite(value.as_number())) return ErrorCode::UnsupportedValue;
      if (!fits(9)) return ErrorCode::Limit;
      out.push_back('d');
      put_double(out, value.as_number());
      return ErrorCode::Ok;
    case Variant::String: {
      std::string_view s = value.string_view();
      if (!fits(9 + s.size())) return ErrorCode::Limit;
      out.push_back('s');
      put_u64(out, s.size());
      out.append(s);
      return ErrorCode::Ok;
    }
    case Variant::State: {
      BinaryState s = value.as_state();
      if (!valid_state(s)) return ErrorCode::UnsupportedValue;
      if (!fits(25)) return ErrorCode::Limit;
      out.push_back('q');
      put_double(out, s.p);
      put_double(out, s.d_re);
      put_double(out, s.d_im);
      return ErrorCode::Ok;
    }
    case Variant::Array: {
      std::vector<Slot> items;
      {
        SharedArray& a = *value.get<Variant::Array>();
        auto guard = a.lock.lock("array lock poisoned");
        items.assign(a.object.slots().begin(), a.object.slots().end());
      }
      if (!fits(9)) return ErrorCode::Limit;
      out.push_back('a');
      put_u64(out, items.size());
      for (const Slot& item : items) {
        if (ErrorCode e = encode_group_key(item.value, depth + 1, out); e != ErrorCode::Ok) {
          return e;
        }
      }
      return ErrorCode::Ok;
    }
    case Variant::Map: {
      std::vector<std::pair<Rc<StringObject>, Slot>> entries;
      {
        SharedMap& m = *value.get<Variant::Map>();
        auto guard = m.lock.lock("map lock poisoned");
        for (const MapEntry& e : m.object.entries) entries.emplace_back(e.key, e.value);
      }
      std::sort(entries.begin(), entries.end(),
                [](const auto& x, const auto& y) { return x.first->view() < y.first->view(); });
      if (!fits(9)) return ErrorCode::Limit;
      out.push_back('m');
      put_u64(out, entries.size());
      for (const auto& [key, item] : entries) {
        if (!fits(8 + key->length)) return ErrorCode::Limit;
        put_u64(out, key->length);
        out.append(key->view());
        if (ErrorCode e = encode_group_key(item.value, depth + 1, out); e != ErrorCode::Ok) {
          return e;
        }
      }
      return ErrorCode::Ok;
    }
    default:
      return ErrorCode::UnsupportedValue;
  }
}

Expected<std::string, ErrorCode> group_label(const Value& key) {
  std::string bytes;
  if (ErrorCode e = encode_group_key(key, 0, bytes); e != ErrorCode::Ok) return unexpected(e);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string label = "g" + std::to_string(bytes.size()) + ":";
  if (label.size() + 2 * bytes.size() > kLabelLimit) return unexpected(ErrorCode::Limit);
  label.reserve(label.size() + 2 * bytes.size());
  for (unsigned char c : bytes) {
    label.push_back(kHex[c >> 4]);
    label.push_back(kHex[c & 15]);
  }
  return label;
}

std::string join_label(std::string_view left, std::string_view right) {
  std::string label = "j" + std::to_string(left.size()) + ":";
  label.append(left);
  label.append(std::to_string(right.size()));
  label.push_back(':');
  label.append(right);
  return label;
}

namespace dataset_detail {

namespace {

struct Group {
  Slot row;        // the group row {"key": ..., "rows": [...]}
  Slot key;        // the key as read, for comparisons
  Rc<SharedArray> rows;
  std::string label;  // the group id, once made
  bool labelled = false;
};

// The group id from the group row's "key" entry, made once per group.
ErrorCode group_id(Group& g, std::string_view& out) {
  if (!g.labelled) {
    Slot key;
    if (ErrorCode e = read_cell(g.row, "key", key); e != ErrorCode::Ok) return e;
    auto label = group_label(key.value);
    if (!label) return label.error();
    g.label = std::move(*label);
    g.labelled = true;
  }
  out = g.label;
  return ErrorCode::Ok;
}

// The first index of the bucket whose key equals `key`, or none.
std::optional<uint32_t> first_equal(const KeyIndex& index, uint64_t hash, const Slot& key,
                                    const std::vector<Slot>& keys) {
  return index.find(hash, [&](uint32_t i) { return value_key_eq(keys[i], key); });
}

}  // namespace

ErrorCode group_by_rows(Vm& vm, const DatasetPlan& plan, Rows& out) {
  if (!plan.key.value.is_string()) return ErrorCode::Type;
  const std::string_view column = plan.key.value.string_view();
  auto parent = materialize_parent(vm, plan.input);
  if (!parent) return parent.error();
  Rows& rows = *parent;

  std::vector<Group> groups;
  std::vector<Slot> keys;  // the groups' keys, by group
  KeyIndex index;
  IndexCharge charge(vm);
  ColumnReader reader(column);
  StringIdCache cache;
  for (Slot& row : rows) {
    Slot key;
    if (ErrorCode e = read_key(vm, row, reader, key); e != ErrorCode::Ok) return e;
    bool matchable = true;
    uint64_t hash = 0;
    std::optional<uint32_t> found;
    if (auto cached = cache.find(key.value)) {
      found = static_cast<uint32_t>(*cached);
    } else {
      matchable = value_key_eq(key, key);
      hash = matchable ? value_key_hash(key) : 0;
      found = matchable ? first_equal(index, hash, key, keys) : std::nullopt;
      if (found) cache.put(key.value, *found);
    }
    if (found) {
      if (ErrorCode e = charge_row_units(vm, uint64_t{*found} + 1); e != ErrorCode::Ok) return e;
      Group& g = groups[*found];
      {
        auto guard = g.rows->lock.lock("array lock poisoned");
        if (ErrorCode e = push_value(g.rows->object.slots(), row); e != ErrorCode::Ok) return e;
      }
      if (tracked(vm) && (g.row.derivation || row.derivation)) {
        std::string_view label;
        if (ErrorCode e = group_id(g, label); e != ErrorCode::Ok) return e;
        const Slot previous = g.row;
        if (ErrorCode e = row_provenance(vm, g.row, "group_by", {&previous, &row}, label);
            e != ErrorCode::Ok) {
          return e;
        }
      }
      continue;
    }
    if (ErrorCode e = charge_row_units(vm, groups.size()); e != ErrorCode::Ok) return e;
    if (groups.size() >= UINT32_MAX) return ErrorCode::Limit;
    if (ErrorCode e = charge.reserve(groups.size() + 1); e != ErrorCode::Ok) return e;
    auto members = new_array_with_capacity(vm.heap, 1);
    if (!members) return members.error();
    if (ErrorCode e = push_value(members->slots(), row); e != ErrorCode::Ok) return e;
    Group g;
    g.rows = make_rc<SharedArray>(std::move(*members));
    Slot rows_slot = array_slot_from_object(g.rows);
    Slot key_cell;
    if (ErrorCode e = read_cell(row, reader, key_cell); e != ErrorCode::Ok) return e;
    auto map = new_shared_map(vm.heap, 2);
    if (!map) return map.error();
    MapObject& m = (*map)->object;
    if (ErrorCode e = map_insert(m, "key", std::move(key_cell), false); e != ErrorCode::Ok) {
      return e;
    }
    if (ErrorCode e = map_insert(m, "rows", std::move(rows_slot), false); e != ErrorCode::Ok) {
      return e;
    }
    g.row = map_slot_from_object(std::move(*map));
    if (tracked(vm) && row.derivation) {
      std::string_view label;
      if (ErrorCode e = group_id(g, label); e != ErrorCode::Ok) return e;
      if (ErrorCode e = row_provenance(vm, g.row, "group_by", {&row}, label); e != ErrorCode::Ok) {
        return e;
      }
    }
    if (matchable) index.add(hash, static_cast<uint32_t>(groups.size()));
    cache.put(key.value, static_cast<int64_t>(groups.size()));
    keys.push_back(std::move(key));
    groups.push_back(std::move(g));
  }
  out.clear();
  out.reserve(groups.size());
  for (Group& g : groups) out.push_back(std::move(g.row));
  return ErrorCode::Ok;
}

namespace {

enum class AggregateOp { Count, Sum, Min, Max, Mean };

struct AggregateRule {
  AggregateOp op = AggregateOp::Count;
  std::string_view name;
  Slot column;  // a string, except for count
};

Expected<AggregateRule, ErrorCode> read_aggregate_rule(const Slot& s) {
  if (!s.value.is(Variant::Array)) return unexpected(ErrorCode::Type);
  std::vector<Slot> items;
  {
    SharedArray& a = *s.value.get<Variant::Array>();
    auto guard = a.lock.lock("array lock poisoned");
    items.assign(a.object.slots().begin(), a.object.slots().end());
  }
  if (items.empty() || !items[0].value.is_string()) return unexpected(ErrorCode::Type);
  const std::string_view op = items[0].value.string_view();
  AggregateRule rule;
  if (op == "count") {
    if (items.size() != 1) return unexpected(ErrorCode::Type);
    rule.name = "count";
    return rule;
  }
  static constexpr std::pair<std::string_view, AggregateOp> kOps[] = {
      {"sum", AggregateOp::Sum}, {"min", AggregateOp::Min},
      {"max", AggregateOp::Max}, {"mean", AggregateOp::Mean}};
  for (const auto& [name, code] : kOps) {
    if (op != name) continue;
    if (items.size() != 2 || !items[1].value.is_string()) return unexpected(ErrorCode::Type);
    rule.op = code;
    rule.name = name;
    rule.column = items[1];
    return rule;
  }
  return unexpected(ErrorCode::Type);
}

// A cell that an aggregate may combine: a finite number, or a possibility or paths value
// whose alternatives all are (read through shared cells). 22 for distributions, joint
// states and state distributions, 4 for the rest.
ErrorCode check_aggregate_cell(const Slot& cell, uint32_t depth) {
  if (depth > kMaxKeyDepth) return ErrorCode::Limit;
  Slot s = resolve_slot(cell);
  if (s.is_empty()) return s.empty_code() == ErrorCode::Ok ? ErrorCode::Type : s.empty_code();
  const Value& v = s.value;
  switch (v.variant()) {
    case Variant::Number:
      return std::isfinite(v.as_number()) ? ErrorCode::Ok : ErrorCode::Type;
    case Variant::Distribution:
    case Variant::JointState:
    case Variant::StateDist:
      return ErrorCode::UnsupportedOperation;
    case Variant::Possibility: {
      if (possibility_has_weights(v)) return ErrorCode::UnsupportedOperation;
      for (const Slot& alt : v.get<Variant::Possibility>()->alternatives) {
        if (ErrorCode e = check_aggregate_cell(alt, depth + 1); e != ErrorCode::Ok) return e;
      }
      return ErrorCode::Ok;
    }
    case Variant::Paths:
      for (const PathEntry& p : v.get<Variant::Paths>()->entries) {
        if (ErrorCode e = check_aggregate_cell(p.value, depth + 1); e != ErrorCode::Ok) return e;
      }
      return ErrorCode::Ok;
    default:
      return ErrorCode::Type;
  }
}

// Combines two aggregate operands with the machine's binary operator (the seam through
// which possibility cells are lifted), giving the result a "pure" node when an operand has
// one.
ErrorCode combine(Vm& vm, const Slot& left, const Slot& right, uint32_t op,
                  std::string_view name, Slot& out) {
  Slot result;
  if (left.value.is_number() && right.value.is_number() && !left.has_links() &&
      !right.has_links()) {
    // Two plain numbers: the binary operator's scalar path, without its lifting and
    // write-back checks, which such operands never take.
    if (ErrorCode e = apply_scalar_operator(left, right, 0, op, result); e != ErrorCode::Ok) {
      return e;
    }
    if (!std::isfinite(result.value.as_number())) return ErrorCode::Type;
    out = std::move(result);
    return ErrorCode::Ok;
  }
  if (ErrorCode e = apply_value_operation(vm, left, right, 0, op, result); e != ErrorCode::Ok) {
    return e;
  }
  if (ErrorCode e = check_aggregate_cell(result, 0); e != ErrorCode::Ok) return e;
  if (left.derivation || right.derivation) {
    const Rc<Derivation> inputs[] = {left.derivation, right.derivation};
    result.derivation =
        new_provenance_value(vm, kDerivationOperation, name, inputs, "", 0, "pure", "none");
  }
  out = std::move(result);
  return ErrorCode::Ok;
}

// The running value of one group under "sum", "min", "max" or "mean".
struct Accumulator {
  Slot acc;
  uint64_t count = 0;
};

// Takes a member's cell into the accumulator: checked, then combined.
ErrorCode accumulate_cell(Vm& vm, const AggregateRule& rule, Accumulator& a, const Slot& cell) {
  const uint32_t op = rule.op == AggregateOp::Min ? 4 : rule.op == AggregateOp::Max ? 5 : 0;
  if (ErrorCode e = check_aggregate_cell(cell, 0); e != ErrorCode::Ok) return e;
  if (a.count++ == 0) {
    a.acc = cell;
    return ErrorCode::Ok;
  }
  Slot next;
  if (ErrorCode e = combine(vm, a.acc, cell, op, rule.name, next); e != ErrorCode::Ok) return e;
  a.acc = std::move(next);
  return ErrorCode::Ok;
}

// accumulate_cell for a plain number cell (no links) while the accumulator is empty or a
// plain number: the same checks and arithmetic as the binary operator's scalar path, with
// the running value updated in place.
ErrorCode accumulate_plain_number(const AggregateRule& rule, Accumulator& a, double r) {
  if (!std::isfinite(r)) return ErrorCode::Type;
  if (a.count++ == 0) {
    a.acc = Slot(Value::number(r));
    return ErrorCode::Ok;
  }
  const double l = a.acc.value.as_number();
  // Both operands are finite here, so min and max need no NaN cases.
  const double x = rule.op == AggregateOp::Min   ? (r < l ? r : l)
                   : rule.op == AggregateOp::Max ? (r > l ? r : l)
                                                 : l + r;
  if (!std::isfinite(x)) return ErrorCode::Type;
  a.acc.value = Value::number(x);
  return ErrorCode::Ok;
}

// Takes one member row into the accumulator: its cell (the rule's column, found through
// `column`) read, checked and combined.
ErrorCode accumulate(Vm& vm, const AggregateRule& rule, Accumulator& a, const Slot& member,
                     ColumnReader& column) {
  Slot cell;
  if (ErrorCode e = read_cell(member, column, cell); e != ErrorCode::Ok) return e;
  return accumulate_cell(vm, rule, a, cell);
}

// The value of a group from its accumulator: 0 or 4 for no members, the mean's division.
ErrorCode finish_aggregate(Vm& vm, const AggregateRule& rule, Accumulator& a, Slot& out) {
  if (a.count == 0) {
    if (rule.op != AggregateOp::Sum) return ErrorCode::Type;
    out = Slot(Value::number(0));
    return ErrorCode::Ok;
  }
  Slot acc = std::move(a.acc);
  if (rule.op == AggregateOp::Mean) {
    const Slot count(Value::number(static_cast<double>(a.count)));
    Slot quotient;
    if (ErrorCode e = apply_value_operation(vm, acc, count, 0, 3, quotient); e != ErrorCode::Ok) {
      return e;
    }
    if (ErrorCode e = check_aggregate_cell(quotient, 0); e != ErrorCode::Ok) return e;
    if (acc.derivation) {
      const Rc<Derivation> inputs[] = {acc.derivation};
      quotient.derivation =
          new_provenance_value(vm, kDerivationOperation, "mean", inputs, "", 0, "pure", "none");
    }
    acc = std::move(quotient);
  }
  out = std::move(acc);
  return ErrorCode::Ok;
}

ErrorCode aggregate_value(Vm& vm, const AggregateRule& rule, const std::vector<Slot>& members,
                          Slot& out) {
  if (rule.op == AggregateOp::Count) {
    if (ErrorCode e = charge_row_units(vm, members.size()); e != ErrorCode::Ok) return e;
    out = Slot(Value::number(static_cast<double>(members.size())));
    return ErrorCode::Ok;
  }
  Accumulator a;
  ColumnReader column(rule.column.value.string_view());
  for (const Slot& member : members) {
    if (ErrorCode e = charge_row_unit(vm); e != ErrorCode::Ok) return e;
    if (ErrorCode e = accumulate(vm, rule, a, member, column); e != ErrorCode::Ok) return e;
  }
  return finish_aggregate(vm, rule, a, out);
}

// The output row of a group: its key under `key_name`, then the value under the op's name.
SlotResult aggregate_row(Vm& vm, std::string_view key_name, Slot key, const AggregateRule& rule,
                         const Slot& value) {
  auto map = new_shared_map(vm.heap, 2);
  if (!map) return map.error();
  MapObject& m = (*map)->object;
  if (ErrorCode e = map_insert(m, key_name, std::move(key), false); e != ErrorCode::Ok) return e;
  if (ErrorCode e = map_insert(m, rule.name, value, false); e != ErrorCode::Ok) return e;
  return map_slot_from_object(std::move(*map));
}

// Plain mode, an aggregate over a group_by: one pass over the group_by's input that finds
// each row's group exactly as group_by does and takes the row into that group's value at
// once, instead of building the group rows and reading every row a second time. The result
// and the status are those of the two steps: a key that cannot be read fails at its row; a
// member that cannot be taken is the failure of its group, reported for the first failing
// group in creation order.
ErrorCode grouped_aggregate_rows(Vm& vm, const DatasetPlan& group_plan, const AggregateRule& rule,
                                 Rows& out) {
  const std::string_view column = group_plan.key.value.string_view();
  auto parent = materialize_parent_maps(vm, group_plan.input);
  if (!parent) return parent.error();
  struct Group {
    Slot key_cell;
    Accumulator value;
    uint64_t members = 0;
    ErrorCode failed = ErrorCode::Ok;
  };
  std::vector<Group> groups;
  std::vector<Slot> keys;
  KeyIndex index;
  IndexCharge charge(vm);
  ColumnReader reader(column);
  ColumnReader value_reader(rule.op == AggregateOp::Count ? std::string_view()
                                                           : rule.column.value.string_view());
  // The group of a key, made when it is new (the key cell cloned from the row).
  StringIdCache cache;
  auto group_of = [&](const Slot& key, const Slot& key_cell) -> Expected<uint32_t, ErrorCode> {
    if (auto cached = cache.find(key.value)) return static_cast<uint32_t>(*cached);
    const bool matchable = value_key_eq(key, key);
    const uint64_t hash = matchable ? value_key_hash(key) : 0;
    std::optional<uint32_t> found = matchable ? first_equal(index, hash, key, keys) : std::nullopt;
    if (found) {
      cache.put(key.value, *found);
      return *found;
    }
    if (groups.size() >= UINT32_MAX) return unexpected(ErrorCode::Limit);
    if (ErrorCode e = charge.reserve(groups.size() + 1); e != ErrorCode::Ok) return unexpected(e);
    const auto at = static_cast<uint32_t>(groups.size());
    if (matchable) index.add(hash, at);
    cache.put(key.value, at);
    keys.push_back(key);
    groups.push_back(Group{key_cell, {}, 0, ErrorCode::Ok});
    return at;
  };
  const bool counting = rule.op == AggregateOp::Count;
  MapRows& maps = *parent;
  constexpr uint64_t kAhead = 8;
  for (uint64_t i = 0; i < maps.size(); ++i) {
    // The row records are far apart in memory: the one kAhead rows on is fetched early, and
    // the previous row's reference is dropped while its record is still at hand (its lock
    // is no longer held).
    if (i + kAhead < maps.size() && maps[i + kAhead]) __builtin_prefetch(maps[i + kAhead].get());
    if (i > 0) maps[i - 1].reset();
    const Rc<SharedMap>& row_map = maps[i];
    if (!row_map) return ErrorCode::Type;
    SharedMap& map = *row_map;
    auto guard = map.lock.lock("map lock poisoned");
    const Slot* cell = reader.find(map.object);
    if (!cell) return ErrorCode::Type;
    if (key_reads_as_is(*cell)) {
      // The usual row: the key is compared, and a plain number taken, in place under the
      // row's lock, without copies of the cells.
      auto found = group_of(*cell, *cell);
      if (!found) return found.error();
      Group& g = groups[*found];
      ++g.members;
      if (counting || g.failed != ErrorCode::Ok) continue;
      const Slot* number = value_reader.find(map.object);
      if (!number) {
        g.failed = ErrorCode::Type;
        continue;
      }
      if (number->value.is_number() && !number->has_links() &&
          (g.value.count == 0 || (g.value.acc.value.is_number() && !g.value.acc.has_links()))) {
        g.failed = accumulate_plain_number(rule, g.value, number->value.as_number());
        continue;
      }
      Slot value_cell = *number;
      guard.unlock();
      g.failed = accumulate_cell(vm, rule, g.value, value_cell);
      continue;
    }
    guard.unlock();
    const Slot row(Value::shared<Variant::Map>(row_map));
    Slot key;
    if (ErrorCode e = read_key(vm, row, reader, key); e != ErrorCode::Ok) return e;
    Slot key_cell;
    if (ErrorCode e = read_cell(row, reader, key_cell); e != ErrorCode::Ok) return e;
    auto found = group_of(key, key_cell);
    if (!found) return found.error();
    Group& g = groups[*found];
    ++g.members;
    if (!counting && g.failed == ErrorCode::Ok) {
      g.failed = accumulate(vm, rule, g.value, row, value_reader);
    }
  }
  const std::string_view key_name = column;
  Rows result;
  result.reserve(groups.size());
  for (Group& g : groups) {
    if (g.failed != ErrorCode::Ok) return g.failed;
    Slot value;
    if (rule.op == AggregateOp::Count) {
      value = Slot(Value::number(static_cast<double>(g.members)));
    } else if (ErrorCode e = finish_aggregate(vm, rule, g.value, value); e != ErrorCode::Ok) {
      return e;
    }
    SlotResult row = aggregate_row(vm, key_name, std::move(g.key_cell), rule, value);
    if (!row.ok()) return row.error();
    result.push_back(std::move(row.slot));
  }
  out = std::move(result);
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode aggregate_rows(Vm& vm, const DatasetPlan& plan, Rows& out) {
  // The aggregate rule is read once, before the parent runs bytecode.
  auto rule = read_aggregate_rule(plan.aggregate);
  if (!rule) return rule.error();
  std::string_view key_name = "key";
  Rc<DatasetPlan> parent_plan;
  bool over_group_by = false;
  if (plan.input.value.is(Variant::Dataset)) {
    parent_plan = plan.input.value.share<Variant::Dataset>();
    if (parent_plan->kind == PlanKind::GroupBy && parent_plan->key.value.is_string()) {
      key_name = parent_plan->key.value.string_view();
      over_group_by = true;
    }
  }
  if (over_group_by && !tracked(vm)) {
    return grouped_aggregate_rows(vm, *parent_plan, *rule, out);
  }
  auto parent = materialize_parent(vm, plan.input);
  if (!parent) return parent.error();
  Rows& groups = *parent;
  for (Slot& group : groups) {
    Slot key;
    Slot members_slot;
    if (ErrorCode e = read_cell(group, "key", key); e != ErrorCode::Ok) return e;
    if (ErrorCode e = read_cell(group, "rows", members_slot); e != ErrorCode::Ok) return e;
    if (!members_slot.value.is(Variant::Array)) return ErrorCode::Type;
    std::vector<Slot> members;
    {
      SharedArray& a = *members_slot.value.get<Variant::Array>();
      auto guard = a.lock.lock("array lock poisoned");
      members.assign(a.object.slots().begin(), a.object.slots().end());
    }
    Slot value;
    if (ErrorCode e = aggregate_value(vm, *rule, members, value); e != ErrorCode::Ok) return e;
    if (tracked(vm)) {
      const Rc<Derivation> inputs[] = {group.derivation, value.derivation};
      value.derivation = new_provenance_value(vm, kDerivationOperation, rule->name, inputs, "", 0,
                                              "dataset_cell", "none");
    }
    SlotResult made = aggregate_row(vm, key_name, std::move(key), *rule, value);
    if (!made.ok()) return made.error();
    Slot row = std::move(made.slot);
    if (ErrorCode e = row_provenance(vm, row, "aggregate", {&group, &value}); e != ErrorCode::Ok) {
      return e;
    }
    group = std::move(row);
  }
  out = std::move(groups);
  return ErrorCode::Ok;
}

namespace {

using Entries = std::vector<std::pair<Rc<StringObject>, Slot>>;

bool same_key_text(const Rc<StringObject>& a, const Rc<StringObject>& b) {
  return a == b || a->view() == b->view();
}

// The entries of a map row, copied under its lock: 4 when the row is no map.
ErrorCode map_entries(const Slot& row, Entries& out) {
  if (!row.value.is(Variant::Map)) return ErrorCode::Type;
  SharedMap& m = *row.value.get<Variant::Map>();
  auto guard = m.lock.lock("map lock poisoned");
  out.clear();
  out.reserve(m.object.entries.size());
  for (const MapEntry& e : m.object.entries) out.emplace_back(e.key, e.value);
  return ErrorCode::Ok;
}

// Where each right entry goes in a joined row: `replaced[i]` is the right entry whose value
// takes left entry i's place (kNoEntry for none); returns the number of right entries added
// after the left ones.
constexpr uint32_t kNoEntry = UINT32_MAX;
uint64_t join_layout(const AccountedVec<MapEntry>& lefts, const Entries& right,
                     std::vector<uint32_t>& replaced) {
  replaced.assign(lefts.size(), kNoEntry);
  uint64_t added = 0;
  for (uint32_t r = 0; r < right.size(); ++r) {
    bool found = false;
    for (uint64_t i = 0; i < lefts.size(); ++i) {
      if (same_key_text(lefts[i].key, right[r].first)) {
        replaced[i] = r;
        found = true;
        break;
      }
    }
    if (!found) ++added;
  }
  return added;
}

// A joined row too small for a lookup index (`total` entries, as join_layout found), built
// straight from the left map, whose lock the caller holds, sharing the key strings.
SlotResult small_joined_row(Vm& vm, const AccountedVec<MapEntry>& lefts, const Entries& right,
                            const std::vector<uint32_t>& replaced, uint64_t total) {
  auto map = new_shared_map(vm.heap, total);
  if (!map) return map.error();
  AccountedVec<MapEntry>& entries = (*map)->object.entries;
  for (uint64_t i = 0; i < lefts.size(); ++i) {
    const Slot& value = replaced[i] == kNoEntry ? lefts[i].value : right[replaced[i]].second;
    if (ErrorCode e = entries.push(MapEntry{lefts[i].key, value}); e != ErrorCode::Ok) {
      return e;
    }
  }
  for (uint32_t r = 0; r < right.size(); ++r) {
    if (std::find(replaced.begin(), replaced.end(), r) != replaced.end()) continue;
    if (ErrorCode e = entries.push(MapEntry{right[r].first, right[r].second});
        e != ErrorCode::Ok) {
      return e;
    }
  }
  return map_slot_from_object(std::move(*map));
}

// Where the entries of joined rows go, kept per right row for the left rows' key layout:
// the rows of one table usually share their key strings, so the layout found for one left
// row holds for every later row with the same key objects in the same order (key texts
// decide the layout, and equal objects have equal texts).
class JoinLayouts {
 public:
  struct Layout {
    std::vector<uint32_t> replaced;  // as join_layout gives it
    std::vector<uint32_t> appended;  // the right entries added after the left ones, in order
    uint64_t total = 0;              // entries of the joined row
    uint64_t stamp = 0;              // the left layout it was found for; 0: none
  };
  explicit JoinLayouts(uint64_t right_rows) : layouts_(right_rows) {}

  // The layout of a left row with entries `lefts` joined with right row j (`right`).
  const Layout& get(const AccountedVec<MapEntry>& lefts, uint32_t j, const Entries& right) {
    if (!same_left_keys(lefts)) {
      left_keys_.clear();
      for (const MapEntry& e : lefts) left_keys_.push_back(e.key);
      ++stamp_;
    }
    Layout& l = layouts_[j];
    if (l.stamp != stamp_) {
      l.total = lefts.size() + join_layout(lefts, right, l.replaced);
      l.appended.clear();
      for (uint32_t r = 0; r < right.size(); ++r) {
        if (std::find(l.replaced.begin(), l.replaced.end(), r) == l.replaced.end()) {
          l.appended.push_back(r);
        }
      }
      l.stamp = stamp_;
    }
    return l;
  }

 private:
  bool same_left_keys(const AccountedVec<MapEntry>& lefts) const noexcept {
    if (lefts.size() != left_keys_.size()) return false;
    for (uint64_t i = 0; i < lefts.size(); ++i) {
      if (lefts[i].key.get() != left_keys_[i].get()) return false;
    }
    return true;
  }
  // Held, so that no other string takes one of their addresses while the layouts are kept.
  std::vector<Rc<StringObject>> left_keys_;  // empty: the layout of an empty left row
  uint64_t stamp_ = 1;
  std::vector<Layout> layouts_;  // by right row
};

// small_joined_row with the entries placed by a layout from JoinLayouts, appended to `out`.
// The map is new and seen by nothing else yet, so its entries are written in place, with the
// one write barrier the last of the pushes would have made.
ErrorCode laid_out_row(Vm& vm, const AccountedVec<MapEntry>& lefts, const Entries& right,
                       const JoinLayouts::Layout& layout, Rows& out) {
  auto map = new_shared_map(vm.heap, layout.total);
  if (!map) return map.error();
  AccountedVec<MapEntry>& entries = (*map)->object.entries;
  // new_shared_map reserves exactly `total` entries: filled with empty ones while the vector
  // has no cell (no barrier is owed for them), then overwritten.
  if (entries.capacity() != layout.total) fatal("joined row: map capacity differs from its size");
  Rc<CollectorCell> cell = std::move(entries.cell);
  entries.fill_to_capacity();
  entries.cell = std::move(cell);
  // An empty entry holds nothing to release, so each is remade as a copy in place: a cell
  // without links (nearly every one) by its value alone, the entry's links staying null.
  MapEntry* at = entries.data();
  auto put = [&](const Rc<StringObject>& key, const Slot& value) {
    std::construct_at(&at->key, key);
    if (value.has_links()) [[unlikely]] {
      std::construct_at(&at->value, value);
    } else {
      std::construct_at(&at->value.value, value.value);
    }
    ++at;
  };
  for (uint64_t i = 0; i < lefts.size(); ++i) {
    const uint32_t r = layout.replaced[i];
    put(lefts[i].key, r == kNoEntry ? lefts[i].value : right[r].second);
  }
  for (uint32_t r : layout.appended) put(right[r].first, right[r].second);
  if (entries.cell) collector_write_barrier_of(entries.cell);
  out.push_back(map_slot_from_object(std::move(*map)));
  return ErrorCode::Ok;
}

// The joined row: the left row's entries, then the right row's (`right`, read from the right
// row), a repeated name replacing the left value in place. A small row is built straight
// from the left map under its lock, sharing the key strings; `replaced` is scratch space.
SlotResult joined_row(Vm& vm, SharedMap& m, const Entries& right,
                      std::vector<uint32_t>& replaced) {
  auto guard = m.lock.lock("map lock poisoned");
  const AccountedVec<MapEntry>& lefts = m.object.entries;
  const uint64_t total = lefts.size() + join_layout(lefts, right, replaced);
  if (total <= kMapIndexMinEntries) return small_joined_row(vm, lefts, right, replaced, total);
  // Large enough for a lookup index, which map_insert builds.
  Entries entries;
  entries.reserve(total);
  for (uint64_t i = 0; i < lefts.size(); ++i) {
    entries.emplace_back(lefts[i].key,
                         replaced[i] == kNoEntry ? lefts[i].value : right[replaced[i]].second);
  }
  guard.unlock();
  for (uint32_t r = 0; r < right.size(); ++r) {
    if (std::find(replaced.begin(), replaced.end(), r) == replaced.end()) {
      entries.emplace_back(right[r]);
    }
  }
  return map_from_entries(vm, entries);
}

// The right rows by key: the rows whose keys `value_key_eq` equates form one class, its
// members in right order. Keys it equates with nothing (NaN and the like) join no class.
struct KeyClasses {
  std::vector<std::vector<uint32_t>> members;  // by class
  std::vector<uint32_t> first;                 // by class: the member whose key stands for it
  KeyIndex index;                              // key hash -> classes

  // The class of `key`, or -1.
  int64_t find(const Slot& key, const std::vector<Slot>& keys) const {
    if (!value_key_eq(key, key)) return -1;
    auto c = index.find(value_key_hash(key),
                        [&](uint32_t c) { return value_key_eq(keys[first[c]], key); });
    return c ? int64_t{*c} : -1;
  }
  void add(uint32_t row, const std::vector<Slot>& keys) {
    const Slot& key = keys[row];
    if (!value_key_eq(key, key)) return;
    const int64_t c = find(key, keys);
    if (c >= 0) {
      members[static_cast<size_t>(c)].push_back(row);
      return;
    }
    index.add(value_key_hash(key), static_cast<uint32_t>(members.size()));
    first.push_back(row);
    members.push_back({row});
  }
};

}  // namespace

ErrorCode join_rows(Vm& vm, const DatasetPlan& plan, Rows& out) {
  if (!plan.key.value.is_string() || !plan.right.value.is(Variant::Dataset) ||
      !plan.input.value.is(Variant::Dataset)) {
    return ErrorCode::Type;
  }
  const std::string_view column = plan.key.value.string_view();
  // Plain mode reads nothing of a left row but its map; tracked mode keeps whole rows.
  Rows lefts;
  MapRows left_maps;
  if (tracked(vm)) {
    auto left = materialize_parent(vm, plan.input);
    if (!left) return left.error();
    lefts = std::move(*left);
  } else {
    auto left = materialize_parent_maps(vm, plan.input);
    if (!left) return left.error();
    left_maps = std::move(*left);
  }
  auto right = materialize_parent(vm, plan.right);
  if (!right) return right.error();
  const Rows& rights = *right;

  // Right keys are read once, in order, and indexed; so are the right rows' entries.
  std::vector<Slot> right_keys;
  right_keys.reserve(rights.size());
  KeyClasses classes;
  IndexCharge charge(vm);
  if (ErrorCode e = charge.reserve(rights.size()); e != ErrorCode::Ok) return e;
  if (rights.size() >= UINT32_MAX) return ErrorCode::Limit;
  ColumnReader right_column(column);
  for (uint64_t j = 0; j < rights.size(); ++j) {
    Slot key;
    if (ErrorCode e = read_key(vm, rights[j], right_column, key); e != ErrorCode::Ok) return e;
    right_keys.push_back(std::move(key));
    classes.add(static_cast<uint32_t>(j), right_keys);
  }
  std::vector<Entries> right_entries(rights.size());
  std::vector<bool> entries_read(rights.size(), false);
  auto entries_of = [&](uint32_t j) -> Expected<const Entries*, ErrorCode> {
    if (!entries_read[j]) {
      if (ErrorCode e = map_entries(rights[j], right_entries[j]); e != ErrorCode::Ok) {
        return unexpected(e);
      }
      entries_read[j] = true;
    }
    return &right_entries[j];
  };
  std::vector<uint32_t> scratch;
  ColumnReader left_column(column);

  if (!tracked(vm)) {
    // Plain mode. The right rows' entries are read at once. A left row whose key reads as it
    // is (a scalar or a string: the read consults no changing state) is matched and joined
    // under one taking of its lock, its key compared in place; any other row takes the
    // general path, row by row as in tracked mode. The output is sized for one row per left
    // row, within the remaining memory.
    for (const std::vector<uint32_t>& members : classes.members) {
      for (uint32_t j : members) {
        if (auto entries = entries_of(j); !entries) return entries.error();
      }
    }
    Rows result;
    result.reserve(std::min<uint64_t>(left_maps.size(), remaining_budget(vm) / sizeof(Slot)));
    // Joins left row i with the members of class c from the `from`th on, the left row's lock
    // taken for each.
    auto emit = [&](uint64_t i, int64_t c, size_t from) -> ErrorCode {
      if (c < 0) return ErrorCode::Ok;
      const std::vector<uint32_t>& members = classes.members[static_cast<size_t>(c)];
      for (size_t k = from; k < members.size(); ++k) {
        SlotResult joined = joined_row(vm, *left_maps[i], right_entries[members[k]], scratch);
        if (!joined.ok()) return joined.error();
        result.push_back(std::move(joined.slot));
      }
      return ErrorCode::Ok;
    };
    StringIdCache cache;
    JoinLayouts layouts(rights.size());
    for (uint64_t i = 0; i < left_maps.size(); ++i) {
      if (!left_maps[i]) return ErrorCode::Type;  // the key read of a row that is no map
      {  // the row's lock, released before the general path takes it again
        SharedMap& m = *left_maps[i];
        auto guard = m.lock.lock("map lock poisoned");
        const Slot* cell = left_column.find(m.object);
        if (!cell) return ErrorCode::Type;
        if (key_reads_as_is(*cell)) {
          int64_t c;
          if (auto cached = cache.find(cell->value)) {
            c = *cached;
          } else {
            c = classes.find(*cell, right_keys);
            cache.put(cell->value, c);  // the classes are complete: a miss stays one
          }
          if (c < 0) continue;
          const std::vector<uint32_t>& members = classes.members[static_cast<size_t>(c)];
          const AccountedVec<MapEntry>& entries = m.object.entries;
          size_t k = 0;
          for (; k < members.size(); ++k) {
            const Entries& right_row = right_entries[members[k]];
            const JoinLayouts::Layout& layout = layouts.get(entries, members[k], right_row);
            if (layout.total > kMapIndexMinEntries) break;  // built by the general path
            if (ErrorCode e = laid_out_row(vm, entries, right_row, layout, result);
                e != ErrorCode::Ok) {
              return e;
            }
          }
          guard.unlock();
          if (k == members.size()) continue;  // every joined row built here
          if (ErrorCode e = emit(i, c, k); e != ErrorCode::Ok) return e;
          continue;
        }
      }
      const Slot row(Value::shared<Variant::Map>(left_maps[i]));
      Slot key;
      if (ErrorCode e = read_key(vm, row, left_column, key); e != ErrorCode::Ok) return e;
      if (ErrorCode e = emit(i, classes.find(key, right_keys), 0); e != ErrorCode::Ok) return e;
    }
    out = std::move(result);
    return ErrorCode::Ok;
  }

  std::vector<bool> matched(rights.size(), false);
  Rows result;
  for (const Slot& lrow : lefts) {
    Slot key;
    if (ErrorCode e = read_key(vm, lrow, left_column, key); e != ErrorCode::Ok) return e;
    const uint64_t budget = *vm.dataset_row_budget;
    bool any = false;
    const int64_t c = classes.find(key, right_keys);
    if (c >= 0) {
      for (uint32_t j : classes.members[static_cast<size_t>(c)]) {
        // The comparison with right row j is the (j + 1)th of this left row.
        if (j >= budget) {
          *vm.dataset_row_budget = 0;
          return ErrorCode::Limit;
        }
        *vm.dataset_row_budget = budget - (j + 1);
        matched[j] = true;
        if (result.size() >= kTrackedRowLimit) return ErrorCode::Limit;
        any = true;
        const Slot& rrow = rights[j];
        auto entries = entries_of(j);
        if (!entries) return entries.error();
        if (!lrow.value.is(Variant::Map)) return ErrorCode::Type;
        SlotResult joined = joined_row(vm, *lrow.value.get<Variant::Map>(), **entries, scratch);
        if (!joined.ok()) return joined.error();
        Slot row = std::move(joined.slot);
        if (lrow.derivation || rrow.derivation) {
          if (!lrow.derivation || !rrow.derivation) return ErrorCode::UnsupportedValue;
          const std::string label = join_label(label_of(lrow), label_of(rrow));
          if (ErrorCode e = row_provenance(vm, row, "join", {&lrow, &rrow}, label);
              e != ErrorCode::Ok) {
            return e;
          }
        }
        result.push_back(std::move(row));
      }
    }
    if (rights.size() > budget) {
      *vm.dataset_row_budget = 0;
      return ErrorCode::Limit;
    }
    *vm.dataset_row_budget = budget - rights.size();
    if (!any && lrow.derivation) {
      if (ErrorCode e = add_exclusion(vm, "join", "no_matching_key", lrow.derivation, {}, 2);
          e != ErrorCode::Ok) {
        return e;
      }
    }
  }
  for (uint64_t j = 0; j < rights.size(); ++j) {
    if (matched[j] || !rights[j].derivation) continue;
    if (ErrorCode e = add_exclusion(vm, "join", "no_matching_key", rights[j].derivation, {}, 2);
        e != ErrorCode::Ok) {
      return e;
    }
  }
  out = std::move(result);
  return ErrorCode::Ok;
}

}  // namespace dataset_detail

}  // namespace tuvo::vm
