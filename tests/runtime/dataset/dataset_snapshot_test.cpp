// The query record's text and strict reading, and reading a stored snapshot back by query.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dataset_fixture.hpp"
#include "runtime/dataset/dataset_query_record.hpp"
#include "runtime/dataset/snapshot_record.hpp"
#include "runtime/store.hpp"

namespace tuvo::runtime::testing_dataset::dataset_snapshot_test {
namespace {

// Checks that a query record is written as one exact text, that near misses of that text are
// refused, and that the dataset_snapshot call reads back what a store holds. sample_record and
// kSampleText are two sides of one value, so a change to either needs the matching change in the
// other. The call tests build on them: SetUp opens a store, store commits a record together with a
// snapshot, and the call then reads by query id and revision. The last test makes the same call on
// a host with no store open.
const std::string kDigest(64, 'a');

// The two revisions differ, "2" and "3", so a mix-up between them shows in the encoded text.
// record_of starts from this value and replaces just those two.
DatasetQueryRecord sample_record() {
  DatasetQueryRecord r;
  r.query_id = "q";
  r.source_ids = {"s", "t"};
  r.plan_name = "plan";
  r.calculation_version = "v1";
  r.plan_digest = kDigest;
  r.source_revision = "2";
  r.snapshot_revision = "3";
  return r;
}

// Members stand in alphabetical order without spaces. "format" and "schema_version" have no field
// in sample_record: the encoder supplies them.
const std::string kSampleText =
    "{\"calculation_version\":\"v1\",\"format\":\"dataset_query_v1\",\"plan_digest\":\"" + kDigest +
    "\",\"plan_name\":\"plan\",\"query_id\":\"q\",\"schema_version\":1,\"snapshot_revision\":\"3\","
    "\"source_ids\":[\"s\",\"t\"],\"source_revision\":\"2\"}";

TEST(DatasetQueryRecord, EncodesCanonicallyAndReadsBack) {
  auto text = encode_dataset_query_record(sample_record());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kSampleText);
  auto back = read_dataset_query_record(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source_ids, (std::vector<std::string>{"s", "t"}));
  EXPECT_EQ(back->snapshot_revision, "3");
  // The id goes into the key as the hex of its bytes, "q" being 0x71, while the revision stays
  // decimal.
  EXPECT_EQ(dataset_query_key("q"), "dataset/query/71");
  EXPECT_EQ(dataset_snapshot_key("q", 4), "dataset/snapshot/71/4");
}

TEST(DatasetQueryRecord, StrictReadingRefusesEveryOtherShape) {
  // Replaces the first occurrence of `from`, so a "{" puts a member right after the opening brace.
  // `from` has to occur in kSampleText, or the result is no longer an edit in one place.
  auto with = [](std::string from, std::string to) {
    return kSampleText.substr(0, kSampleText.find(from)) + to +
           kSampleText.substr(kSampleText.find(from) + from.size());
  };
  const std::string cases[] = {
      with("{", "{\"extra\":1,"),                                // unknown member
      with("{", "{\"plan_name\":\"plan\","),                     // repeated member
      with("\"plan_name\":\"plan\",", ""),                      // missing member
      with("\"schema_version\":1", "\"schema_version\":\"1\""),  // wrong type
      with("[\"s\",\"t\"]", "[\"s\",7]"),                        // source id not text
      kSampleText + " x",                                         // trailing text
      "[]",
  };
  for (const auto& text : cases) {
    auto r = read_dataset_query_record(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), ErrorCode::Corruption) << text;
  }
  // White space after the closing brace is accepted, unlike the " x" above.
  EXPECT_TRUE(read_dataset_query_record(kSampleText + " \n"));
}

// A store holding query "q": its record and an empty snapshot committed at revision 1.
struct SnapshotCallTest : DatasetFixture {
  void SetUp() override {
    DatasetFixture::SetUp();
    Slot out;
    ASSERT_EQ(call(HostCall::store_open, {str(dir + "/st")}, out), ErrorCode::Ok);
  }

  // `at` goes only into the snapshot's key; the record names its revision separately. The record's
  // key has no revision, so a second call replaces the record while the earlier snapshot stays
  // under its own key.
  void store(const DatasetQueryRecord& record, const DatasetSnapshot& snapshot, uint64_t at) {
    auto record_text = encode_dataset_query_record(record);
    auto snapshot_text = encode_dataset_snapshot(snapshot);
    ASSERT_TRUE(record_text && snapshot_text);
    ASSERT_EQ(store_put(*host, dataset_query_key(record.query_id), str(*record_text).value),
              ErrorCode::Ok);
    ASSERT_EQ(store_put(*host, dataset_snapshot_key(record.query_id, at), str(*snapshot_text).value),
              ErrorCode::Ok);
    ASSERT_TRUE(store_commit(*host));
  }

