// Applying batches: operation checks, replay, the revision guard, the id index, and the
// stored queries carried forward in the same commit.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "dataset_fixture.hpp"
#include "runtime/dataset/dataset_source.hpp"
#include "runtime/store.hpp"

namespace tuvo::runtime::testing_dataset::dataset_apply_test {
namespace {

// `plan` takes one source, filters it with `keep` and materializes the rest. `keep` tests a > 2,
// so a row with a = 5 stays and one with a = 1 is excluded.
constexpr const char* kProgram =
    ".function main 0 8\nHALT\n"
    ".function plan 1 6\nMOVE R1 R0\nLOAD_FUNCTION R2 keep\nHOST_CALL dataset_filter R1 2 R3\n"
    "HOST_CALL dataset_materialize R3 1 R4\nRETURN R4\n"
    ".function keep 1 6\nMOVE R1 R0\nLOAD_CONST R2 a\nHOST_CALL map_get R1 2 R3\n"
    "LOAD_CONST R4 2\nCOMPARE R3 > R4 R5\nRETURN R5\n";

// Opens a store in the scratch directory and declares two empty sources: `s`, which the batches
// change, and `t`, which they leave alone.
struct ApplyTest : DatasetFixture {
  void SetUp() override {
    // Must run first, because it creates the `dir` in which the store is opened.
    DatasetFixture::SetUp();
    // Replaces the fixture's machine before any value is built; str, array and map_of build on the
    // current one.
    machine = vm::hostcall_testing::make_vm(kProgram);
    set_program_bytes(*host, std::string("program"));
    Slot out;
    ASSERT_EQ(call(HostCall::store_open, {str(dir + "/st")}, out), ErrorCode::Ok);
    ASSERT_EQ(call(HostCall::dataset_source, {str("s")}, out), ErrorCode::Ok);
    ASSERT_EQ(call(HostCall::dataset_source, {str("t")}, out), ErrorCode::Ok);
  }
  // Takes the members by value because each slot is moved into the new map.
  Slot map_of(std::vector<std::pair<std::string, Slot>> members) {
    auto m = vm::new_map(machine->heap, members.size());
    EXPECT_TRUE(m.has_value());
    for (auto& [k, v] : members) EXPECT_EQ(vm::map_insert(*m, k, std::move(v), false), ErrorCode::Ok);
    return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*m)));
  }
  // An add or a correct carries a full row, here {"a": a}; a delete carries an id and no row.
  Slot add(const std::string& id, double a) {
    return map_of({{"op", str("add")}, {"id", str(id)}, {"row", map_of({{"a", num(a)}})}});
  }
  Slot correct(const std::string& id, double a) {
    return map_of({{"op", str("correct")}, {"id", str(id)}, {"row", map_of({{"a", num(a)}})}});
  }
  Slot del(const std::string& id) { return map_of({{"op", str("delete")}, {"id", str(id)}}); }
  // The last committed revision. The store must be open and usable, since the result is
  // dereferenced unchecked.
  uint64_t revision() { return usable_store(*host)->current_revision; }

  // `expected` is the revision the caller believes is current, and `batch` is the id that lets a
  // repeated call be recognised as a replay. On success `out` holds the revision the batch was
  // committed at.
  ErrorCode apply(std::string_view source, double expected, std::string_view batch,
                  std::vector<Slot> ops, Slot& out) {
    return call(HostCall::dataset_apply, {str(source), num(expected), str(batch), array(std::move(ops))}, out);
  }
  // The records in the journal file, walked by their payload lengths.
  size_t journal_records() {
    // Reads the file afresh on each call, so the count reflects what has reached the journal so
    // far.
    std::ifstream in(dir + "/st/journal", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t count = 0;
    // Bytes 24 to 31 of a record hold its payload length, high byte first, and the whole record
    // takes 108 bytes more. With last bytes 1 and 4 the length is 1 * 256 + 4 = 260, so the walk
    // moves on by 368. The bound of 64 keeps the length bytes inside the buffer.
    for (size_t at = 0; at + 64 <= bytes.size(); ++count) {
      uint64_t payload = 0;
      // The cast to unsigned char prevents a byte above 127 from being sign-extended and spoiling
      // the higher bits.
      for (size_t i = 24; i < 32; ++i) payload = payload << 8 | static_cast<unsigned char>(bytes[at + i]);
      at += 108 + payload;
    }
    return count;
  }
  ErrorCode query(std::string_view id, std::string_view source) {
    Slot out;
    return call(HostCall::dataset_query, {str(id), array({str(source)}), str("plan"), str("v1")}, out);
  }
  // Reads the source's stored value directly, so it shows what was committed. The source must
  // exist.
  std::string row_ids(std::string_view source) {
    auto v = store_get(*host, dataset_source_key(source));
    EXPECT_TRUE(v.has_value());
    return json_of(*entry(*v, "row_ids"));
  }
};

