// Future messages through the runtime dispatcher: create, inspect, receive, acknowledge,
// cancel and the check, over a store in a fresh directory, with a fixed clock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/canonical_json.hpp"
#include "runtime/future_message.hpp"
#include "runtime/runtime_json.hpp"
#include "store_test_support.hpp"
#include "vm/info/information_record.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/services.hpp"

namespace tuvo::runtime::future_message_test {
namespace {

using namespace store_testing;
using vm::Slot;
using vm::Value;
using vm::Variant;
using vm::hostcall_testing::hc;
using vm::hostcall_testing::HostCall;

// Clock readings are counts of 100 ns ticks since 1970, so 1.5 seconds is 15,000,000 ticks. The
// tests think in seconds and convert through this factor.
constexpr int64_t kTicksPerSecond = 10000000;
// The one time that every test here sees once fixed_ticks is installed. It is a plain global
// because the clock hook takes a bare function pointer, which cannot carry a fixture. The fixture
// constructor resets it, so a time set by one test does not leak into the next.
int64_t g_ticks = 0;
int64_t fixed_ticks() { return g_ticks; }
// The cast drops any fraction of a tick. Times used here are whole or half seconds, which convert
// exactly: 1700000000.5 gives 17000000005000000, an even number and so still exact as a double
// above 2^53.
void set_clock_seconds(double s) { g_ticks = static_cast<int64_t>(s * kTicksPerSecond); }

// A value without a canonical form yields the error name in angle brackets. The comparison then
// fails with a readable text, and the empty result is not dereferenced.
std::string canon(const Slot& s) {
  auto text = value_to_canonical_json(s.value);
  return text ? *text : "<" + std::string(error_code_name(text.error())) + ">";
}

// Bad JSON marks the test as failed but does not stop it, because a function that returns a value
// cannot use ASSERT. The caller goes on with a default slot.
Slot js(std::string_view text) {
  auto v = parse_json_value(text);
  if (!v) ADD_FAILURE() << "bad JSON in test: " << text;
  return v ? *v : Slot();
}

// Gives the keys in the order the map holds them. Canonical JSON sorts keys, so canon cannot show
// this order and tests of key order need this function. A value that is not a map gives an empty
// list.
std::vector<std::string> keys_of(const Slot& s) {
  std::vector<std::string> keys;
  if (!s.value.is(Variant::Map)) return keys;
  for (const vm::MapEntry& e : s.value.get<Variant::Map>()->object.entries) keys.emplace_back(e.key->view());
  return keys;
}

// The result points into the entries of the map, so use it before the map is changed or released.
// A slot that is not a map gives nullptr, as a missing key does.
const Slot* entry(const Slot& s, std::string_view key) {
  if (!s.value.is(Variant::Map)) return nullptr;
  return vm::map_lookup(s.value.get<Variant::Map>()->object.entries, key);
}

// The marker has no JSON quotes, so it cannot be confused with a stored string, and a missing key
// stays distinct from a stored null, which prints as null.
std::string entry_text(const Slot& s, std::string_view key) {
  const Slot* e = entry(s, key);
  return e == nullptr ? "<absent>" : canon(*e);
}

// The parts are pasted in as raw JSON, so a string id must bring its own quotes. That is what lets
// a test pass 7 as the id or a map as the references.
std::string request_text(std::string_view id_json, std::string_view payload_json,
                      std::string_view condition_json = R"({"not_before_utc":0})",
                      std::string_view refs_json = "[]") {
  return "{\"id\":" + std::string(id_json) + ",\"payload\":" + std::string(payload_json) +
         ",\"condition\":" + std::string(condition_json) + ",\"provenance_refs\":" + std::string(refs_json) + "}";
}

// Fixture that drives the dispatcher directly from C++. The store is not opened on construction,
// because some tests first check the answers without one; the others begin with open(). Helpers
// return the error code and leave the result in out.
struct FutureMessages : StoreDir {
  // Result of the latest dispatcher call. The next call through fm, create, check or make_ready
  // replaces it, so a test that compares two results keeps the canonical text of the first.
  Slot out;

  // The time is set before the clock is installed, so the dispatcher cannot see a value from an
  // earlier test. 1000 seconds is late enough for the default condition, not before 0, to be met.
  FutureMessages() {
    set_clock_seconds(1000);
    set_runtime_clock_for_testing(&fixed_ticks);
  }
  // Both hooks outlive the fixture object, so they are removed here. This also covers a test that
  // an ASSERT ends before its own line that clears the fault hook.
  ~FutureMessages() override {
    set_runtime_clock_for_testing(nullptr);
    set_store_fault_hook_for_testing(nullptr);
  }

  // An ASSERT in a helper leaves the helper, not the test that called it. A test whose store did
  // not open therefore carries on and reports further failures.
  void open() { ASSERT_EQ(store_open(*host, dir), ErrorCode::Ok); }

  // The operation name becomes argument 0 and the rest follow in order, which is the layout that
  // the host call expects. The vector lives until the call returns, so the pointer passed stays
  // valid.
  ErrorCode fm(std::string_view op, std::vector<Slot> rest = {}) {
    std::vector<Slot> args{text(op)};
    for (Slot& s : rest) args.push_back(std::move(s));
    return runtime_host_call(*host, *machine, hc(HostCall::future_message), args.data(), args.size(), out);
  }
  // The id is put between quotes without escaping, so it must not hold a quote or a backslash.
  // With the defaults the message has payload 1, no references and a condition that the first
  // check without an event already meets.
  ErrorCode create(std::string_view id, std::string_view payload = "1",
                   std::string_view condition = R"({"not_before_utc":0})", std::string_view refs = "[]") {
    return fm("create", {js(request_text("\"" + std::string(id) + "\"", payload, condition, refs))});
  }
  // JSON null stands for a check without an event; such a check can release by time alone.
  ErrorCode check(std::string_view event_json = "null") { return fm("check", {js(event_json)}); }
  // Messages made ready by a check without an event.
  void make_ready(std::initializer_list<std::string_view> ids) {
    // An id costs two revisions: one for the create and one for its release by the check below.
    for (std::string_view id : ids) ASSERT_EQ(create(id), ErrorCode::Ok) << id;
    // The check looks at all pending messages, not just the ids given, so an earlier message whose
    // time has come is released too. Messages that wait for an event stay pending.
    ASSERT_EQ(check(), ErrorCode::Ok);
  }
  // Keys come in the order of the store's own entries, and callers compare with lists in key
  // order. Changes not yet committed are held apart in pending and do not show here.
  std::vector<std::string> message_keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : host->store->entries) {
      // rfind with start 0 can match at the front only, so this is a prefix test. The version part
      // of the key is left out of the prefix, so the list would also show a message written under
      // another version.
      if (key.rfind("__future_messages/", 0) == 0) keys.push_back(key);
    }
    return keys;
  }
  // A record stored directly by the program, then committed.
  void store_record(std::string_view key, std::string_view record_json) {
    // This goes around the create operation, which is how a test plants a record that create would
    // refuse.
    put(key, js(record_json));
    // Without the commit the change would stay pending, and a following check would answer
    // InvalidState before it reads the record.
    commit();
  }
};

// A stored record of a pending message "m" as a program could put it.
std::string raw_record(std::string_view id = "m", std::string_view status = "pending", double schema = 1) {
  // The cast to int matters for the text: to_string of the double 2 would give 2.000000, while the
  // int gives 2.
  return std::string("{\"id\":\"") + std::string(id) + "\",\"status\":\"" + std::string(status) +
         "\",\"schema_version\":" + std::to_string(static_cast<int>(schema)) +
         ",\"record_schema\":1,\"condition\":{\"not_before_utc\":0},\"payload\":1,\"provenance_refs\":[]}";
}

