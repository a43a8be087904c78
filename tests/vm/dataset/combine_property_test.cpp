// group_by and join on random small tables against a nested-loop reference written here from
// the operations' definitions: every row compared with every group or right row in order,
// one row unit per comparison. Both modes, random budgets; the rows, their order, node
// labels and inputs, the exclusions, the status and the remaining budget must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/dataset/plan_calls.hpp"
#include "vm/dataset/plan_internal.hpp"
#include "vm/values/display.hpp"
#include "vm/values/equality.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "source_row_node.hpp"

namespace tuvo::vm::combine_property_test {
namespace {

using namespace hostcall_testing;

// What a materialisation leaves, in comparable text.
struct Outcome {
  ErrorCode code = ErrorCode::Ok;
  std::vector<std::string> rows;  // each row's display, then its node
  std::vector<std::string> exclusions;
  std::optional<uint64_t> budget;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << error_code_name(o.code) << " budget " << (o.budget ? std::to_string(*o.budget) : "none");
  for (const auto& r : o.rows) os << "\n  row " << r;
  for (const auto& e : o.exclusions) os << "\n  excluded " << e;
  return os;
}

// A node as text: operation, label and inputs, recursively.
std::string node_text(const Rc<Derivation>& d) {
  if (!d) return "-";
  std::string t = std::string(d->operation->view()) + "[" + std::string(d->label->view()) + "](";
  for (size_t i = 0; i < d->inputs.size(); ++i) t += (i ? "," : "") + node_text(d->inputs[i]);
  return t + ")";
}

// A node text made of parts, the absent ones dropped as the machine drops them.
std::string made_node(std::string_view op, std::string_view label, std::vector<std::string> inputs) {
  std::string t = std::string(op) + "[" + std::string(label) + "](";
  bool first = true;
  for (const auto& in : inputs) {
    if (in == "-") continue;
    t += (first ? "" : ",") + in;
    first = false;
  }
  return t + ")";
}

class CombineProperty : public ::testing::Test {
 protected:
  std::unique_ptr<Vm> vm = make_vm(".function main 0 4\nHALT\n");
  std::mt19937 rng{20261215};
  Slot shared = array_of(*vm, {Slot(Value::number(1))});
  Slot shared_text = str(*vm, "a");

  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

  Rc<Derivation> node(std::string_view label) { return testing_dataset::source_row_node(*vm, label); }

  // Set for large tables: half the keys are then numbers from a wide range, giving dozens
  // of groups or key classes.
  bool many_keys = false;

  // A key of a mixed kind; none stands for a row lacking the key.
  std::optional<Slot> key() {
    if (many_keys && pick(2) == 0) return Slot(Value::number(pick(200)));
    switch (pick(13)) {
      case 0: return Slot(Value::number(1));
      case 1: return Slot(Value::number(2));
      case 2: return Slot(Value::number(0));
      case 3: return Slot(Value::number(-0.0));
      case 4: return Slot(Value::number(std::nan("")));
      case 5: return str(*vm, "a");
      case 6: return str(*vm, "b");
      case 7: return Slot(Value::boolean(true));
      case 8: return Slot(Value::null());
      case 9: return shared;                                   // one object in several rows
      case 10: return array_of(*vm, {Slot(Value::number(1))});  // equal contents, its own object
      case 11:  // large tables keep every key, or nearly every round would fail at one row
        return pick(8) == 0 && !many_keys ? std::nullopt
                                          : std::optional<Slot>(Slot(Value::number(1)));
      default: return shared_text;  // one string object in several rows, equal to "a"
    }
  }