TEST_F(ApplyTest, AppliesReplaysAndGuardsTheRevision) {
  Slot out;
  const uint64_t at = revision();
  // The store is at `at`, so expecting `at + 1` is refused before anything is written.
  EXPECT_EQ(apply("s", at + 1, "b1", {add("r1", 1)}, out), ErrorCode::Conflict);
  EXPECT_EQ(revision(), at);
  ASSERT_EQ(apply("s", at, "b1", {add("r1", 1), add("r2", 5)}, out), ErrorCode::Ok);
  EXPECT_EQ(json_of(out), std::to_string(at + 1));
  // One batch may mix operations. From r1, r2 it adds r3, drops r1 and rewrites r2 in place, which
  // leaves r2, r3.
  ASSERT_EQ(apply("s", at + 1, "b2", {add("r3", 9), del("r1"), correct("r2", 7)}, out), ErrorCode::Ok);
  EXPECT_EQ(row_ids("s"), "[\"r2\",\"r3\"]");
  auto src = store_get(*host, dataset_source_key("s"));
  // Rows are stored as encoded text in which a number appears as the hex of its double bits: 7 is
  // 1.75 * 2^2, giving exponent 0x401 and a fraction starting with c.
  EXPECT_NE(json_of(*entry(*src, "rows")).find("401c000000000000"), std::string::npos);  // 7.0
  // Replay returns the first revision and writes nothing; a changed row conflicts.
  ASSERT_EQ(apply("s", 0, "b1", {add("r1", 1), add("r2", 5)}, out), ErrorCode::Ok);
  EXPECT_EQ(json_of(out), std::to_string(at + 1));
  // Two batches were committed, so the revision is still `at + 2` after the replay. The replay
  // passed an expected revision of 0, so a known batch id is recognised before the revision guard
  // applies.
  EXPECT_EQ(revision(), at + 2);
  EXPECT_EQ(apply("s", at + 2, "b1", {add("r1", 1), add("r2", 6)}, out), ErrorCode::Conflict);
}