TEST(RuntimeClock, TicksToSeconds) {
  EXPECT_EQ(*runtime_seconds_from_ticks(15000000), 1.5);
  EXPECT_EQ(*runtime_seconds_from_ticks(0), 0.0);
  // The first factor is 64 bits wide, so the product does not overflow a 32-bit int. The sum is
  // 17000000005000000 ticks, which checks that half a second survives at the size of a present-day
  // time.
  const int64_t t = int64_t{10000000} * 1700000000 + 5000000;
  EXPECT_EQ(*runtime_seconds_from_ticks(t), 1700000000.5);
  // A negative count lies before 1970 and is an error, not a negative time. The operations that
  // read the clock pass this Io on.
  EXPECT_EQ(runtime_seconds_from_ticks(-1).error(), ErrorCode::Io);
  // The system clock is after 1970 and in 100 ns steps.
  auto now = runtime_clock_seconds();
  ASSERT_TRUE(now);
  // The bound is a floor in seconds and has no upper partner. A machine whose clock is set far
  // back fails here.
  EXPECT_GT(*now, 1.6e9);
}

// Follows the order in which a call is refused. The first argument must be a text before anything
// else counts, then a store must be open, and after that the name and the argument count are
// looked at.
TEST_F(FutureMessages, Dispatch) {
  EXPECT_EQ(runtime_host_call(*host, *machine, hc(HostCall::future_message), nullptr, 0, out), ErrorCode::Type);
  Slot seven = number(7);
  EXPECT_EQ(runtime_host_call(*host, *machine, hc(HostCall::future_message), &seven, 1, out), ErrorCode::Type);
  EXPECT_EQ(create("m"), ErrorCode::InvalidState);  // no store open
  // The same unknown name gives Type once the store is open, as the table below shows.
  // InvalidState here proves that the store is checked before the name.
  EXPECT_EQ(fm("frobnicate", {Slot()}), ErrorCode::InvalidState);
  open();
  struct Case {
    const char* op;
    // Number of arguments after the operation name: create, inspect, check, acknowledge and cancel
    // take one, receive takes two.
    size_t rest;
  };
  // Unknown names and known names with another count are both 4.
  for (const Case& c : {Case{"frobnicate", 1}, Case{"create", 2}, Case{"create", 0}, Case{"inspect", 0},
                        Case{"check", 2}, Case{"receive", 1}, Case{"acknowledge", 3}, Case{"cancel", 0},
                        Case{"Create", 1}}) {
    // The arguments are default slots with no useful content. That is enough because the count
    // decides before any argument is read; Create with a capital is an unknown name, so names are
    // case-sensitive.
    EXPECT_EQ(fm(c.op, std::vector<Slot>(c.rest)), ErrorCode::Type) << c.op << " " << c.rest;
    // A refused call also clears out, so a caller cannot take the result of an earlier call for
    // the result of this one.
    EXPECT_TRUE(out.value.is_null());
  }
}

TEST_F(FutureMessages, ClockBefore1970ComesBeforeTheStoreRules) {
  open();
  ASSERT_EQ(create("m"), ErrorCode::Ok);
  // One tick before 1970 is enough to make the clock reading fail. The message m was created while
  // the clock was still good, so inspect below has something to find.
  g_ticks = -1;
  put("k", number(1));  // left pending: the store rule would answer 1
  // Two rules are broken at once, the clock and the uncommitted change to k. Io and not
  // InvalidState shows that the clock is read first.
  EXPECT_EQ(create("n"), ErrorCode::Io);
  EXPECT_EQ(check(), ErrorCode::Io);
  EXPECT_EQ(fm("acknowledge", {text("m")}), ErrorCode::Io);
  EXPECT_EQ(fm("cancel", {text("m")}), ErrorCode::Io);
  // Inspect and receive do not read the clock.
  EXPECT_EQ(fm("inspect", {text("m")}), ErrorCode::Ok);
  EXPECT_EQ(fm("receive", {text(""), number(1)}), ErrorCode::Ok);
}

TEST_F(FutureMessages, CreateBuildsStoresAndReturnsTheRecord) {
  open();
  // The half second shows that created_at_utc and the receipt keep fractions of a second.
  set_clock_seconds(1700000000.5);
  ASSERT_EQ(create("m1", R"({"a":[1,"x"]})", R"({"event":"e","not_before_utc":5})", R"(["r1"])"), ErrorCode::Ok);
  // This is the order in which create builds the record. The canonical text below sorts the keys,
  // so it could not catch a change of this order.
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{
                              "id", "schema_version", "record_schema", "kind", "transport_status",
                              "domain_status", "payload", "error", "evidence", "assumptions", "exactness",
                              "metadata", "condition", "provenance_refs", "created_at_utc", "status",
                              "creation_receipt"}));
  // One text serves two checks: the record returned to the caller and the bytes kept in the store
  // must both equal it. The receipt holds the revision as a string, since a 64-bit revision does
  // not fit exactly in a double.
  const std::string expected =
      R"({"assumptions":null,"condition":{"event":"e","not_before_utc":5},"created_at_utc":1700000000.5,)"
      R"("creation_receipt":{"at_utc":1700000000.5,"store_revision":"1"},"domain_status":"pending",)"
      R"("error":null,"evidence":["r1"],"exactness":"exact","id":"m1","kind":"future_message",)"
      R"("metadata":null,"payload":{"a":[1,"x"]},"provenance_refs":["r1"],"record_schema":1,)"
      R"("schema_version":1,"status":"pending","transport_status":"stored"})";
  EXPECT_EQ(canon(out), expected);
  EXPECT_EQ(keys_of(*entry(out, "creation_receipt")), (std::vector<std::string>{"at_utc", "store_revision"}));
  // Evidence and provenance_refs have equal content but must be two arrays. If they shared one
  // object, a program that changed one list would change the other as well.
  EXPECT_NE(entry(out, "evidence")->value.identity(), entry(out, "provenance_refs")->value.identity());
  // The store was at revision 0, so the create becomes revision 1. The receipt names the revision
  // of the very commit that stores it, so it has to be worked out before the write.
  EXPECT_EQ(revision(), 1u);
  EXPECT_EQ(message_keys(), std::vector<std::string>{"__future_messages/v1/pending/m1"});
  EXPECT_EQ(host->store->entries.at("__future_messages/v1/pending/m1"), expected);
}

TEST_F(FutureMessages, CreateAgainReturnsTheStoredMessageOrConflicts) {
  open();
  set_clock_seconds(10);
  ASSERT_EQ(create("m", "[1,2]"), ErrorCode::Ok);
  const std::string first = canon(out);
  // The later clock tells a stored record from a new one: a record built again would carry 20 in
  // created_at_utc, not 10.
  set_clock_seconds(20);
  ASSERT_EQ(create("m", "[1,2]"), ErrorCode::Ok);
  // Repeating a create with the same id, payload, condition and references returns the stored
  // record without a commit. A program can therefore repeat the call after it lost the answer.
  EXPECT_EQ(canon(out), first);
  EXPECT_EQ(entry_text(out, "created_at_utc"), "10");
  EXPECT_EQ(revision(), 1u);
  // The next three calls each change one part of the request: payload, condition, references. A
  // difference in any of them makes the id a conflict.
  EXPECT_EQ(create("m", "[1,3]"), ErrorCode::Conflict);
  EXPECT_EQ(create("m", "[1,2]", R"({"not_before_utc":1})"), ErrorCode::Conflict);
  EXPECT_EQ(create("m", "[1,2]", R"({"not_before_utc":0})", R"(["r"])"), ErrorCode::Conflict);
  ASSERT_EQ(fm("cancel", {text("m")}), ErrorCode::Ok);
  // The id stays taken after the message reaches a final state, so it cannot be reused for another
  // payload.
  EXPECT_EQ(create("m", "[1,3]"), ErrorCode::Conflict);
  ASSERT_EQ(create("m", "[1,2]"), ErrorCode::Ok);  // the cancelled record, unchanged
  EXPECT_EQ(entry_text(out, "status"), "\"cancelled\"");
  // One revision for the create and one for the cancel; the repeated creates and the conflicts
  // added none.
  EXPECT_EQ(revision(), 2u);
}