  static DatasetQueryRecord record_of(std::string source, std::string snapshot) {
    DatasetQueryRecord r = sample_record();
    r.source_revision = std::move(source);
    r.snapshot_revision = std::move(snapshot);
    return r;
  }
  // The defaults agree with sample_record in id, version and digest; passing another version makes
  // a snapshot that its record contradicts.
  static DatasetSnapshot snapshot_of(std::string source_revision, std::string version = "v1") {
    DatasetSnapshot s;
    s.query_id = "q";
    s.source_revision = std::move(source_revision);
    s.calculation_version = std::move(version);
    s.plan_digest = kDigest;
    return s;
  }
};

TEST_F(SnapshotCallTest, ReadsTheSnapshotAtEachRevision) {
  store(record_of("0", "1"), snapshot_of("0"), 1);
  store(record_of("1", "2"), snapshot_of("1"), 2);
  Slot out;
  // With a null revision the call answers from the second pair, whose source revision is "1".
  ASSERT_EQ(call(HostCall::dataset_snapshot, {str("q"), Slot(Value::null())}, out), ErrorCode::Ok);
  EXPECT_EQ(json_of(*entry(out, "source_revision")), "\"1\"");
  EXPECT_EQ(json_of(*entry(out, "query_id")), "\"q\"");
  // Revision 1 stays readable although the record now names 2.
  ASSERT_EQ(call(HostCall::dataset_snapshot, {str("q"), num(1)}, out), ErrorCode::Ok);
  EXPECT_EQ(json_of(*entry(out, "source_revision")), "\"0\"");
  // Zero is a well-formed revision, so the answer is NotFound and not InvalidParameters.
  EXPECT_EQ(call(HostCall::dataset_snapshot, {str("q"), num(0)}, out), ErrorCode::NotFound);
  EXPECT_EQ(call(HostCall::dataset_snapshot, {str("other"), Slot(Value::null())}, out),
            ErrorCode::NotFound);
}

TEST_F(SnapshotCallTest, RefusesBadArguments) {
  // With a readable snapshot for "q" in place, a refusal below comes from the arguments and not
  // from an empty store.
  store(record_of("0", "1"), snapshot_of("0"), 1);
  struct Case {
    Slot id;
    Slot revision;
    ErrorCode want;
  };
  // 2^53 is one past 9007199254740991, up to which a double holds each integer exactly. The text
  // "1" is not converted to a number: a wrong type gives Type, a bad value of the right type
  // InvalidParameters.
  const Case cases[] = {
      {str("q"), num(1.5), ErrorCode::InvalidParameters},
      {str("q"), num(-1), ErrorCode::InvalidParameters},
      {str("q"), num(std::ldexp(1.0, 53)), ErrorCode::InvalidParameters},
      {str("q"), num(std::nan("")), ErrorCode::InvalidParameters},
      {str(""), Slot(Value::null()), ErrorCode::InvalidParameters},
      {str(std::string(129, 'q')), Slot(Value::null()), ErrorCode::InvalidParameters},
      {num(1), Slot(Value::null()), ErrorCode::Type},
      {str("q"), str("1"), ErrorCode::Type},
  };
  for (const Case& c : cases) {
    Slot out;
    EXPECT_EQ(call(HostCall::dataset_snapshot, {c.id, c.revision}, out), c.want)
        << json_of(c.id) << " " << json_of(c.revision);
  }
}

TEST_F(SnapshotCallTest, ARecordThatDisagreesWithItsSnapshotIsCorrupt) {
  store(record_of("0", "1"), snapshot_of("0", "v2"), 1);  // another calculation version
  Slot out;
  EXPECT_EQ(call(HostCall::dataset_snapshot, {str("q"), Slot(Value::null())}, out),
            ErrorCode::Corruption);
  // The snapshot lies under revision 2 while the record names 0, yet the answer is Corruption and
  // not NotFound.
  store(record_of("1", "0"), snapshot_of("1"), 2);  // snapshot revision below the source's
  EXPECT_EQ(call(HostCall::dataset_snapshot, {str("q"), Slot(Value::null())}, out),
            ErrorCode::Corruption);
}

TEST(DatasetSnapshotCall, NeedsAnOpenStore) {
  auto machine = vm::hostcall_testing::make_vm();
  auto host = new_runtime_host();
  Slot args[2] = {vm::hostcall_testing::str(*machine, "q"), Slot(Value::null())};
  Slot out;
  EXPECT_EQ(runtime_host_call(*host, *machine, hc(HostCall::dataset_snapshot), args, 2, out),
            ErrorCode::InvalidState);
}

}  // namespace
}  // namespace tuvo::runtime::testing_dataset::dataset_snapshot_test