TEST_F(ApplyTest, RefusesBadOperations) {
  Slot out;
  const uint64_t at = revision();
  ASSERT_EQ(apply("s", at, "b0", {add("r1", 1)}, out), ErrorCode::Ok);
  struct Case { const char* name; std::vector<Slot> ops; ErrorCode code; };
  // One more than the 10,000 operations that a batch may hold.
  std::vector<Slot> many(10'001, del("x"));
  // Faults in the list itself give InvalidParameters and a badly formed operation gives Type. An
  // operation that doesn't fit the rows now stored, which are just r1, gives Conflict.
  const std::vector<Case> cases = {
      {"no operations", {}, ErrorCode::InvalidParameters},
      {"too many", many, ErrorCode::InvalidParameters},
      {"a repeated id", {add("r9", 1), del("r9")}, ErrorCode::InvalidParameters},
      {"a delete with a row", {map_of({{"op", str("delete")}, {"id", str("r1")}, {"row", map_of({})}})}, ErrorCode::Type},
      {"an add without a row", {map_of({{"op", str("add")}, {"id", str("r1")}})}, ErrorCode::Type},
      {"an unknown op", {map_of({{"op", str("move")}, {"id", str("r1")}})}, ErrorCode::Type},
      {"a delete of a missing id", {del("r7")}, ErrorCode::Conflict},
      {"a correct of a missing id", {correct("r7", 1)}, ErrorCode::Conflict},
      {"an add of an existing id", {add("r1", 1)}, ErrorCode::Conflict},
  };
  for (const Case& c : cases) {
    // Refused batches commit nothing, so the same batch id and expected revision serve every case.
    EXPECT_EQ(apply("s", at + 1, "bx", c.ops, out), c.code) << c.name;
    EXPECT_EQ(revision(), at + 1) << c.name;
  }
  EXPECT_EQ(apply("never", at + 1, "bx", {add("r1", 1)}, out), ErrorCode::NotFound);
  // A put without a commit leaves a pending change, and a batch is refused while one exists, so it
  // can't be committed along with it.
  ASSERT_EQ(store_put(*host, "k", Value::number(1)), ErrorCode::Ok);
  EXPECT_EQ(apply("s", at + 1, "bx", {add("r5", 1)}, out), ErrorCode::InvalidState);
}

TEST_F(ApplyTest, CarriesStoredQueriesForward) {
  Slot out;
  ASSERT_EQ(apply("s", revision(), "b1", {add("r1", 1), add("r2", 5)}, out), ErrorCode::Ok);
  // `q` reads the source that will change and `o` reads the other one.
  ASSERT_EQ(call(HostCall::dataset_query, {str("q"), array({str("s")}), str("plan"), str("v1")}, out), ErrorCode::Ok);
  ASSERT_EQ(call(HostCall::dataset_query, {str("o"), array({str("t")}), str("plan"), str("v1")}, out), ErrorCode::Ok);
  const uint64_t first = revision();
  // The key ends in the query id in hex: 6f is "o", and 71 below is "q".
  auto other_before = store_get(*host, "dataset/query/6f");
  ASSERT_TRUE(other_before.has_value());

  // A host that has not confirmed the query refuses to carry it forward.
  auto known = std::move(host->dataset_queries);
  // A moved-from map has unspecified contents, so it is cleared to make sure that the host knows
  // no queries.
  host->dataset_queries.clear();
  EXPECT_EQ(apply("s", first, "b2", {add("r3", 9)}, out), ErrorCode::Conflict);
  EXPECT_EQ(revision(), first);
  // Puts the confirmed queries back, without which the next batch would be refused in the same
  // way.
  host->dataset_queries = std::move(known);

  ASSERT_EQ(apply("s", first, "b2", {add("r3", 9)}, out), ErrorCode::Ok);
  // The batch and the re-run query share one commit, so both revisions in the record must be
  // `first + 1`. The record holds them as decimal strings.
  const std::string next = std::to_string(first + 1);
  auto record = store_get(*host, "dataset/query/71");
  const std::string text(record->value.string_view());
  EXPECT_NE(text.find("\"snapshot_revision\":\"" + next + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"source_revision\":\"" + next + "\""), std::string::npos) << text;
  // A null revision asks for the latest snapshot, which now includes r3 since 9 > 2. Asking for
  // `first` below still returns the older result.
  ASSERT_EQ(call(HostCall::dataset_snapshot, {str("q"), Slot(Value::null())}, out), ErrorCode::Ok);
  EXPECT_EQ(json_of(*entry(out, "row_ids")), "[\"1:s2:r2\",\"1:s2:r3\"]");
  ASSERT_EQ(call(HostCall::dataset_snapshot, {str("q"), num(static_cast<double>(first))}, out), ErrorCode::Ok);
  EXPECT_EQ(json_of(*entry(out, "row_ids")), "[\"1:s2:r2\"]");
  // `o` doesn't read `s`, so its record must be unchanged by the batch.
  EXPECT_EQ(json_of(store_get(*host, "dataset/query/6f")->value.is_string() ? *store_get(*host, "dataset/query/6f") : Slot()),
            json_of(*other_before));
  // The host's in-memory entry has to move forward with the stored record.
  EXPECT_EQ(host->dataset_queries.at("q").snapshot_revision, next);
}

TEST_F(ApplyTest, ASourceOfMoreThanTenThousandRowsIsRefused) {
  Slot out;
  std::vector<Slot> ops;
  // Fills the source to its limit in one batch, which is also the largest number of operations
  // allowed.
  for (int i = 0; i < 10'000; ++i) ops.push_back(add("r" + std::to_string(i), 1));
  ASSERT_EQ(apply("s", revision(), "full", std::move(ops), out), ErrorCode::Ok);
  const uint64_t at = revision();
  EXPECT_EQ(apply("s", at, "over", {add("one", 1)}, out), ErrorCode::Limit);
  EXPECT_EQ(revision(), at);
  // The delete makes room for the add: 10,000 - 1 + 1 is still within the limit.
  ASSERT_EQ(apply("s", at, "swap", {del("r0"), add("one", 1)}, out), ErrorCode::Ok);
}

// One journal record per query that runs its plan and per applied batch, however many
// queries the batch carries forward; confirmations and replays write none.
TEST_F(ApplyTest, EachLogicalChangeIsOneJournalRecord) {
  Slot out;
  // The baseline is taken after SetUp, whose own commits are already in the journal.
  size_t records = journal_records();
  // Compares with the previous count and then moves the baseline, so call it after each step in
  // turn. It also checks that the number of records equals the revision, which means that each
  // record advances the revision by one.
  auto expect_added = [&](size_t n, const char* what) {
    const size_t now = journal_records();
    EXPECT_EQ(now, records + n) << what;
    EXPECT_EQ(now, revision()) << what;
    records = now;
  };
  ASSERT_EQ(apply("s", revision(), "b1", {add("r1", 1), add("r2", 5)}, out), ErrorCode::Ok);
  expect_added(1, "a batch");
  ASSERT_EQ(query("q", "s"), ErrorCode::Ok);
  expect_added(1, "a new query");
  ASSERT_EQ(query("p", "s"), ErrorCode::Ok);
  ASSERT_EQ(query("o", "t"), ErrorCode::Ok);
  expect_added(2, "two more queries");
  ASSERT_EQ(query("q", "s"), ErrorCode::Ok);
  expect_added(0, "a confirmation");
  // Both `q` and `p` read `s` and are run again, yet their results and the batch make a single
  // record.
  ASSERT_EQ(apply("s", revision(), "b2", {add("r3", 9)}, out), ErrorCode::Ok);
  expect_added(1, "a batch re-running two queries");
  ASSERT_EQ(apply("s", 0, "b1", {add("r1", 1), add("r2", 5)}, out), ErrorCode::Ok);
  expect_added(0, "a replay");
}

}  // namespace
}  // namespace tuvo::runtime::testing_dataset::dataset_apply_test