TEST_F(FutureMessages, CreateRefusesBadSpecs) {
  open();
  const std::string cond = R"({"not_before_utc":0})";
  // An id of 128 bytes is the longest allowed, which the next test accepts. The case below appends
  // one more i to reach 129.
  const std::string id128(128, 'i');
  struct Case {
    const char* what;
    std::string request;
    ErrorCode code;
  };
  // Codes tell the rules apart: Schema for a wrong shape or type, Key for a forbidden character in
  // the id, Limit for a wrong length, with an empty text counted as a length error. The misspelt
  // keys payloads and ids keep the count at four, so those cases reach the check of the names and
  // not just the check of the count.
  const Case cases[] = {
      {"not a map", "[1]", ErrorCode::Schema},
      {"five keys", R"({"id":"m","payload":1,"condition":{"not_before_utc":0},"provenance_refs":[],"x":1})",
       ErrorCode::Schema},
      {"no payload", R"({"id":"m","payloads":1,"condition":{"not_before_utc":0},"provenance_refs":[]})",
       ErrorCode::Schema},
      {"no id", R"({"ids":"m","payload":1,"condition":{"not_before_utc":0},"provenance_refs":[]})",
       ErrorCode::Schema},
      {"id with a slash", request_text("\"a/b\"", "1"), ErrorCode::Key},
      {"empty id", request_text("\"\"", "1"), ErrorCode::Limit},
      {"id of 129 bytes", request_text("\"" + id128 + "i\"", "1"), ErrorCode::Limit},
      {"id a number", request_text("7", "1"), ErrorCode::Schema},
      {"empty condition", request_text("\"m\"", "1", "{}"), ErrorCode::Schema},
      {"condition not a map", request_text("\"m\"", "1", "[]"), ErrorCode::Schema},
      {"unknown condition key", request_text("\"m\"", "1", R"({"not_before_utc":0,"at":1})"), ErrorCode::Schema},
      {"comparison without event",
       request_text("\"m\"", "1", R"({"not_before_utc":0,"comparisons":[{"field":"f","op":"eq","value":1}]})"),
       ErrorCode::Schema},
      {"negative time", request_text("\"m\"", "1", R"({"not_before_utc":-1})"), ErrorCode::Schema},
      {"time a string", request_text("\"m\"", "1", R"({"not_before_utc":"0"})"), ErrorCode::Schema},
      {"lt with a boolean",
       request_text("\"m\"", "1", R"({"event":"e","comparisons":[{"field":"f","op":"lt","value":true}]})"),
       ErrorCode::Schema},
      {"ge with null",
       request_text("\"m\"", "1", R"({"event":"e","comparisons":[{"field":"f","op":"ge","value":null}]})"),
       ErrorCode::Schema},
      {"unknown operator",
       request_text("\"m\"", "1", R"({"event":"e","comparisons":[{"field":"f","op":"eqq","value":1}]})"),
       ErrorCode::Schema},
      {"comparison of four entries",
       request_text("\"m\"", "1", R"({"event":"e","comparisons":[{"field":"f","op":"eq","value":1,"x":1}]})"),
       ErrorCode::Schema},
      {"comparison value an array",
       request_text("\"m\"", "1", R"({"event":"e","comparisons":[{"field":"f","op":"eq","value":[]}]})"),
       ErrorCode::Schema},
      {"empty field",
       request_text("\"m\"", "1", R"({"event":"e","comparisons":[{"field":"","op":"eq","value":1}]})"),
       ErrorCode::Limit},
      {"comparison text of 4097 bytes",
       request_text("\"m\"", "1",
                 R"({"event":"e","comparisons":[{"field":"f","op":"eq","value":")" + std::string(4097, 'v') +
                     "\"}]}"),
       ErrorCode::Limit},
      {"empty event", request_text("\"m\"", "1", R"({"event":""})"), ErrorCode::Limit},
      {"event a number", request_text("\"m\"", "1", R"({"event":1})"), ErrorCode::Schema},
      {"comparisons not an array", request_text("\"m\"", "1", R"({"event":"e","comparisons":{}})"), ErrorCode::Schema},
      {"references not an array", request_text("\"m\"", "1", cond, "{}"), ErrorCode::Schema},
      {"reference a number", request_text("\"m\"", "1", cond, "[1]"), ErrorCode::Schema},
      {"empty reference", request_text("\"m\"", "1", cond, R"([""])"), ErrorCode::Limit},
  };
  for (const Case& c : cases) {
    // The same id m serves most cases. That works because a refused create stores nothing, so no
    // case can meet a conflict left by an earlier one.
    EXPECT_EQ(fm("create", {js(c.request)}), c.code) << c.what;
    EXPECT_TRUE(out.value.is_null()) << c.what;
  }
  std::string refs = "[";
  // The comma goes before each entry but the first. All 17 references are equal, so the limit
  // counts entries and not distinct texts.
  for (int i = 0; i < 17; ++i) refs += std::string(i ? "," : "") + "\"r\"";
  EXPECT_EQ(create("m", "1", cond, refs + "]"), ErrorCode::Limit);
  std::string comparisons;
  // Seventeen comparisons are one too many; the next test shows that sixteen are accepted.
  for (int i = 0; i < 17; ++i) comparisons += std::string(i ? "," : "") + R"({"field":"f","op":"eq","value":1})";
  EXPECT_EQ(create("m", "1", R"({"event":"e","comparisons":[)" + comparisons + "]}"), ErrorCode::Limit);
  // None of the refused requests may leave a trace, neither a revision nor a key.
  EXPECT_EQ(revision(), 0u);
  EXPECT_TRUE(message_keys().empty());
}

TEST_F(FutureMessages, CreateAcceptsTheEdgesOfEachRule) {
  open();
  // The lambda is called on the spot so that the string can be const. Sixteen is the largest
  // number of comparisons allowed, and le with a text value is a valid pair.
  const std::string comparisons16 = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += std::string(i ? "," : "") + R"({"field":"f","op":"le","value":"z"})";
    return s;
  }();
  // Values on the allowed side of a limit: minus zero is not below zero, an event name may have
  // 128 bytes, a comparison text 4096, and the comparison list may be empty. Null and booleans are
  // accepted with eq and ne, though lt and ge refuse them.
  const std::string cases[] = {
      R"({"not_before_utc":-0})",
      R"({"event":")" + std::string(128, 'e') + "\"}",
      R"({"event":"e","comparisons":[]})",
      R"({"event":"e","comparisons":[)" + comparisons16 + "]}",
      R"({"event":"e","comparisons":[{"field":"f","op":"ne","value":null},{"field":"g","op":"eq","value":false}]})",
      R"({"event":"e","comparisons":[{"field":"f","op":"eq","value":")" + std::string(4096, 'v') + "\"}]}",
  };
  int n = 0;
  for (const std::string& condition : cases) {
    // The counter gives each condition its own id, m0 to m5. With one shared id, the second create
    // would be a conflict because its condition differs.
    EXPECT_EQ(create("m" + std::to_string(n++), "1", condition), ErrorCode::Ok) << condition.substr(0, 80);
  }
  EXPECT_EQ(create(std::string(128, 'A'), "1"), ErrorCode::Ok);
  // Covers both letter cases, digits, and the three signs dot, minus and underscore.
  EXPECT_EQ(create("Az09-._", "1"), ErrorCode::Ok);
  EXPECT_EQ(create("refs", "1", R"({"not_before_utc":0})", R"([")" + std::string(128, 'r') + "\"]"), ErrorCode::Ok);
}

