// Running and storing dataset queries through the host call, with sources written straight
// into the store and plan functions of a small program.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dataset_fixture.hpp"
#include "runtime/dataset/dataset_query.hpp"
#include "runtime/dataset/dataset_query_record.hpp"
#include "runtime/dataset/dataset_source.hpp"
#include "runtime/dataset/information_rows.hpp"
#include "runtime/store.hpp"

namespace tuvo::runtime::testing_dataset::dataset_query_test {
namespace {

// Each function is one plan or predicate, with its argument count after its name. `plan` keeps
// rows with a > 2, `all` keeps every row, and `joined` joins two sources on `a` before filtering.
// `none` and `pair` return a number, `twice` returns its first row two times, `peek` calls the
// store from inside a plan, and `empty` returns no rows.
constexpr const char* kProgram =
    ".function main 0 8\nHALT\n"
    ".function plan 1 6\nMOVE R1 R0\nLOAD_FUNCTION R2 keep\nHOST_CALL dataset_filter R1 2 R3\n"
    "HOST_CALL dataset_materialize R3 1 R4\nRETURN R4\n"
    ".function keep 1 6\nMOVE R1 R0\nLOAD_CONST R2 a\nHOST_CALL map_get R1 2 R3\n"
    "LOAD_CONST R4 2\nCOMPARE R3 > R4 R5\nRETURN R5\n"
    ".function all 1 4\nHOST_CALL dataset_materialize R0 1 R1\nRETURN R1\n"
    ".function none 0 2\nLOAD_CONST R0 7\nRETURN R0\n"
    ".function pair 2 4\nLOAD_CONST R2 7\nRETURN R2\n"
    ".function peek 1 4\nLOAD_CONST R1 k\nHOST_CALL store_get R1 1 R2\nRETURN R2\n"
    ".function twice 1 6\nHOST_CALL dataset_materialize R0 1 R1\nLOAD_CONST R2 0\n"
    "ARRAY_GET R1 R2 R3\nARRAY_GET R1 R2 R4\nARRAY_NEW R5 R3 2\nRETURN R5\n"
    ".function empty 0 2\nARRAY_NEW R0 R1 0\nRETURN R0\n"
    ".function joined 2 8\nLOAD_CONST R2 a\nHOST_CALL dataset_join R0 3 R3\nMOVE R4 R3\n"
    "LOAD_FUNCTION R5 keep\nHOST_CALL dataset_filter R4 2 R6\nHOST_CALL dataset_materialize R6 1 R7\n"
    "RETURN R7\n";

// Starts each test with an open store and one committed source `s`, whose rows are r1 with a = 1
// and r2 with a = 5.
struct QueryTest : DatasetFixture {
  void SetUp() override {
    DatasetFixture::SetUp();
    machine = vm::hostcall_testing::make_vm(kProgram);
    // The program bytes are part of what a stored query is bound to; changing them later makes the
    // same query conflict.
    set_program_bytes(*host, std::string("program one"));
    Slot out;
    ASSERT_EQ(call(HostCall::store_open, {str(dir + "/st")}, out), ErrorCode::Ok);
    source("s", {{"r1", 1}, {"r2", 5}});
  }

  Slot map_of(std::vector<std::pair<std::string, Slot>> members) {
    auto m = vm::new_map(machine->heap, members.size());
    EXPECT_TRUE(m.has_value());
    for (auto& [k, v] : members) EXPECT_EQ(vm::map_insert(*m, k, std::move(v), false), ErrorCode::Ok);
    return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*m)));
  }

  // Commits source `id` with rows {a: n}; `extra` adds a sixth member.
  void source(const std::string& id, std::vector<std::pair<std::string, double>> rows,
              bool extra = false) {
    std::vector<Slot> ids, texts;
    // One encoding context is shared by all rows of the source.
    RowEncodingContext ctx;
    for (auto& [rid, a] : rows) {
      ids.push_back(str(rid));
      auto text = encode_information_row(ctx, map_of({{"a", num(a)}}));
      ASSERT_TRUE(text.has_value());
      texts.push_back(str(*text));
    }
    std::vector<std::pair<std::string, Slot>> members = {
        {"schema_version", num(1)}, {"format", str("dataset_source_v1")}, {"source_id", str(id)},
        {"row_ids", array(std::move(ids))}, {"rows", array(std::move(texts))}};
    // A source is valid with exactly the five members above, so the extra one makes reading it
    // fail with Corruption.
    if (extra) members.emplace_back("note", num(1));
    ASSERT_EQ(store_put(*host, dataset_source_key(id), map_of(std::move(members)).value), ErrorCode::Ok);
    // Without the commit the put would stay pending, and dataset_query refuses to run with
    // InvalidState while a change is pending.
    ASSERT_TRUE(store_commit(*host).has_value());
  }

  uint64_t revision() { return usable_store(*host)->current_revision; }

  // Returns the code alone; tests that need the result read it back through snapshot or the store.
  ErrorCode query(std::string_view id, std::vector<std::string> sources, std::string_view plan,
                  std::string_view version = "v1") {
    std::vector<Slot> ids;
    for (auto& s : sources) ids.push_back(str(s));
    Slot out;
    return call(HostCall::dataset_query, {str(id), array(std::move(ids)), str(plan), str(version)}, out);
  }

  // A null `at` asks for the latest snapshot, and a number asks for the one at that revision.
  Slot snapshot(std::string_view id, Slot at) {
    Slot out;
    EXPECT_EQ(call(HostCall::dataset_snapshot, {str(id), at}, out), ErrorCode::Ok);
    return out;
  }
};

