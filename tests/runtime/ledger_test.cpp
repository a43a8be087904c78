// The ledger host calls: the journal line, the event entries and their revisions, the
// argument rules and the query's filter and stored-record checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "host_call_support.hpp"
#include "runtime/ledger.hpp"

namespace tuvo::runtime::ledger_test {
namespace {

using namespace store_testing;
using bytecode::HostCall;
using vm::Slot;
using vm::Value;

// Drives the ledger_append and ledger_query host calls and compares what they return with the
// journal file's bytes and the store's revision. append() and query() build the argument map, and
// the result lands in the inherited `out`, which ids() and the tests read before the next call
// replaces it. open() must run first, except where a missing store is the case under test. Most
// tests take the well-formed event() and change a member or two, so the expected code can be put
// down to that change.
struct Ledger : HostCalls {
  // The order of the pairs matters: QueryFilters replaces the actor through index 1. "reason" is
  // left out on purpose, so a plain append also shows what an omitted reason becomes.
  Members event(std::string_view entity = "doc/1", double timestamp = 100) {
    return {{"entity", text(entity)}, {"actor", text("svc")},       {"action", text("approve")},
            {"timestamp", number(timestamp)}, {"correction_of", number(0)}};
  }
  ErrorCode append(Slot m) { return call(HostCall::ledger_append, {std::move(m)}); }
  // `filter` is taken by value because the bounds are added to it, and a table row's own filter
  // must stay as it was. Both bounds are inclusive, and an end of 0 means no upper bound:
  // query(10, 0) gives all events from 10 on.
  ErrorCode query(double start, double end, Members filter = {}) {
    filter.push_back({"start_timestamp", number(start)});
    filter.push_back({"end_timestamp", number(end)});
    return call(HostCall::ledger_query, {map(filter)});
  }
  std::string journal() { return read_bytes(path("ledger.journal")); }
  // The "event_id"s of the array a query gave.
  std::vector<double> ids() {
    // Valid only after a query that gave Ok, since `out` must hold an array. The guard below lives
    // until the return, so the array stays locked for the whole loop.
    std::vector<double> got;
    vm::SharedArray& a = *out.value.get<vm::Variant::Array>();
    auto guard = a.lock.lock();
    for (const Slot& e : a.object.slots()) got.push_back(member(e, "event_id").value.as_number());
    return got;
  }
};

TEST_F(Ledger, AppendOnAFreshStore) {
  open();
  ASSERT_EQ(append(map(event())), ErrorCode::Ok);
  // Eleven envelope members come first, then the event's own eight. QueryFilters expects the same
  // 19 members from a queried event.
  EXPECT_EQ(keys(out), (std::vector<std::string>{"record_schema", "id", "kind", "transport_status", "domain_status",
                                                 "payload", "error", "evidence", "assumptions", "exactness", "metadata",
                                                 "event_id", "entity", "actor", "action", "reason", "timestamp",
                                                 "revision", "correction_of"}));
  // The first commit on an empty store makes revision 1, and the event takes that number: it is
  // the "event_id", the "revision" and the tail of "ledger/1" and "event/1".
  EXPECT_EQ(member(out, "event_id").value.as_number(), 1);
  EXPECT_EQ(member(out, "revision").value.as_number(), 1);
  EXPECT_EQ(string_of(member(out, "id")), "ledger/1");
  EXPECT_EQ(string_of(member(out, "kind")), "ledger_event");
  EXPECT_EQ(string_of(member(out, "domain_status")), "recorded");
  EXPECT_EQ(string_of(member(out, "reason")), "");
  // The keys are in sorted order, and the line holds neither "event_id" nor "revision". The
  // omitted reason is written as an empty text.
  const std::string line = R"({"action":"approve","actor":"svc","correction_of":0,"entity":"doc/1","reason":"","timestamp":100})";
  EXPECT_EQ(journal(), line + "\n");
  // The store entry holds the same text as the journal line, without the newline.
  ASSERT_EQ(call(HostCall::store_get, {text("event/1")}), ErrorCode::Ok);
  EXPECT_EQ(string_of(out), line);
}

TEST_F(Ledger, EventNumbersAreRevisionsAndTakeThePendingPuts) {
  open();
  ASSERT_EQ(append(map(event())), ErrorCode::Ok);
  ASSERT_EQ(call(HostCall::store_put, {text("k"), number(1)}), ErrorCode::Ok);
  ASSERT_EQ(call(HostCall::store_commit), ErrorCode::Ok);
  // The first event is revision 1 and the commit of "k" is revision 2, so this event gets 3. Event
  // numbers can therefore have gaps, and a query must not expect 1, 2, 3.
  ASSERT_EQ(append(map(event("doc/2"))), ErrorCode::Ok);
  EXPECT_EQ(member(out, "event_id").value.as_number(), 3);
  ASSERT_EQ(query(0, 0), ErrorCode::Ok);
  EXPECT_EQ(ids(), (std::vector<double>{1, 3}));

  // An uncommitted put of the program lands in the event's revision.
  ASSERT_EQ(call(HostCall::store_put, {text("later"), number(2)}), ErrorCode::Ok);
  ASSERT_EQ(append(map(event())), ErrorCode::Ok);
  EXPECT_EQ(member(out, "event_id").value.as_number(), 4);
  EXPECT_TRUE(host->store->pending.empty());
  // One revision, number 4, carries both entries. The program's pending put stands before the
  // event's own entry, hence index 0 for "later".
  ASSERT_EQ(host->store->history.back().entries.size(), 2u);
  EXPECT_EQ(host->store->history.back().entries[0].key, "later");
  ASSERT_EQ(call(HostCall::store_get, {text("later")}), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 2);
}

TEST_F(Ledger, ArgumentRules) {
  // 2^64 is the first value past the uint64_t range and a double holds it exactly, so it tests the
  // upper limit without rounding.
  const double two64 = 18446744073709551616.0;
  // Each row starts from event(), with `changes` replacing or adding members and `drop` removing
  // them. A missing or wrongly typed member gives Type; a number that is negative, fractional, NaN
  // or too large gives InvalidParameters.
  struct Case {
    const char* what;
    Members changes;
    std::vector<std::string> drop;
    ErrorCode code;
  };
  const Case cases[] = {
      {"timestamp 1.5", {{"timestamp", number(1.5)}}, {}, ErrorCode::InvalidParameters},
      {"timestamp -1", {{"timestamp", number(-1)}}, {}, ErrorCode::InvalidParameters},
      {"timestamp NaN", {{"timestamp", number(std::numeric_limits<double>::quiet_NaN())}}, {}, ErrorCode::InvalidParameters},
      {"timestamp 2^64", {{"timestamp", number(two64)}}, {}, ErrorCode::InvalidParameters},
      {"timestamp text", {{"timestamp", text("1")}}, {}, ErrorCode::Type},
      {"no timestamp", {}, {"timestamp"}, ErrorCode::Type},
      {"no correction", {}, {"correction_of"}, ErrorCode::Type},
      {"correction 0.5", {{"correction_of", number(0.5)}}, {}, ErrorCode::InvalidParameters},
      {"entity number", {{"entity", number(1)}}, {}, ErrorCode::Type},
      {"no action", {}, {"action"}, ErrorCode::Type},
      {"reason number", {{"reason", number(1)}}, {}, ErrorCode::Type},
      // Kinds are read in order: the entity's 4 comes before the timestamp's 39.
      {"entity then timestamp", {{"entity", number(1)}, {"timestamp", number(-1)}}, {}, ErrorCode::Type},
  };
  // Without a store the argument checks still come first.
  EXPECT_EQ(append(map(event())), ErrorCode::InvalidState);
  EXPECT_EQ(append(map_with(event(), {{"timestamp", number(1.5)}})), ErrorCode::InvalidParameters);
  EXPECT_EQ(append(number(1)), ErrorCode::Type);
  open();
  for (const Case& c : cases) {
    EXPECT_EQ(append(map_with(event(), c.changes, c.drop)), c.code) << c.what;
    // A failed call must leave null in `out`, not the result of an earlier call.
    EXPECT_TRUE(out.value.is_null()) << c.what;
  }
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(journal(), "");

  // An empty text is found after the journal is opened: the file exists, with no line.
  std::filesystem::remove(path("ledger.journal"));
  // The file was removed just before, so its existence afterwards can only come from this call.
  EXPECT_EQ(append(map_with(event(), {{"actor", text("")}})), ErrorCode::Schema);
  EXPECT_TRUE(std::filesystem::exists(path("ledger.journal")));
  EXPECT_EQ(journal(), "");
  // A NUL byte cannot be written as canonical JSON, and nothing reaches the journal.
  EXPECT_EQ(append(map_with(event(), {{"reason", text(std::string("a\0b", 3))}})), ErrorCode::Schema);
  EXPECT_EQ(journal(), "");

  ASSERT_EQ(append(map_with(event(), {{"timestamp", number(-0.0)}, {"reason", text("why")}})), ErrorCode::Ok);
  EXPECT_EQ(member(out, "timestamp").value.as_number(), 0);
  // -0.0 compares equal to 0, so the check above cannot tell them apart; the sign bit shows that
  // the value was normalized.
  EXPECT_FALSE(std::signbit(member(out, "timestamp").value.as_number()));
  // This is the only line in the file, so none of the refused appends above wrote one.
  EXPECT_EQ(journal(), R"({"action":"approve","actor":"svc","correction_of":0,"entity":"doc/1","reason":"why","timestamp":0})" "\n");
}

TEST_F(Ledger, AJournalThatIsADirectory) {
  open();
  // A directory at this path makes opening the journal fail. The query needs the journal as well,
  // so it gives Io too, and the failed append leaves the revision at 0.
  ASSERT_EQ(::mkdir(path("ledger.journal").c_str(), 0755), 0);
  EXPECT_EQ(append(map(event())), ErrorCode::Io);
  EXPECT_EQ(query(0, 0), ErrorCode::Io);
  EXPECT_EQ(revision(), 0u);
}

// Returns true for a single point, so the steps before it run as usual and the failure falls at a
// known place.
bool fail_before_sync(StoreFaultPoint p) { return p == StoreFaultPoint::BeforeJournalSync; }

TEST_F(Ledger, AFailedCommitKeepsTheLineAndNoEvent) {
  open();
  set_store_fault_hook_for_testing(&fail_before_sync);
  EXPECT_EQ(append(map(event())), ErrorCode::Io);
  // The hook is set without naming a host, so it must be cleared before the query below and before
  // other tests run.
  set_store_fault_hook_for_testing(nullptr);
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(revision(), 0u);
  // The line is written before the commit, so it outlives a commit that fails. A journal line is
  // therefore no proof that its event exists.
  EXPECT_EQ(journal(), R"({"action":"approve","actor":"svc","correction_of":0,"entity":"doc/1","reason":"","timestamp":100})" "\n");
  // The query takes its events from the store's entries, not from the journal, so the leftover
  // line gives no id.
  ASSERT_EQ(query(0, 0), ErrorCode::Ok);
  EXPECT_TRUE(ids().empty());
}

TEST_F(Ledger, EscapedTextsComeBackUnchanged) {
  open();
  // Holds one of each kind of character: quotes, a newline, a control byte, a backslash and a
  // two-byte UTF-8 letter.
  const std::string odd = "say \"hi\"\n\x01\\ caf\xc3\xa9";
  ASSERT_EQ(append(map_with(event(), {{"entity", text(odd)}, {"reason", text("tab\t")}})), ErrorCode::Ok);
  EXPECT_EQ(journal(), R"({"action":"approve","actor":"svc","correction_of":0,"entity":"say \"hi\"\n\u0001\\ café",)"
                       R"("reason":"tab\t","timestamp":100})" "\n");
  // The filter is given the raw text and still matches, so the comparison is made on the decoded
  // entity and not on its escaped form.
  ASSERT_EQ(query(0, 0, {{"entity", text(odd)}}), ErrorCode::Ok);
  ASSERT_EQ(ids(), std::vector<double>{1});
  vm::SharedArray& a = *out.value.get<vm::Variant::Array>();
  EXPECT_EQ(string_of(member(a.object.slots()[0], "entity")), odd);
  EXPECT_EQ(string_of(member(a.object.slots()[0], "reason")), "tab\t");
}

TEST_F(Ledger, QueryFilters) {
  EXPECT_EQ(query(0, 0), ErrorCode::InvalidState);
  open();
  ASSERT_EQ(query(0, 0), ErrorCode::Ok);
  EXPECT_TRUE(ids().empty());
  // Opening the store does not create the journal, as the mkdir in AJournalThatIsADirectory shows,
  // so it was the query that made this empty file.
  EXPECT_TRUE(std::filesystem::exists(path("ledger.journal")));
  EXPECT_EQ(journal(), "");

  // These become events 1 to 4. Number 3, at time 15, is the only one for "doc/2", and number 4,
  // at time 20, the only one by "ops"; the expected ids below follow from that.
  const double times[] = {5, 10, 15, 20};
  for (double t : times) {
    Members e = event(t == 15 ? "doc/2" : "doc/1", t);
    if (t == 20) e[1].second = text("ops");
    ASSERT_EQ(append(map(e)), ErrorCode::Ok);
  }
  struct Case {
    const char* what;
    double start, end;
    Members filter;
    std::vector<double> ids;
  };
  const Case cases[] = {
      {"everything", 0, 0, {}, {1, 2, 3, 4}},
      {"from 10", 10, 0, {}, {2, 3, 4}},
      {"inclusive bounds", 10, 15, {}, {2, 3}},
      {"one instant", 20, 20, {}, {4}},
      {"entity", 0, 0, {{"entity", text("doc/2")}}, {3}},
      {"actor", 0, 0, {{"actor", text("ops")}}, {4}},
      {"action", 0, 0, {{"action", text("reject")}}, {}},
      {"all three", 0, 0, {{"entity", text("doc/1")}, {"actor", text("svc")}, {"action", text("approve")}}, {1, 2}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(query(c.start, c.end, c.filter), ErrorCode::Ok) << c.what;
    // In the row with all three filters, event 3 drops out by its entity and event 4 by its actor,
    // which leaves 1 and 2. Results come in event order.
    EXPECT_EQ(ids(), c.ids) << c.what;
  }
  // A start after the end is refused as InvalidState. query(10, 0) is not such a case, because an
  // end of 0 sets no bound.
  EXPECT_EQ(query(10, 5), ErrorCode::InvalidState);
  EXPECT_EQ(query(1.5, 0), ErrorCode::InvalidParameters);
  EXPECT_EQ(query(0, -1), ErrorCode::InvalidParameters);
  // Built by hand because query() adds both bounds itself. An absent bound is a Type failure, not
  // an open range.
  EXPECT_EQ(call(HostCall::ledger_query, {map({{"start_timestamp", number(0)}})}), ErrorCode::Type);
  EXPECT_EQ(query(0, 0, {{"actor", number(1)}}), ErrorCode::Type);
  ASSERT_EQ(query(20, 0), ErrorCode::Ok);
  vm::SharedArray& a = *out.value.get<vm::Variant::Array>();
  ASSERT_EQ(a.object.size(), 1u);
  EXPECT_EQ(keys(a.object.slots()[0]).size(), 19u);
  // The stored text has no revision, so the query itself must supply this member.
  EXPECT_EQ(member(a.object.slots()[0], "revision").value.as_number(), 4);
  EXPECT_EQ(member(a.object.slots()[0], "timestamp").value.as_number(), 20);
}

TEST_F(Ledger, StoredEventsAreReadStrictly) {
  open();
  ASSERT_EQ(append(map(event())), ErrorCode::Ok);
  // What a program may leave under an event key once the store reaches that revision.
  const std::string good_rest = R"("actor":"a","action":"x","reason":"","correction_of":0})";
  // `value` is put under "event/2" as a program could do it. A timestamp may be a JSON number or a
  // text of decimal digits up to 2^64 - 1. Text that is not JSON gives Parse; JSON of the wrong
  // shape gives Corruption.
  struct Case {
    const char* what;
    Slot value;
    ErrorCode code;
  };
  const Case cases[] = {
      {"a number", number(7), ErrorCode::Corruption},
      {"an array", text("[1]"), ErrorCode::Corruption},
      {"not JSON", text("{"), ErrorCode::Parse},
      {"no reason", text(R"({"entity":"e","actor":"a","action":"x","timestamp":1,"correction_of":0})"), ErrorCode::Corruption},
      {"timestamp -1", text(R"({"entity":"e","timestamp":-1,)" + good_rest), ErrorCode::Corruption},
      {"timestamp 2^64 digits", text(R"({"entity":"e","timestamp":"18446744073709551616",)" + good_rest), ErrorCode::Corruption},
      {"timestamp empty", text(R"({"entity":"e","timestamp":"",)" + good_rest), ErrorCode::Corruption},
      {"timestamp digits", text(R"({"entity":"e","timestamp":"18446744073709551615",)" + good_rest), ErrorCode::Ok},
      {"big integer", text(R"({"entity":"e","timestamp":18446744073709551615,)" + good_rest), ErrorCode::Ok},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(reopen(), ErrorCode::Ok);
    ASSERT_EQ(call(HostCall::store_put, {text("event/2"), c.value}), ErrorCode::Ok);
    // Before revision 2 the entry is not scanned.
    EXPECT_EQ(query(0, 0), ErrorCode::Ok) << c.what;
    // The commit brings the store to at least revision 2, so the next query reads the entry that
    // the previous one passed over.
    ASSERT_EQ(call(HostCall::store_commit), ErrorCode::Ok);
    EXPECT_EQ(query(0, 0), c.code) << c.what;
    if (c.code == ErrorCode::Ok) {
      EXPECT_EQ(ids(), (std::vector<double>{1, 2})) << c.what;
    }
    // Takes the odd entry away again, so that it cannot fail the queries of the next row.
    ASSERT_EQ(call(HostCall::store_delete, {text("event/2")}), ErrorCode::Ok);
    ASSERT_EQ(call(HostCall::store_commit), ErrorCode::Ok);
  }
  // A filtered-out event's "correction_of" is never read.
  ASSERT_EQ(call(HostCall::store_put, {text("event/99"), text(R"({"entity":"e","actor":"a","action":"x","reason":"","timestamp":1})")}),
            ErrorCode::Ok);
  ASSERT_EQ(call(HostCall::store_commit), ErrorCode::Ok);
  EXPECT_EQ(query(0, 0, {{"entity", text("doc/1")}}), ErrorCode::Ok);
}

TEST(ReadStoredNumber, Cases) {
  auto machine = vm::hostcall_testing::make_vm();
  auto s = [&](std::string_view t) { return vm::hostcall_testing::str(*machine, t); };
  EXPECT_EQ(*read_stored_number(Value::number(-0.0)), 0u);
  EXPECT_EQ(*read_stored_number(Value::number(12)), 12u);
  EXPECT_EQ(*read_stored_number(s("007").value), 7u);
  // The largest uint64_t comes back exactly, which a detour through a double would not allow: 2^64
  // - 1 would round to 2^64.
  EXPECT_EQ(*read_stored_number(s("18446744073709551615").value), ~uint64_t{0});
  // Signs, exponents and empty text are refused. The last two values have 20 digits, just as 2^64
  // - 1 has, so counting digits could not find the overflow.
  for (const Slot& bad : {Slot(Value::number(0.5)), Slot(Value::number(-1)), Slot(Value::null()), s(""), s("+1"),
                          s("1e3"), s("18446744073709551616"), s("99999999999999999999")}) {
    EXPECT_EQ(read_stored_number(bad.value).error(), ErrorCode::Corruption);
  }
}

}  // namespace
}  // namespace tuvo::runtime::ledger_test