TEST_F(FutureMessages, PayloadLimitAndKindsCanonicalJsonCannotWrite) {
  open();
  // A string of n ASCII bytes is n + 2 bytes of canonical JSON.
  EXPECT_EQ(create("fits", "\"" + std::string(65534, 'p') + "\""), ErrorCode::Ok);
  // With its two quotes this string takes 65537 bytes, one more than the 65536 of the payload
  // accepted above.
  EXPECT_EQ(create("over", "\"" + std::string(65535, 'p') + "\""), ErrorCode::Limit);
  // JSON text cannot express a function or NaN, so the request is parsed with a null payload and
  // the real value is then put in its place under the same key.
  auto request = [&](Slot payload) {
    Slot s = js(request_text("\"f\"", "null"));
    EXPECT_EQ(vm::map_insert(s.value.get<Variant::Map>()->object, "payload", std::move(payload), false), ErrorCode::Ok);
    return s;
  };
  EXPECT_EQ(fm("create", {request(Slot(Value::function(0)))}), ErrorCode::UnsupportedValue);
  EXPECT_EQ(fm("create", {request(number(std::nan("")))}), ErrorCode::UnsupportedValue);
  // Large integers come back from the runtime reader as their digits.
  ASSERT_EQ(create("big", "[1e16,1e17]"), ErrorCode::Ok);
  // 1e16 returns as a string of 17 digits, while 1e17 stays a number in exponent form. A caller
  // that needs large integers must expect both forms.
  EXPECT_EQ(entry_text(out, "payload"), R"(["10000000000000000",1e+17])");
}

TEST_F(FutureMessages, PendingMessagesAreLimited) {
  open();
  // Plain numbers under the pending prefix are enough to fill the limit. The create below answers
  // Limit and not Corruption, so it counts the keys without reading what they hold.
  for (int i = 0; i < 1024; ++i) put("__future_messages/v1/pending/p" + std::to_string(i), number(i));
  commit();
  EXPECT_EQ(create("next"), ErrorCode::Limit);
  // All 1024 puts went into one commit, and the refused create added none.
  EXPECT_EQ(revision(), 1u);
  EXPECT_EQ(check(), ErrorCode::Corruption);  // the check reads them all; these are no records
  // This is message 1025. The check now answers Limit where it answered Corruption before, so it
  // counts before it reads the first record.
  put("__future_messages/v1/pending/p1024", number(0));
  commit();
  EXPECT_EQ(check(), ErrorCode::Limit);
}

TEST_F(FutureMessages, ReceivePagesThroughReadyMessages) {
  open();
  // Created out of order on purpose: receive must return the messages sorted by id, not by age.
  make_ready({"c", "a", "b"});
  ASSERT_EQ(create("p", "1", R"({"event":"later"})"), ErrorCode::Ok);  // stays pending
  const uint64_t before = revision();
  // Fetches one page and returns its ids. The cursor is exclusive: the page starts with the first
  // id greater than it, so passing the last id of one page continues with the next, and an empty
  // text starts from the beginning.
  auto ids = [&](std::string_view after, double limit) {
    std::vector<std::string> got;
    EXPECT_EQ(fm("receive", {text(after), number(limit)}), ErrorCode::Ok) << after;
    for (const Slot& record : out.value.get<Variant::Array>()->object.slots()) {
      got.emplace_back(entry(record, "id")->value.string_view());
    }
    return got;
  };
  // With a, b and c ready and a limit of 2, the first page is a and b. The cursor b then gives the
  // short page c, and the cursor c gives an empty page, which is Ok and not an error.
  EXPECT_EQ(ids("", 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids("b", 2), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids("a", 100), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids("c", 5), (std::vector<std::string>{}));
  EXPECT_EQ(ids("aa", 5), (std::vector<std::string>{"b", "c"}));  // a cursor need not name a message
  ASSERT_EQ(fm("receive", {text(""), number(1)}), ErrorCode::Ok);
  EXPECT_EQ(entry_text(out.value.get<Variant::Array>()->object.slots()[0], "status"), "\"ready\"");
  struct Case {
    Slot after;
    Slot limit;
    ErrorCode code;
  };
  // The limit must be a whole number from 1 to 100. A number outside that is Limit, a value that
  // is not a number is Schema, and the cursor obeys the rules for ids except that it may be empty.
  const Case cases[] = {
      {text(""), number(0), ErrorCode::Limit},       {text(""), number(101), ErrorCode::Limit},
      {text(""), number(1.5), ErrorCode::Limit},     {text(""), number(INFINITY), ErrorCode::Limit},
      {text(""), number(-1), ErrorCode::Limit},      {text(""), text("2"), ErrorCode::Schema},
      {number(1), number(2), ErrorCode::Schema},     {text("a/b"), number(2), ErrorCode::Key},
      {text(std::string(129, 'a')), number(2), ErrorCode::Limit},
  };
  for (const Case& c : cases) EXPECT_EQ(fm("receive", {c.after, c.limit}), c.code);
  // Receiving neither marks nor moves a message, so the same page can be read again until the
  // messages are acknowledged or cancelled.
  EXPECT_EQ(revision(), before);
}

TEST_F(FutureMessages, StoredRecordsAreCheckedAgainstTheirKeys) {
  open();
  struct Case {
    const char* what;
    std::string key;
    std::string record;
    ErrorCode code;
  };
  // The key holds the status and the id a second time. A record is accepted only if its own two
  // fields agree with these parts of its key.
  const std::string pending = "__future_messages/v1/pending/m";
  const Case cases[] = {
      {"not a map", pending, "[1]", ErrorCode::Corruption},
      {"schema version 2", pending, raw_record("m", "pending", 2), ErrorCode::IncompatibleFormat},
      {"id differs from the key", pending, raw_record("n"), ErrorCode::Corruption},
      {"status differs from the key", pending, raw_record("m", "ready"), ErrorCode::Corruption},
      {"id a number", pending, R"({"id":1,"status":"pending"})", ErrorCode::Schema},
      {"no id", pending, R"({"status":"pending"})", ErrorCode::Corruption},
      {"no record schema", pending, R"({"id":"m","status":"pending","schema_version":1,"condition":{"event":"e"}})",
       ErrorCode::Corruption},
      {"no condition", pending, R"({"id":"m","status":"pending","schema_version":1,"record_schema":1})",
       ErrorCode::Corruption},
      {"bad condition", pending,
       R"({"id":"m","status":"pending","schema_version":1,"record_schema":1,"condition":{}})", ErrorCode::Schema},
  };
  // Every case overwrites the same key, so one record is present at a time. Inspect and check must
  // give the same code, and for the check a single bad record is enough to end the whole call.
  for (const Case& c : cases) {
    store_record(c.key, c.record);
    EXPECT_EQ(fm("inspect", {text("m")}), c.code) << c.what;
    EXPECT_EQ(check(), c.code) << c.what;
  }
  store_record(pending, raw_record());
  // The unaltered record from the helper is accepted. This shows that the refusals above come from
  // the one thing changed in each case, not from the helper.
  ASSERT_EQ(fm("inspect", {text("m")}), ErrorCode::Ok);
  store_record("__future_messages/v1/ready/m", raw_record("m", "ready"));
  EXPECT_EQ(fm("inspect", {text("m")}), ErrorCode::Corruption);  // one id under two statuses
  EXPECT_EQ(fm("cancel", {text("m")}), ErrorCode::Corruption);
  EXPECT_EQ(create("m", "1"), ErrorCode::Corruption);
  // The ready message m is itself valid, but the record under x names y. One such record in the
  // range makes the whole page an error; it is not skipped.
  store_record("__future_messages/v1/ready/x", raw_record("y", "ready"));
  EXPECT_EQ(fm("receive", {text(""), number(10)}), ErrorCode::Corruption);
}

TEST_F(FutureMessages, TransitionsAndTheirReceipts) {
  open();
  ASSERT_EQ(create("p", "1", R"({"event":"never"})"), ErrorCode::Ok);
  EXPECT_EQ(fm("acknowledge", {text("p")}), ErrorCode::InvalidState);  // pending
  // The check in make_ready carries no event, so p, which waits for one, stays pending while r
  // becomes ready.
  make_ready({"r"});
  // Base for the revisions below: the acknowledge takes ready_at + 1 and the cancel of p takes
  // ready_at + 2.
  const uint64_t ready_at = revision();

  set_clock_seconds(2000);
  ASSERT_EQ(fm("acknowledge", {text("r")}), ErrorCode::Ok);
  const std::string acknowledged = canon(out);
  std::vector<std::string> keys = keys_of(out);
  ASSERT_FALSE(keys.empty());
  // The transition adds its receipt behind the fields read from the store. Those were saved with
  // sorted keys, so the whole list but its last key is in order.
  EXPECT_EQ(keys.back(), "acknowledged_receipt");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end() - 1));  // the order read back from the store
  EXPECT_EQ(entry_text(out, "status"), "\"acknowledged\"");
  EXPECT_EQ(entry_text(out, "domain_status"), "\"acknowledged\"");
  EXPECT_EQ(entry_text(out, "acknowledged_receipt"),
            R"({"at_utc":2000,"store_revision":")" + std::to_string(ready_at + 1) + "\"}");
  EXPECT_EQ(revision(), ready_at + 1);
  ASSERT_EQ(fm("acknowledge", {text("r")}), ErrorCode::Ok);  // again: unchanged, no write
  EXPECT_EQ(canon(out), acknowledged);
  EXPECT_EQ(revision(), ready_at + 1);
  // Acknowledged and cancelled are both final. Repeating the same transition is accepted, but
  // crossing over to the other is refused.
  EXPECT_EQ(fm("cancel", {text("r")}), ErrorCode::InvalidState);  // the other final state

  ASSERT_EQ(fm("cancel", {text("p")}), ErrorCode::Ok);  // from pending
  EXPECT_EQ(entry_text(out, "cancelled_receipt"),
            R"({"at_utc":2000,"store_revision":")" + std::to_string(ready_at + 2) + "\"}");
  EXPECT_EQ(fm("acknowledge", {text("p")}), ErrorCode::InvalidState);
  make_ready({"q"});
  ASSERT_EQ(fm("cancel", {text("q")}), ErrorCode::Ok);  // from ready
  EXPECT_EQ(fm("acknowledge", {text("q")}), ErrorCode::InvalidState);
  // A transition moves the record to the key of its new status and removes the old key, so no
  // pending or ready key is left.
  EXPECT_EQ(message_keys(), (std::vector<std::string>{"__future_messages/v1/acknowledged/r",
                                                      "__future_messages/v1/cancelled/p",
                                                      "__future_messages/v1/cancelled/q"}));
  ASSERT_EQ(fm("inspect", {text("r")}), ErrorCode::Ok);  // final messages stay readable
  EXPECT_EQ(canon(out), acknowledged);

  // The three operations share the lookup of the id, so they must agree on the codes for an
  // unknown id, an id with a forbidden character and an id that is not a text.
  for (const char* op : {"inspect", "acknowledge", "cancel"}) {
    EXPECT_EQ(fm(op, {text("unknown")}), ErrorCode::NotFound) << op;
    EXPECT_EQ(fm(op, {text("a/b")}), ErrorCode::Key) << op;
    EXPECT_EQ(fm(op, {number(1)}), ErrorCode::Schema) << op;
  }
}