  // Up to `most` rows {k: key, side: i}, each labelled `prefix`i with a node when `nodes`.
  // One table in four is wide: every row also has columns x0 .. x7, and each row its own
  // column order, so columns move between rows and maps carry their lookup index. Of the
  // other tables, half share one key string object per column name among their rows, as
  // read files do, with rows of a few layouts mixed: either column order, and a column z
  // (in both tables, so a right value replaces a left one) in some rows.
  std::vector<Slot> table(std::string_view prefix, uint32_t most, bool nodes) {
    std::vector<Slot> rows;
    const uint32_t n = pick(most + 1);
    const bool wide = pick(4) == 0;
    const bool pooled = !wide && pick(2) == 0;
    for (uint32_t i = 0; i < n; ++i) {
      std::vector<std::pair<std::string, Slot>> entries;
      if (auto k = key()) entries.emplace_back("k", *k);
      entries.emplace_back(std::string(prefix), Slot(Value::number(i)));
      if (wide) {
        for (uint32_t x = 0; x < 8; ++x) {
          entries.emplace_back("x" + std::to_string(x), Slot(Value::number(pick(3))));
        }
        std::shuffle(entries.begin(), entries.end(), rng);
      } else if (pooled) {
        if (pick(3) == 0) entries.emplace_back("z", Slot(Value::number(pick(3))));
        if (pick(3) == 0) std::reverse(entries.begin(), entries.end());
      }
      Slot row = pooled ? pooled_map_of(entries) : map_of(entries);
      if (nodes && pick(4) != 0) row.derivation = node(std::string(prefix) + std::to_string(i));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Slot source(const std::vector<Slot>& rows) {
    Slot data = array_of(*vm, rows);
    Slot out;
    EXPECT_EQ(dataset_new(*vm, &data, 1, out), ErrorCode::Ok);
    return out;
  }

  std::string shown(const Slot& s) {
    auto text = display_value(s, 1 << 20);
    EXPECT_TRUE(text.has_value());
    return text ? *text : "";
  }
  Slot map_of(const std::vector<std::pair<std::string, Slot>>& entries) {
    auto m = new_map(vm->heap, entries.size());
    EXPECT_TRUE(m.has_value());
    for (const auto& [k, v] : entries) EXPECT_EQ(map_insert(*m, k, v, false), ErrorCode::Ok);
    return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
  }
  // map_of with each key the string object that `key_pool` keeps for its name (the names
  // distinct and few enough for a map without a lookup index).
  std::vector<std::pair<std::string, Rc<StringObject>>> key_pool;
  Slot pooled_map_of(const std::vector<std::pair<std::string, Slot>>& entries) {
    auto m = new_map(vm->heap, entries.size());
    EXPECT_TRUE(m.has_value());
    for (const auto& entry : entries) {
      const std::string& k = entry.first;
      const Slot& v = entry.second;
      auto known = std::find_if(key_pool.begin(), key_pool.end(),
                                [&](const auto& p) { return p.first == k; });
      if (known == key_pool.end()) {
        key_pool.emplace_back(k, str(*vm, k).value.share<Variant::String>());
        known = key_pool.end() - 1;
      }
      EXPECT_EQ(m->entries.push(MapEntry{known->second, v}), ErrorCode::Ok);
    }
    return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
  }
  std::vector<std::pair<std::string, Slot>> entries_of(const Slot& row) {
    std::vector<std::pair<std::string, Slot>> out;
    for (const MapEntry& e : row.value.get<Variant::Map>()->object.entries) {
      out.emplace_back(std::string(e.key->view()), e.value);
    }
    return out;
  }

  Outcome run(const Slot& plan, std::optional<uint64_t> budget) {
    vm->dataset_row_budget = budget;
    vm->exclusions.clear();
    Outcome o;
    Slot out;
    o.code = dataset_materialize(*vm, &plan, 1, out);
    o.budget = vm->dataset_row_budget;
    if (o.code == ErrorCode::Ok) {
      for (const Slot& r : out.value.get<Variant::Array>()->object.slots()) {
        o.rows.push_back(shown(r) + " @" + node_text(r.derivation));
      }
    }
    for (const DatasetExclusion& e : vm->exclusions) {
      o.exclusions.push_back(std::string(e.operation) + "/" + std::string(e.reason) + " " +
                             node_text(e.input) + " " + std::to_string(e.predicate_value));
    }
    vm->exclusions.clear();
    return o;
  }
};

// The reference's row budget: the source charge of an array, and one unit per comparison.
struct Budget {
  std::optional<uint64_t> left;
  bool take_rows(uint64_t n) {
    if (!left) return true;
    if (n > *left) return false;
    *left -= n;
    return true;
  }
  bool compare() {
    if (!left) return true;
    if (*left == 0) return false;
    --*left;
    return true;
  }
};

TEST_F(CombineProperty, GroupByMatchesTheNestedLoop) {
  for (int round = 0; round < 400; ++round) {
    const bool tracked = pick(2) == 0;
    // One round in ten is large enough (dozens of groups) for the index to grow.
    many_keys = round % 10 == 0;
    const std::vector<Slot> rows = table("r", many_keys ? 600 : 7, tracked);
    const std::optional<uint64_t> budget =
        tracked ? std::optional<uint64_t>(pick(3) == 0 ? 1000 : pick(40)) : std::nullopt;

    Outcome want;
    Budget b{budget};
    auto reference = [&]() -> ErrorCode {
      if (!b.take_rows(rows.size())) return ErrorCode::Limit;
      struct Group {
        Slot cell, key;
        std::vector<Slot> members;
        std::string node = "-";
      };
      std::vector<Group> groups;
      for (const Slot& row : rows) {
        Slot k;
        if (ErrorCode e = dataset_detail::read_key(*vm, row, "k", k); e != ErrorCode::Ok) return e;
        Slot cell;
        (void)dataset_detail::read_cell(row, "k", cell);
        const std::string row_node = node_text(row.derivation);
        Group* found = nullptr;
        for (Group& g : groups) {
          if (!b.compare()) {
            b.left = 0;
            return ErrorCode::Limit;
          }
          if (value_key_eq(g.key, k)) {
            found = &g;
            break;
          }
        }
        Group fresh;
        Group& g = found ? *found : fresh;
        if (!found) {
          g.cell = cell;
          g.key = k;
        }
        g.members.push_back(row);
        if (tracked && (g.node != "-" || row.derivation)) {
          auto label = group_label(g.cell.value);
          if (!label) return label.error();
          g.node = made_node("group_by", *label, {g.node, row_node});
        }
        if (!found) groups.push_back(std::move(fresh));
      }
      for (const Group& g : groups) {
        want.rows.push_back(shown(map_of({{"key", g.cell}, {"rows", array_of(*vm, g.members)}})) +
                            " @" + g.node);
      }
      return ErrorCode::Ok;
    };
    want.code = reference();
    if (want.code != ErrorCode::Ok) want.rows.clear();
    want.budget = b.left;

    Slot plan;
    Slot args[] = {source(rows), str(*vm, "k")};
    ASSERT_EQ(dataset_group_by(*vm, args, 2, plan), ErrorCode::Ok);
    ASSERT_EQ(run(plan, budget), want) << "round " << round;
  }
}

TEST_F(CombineProperty, JoinMatchesTheNestedLoop) {
  for (int round = 0; round < 400; ++round) {
    const bool tracked = pick(2) == 0;
    // One round in ten has tables large enough (dozens of key classes) for the index to grow.
    many_keys = round % 10 == 0;
    const uint32_t most = many_keys ? 300 : 6;
    const std::vector<Slot> lefts = table("l", most, tracked);
    // One round in eight joins a table with itself: the same map objects on both sides.
    const std::vector<Slot> rights = pick(8) == 0 ? lefts : table("r", most, tracked);
    const std::optional<uint64_t> budget =
        tracked ? std::optional<uint64_t>(pick(3) == 0 ? 1000 : pick(60)) : std::nullopt;

    Outcome want;
    Budget b{budget};
    auto excluded = [&](const Slot& row) {
      want.exclusions.push_back("join/no_matching_key " + node_text(row.derivation) + " 2");
    };
    auto reference = [&]() -> ErrorCode {
      if (!b.take_rows(lefts.size()) || !b.take_rows(rights.size())) return ErrorCode::Limit;
      std::vector<Slot> right_keys;
      for (const Slot& r : rights) {
        Slot k;
        if (ErrorCode e = dataset_detail::read_key(*vm, r, "k", k); e != ErrorCode::Ok) return e;
        right_keys.push_back(k);
      }
      std::vector<bool> matched(rights.size(), false);
      for (const Slot& l : lefts) {
        Slot k;
        if (ErrorCode e = dataset_detail::read_key(*vm, l, "k", k); e != ErrorCode::Ok) return e;
        bool any = false;
        for (size_t j = 0; j < rights.size(); ++j) {
          if (!b.compare()) {
            b.left = 0;
            return ErrorCode::Limit;
          }
          if (!value_key_eq(right_keys[j], k)) continue;
          matched[j] = true;
          any = true;
          auto entries = entries_of(l);
          for (auto& [name, value] : entries_of(rights[j])) {
            const auto& key = name;
            auto same = std::find_if(entries.begin(), entries.end(),
                                     [&](const auto& e) { return e.first == key; });
            if (same != entries.end()) {
              same->second = value;
            } else {
              entries.emplace_back(name, value);
            }
          }
          std::string node = "-";
          if (tracked && (l.derivation || rights[j].derivation)) {
            if (!l.derivation || !rights[j].derivation) return ErrorCode::UnsupportedValue;
            node = made_node("join",
                             join_label(l.derivation->label->view(), rights[j].derivation->label->view()),
                             {node_text(l.derivation), node_text(rights[j].derivation)});
          }
          want.rows.push_back(shown(map_of(entries)) + " @" + node);
        }
        if (tracked && !any && l.derivation) excluded(l);
      }
      for (size_t j = 0; tracked && j < rights.size(); ++j) {
        if (!matched[j] && rights[j].derivation) excluded(rights[j]);
      }
      return ErrorCode::Ok;
    };
    want.code = reference();
    if (want.code != ErrorCode::Ok) want.rows.clear();
    want.budget = b.left;

    Slot plan;
    Slot args[] = {source(lefts), source(rights), str(*vm, "k")};
    ASSERT_EQ(dataset_join(*vm, args, 3, plan), ErrorCode::Ok);
    ASSERT_EQ(run(plan, budget), want) << "round " << round;
  }
}

// In plain mode an aggregate over a group_by takes one pass; tracked mode (a budget that
// never runs out, every row with a node, no NaN key, which tracked mode cannot label) takes
// the two steps. Rows and statuses must agree.
TEST_F(CombineProperty, OnePassAggregateMatchesTheTwoSteps) {
  const char* const ops[] = {"count", "sum", "min", "max", "mean"};
  auto cell = [&]() -> std::optional<Slot> {
    switch (pick(12)) {
      case 0: return std::nullopt;  // a member lacking the column
      case 1: return str(*vm, "x");
      case 2: return Slot(Value::distribution(0.5, 0.5));
      case 3: return Slot(Value::number(std::nan("")));
      case 4: return Slot(Value::number(1e308));
      case 5: return Slot(Value::number(-0.0));
      default: return Slot(Value::number(static_cast<double>(pick(9)) - 4));
    }
  };
  for (int round = 0; round < 600; ++round) {
    many_keys = round % 10 == 0;
    std::vector<Slot> rows = table("r", many_keys ? 600 : 8, false);
    for (Slot& row : rows) {
      if (pick(3) == 0) continue;  // keeps {"r": i}: a plain number column
      auto c = cell();
      if (!c) continue;
      std::vector<std::pair<std::string, Slot>> entries = entries_of(row);
      entries.emplace_back("v", *c);
      row = map_of(entries);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      auto entries = entries_of(rows[i]);
      for (auto& e : entries) {
        if (e.first == "k" && e.second.value.is_number() && std::isnan(e.second.value.as_number())) {
          e.second = Slot(Value::number(1));
        }
      }
      rows[i] = map_of(entries);
      rows[i].derivation = node("r" + std::to_string(i));
    }
    for (Slot& row : rows) {
      if (pick(2) == 0) continue;
      auto entries = entries_of(row);
      bool has_v = false;
      for (auto& e : entries) has_v = has_v || e.first == "v";
      if (!has_v) entries.emplace_back("v", Slot(Value::number(pick(5))));
      Rc<Derivation> kept = row.derivation;
      row = map_of(entries);
      row.derivation = kept;
    }
    const char* op = ops[pick(5)];
    Slot grouped, plan;
    Slot group_args[] = {source(rows), str(*vm, "k")};
    ASSERT_EQ(dataset_group_by(*vm, group_args, 2, grouped), ErrorCode::Ok);
    Slot rule = std::string_view(op) == "count" ? array_of(*vm, {str(*vm, op)})
                                                : array_of(*vm, {str(*vm, op), str(*vm, "v")});
    Slot aggregate_args[] = {grouped, rule};
    ASSERT_EQ(dataset_aggregate(*vm, aggregate_args, 2, plan), ErrorCode::Ok);
    Outcome one = run(plan, std::nullopt);
    Outcome two = run(plan, 1'000'000);
    // Rows aside, tracked mode leaves its budget and its value nodes; compare the rest.
    auto shown_rows = [](const Outcome& o) {
      std::vector<std::string> out;
      for (const auto& r : o.rows) out.push_back(r.substr(0, r.rfind(" @")));
      return out;
    };
    ASSERT_EQ(one.code, two.code) << "round " << round << " " << op << "\n" << one << "\n" << two;
    ASSERT_EQ(shown_rows(one), shown_rows(two)) << "round " << round << " " << op;
  }
}

// Plain mode reads a source array's rows as map records; a parent of another kind (a limit
// keeping every row) must give the same rows, and a row that is no map fails with 4 at its
// place, after the rows before it (an unreadable key in a later row still fails).
TEST_F(CombineProperty, PlainStepsOverSourcesAndOtherParents) {
  auto row = [&](double k, double v) {
    return map_of({{"k", Slot(Value::number(k))}, {"v", Slot(Value::number(v))}});
  };
  const std::vector<Slot> good = {row(1, 10), row(2, 20), row(1, 30)};
  const std::vector<Slot> bad = {row(1, 10), Slot(Value::number(5)), row(1, 30)};
  const std::vector<Slot> names = {map_of({{"k", Slot(Value::number(1))}, {"n", str(*vm, "a")}})};
  auto kept = [&](const Slot& plan) {
    Slot out;
    Slot args[] = {plan, Slot(Value::number(100))};
    EXPECT_EQ(dataset_limit(*vm, args, 2, out), ErrorCode::Ok);
    return out;
  };
  auto summed = [&](const Slot& parent) {
    Slot grouped, plan;
    Slot group_args[] = {parent, str(*vm, "k")};
    EXPECT_EQ(dataset_group_by(*vm, group_args, 2, grouped), ErrorCode::Ok);
    Slot args[] = {grouped, array_of(*vm, {str(*vm, "sum"), str(*vm, "v")})};
    EXPECT_EQ(dataset_aggregate(*vm, args, 2, plan), ErrorCode::Ok);
    return run(plan, std::nullopt);
  };
  auto joined = [&](const Slot& parent) {
    Slot plan;
    Slot args[] = {parent, source(names), str(*vm, "k")};
    EXPECT_EQ(dataset_join(*vm, args, 3, plan), ErrorCode::Ok);
    return run(plan, std::nullopt);
  };
  const Outcome sums = summed(source(good));
  ASSERT_EQ(sums.code, ErrorCode::Ok);
  ASSERT_EQ(sums.rows, (std::vector<std::string>{R"({"k": 1, "sum": 40} @-)",
                                                 R"({"k": 2, "sum": 20} @-)"}));
  EXPECT_EQ(summed(kept(source(good))), sums);
  const Outcome joins = joined(source(good));
  ASSERT_EQ(joins.rows, (std::vector<std::string>{R"({"k": 1, "v": 10, "n": a} @-)",
                                                  R"({"k": 1, "v": 30, "n": a} @-)"}));
  EXPECT_EQ(joined(kept(source(good))), joins);
  for (const Slot& parent : {source(bad), kept(source(bad))}) {
    EXPECT_EQ(summed(parent).code, ErrorCode::Type);
    EXPECT_EQ(joined(parent).code, ErrorCode::Type);
  }
}

// A plain join builds small joined rows in place; a cell that carries a node (a value that
// has a derivation) keeps it there, from either side, beside cells that carry none.
TEST_F(CombineProperty, PlainJoinKeepsTheCellsLinks) {
  auto with_node = [&](Slot s, std::string_view label) {
    s.derivation = node(label);
    return s;
  };
  const std::vector<Slot> lefts = {
      pooled_map_of({{"k", Slot(Value::number(1))}, {"v", with_node(Slot(Value::number(10)), "lv")}}),
      pooled_map_of({{"k", Slot(Value::number(1))}, {"v", Slot(Value::number(30))}}),
  };
  const std::vector<Slot> rights = {
      pooled_map_of({{"k", with_node(Slot(Value::number(1)), "rk")}, {"n", str(*vm, "a")}}),
  };
  Slot plan;
  Slot args[] = {source(lefts), source(rights), str(*vm, "k")};
  ASSERT_EQ(dataset_join(*vm, args, 3, plan), ErrorCode::Ok);
  Slot out;
  ASSERT_EQ(dataset_materialize(*vm, &plan, 1, out), ErrorCode::Ok);
  const auto& rows = out.value.get<Variant::Array>()->object.slots();
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> cells;
  for (const Slot& row : rows) {
    for (const auto& [name, cell] : entries_of(row)) {
      cells.push_back(name + "=" + shown(cell) + " @" + node_text(cell.derivation));
    }
  }
  const std::string rk = node_text(entries_of(rights[0])[0].second.derivation);
  const std::string lv = node_text(entries_of(lefts[0])[1].second.derivation);
  EXPECT_EQ(cells, (std::vector<std::string>{"k=1 @" + rk, "v=10 @" + lv, "n=a @-",
                                             "k=1 @" + rk, "v=30 @-", "n=a @-"}));
  // The same node objects, not copies.
  EXPECT_EQ(entries_of(rows[0])[1].second.derivation.get(),
            entries_of(lefts[0])[1].second.derivation.get());
}

// The materialised array takes over the rows' storage: its capacity is what a standard
// vector built the same way would have (exact for a source and for the reserve a join makes
// for one row per left row, doubled past it; a limit keeps its parent's), and it is charged
// 88 + 104 bytes per slot of it.
TEST_F(CombineProperty, MaterialisedArrayIsChargedForTheRowsCapacity) {
  auto row = [&](double k) { return map_of({{"k", Slot(Value::number(k))}}); };
  auto vector_capacity = [](uint64_t reserved, uint64_t pushed) {
    std::vector<int> v;
    v.reserve(reserved);
    for (uint64_t i = 0; i < pushed; ++i) v.push_back(0);
    return static_cast<uint64_t>(v.capacity());
  };
  const std::vector<Slot> five = {row(1), row(1), row(1), row(2), row(3)};
  Slot joined, limited;
  Slot join_args[] = {source(five), source({row(1), row(1), row(1)}), str(*vm, "k")};
  ASSERT_EQ(dataset_join(*vm, join_args, 3, joined), ErrorCode::Ok);
  Slot limit_args[] = {source(five), Slot(Value::number(2))};
  ASSERT_EQ(dataset_limit(*vm, limit_args, 2, limited), ErrorCode::Ok);
  struct Case {
    const char* name;
    Slot plan;
    uint64_t rows;
    uint64_t plain_capacity;
    uint64_t tracked_capacity;  // a tracked join reserves nothing
  };
  const Case cases[] = {
      {"source", source(five), 5, 5, 5},
      {"join, 9 rows", joined, 9, vector_capacity(5, 9), vector_capacity(0, 9)},
      {"limit 2 of 5", limited, 2, 5, 5},
  };
  for (const Case& c : cases) {
    for (bool tracked : {false, true}) {
      vm->dataset_row_budget = tracked ? std::optional<uint64_t>(1000) : std::nullopt;
      Slot out;
      ASSERT_EQ(dataset_materialize(*vm, &c.plan, 1, out), ErrorCode::Ok) << c.name;
      const AccountedVec<Slot>& values = out.value.get<Variant::Array>()->object.slots();
      EXPECT_EQ(values.size(), c.rows) << c.name;
      EXPECT_EQ(values.capacity(), tracked ? c.tracked_capacity : c.plain_capacity)
          << c.name << (tracked ? ", tracked" : "");
      EXPECT_EQ(values.charge.bytes, 88 + 104 * values.capacity()) << c.name;
      EXPECT_TRUE(values.cell) << c.name;
    }
  }
  vm->dataset_row_budget.reset();
}

}  // namespace
}  // namespace tuvo::vm::combine_property_test