TEST_F(QueryTest, CommitsRecordAndSnapshotOnceThenConfirms) {
  const uint64_t before = revision();
  ASSERT_EQ(query("q", {"s"}, "plan"), ErrorCode::Ok);
  // The record and the snapshot go into the same commit, so the revision rises by one, not two.
  EXPECT_EQ(revision(), before + 1);
  Slot snap = snapshot("q", Slot(Value::null()));
  EXPECT_EQ(json_of(*entry(snap, "row_ids")), "[\"1:s2:r2\"]");
  // The snapshot names the revision its sources were read at, which is one below the revision it
  // was itself committed at.
  EXPECT_EQ(json_of(*entry(snap, "source_revision")), "\"" + std::to_string(before) + "\"");
  EXPECT_EQ(json_of(*entry(snap, "calculation_version")), "\"v1\"");
  const std::string excl = json_of(*entry(snap, "exclusions"));
  // r1 fails the predicate because 1 > 2 is false, and its exclusion is kept with the reason.
  EXPECT_NE(excl.find("\"filter_false\""), std::string::npos) << excl;
  EXPECT_NE(excl.find("\"r1\""), std::string::npos) << excl;

  Slot out;
  // The call takes the snapshot value itself and lists each excluded source row with its reason
  // and the predicate's value.
  ASSERT_EQ(call(HostCall::dataset_exclusions, {snap}, out), ErrorCode::Ok);
  const std::string exclusions = json_of(out);
  EXPECT_NE(exclusions.find("\"predicate_value\":false"), std::string::npos) << exclusions;
  EXPECT_NE(exclusions.find("\"row_id\":\"r1\""), std::string::npos) << exclusions;
  EXPECT_NE(exclusions.find("\"source_id\":\"s\""), std::string::npos) << exclusions;
  // The row id joins source id and row id, each after its length: 1:s and then 2:r2.
  ASSERT_EQ(call(HostCall::dataset_evidence, {snap, str("1:s2:r2")}, out), ErrorCode::Ok);
  const std::string evidence = json_of(*entry(out, "source_rows"));
  // Once through the row, once through the predicate's "compare" node.
  EXPECT_EQ(evidence, "[{\"row_id\":\"r2\",\"source_id\":\"s\"},{\"row_id\":\"r2\",\"source_id\":\"s\"}]");

  // The key ends in the query id in hex, and 71 is "q".
  auto stored = store_get(*host, "dataset/query/71");
  ASSERT_TRUE(stored.has_value());
  const std::string text(stored->value.string_view());
  EXPECT_NE(text.find("\"snapshot_revision\":\"" + std::to_string(before + 1) + "\""), std::string::npos);
  EXPECT_NE(text.find("\"source_ids\":[\"s\"]"), std::string::npos);
  ASSERT_EQ(host->dataset_queries.count("q"), 1u);
  EXPECT_EQ(host->dataset_queries.at("q").plan_name, "plan");

  // Puts the host in the state of one that hasn't seen the query yet, while the store still has
  // its record. The same parameters match that record, so the query is registered again without a
  // commit.
  host->dataset_queries.clear();
  EXPECT_EQ(query("q", {"s"}, "plan"), ErrorCode::Ok);  // confirms: no new revision
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(host->dataset_queries.count("q"), 1u);
}