TEST_F(FutureMessages, ChangesLeftPendingByTheProgramBlockTheWriters) {
  open();
  make_ready({"m"});
  const uint64_t before = revision();
  // Put without commit leaves a change that belongs to the program. A writer that committed now
  // would store this change along with its own, so the writers refuse.
  put("k", number(1));
  EXPECT_EQ(create("n"), ErrorCode::InvalidState);
  EXPECT_EQ(check(), ErrorCode::InvalidState);
  // With nothing pending this event would be a Schema error.
  EXPECT_EQ(check("7"), ErrorCode::InvalidState);  // before the event is looked at
  EXPECT_EQ(fm("acknowledge", {text("m")}), ErrorCode::InvalidState);
  EXPECT_EQ(fm("cancel", {text("m")}), ErrorCode::InvalidState);
  EXPECT_EQ(fm("inspect", {text("m")}), ErrorCode::Ok);
  EXPECT_EQ(fm("receive", {text(""), number(5)}), ErrorCode::Ok);
  // The refusals neither commit nor drop the program's change; it is still there for the program
  // to commit.
  EXPECT_EQ(host->store->pending.size(), 1u);
  EXPECT_EQ(revision(), before);
}

TEST_F(FutureMessages, ReceiptRevisionsStopAtTheLargestRevision) {
  open();
  ASSERT_EQ(create("a"), ErrorCode::Ok);
  ASSERT_EQ(create("b"), ErrorCode::Ok);
  // Revisions are 64-bit, and setting the number directly avoids having to make that many commits.
  // Releasing both a and b would need two revisions while one is left, so the check answers Limit.
  host->store->current_revision = ~uint64_t{0} - 1;  // room for one more commit only
  EXPECT_EQ(check(), ErrorCode::Limit);
  EXPECT_EQ(message_keys().size(), 2u);
  // At the largest value there is no next revision for a receipt to name, so even a single write
  // is refused.
  host->store->current_revision = ~uint64_t{0};
  EXPECT_EQ(create("c"), ErrorCode::Limit);
  EXPECT_EQ(fm("cancel", {text("a")}), ErrorCode::Limit);
}

// ---- The check ----

TEST_F(FutureMessages, CheckReleasesByTime) {
  open();
  set_clock_seconds(100);
  ASSERT_EQ(create("m", "1", R"({"not_before_utc":0})"), ErrorCode::Ok);
  ASSERT_EQ(create("later", "1", R"({"not_before_utc":4102444800})"), ErrorCode::Ok);
  // Half a second after the clock of this test, so the first check keeps it back and the second,
  // at exactly 100.5, releases it.
  ASSERT_EQ(create("now", "1", R"({"not_before_utc":100.5})"), ErrorCode::Ok);
  const uint64_t before = revision();
  ASSERT_EQ(check(), ErrorCode::Ok);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"released_ids", "pending"}));
  EXPECT_EQ(canon(out), R"({"pending":[{"id":"later","reason":"time"},{"id":"now","reason":"time"}],"released_ids":["m"]})");
  EXPECT_EQ(keys_of(entry(out, "pending")->value.get<Variant::Array>()->object.slots()[0]),
            (std::vector<std::string>{"id", "reason"}));
  // One released message is one revision; the two that stay pending are not written again.
  EXPECT_EQ(revision(), before + 1);
  ASSERT_EQ(fm("inspect", {text("m")}), ErrorCode::Ok);
  EXPECT_EQ(entry_text(out, "status"), "\"ready\"");
  // The ready receipt keeps a copy of the condition, the time of the check and the revision. The
  // context id is null because no event took part.
  EXPECT_EQ(entry_text(out, "ready_receipt"),
            R"({"condition":{"not_before_utc":0},"context_id":null,"matched_at_utc":100,"store_revision":")" +
                std::to_string(before + 1) + "\"}");
  // A check exactly at the time releases.
  set_clock_seconds(100.5);
  ASSERT_EQ(check(), ErrorCode::Ok);
  EXPECT_EQ(canon(out), R"({"pending":[{"id":"later","reason":"time"}],"released_ids":["now"]})");
}

TEST_F(FutureMessages, CheckReasons) {
  open();
  set_clock_seconds(100);
  // The event offers a number, a text, a boolean and a null, so each kind can be compared with its
  // like.
  const std::string event = R"({"id":"ctx","event":"e","values":{"x":5,"s":"abc","b":true,"n":null}})";
  struct Case {
    std::string condition;
    std::string reason;  // empty: released
  };
  // The first comparison in list order that does not hold gives the reason, as the first two cases
  // show by swapping the same pair. A time not yet reached is reported ahead of a missing field.
  // Texts compare byte by byte with a prefix first: ab, abc, abcd, abd. With x = 5, ge 5.5 is
  // false and le 5 is true.
  const Case cases[] = {
      {R"({"event":"e","comparisons":[{"field":"y","op":"eq","value":1},{"field":"x","op":"gt","value":7}]})",
       "missing:y"},
      {R"({"event":"e","comparisons":[{"field":"x","op":"gt","value":7},{"field":"y","op":"eq","value":1}]})",
       "comparison:x"},
      {R"({"event":"f"})", "event"},
      {R"({"event":"e","not_before_utc":200})", "time"},
      {R"({"event":"e","not_before_utc":200,"comparisons":[{"field":"y","op":"eq","value":1}]})", "time"},
      {R"({"event":"e","not_before_utc":50,"comparisons":[{"field":"x","op":"eq","value":5}]})", ""},
      {R"({"event":"e","comparisons":[{"field":"x","op":"ne","value":5}]})", "comparison:x"},
      {R"({"event":"e","comparisons":[{"field":"x","op":"lt","value":5}]})", "comparison:x"},
      {R"({"event":"e","comparisons":[{"field":"x","op":"le","value":5}]})", ""},
      {R"({"event":"e","comparisons":[{"field":"x","op":"ge","value":5.5}]})", "comparison:x"},
      {R"({"event":"e","comparisons":[{"field":"x","op":"lt","value":5.5}]})", ""},
      {R"({"event":"e","comparisons":[{"field":"s","op":"lt","value":"abd"}]})", ""},
      {R"({"event":"e","comparisons":[{"field":"s","op":"gt","value":"ab"}]})", ""},   // a prefix first
      {R"({"event":"e","comparisons":[{"field":"s","op":"ge","value":"abcd"}]})", "comparison:s"},
      {R"({"event":"e","comparisons":[{"field":"s","op":"eq","value":"abc"}]})", ""},
      {R"({"event":"e","comparisons":[{"field":"b","op":"eq","value":false}]})", "comparison:b"},
      {R"({"event":"e","comparisons":[{"field":"b","op":"ne","value":false}]})", ""},
      {R"({"event":"e","comparisons":[{"field":"n","op":"eq","value":null}]})", ""},
      {R"({"event":"e","comparisons":[{"field":"n","op":"ne","value":null}]})", "comparison:n"},
      {R"({"event":"e","comparisons":[{"field":"X","op":"eq","value":5}]})", "missing:X"},
  };
  for (const Case& c : cases) {
    // Each case reuses the id m with another condition, which would be a conflict in the same
    // store. The store is closed before its directory is removed, then a new one is opened there.
    host->store.reset();
    std::filesystem::remove_all(dir);
    open();
    ASSERT_EQ(create("m", "1", c.condition), ErrorCode::Ok) << c.condition;
    ASSERT_EQ(check(event), ErrorCode::Ok) << c.condition;
    const std::string expected = c.reason.empty()
                                     ? R"({"pending":[],"released_ids":["m"]})"
                                     : R"({"pending":[{"id":"m","reason":")" + c.reason + R"("}],"released_ids":[]})";
    EXPECT_EQ(canon(out), expected) << c.condition;
  }
}

TEST_F(FutureMessages, EventConditionsWaitForTheirEvent) {
  open();
  set_clock_seconds(100);
  ASSERT_EQ(create("m", "1", R"({"event":"e","not_before_utc":0})"), ErrorCode::Ok);
  // No event, another event, and the same letter in upper case: the name must match exactly. The
  // time part is already met, so the reason is event in each case.
  for (const char* event : {"null", R"({"id":"c","event":"f","values":{}})", R"({"id":"c","event":"E","values":{}})"}) {
    ASSERT_EQ(check(event), ErrorCode::Ok) << event;
    EXPECT_EQ(canon(out), R"({"pending":[{"id":"m","reason":"event"}],"released_ids":[]})") << event;
  }
  ASSERT_EQ(check(R"({"id":"ctx-1","event":"e","values":{}})"), ErrorCode::Ok);
  EXPECT_EQ(canon(out), R"({"pending":[],"released_ids":["m"]})");
  ASSERT_EQ(fm("inspect", {text("m")}), ErrorCode::Ok);
  // The id of the event that released the message is kept in the receipt as context_id.
  EXPECT_EQ(entry_text(*entry(out, "ready_receipt"), "context_id"), "\"ctx-1\"");
}

TEST_F(FutureMessages, AValueOfAnotherKindFailsTheWholeCheck) {
  open();
  ASSERT_EQ(create("a", "1", R"({"not_before_utc":0})"), ErrorCode::Ok);  // would be released
  // The field y is absent from the events below, and that alone would hold b back. The value of x
  // must still be checked, so the kinds are tested even after an earlier comparison has missed.
  ASSERT_EQ(create("b", "1", R"({"event":"e","comparisons":[{"field":"y","op":"eq","value":1},{"field":"x","op":"eq","value":1}]})"),
            ErrorCode::Ok);
  const uint64_t before = revision();
  // The text 1 against the number 1 is a difference of kind, not a comparison that is false. It
  // ends the whole check with Type.
  EXPECT_EQ(check(R"({"id":"c","event":"e","values":{"x":"1"}})"), ErrorCode::Type);
  EXPECT_TRUE(out.value.is_null());
  // Message a met its condition but was not released. All pending messages are judged before the
  // first one is written, so an error leaves the store as it was.
  EXPECT_EQ(revision(), before);
  Slot event = js(R"({"id":"c","event":"e","values":{"x":1}})");
  // The copied slot refers to the same map object, so inserting into values also changes event.
  // Were the map copied, the two checks below would still see x = 1.
  Slot values = *entry(event, "values");
  ASSERT_EQ(vm::map_insert(values.value.get<Variant::Map>()->object, "x", number(std::nan("")), false), ErrorCode::Ok);
  EXPECT_EQ(fm("check", {event}), ErrorCode::Type);
  ASSERT_EQ(vm::map_insert(values.value.get<Variant::Map>()->object, "x", js("[1]"), false), ErrorCode::Ok);
  EXPECT_EQ(fm("check", {event}), ErrorCode::Type);
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(message_keys(), (std::vector<std::string>{"__future_messages/v1/pending/a", "__future_messages/v1/pending/b"}));
}

TEST_F(FutureMessages, EachReleasedMessageIsItsOwnCommit) {
  open();
  ASSERT_EQ(create("a"), ErrorCode::Ok);
  ASSERT_EQ(create("b"), ErrorCode::Ok);
  const uint64_t r = revision();
  // The history grows by one record per commit, which is a second way to count commits beside the
  // revision number.
  const size_t records = host->store->history.size();
  ASSERT_EQ(check(), ErrorCode::Ok);
  EXPECT_EQ(canon(out), R"({"pending":[],"released_ids":["a","b"]})");
  EXPECT_EQ(revision(), r + 2);
  EXPECT_EQ(host->store->history.size(), records + 2);
  // The receipts must name separate revisions in id order: a gets r + 1 and b gets r + 2. A single
  // shared commit would give both the same number.
  for (const auto& [id, rev] : {std::pair{"a", r + 1}, std::pair{"b", r + 2}}) {
    ASSERT_EQ(fm("inspect", {text(id)}), ErrorCode::Ok);
    EXPECT_EQ(entry_text(*entry(out, "ready_receipt"), "store_revision"), "\"" + std::to_string(rev) + "\"");
  }
  // Nothing pending: empty lists and no revision.
  ASSERT_EQ(check(), ErrorCode::Ok);
  EXPECT_EQ(canon(out), R"({"pending":[],"released_ids":[]})");
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"released_ids", "pending"}));
  // A check that releases nothing makes no commit, so a program can run it often without growing
  // the store.
  EXPECT_EQ(revision(), r + 2);
}