TEST_F(QueryTest, StoredParametersBindTheQueryId) {
  source("t", {{"x", 3}});
  // These failures leave no record, so the id "q" is still free when it is bound below.
  ASSERT_EQ(query("q", {"s", "t"}, "pair"), ErrorCode::Type);  // pair returns a number
  ASSERT_EQ(query("q", {"s", "t"}, "plan"), ErrorCode::Type);  // arity 1, two sources
  ASSERT_EQ(query("j", {"s", "t"}, "all"), ErrorCode::Type);
  // From here on "q" is tied to this source list, plan, version and program.
  ASSERT_EQ(query("q", {"s"}, "all"), ErrorCode::Ok);
  const uint64_t at = revision();
  struct Case { std::vector<std::string> sources; const char* plan; const char* version; };
  // Each case changes one thing: the version, the plan or the source list. The last one passes two
  // sources to a plan that takes one and still gives Conflict, not Type, so the stored parameters
  // are compared before the plan could be called.
  const Case cases[] = {{{"s"}, "all", "v2"}, {{"s"}, "plan", "v1"}, {{"s", "s"}, "all", "v1"}};
  for (const Case& c : cases) EXPECT_EQ(query("q", c.sources, c.plan, c.version), ErrorCode::Conflict) << c.plan;
  // The arguments are the same as those stored, so the conflict comes from the program bytes
  // alone.
  set_program_bytes(*host, std::string("program two"));
  EXPECT_EQ(query("q", {"s"}, "all"), ErrorCode::Conflict);
  EXPECT_EQ(revision(), at);
}

TEST_F(QueryTest, FailuresWriteNothing) {
  // Committed before `at` is read, so the revision checks below see just what the queries do.
  source("bad", {{"x", 1}}, true);
  const uint64_t at = revision();
  struct Case { const char* name; std::vector<std::string> sources; const char* plan; ErrorCode code; };
  // The codes separate a plan's bad result, a name that isn't found, a damaged source and a bad
  // argument. `peek` fails because a plan may not make a store call while a query is running it.
  const Case cases[] = {
      {"a result that is not an array", {}, "none", ErrorCode::Type},
      {"the same source row returned twice", {"s"}, "twice", ErrorCode::Schema},
      {"an unknown plan", {"s"}, "nothing", ErrorCode::NotFound},
      {"a source with a sixth member", {"bad"}, "all", ErrorCode::Corruption},
      {"an undeclared source", {"u"}, "all", ErrorCode::NotFound},
      {"a runtime host call inside the plan", {"s"}, "peek", ErrorCode::UnsupportedOperation},
      {"an empty source id", {""}, "all", ErrorCode::InvalidParameters},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query("q", c.sources, c.plan), c.code) << c.name;
    EXPECT_EQ(revision(), at) << c.name;
    // A record left behind by one failing case would also bind "q" and turn the later cases into
    // conflicts.
    EXPECT_FALSE(store_get(*host, "dataset/query/71").has_value()) << c.name;
  }
  // An empty query id or version is refused, and below a number in place of a string id is a Type
  // error.
  EXPECT_EQ(query("", {"s"}, "all"), ErrorCode::InvalidParameters);
  EXPECT_EQ(query("q", {"s"}, "all", ""), ErrorCode::InvalidParameters);
  Slot out;
  EXPECT_EQ(call(HostCall::dataset_query, {num(1), array({}), str("all"), str("v")}, out), ErrorCode::Type);
  EXPECT_EQ(call(HostCall::dataset_query, {str("q"), array({num(1)}), str("all"), str("v")}, out), ErrorCode::Type);
  // Leaves an uncommitted change in the store, which the query must not commit along with its own.
  ASSERT_EQ(store_put(*host, "k", Value::number(1)), ErrorCode::Ok);
  EXPECT_EQ(query("q", {"s"}, "all"), ErrorCode::InvalidState);
}

// Returning true makes the store fail at that point, here just before the journal is synced.
bool fail_journal_sync(StoreFaultPoint point) { return point == StoreFaultPoint::BeforeJournalSync; }

TEST_F(QueryTest, FailedCommitClosesTheStore) {
  // The hook is global to the process, so it is removed straight after the query and before any
  // check.
  set_store_fault_hook_for_testing(&fail_journal_sync);
  const ErrorCode code = query("q", {"s"}, "plan");
  set_store_fault_hook_for_testing(nullptr);
  EXPECT_EQ(code, ErrorCode::Io);
  // A query is registered on the host once its commit has succeeded, so this one must be absent.
  EXPECT_EQ(host->dataset_queries.count("q"), 0u);
  Slot out;
  // After a failed commit even reads are refused, so nothing can build on a state that may not
  // have reached the disk.
  EXPECT_EQ(call(HostCall::store_get, {str("dataset/query/71")}, out), ErrorCode::InvalidState);
  EXPECT_EQ(query("q", {"s"}, "plan"), ErrorCode::InvalidState);
}