TEST_F(FutureMessages, CheckEventShape) {
  open();
  ASSERT_EQ(create("m", "1", R"({"event":"e"})"), ErrorCode::Ok);
  const std::string t128(128, 't');
  // Sixty-five values are one more than allowed; the map of 64 below is the largest accepted.
  std::string values65 = "{";
  for (int i = 0; i < 65; ++i) values65 += std::string(i ? "," : "") + "\"v" + std::to_string(i) + "\":1";
  values65 += "}";
  std::string values64 = "{";
  for (int i = 0; i < 64; ++i) values64 += std::string(i ? "," : "") + "\"v" + std::to_string(i) + "\":1";
  values64 += "}";
  struct Case {
    std::string event;
    ErrorCode code;
  };
  // The event must be null or a map with exactly id, event and values. Unlike a message id, the
  // event id may hold a slash or a space, because it does not become part of a key.
  const Case cases[] = {
      {"7", ErrorCode::Schema},
      {"[]", ErrorCode::Schema},
      {R"({"id":"c","event":"e","values":[]})", ErrorCode::Schema},
      {R"({"id":"c","event":"","values":{}})", ErrorCode::Limit},
      {R"({"id":"","event":"e","values":{}})", ErrorCode::Limit},
      {R"({"id":1,"event":"e","values":{}})", ErrorCode::Schema},
      {R"({"id":"c","event":1,"values":{}})", ErrorCode::Schema},
      {R"({"ids":"c","event":"e","values":{}})", ErrorCode::Schema},
      {R"({"id":"c","event":"e","value":{}})", ErrorCode::Schema},
      {R"({"id":"c","event":"e"})", ErrorCode::Schema},
      {R"({"id":"c","event":"e","values":{},"x":1})", ErrorCode::Schema},
      {R"({"id":"c","event":")" + t128 + R"(t","values":{}})", ErrorCode::Limit},
      {R"({"id":"c","event":"e","values":{"":1}})", ErrorCode::Limit},
      {R"({"id":"c","event":"e","values":{"s":")" + std::string(4097, 's') + "\"}}", ErrorCode::Limit},
      {R"({"id":"c","event":"e","values":)" + values65 + "}", ErrorCode::Limit},
      // Any bytes in the id and the event name; the limits are inclusive.
      {R"({"id":"a/b c","event":")" + t128 + R"(","values":)" + values64 + "}", ErrorCode::Ok},
      {R"({"id":"c","event":"e","values":{"s":")" + std::string(4096, 's') + "\"}}", ErrorCode::Ok},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.event), c.code) << c.event.substr(0, 100);
  // The refused events left m pending, and the event with 64 values has another name. The last
  // case is thus the one that releases it.
  EXPECT_EQ(message_keys(), std::vector<std::string>{"__future_messages/v1/ready/m"});
}

// Values whose outcome is open are held back, and the check still succeeds; a value bound to
// a cell is read from the cell.
TEST_F(FutureMessages, UnresolvedValuesHoldMessagesBack) {
  open();
  // Builds a slot bound to a cell. Its own value 0 differs from the 1 and 2 used below, so reading
  // the slot in place of the cell would turn the case that holds 1 from released into
  // comparison:x.
  auto cell = [](Slot current) {
    auto record = vm::make_rc<vm::InformationRecord>();
    record->state.current = std::move(current);
    Slot bound(Value::number(0));  // the slot's own value, used when the cell holds none
    bound.information = std::move(record);
    return bound;
  };
  // One alternative equals the 1 asked for and the other does not, so the comparison has no
  // settled answer.
  Slot alternatives[] = {number(1), number(2)};
  vm::SlotResult possibility = vm::default_probabilistic_services().possibility_build(*machine, std::span<const Slot>(alternatives, 2));
  ASSERT_TRUE(possibility.ok());
  struct Case {
    const char* what;
    Slot value;
    std::string reason;  // empty: released
  };
  // Only a known value can give comparison:x. An empty cell counts as unresolved and is not
  // compared as if it held 0.
  const Case cases[] = {
      {"a possibility", possibility.slot, "unresolved:x"},
      {"a two-outcome distribution", Slot(Value::distribution(0.25, 0.75)), "unresolved:x"},
      {"a cell holding 1", cell(number(1)), ""},
      {"a cell holding 2", cell(number(2)), "comparison:x"},
      {"a cell holding no value", cell(Slot::empty()), "unresolved:x"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    ASSERT_EQ(create(id, "1", R"({"event":"e","comparisons":[{"field":"x","op":"eq","value":1}]})"), ErrorCode::Ok);
    Slot event = js(R"({"id":"c","event":"e","values":{}})");
    // These values have no JSON form to parse, so they are inserted into the nested map of the
    // event after parsing.
    ASSERT_EQ(vm::map_insert(entry(event, "values")->value.get<Variant::Map>()->object, "x", c.value, false),
              ErrorCode::Ok);
    ASSERT_EQ(fm("check", {event}), ErrorCode::Ok) << c.what;
    const std::string expected = c.reason.empty() ? R"({"pending":[],"released_ids":[")" + id + "\"]}"
                                                  : R"({"pending":[{"id":")" + id + R"(","reason":")" + c.reason +
                                                        R"("}],"released_ids":[]})";
    EXPECT_EQ(canon(out), expected) << c.what;
    if (!c.reason.empty()) {
      // A message held back would otherwise stay pending and appear in the expected lists of the
      // following cases.
      ASSERT_EQ(fm("cancel", {text(id)}), ErrorCode::Ok);
    }
  }
}

// ---- Failed writes ----

int g_failures_after = 0;
bool fail_journal_sync(StoreFaultPoint point) {
  // Other fault points pass and do not use up the count.
  if (point != StoreFaultPoint::BeforeJournalSync) return false;
  // The test uses the value before it is lowered. Starting from 1, the first sync sees 1 and
  // passes, the second sees 0 and fails, and later ones fail too.
  return g_failures_after-- <= 0;
}

TEST_F(FutureMessages, AFailedWriteClosesTheStore) {
  open();
  g_failures_after = 0;
  set_store_fault_hook_for_testing(&fail_journal_sync);
  EXPECT_EQ(create("m"), ErrorCode::Io);
  // The hook comes off before the store is opened again, so that the reopening and the later calls
  // run without injected failures.
  set_store_fault_hook_for_testing(nullptr);
  // After a failed write the memory and the disk may differ, so the store is closed. Later calls
  // get InvalidState until the program opens it again from disk.
  EXPECT_EQ(host->store, nullptr);
  EXPECT_EQ(store_get(*host, "k").error(), ErrorCode::InvalidState);
  EXPECT_EQ(fm("inspect", {text("m")}), ErrorCode::InvalidState);
  ASSERT_EQ(store_open(*host, dir), ErrorCode::Ok);
  // The failed create left nothing behind: the reopened store is at revision 0 and does not know
  // m.
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(fm("inspect", {text("m")}), ErrorCode::NotFound);
}

TEST_F(FutureMessages, AFailedReleaseKeepsTheMessagesBeforeIt) {
  open();
  ASSERT_EQ(create("a"), ErrorCode::Ok);
  ASSERT_EQ(create("b"), ErrorCode::Ok);
  ASSERT_EQ(create("c"), ErrorCode::Ok);
  // The three creates have used revisions 1 to 3 before the hook is set. The release of a passes
  // as revision 4, the release of b fails, and c is not reached.
  g_failures_after = 1;  // the second release fails
  set_store_fault_hook_for_testing(&fail_journal_sync);
  EXPECT_EQ(check(), ErrorCode::Io);
  set_store_fault_hook_for_testing(nullptr);
  EXPECT_EQ(host->store, nullptr);
  ASSERT_EQ(store_open(*host, dir), ErrorCode::Ok);
  // The release of a was its own commit, so it survives although the check as a whole answered Io.
  // A caller that gets Io cannot conclude that nothing was released.
  EXPECT_EQ(revision(), 4u);
  EXPECT_EQ(message_keys(), (std::vector<std::string>{"__future_messages/v1/pending/b",
                                                      "__future_messages/v1/pending/c",
                                                      "__future_messages/v1/ready/a"}));
}

// ---- Programs through the runtime host that the command line installs ----

struct ProgramRun {
  ErrorCode code = ErrorCode::Ok;
  std::string output;
};

// The request map {"id", "payload", "condition", "provenance_refs"} into R40, from the id in
// R31, the payload in R33 and the condition in R35; the references are empty.
constexpr const char* kSpecIntoR40 =
    "LOAD_CONST R30 id\nLOAD_CONST R32 payload\nLOAD_CONST R34 condition\n"
    "LOAD_CONST R36 provenance_refs\nARRAY_NEW R37 R0 0\nHOST_CALL map_new R30 8 R40\n";
// The condition {"not_before_utc": 0} into R35.
constexpr const char* kTimeConditionIntoR35 =
    "LOAD_CONST R20 not_before_utc\nLOAD_CONST R21 0\nHOST_CALL map_new R20 2 R35\n";
// future_message("create", R40) into R41.
constexpr const char* kCreateFromR40 = "LOAD_CONST R2 create\nMOVE R3 R40\nHOST_CALL future_message R2 2 R41\n";

// Runs assembled programs on a machine of their own with its own runtime host. The inherited
// directory is shared, but the host and machine of the base fixture are not used by run.
struct FutureMessagePrograms : FutureMessages {
  // Runs one program from start to HALT and returns its code and printed output. When open_store
  // is set, a prologue opens the store; it uses R1 and R0, so a body must not count on their old
  // content.
  ProgramRun run(const std::string& body, bool open_store = true) {
    std::string text;
    // LOAD_STRING takes its bytes in hexadecimal, so a path with spaces or other special
    // characters cannot break the program text.
    if (open_store) text = "LOAD_STRING R1 " + to_hex(dir) + "\nHOST_CALL store_open R1 1 R0\n";
    text += body + "HALT\n";
    auto program = vm::hostcall_testing::make_vm(text);
    vm::capture_output(*program);
    // The host is installed before the run because it is what gives the program its store and
    // future_message calls.
    install_runtime_host(*program, "program");
    ProgramRun r;
    r.code = vm::run_vm(*program);
    r.output = vm::captured_output(*program).value_or("");
    return r;
  }
};

TEST_F(FutureMessagePrograms, DispatchCodes) {
  struct Case {
    const char* what;
    std::string body;
    bool open_store;
    ErrorCode code;
  };
  // The register parts must come in this order: map_new reads R30 to R37 as four pairs of key and
  // value, so the id, payload and condition have to be loaded before it runs. The complete request
  // makes sure that the missing store is what the third case reports.
  const std::string request = std::string("LOAD_CONST R31 m\nLOAD_CONST R33 5\n") + kTimeConditionIntoR35 + kSpecIntoR40;
  const Case cases[] = {
      {"no argument", "HOST_CALL future_message R2 0 R3\n", true, ErrorCode::Type},
      {"a number first", "LOAD_CONST R2 7\nHOST_CALL future_message R2 1 R3\n", true, ErrorCode::Type},
      {"before store_open", request + kCreateFromR40, false, ErrorCode::InvalidState},
      {"create with two further arguments",
       request + "LOAD_CONST R2 create\nMOVE R3 R40\nMOVE R4 R40\nHOST_CALL future_message R2 3 R41\n", true,
       ErrorCode::Type},
      {"an unknown operation", "LOAD_CONST R2 frobnicate\nHOST_CALL future_message R2 2 R41\n", true,
       ErrorCode::Type},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.body, c.open_store).code, c.code) << c.what;
}

TEST_F(FutureMessagePrograms, CreateOnAFreshStore) {
  // map_get takes the map and the key from two neighbouring registers. The record is therefore
  // moved from R41 to R43 with the key in R44, and later maps are moved in the same way. The last
  // part reads the stored record through store_get, which shows that the message is an ordinary
  // entry of the store.
  ProgramRun r = run(std::string("LOAD_CONST R31 m1\nLOAD_CONST R33 5\n") + kTimeConditionIntoR35 + kSpecIntoR40 +
                     kCreateFromR40 +
                     "HOST_CALL map_keys R41 1 R42\nPRINT R42\n"
                     "MOVE R43 R41\nLOAD_CONST R44 status\nHOST_CALL map_get R43 2 R45\nPRINT R45\n"
                     "LOAD_CONST R44 creation_receipt\nHOST_CALL map_get R43 2 R46\n"
                     "MOVE R47 R46\nLOAD_CONST R48 store_revision\nHOST_CALL map_get R47 2 R49\nPRINT R49\n"
                     "LOAD_STRING R50 " + to_hex("__future_messages/v1/pending/m1") + "\n"
                     "HOST_CALL store_get R50 1 R51\n"
                     "MOVE R52 R51\nLOAD_CONST R53 id\nHOST_CALL map_get R52 2 R54\nPRINT R54\n");
  ASSERT_EQ(r.code, ErrorCode::Ok);
  // PRINT keeps the order of map_keys, so this is the build order of the record again, now seen by
  // a program. The three lines after it are the status, the revision in the receipt and the id
  // read from the store.
  EXPECT_EQ(r.output,
            "[id, schema_version, record_schema, kind, transport_status, domain_status, payload, error, "
            "evidence, assumptions, exactness, metadata, condition, provenance_refs, created_at_utc, status, "
            "creation_receipt]\n"
            "pending\n1\nm1\n");
}

TEST_F(FutureMessagePrograms, PayloadsWithSideDataOrWithoutAJsonForm) {
  // The hexadecimal 31 is the character 1, so json_parse yields the number 1. A number loaded as a
  // constant is accepted as a payload, so the refusal comes from what parsing adds to the value.
  const std::string parsed_one = "LOAD_STRING R60 31\nHOST_CALL json_parse R60 1 R61\n";
  struct Case {
    const char* what;
    std::string payload_into_r33;
  };
  // The array case shows that the payload is searched in depth: a parsed value is refused even
  // when the container around it is plain.
  const Case cases[] = {
      {"a parsed value", parsed_one + "MOVE R33 R61\n"},
      {"a parsed value inside an array", parsed_one + "ARRAY_NEW R33 R61 1\n"},
      {"a tensor", "LOAD_CONST R62 1\nLOAD_CONST R63 2\nARRAY_NEW R64 R62 2\nHOST_CALL tensor R64 1 R33\n"},
  };
  for (const Case& c : cases) {
    ProgramRun r = run("LOAD_CONST R31 m\n" + c.payload_into_r33 + kTimeConditionIntoR35 + kSpecIntoR40 + kCreateFromR40);
    // The code must be UnsupportedValue and not a silent loss of the extra data, since the stored
    // JSON could not give it back.
    EXPECT_EQ(r.code, ErrorCode::UnsupportedValue) << c.what;
  }
}

}  // namespace
}  // namespace tuvo::runtime::future_message_test