TEST_F(QueryTest, BodyRevisionMustBeCurrentOrNext) {
  const uint64_t c = revision();
  // Runs the query function directly, with `r` as the revision to write into the snapshot body,
  // and reduces the result to its code.
  auto at = [&](uint64_t r) {
    auto run = dataset_query(*host, *machine, "q", {"s"}, "all", "v1", r, std::nullopt);
    return run ? ErrorCode::Ok : run.error();
  };
  // With the store at `c`, both two ahead and one behind are refused, while `c + 1` below is
  // accepted. A batch that carries queries forward needs that next revision, because it commits
  // them together with the changed source.
  EXPECT_EQ(at(c + 2), ErrorCode::Conflict);
  EXPECT_EQ(at(c - 1), ErrorCode::Conflict);
  auto next = dataset_query(*host, *machine, "q", {"s"}, "all", "v1", c + 1, std::nullopt);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->source_revision, c + 1);
  // One list per source in argument order, holding the row ids that the source had.
  EXPECT_EQ(next->source_row_ids, (std::vector<std::vector<std::string>>{{"r1", "r2"}}));
  EXPECT_NE(next->snapshot_text.find("\"source_revision\":\"" + std::to_string(c + 1) + "\""), std::string::npos);
}

TEST_F(QueryTest, EmptySourceListCallsThePlanWithNoArguments) {
  // `none` takes no arguments, so an empty source list fits it and the Type error comes from its
  // returned number.
  EXPECT_EQ(query("e", {}, "none"), ErrorCode::Type);  // called, and its number refused
  const uint64_t at = revision();
  ASSERT_EQ(query("e", {}, "empty"), ErrorCode::Ok);
  EXPECT_EQ(revision(), at + 1);
  // 65 is "e" in hex.
  auto stored = store_get(*host, "dataset/query/65");
  ASSERT_TRUE(stored.has_value());
  const std::string text(stored->value.string_view());
  EXPECT_NE(text.find("\"source_ids\":[]"), std::string::npos) << text;
  Slot snap = snapshot("e", Slot(Value::null()));
  // A plan that returns no rows is a valid result and is stored like any other.
  EXPECT_EQ(json_of(*entry(snap, "row_ids")), "[]");
  EXPECT_EQ(query("e", {}, "empty"), ErrorCode::Ok);  // confirmed
  EXPECT_EQ(revision(), at + 1);
}

// A filter dropping a joined row stores one exclusion entry for each source row behind it;
// the unmatched left row is excluded by the join itself.
TEST_F(QueryTest, JoinedRowDroppedByAFilterGivesOneEntryPerSourceRow) {
  // Row x has a = 1, so it joins with r1, while r2 with a = 5 has no partner. The joined row then
  // fails 1 > 2 in `keep`, so nothing is left.
  source("t", {{"x", 1}});
  ASSERT_EQ(query("j", {"s", "t"}, "joined"), ErrorCode::Ok);
  Slot snap = snapshot("j", Slot(Value::null()));
  EXPECT_EQ(json_of(*entry(snap, "row_ids")), "[]");
  Slot out;
  ASSERT_EQ(call(HostCall::dataset_exclusions, {snap}, out), ErrorCode::Ok);
  std::vector<std::string> seen;
  for (const Slot& e : out.value.get<vm::Variant::Array>()->object.slots()) {
    seen.push_back(json_of(*entry(e, "source_id")) + "/" + json_of(*entry(e, "row_id")) + " " +
                   json_of(*entry(e, "reason")));
  }
  // Sorted so that the check doesn't depend on the order in which the exclusions are listed.
  std::sort(seen.begin(), seen.end());
  // The quotes inside each string come from json_of, which writes every id and reason as JSON
  // text.
  EXPECT_EQ(seen, (std::vector<std::string>{"\"s\"/\"r1\" \"filter_false\"",
                                            "\"s\"/\"r2\" \"no_matching_key\"",
                                            "\"t\"/\"x\" \"filter_false\""}));
}

}  // namespace
}  // namespace tuvo::runtime::testing_dataset::dataset_query_test
