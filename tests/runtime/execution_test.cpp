// The execution host calls through the dispatcher, with a stand-in for curl that records its
// arguments, its standard input and the credential file, then prints a status the test chose.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/scoped_variable.hpp"
#include "host_call_support.hpp"
#include "platform/sha256.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/execution.hpp"
#include "runtime/execution_config.hpp"
#include "vm/info/shared_cells.hpp"

namespace tuvo::runtime::execution_test {
namespace {

using namespace store_testing;
using bytecode::HostCall;
using vm::Slot;
using vm::Value;

using tuvo::testing::ScopedVariable;

// Saves its arguments one a line, its standard input, what it reads from the configuration
// it is given and the temporary directory's listing, then prints the content of `status` and exits with the content of `exit`.
constexpr const char* kFakeCurl = R"SH(#!/bin/sh
d="$(dirname "$0")"
: > "$d/args"
for a in "$@"; do printf '%s\n' "$a" >> "$d/args"; done
cat > "$d/stdin"
prev=
for a in "$@"; do
  if [ "$prev" = "--config" ]; then cat "$a" > "$d/cred"; ls -A "${TMPDIR:-/tmp}" > "$d/tmp"; fi
  prev="$a"
done
cat "$d/status"
exit "$(cat "$d/exit")"
)SH";

const char* const kFixedArgs =
    "--disable\n--globoff\n--silent\n--show-error\n--request\nPOST\n--header\nContent-Type: application/json\n"
    "--output\n/dev/null\n--write-out\n%{http_code}\n--proto\n=https\n--tlsv1.2\n--max-time\n30\n"
    "--data-binary\n@-\n";

struct Execution : HostCalls {
  std::string curl_dir = dir + "/curl-bin";
  // Held as optionals so that configure can end the old settings and start new ones while the
  // fixture lives.
  std::optional<ScopedVariable> metadata, key, credential;

  Execution() {
    std::filesystem::create_directories(curl_dir);
    write_bytes(curl_dir + "/curl", kFakeCurl);
    // The file is started as a program, so it needs the execute permission.
    std::filesystem::permissions(curl_dir + "/curl", std::filesystem::perms::owner_all);
    answer("204", 0);
    set_curl_candidates_for_testing({curl_dir + "/curl"});
    configure(ExecutionConfig{"cap1", "https://127.0.0.1:8443", "k1", std::nullopt}, "tok");
  }
  // The list of candidates is not part of the fixture, so it would go on naming this test's curl
  // after the test has ended.
  ~Execution() override { set_curl_candidates_for_testing({}); }

  void configure(const ExecutionConfig& config, const std::optional<std::string>& secret) {
    // The counter gives every configuration new file names, because write_execution_config refuses
    // to replace existing files.
    const std::string m = path("M" + std::to_string(configs_)), k = path("K" + std::to_string(configs_));
    ++configs_;
    ASSERT_EQ(write_execution_config(m, k, config), ErrorCode::Ok);
    // All three old objects end before the first new one is made, so none of them is destroyed
    // while a new one for the same variable is in force.
    metadata.reset();
    key.reset();
    credential.reset();
    metadata.emplace("TUVO_EXECUTION_METADATA", m);
    key.emplace("TUVO_EXECUTION_KEY", k);
    credential.emplace("TUVO_EXECUTION_CREDENTIAL_" + config.credential_key_id, secret);
  }
  // The script prints the status file byte for byte, so the text is stored as given, without a
  // line feed of its own. That lets a test tell "204" from "204" with a line feed.
  void answer(const std::string& status, int exit_code) {
    write_bytes(curl_dir + "/status", status);
    write_bytes(curl_dir + "/exit", std::to_string(exit_code));
  }
  std::string saved(const char* name) { return read_bytes(curl_dir + "/" + name); }
  // The script creates the args file in its first step. The file stays until it is removed, so a
  // test that asks about a later run has to delete it first.
  bool curl_ran() { return std::filesystem::exists(curl_dir + "/args"); }

  // Returns a copy, since the next host call writes its own result to out.
  Slot capability() {
    EXPECT_EQ(call(HostCall::execution_capability), ErrorCode::Ok);
    return out;
  }
  // A decision from policy_evaluate: "Authorize" for a score above 0.5.
  Slot decision(double score = 0.9) {
    Members rule = {{"rule_kind", number(0)},       {"policy_id", text("p")},     {"rule_field", text("score")},
                    {"rule_threshold", number(0.5)}, {"rule_effect", text("allow")}};
    // The decision id 7 comes back as authorization_id in the receipts.
    Members request = {{"decision_id", number(7)},   {"target", text("t")},        {"scope", text("s")},
                       {"input_revision", number(0)}, {"evaluation_time", number(100)}, {"reason", text("ok")}};
    EXPECT_EQ(call(HostCall::policy_evaluate, {map(rule), map({{"score", number(score)}}), map(request)}), ErrorCode::Ok);
    return out;
  }
  // A record that passes every check. The value of a goes into the payload, so another value gives
  // another digest and therefore another record, with a receipt key of its own.
  Members webhook_members(double a = 1, std::string_view hook = "/hook") {
    return {{"record_schema", number(1)}, {"kind", text("webhook")},     {"id", Slot()},
            {"transport_status", text("planned")}, {"domain_status", text("ready")}, {"exactness", text("exact")},
            {"payload", map({{"a", number(a)}})}, {"error", Slot()},   {"evidence", Slot()},
            {"assumptions", Slot()},      {"metadata", Slot()},          {"path", text(hook)}};
  }
  ErrorCode authorize(const Slot& cap, const Slot& decision_map, const Slot& record) {
    return call(HostCall::execution_authorize, {cap, decision_map, record});
  }
  ErrorCode execute(const Slot& cap, const Slot& authorization, const Slot& record) {
    return call(HostCall::execution_execute, {cap, authorization, record});
  }
  // Capability, authorisation and execution of `record` in one go; the code of the execute.
  ErrorCode deliver(const Slot& record) {
    Slot cap = capability();
    EXPECT_EQ(authorize(cap, decision(), record), ErrorCode::Ok);
    // The authorisation is copied before execute puts the receipt into out.
    Slot authorization = out;
    return execute(cap, authorization, record);
  }
  // Computes the digest independently of the host call, as SHA-256 over the record's canonical
  // JSON. A record without such a form gives an empty string.
  static std::string digest_of(const Slot& record) {
    auto json = value_to_canonical_json(record.value);
    return json ? platform::digest_to_hex(platform::sha256_digest(*json)) : std::string();
  }
  // Reads the value as it stood at one revision, so both receipts can be seen although they share
  // a key. A missing value gives a marker that shows up in the failure message.
  std::string stored_text(uint64_t revision, const std::string& key_text) {
    auto got = store_get_at(*host, revision, key_text);
    return got ? string_of(*got) : std::string("<none>");
  }

 private:
  int configs_ = 0;
};

TEST_F(Execution, DeliveryRunsCurlWithTheFixedArgumentsAndStoresTwoReceipts) {
  open();
  const Slot record = map(webhook_members());
  const uint64_t before = revision();
  ASSERT_EQ(deliver(record), ErrorCode::Ok);

  const std::string args = saved("args");
  // rfind with position 0 looks for a match at the start only, so this tests for a prefix.
  ASSERT_EQ(args.rfind(kFixedArgs, 0), 0u) << args;
  const std::string tail = args.substr(std::string(kFixedArgs).size());
  ASSERT_EQ(tail.rfind("--config\n", 0), 0u) << args;
  // The configuration comes through a pipe on descriptor 3; no file holds it.
  EXPECT_EQ(tail.substr(9), "/dev/fd/3\nhttps://127.0.0.1:8443/hook\n");
  // Only the payload is sent, not the record around it.
  EXPECT_EQ(saved("stdin"), R"({"a":1})");
  EXPECT_EQ(saved("cred"), "header = \"Authorization: tok\"\n");
  EXPECT_EQ(saved("tmp").find("tuvo-curl"), std::string::npos) << saved("tmp");

  const std::string digest = digest_of(record);
  const std::string key_text = "execution-receipt/cap1/" + digest;
  // Written out by hand so that the order of the keys is tested along with the values. The HTTP
  // status appears in the payload and again at the top level, and both come from the same
  // argument.
  auto receipt = [&](const char* transport, const char* status, const char* exactness, int http) {
    const std::string h = std::to_string(http);
    return std::string(R"({"record_schema":1,"id":")") + key_text + R"(","kind":"execution_receipt","transport_status":")" +
           transport + R"(","domain_status":")" + status + R"(","payload":{"http_status":)" + h +
           R"(},"error":null,"evidence":[],"assumptions":[],"exactness":")" + exactness +
           R"(","metadata":{},"authorization_id":7,"capability_id":"cap1","http_status":)" + h +
           R"(,"plan_digest":")" + digest + R"(","status":")" + status + R"("})";
  };
  // One delivery makes two commits. The first says Pending with HTTP status 0, the second replaces
  // it under the same key with what curl reported.
  EXPECT_EQ(revision(), before + 2);
  EXPECT_EQ(stored_text(before + 1, key_text), receipt("pending", "Pending", "exact", 0));
  EXPECT_EQ(stored_text(before + 2, key_text), receipt("received", "Succeeded", "exact", 204));
  EXPECT_EQ(string_of(member(out, "status")), "Succeeded");
  EXPECT_EQ(member(out, "http_status").value.as_number(), 204);
  EXPECT_EQ(string_of(member(out, "id")), key_text);
}

TEST_F(Execution, CaFileAndEscapedCredentialReachCurl) {
  // Runs before the first capability call, because the host keeps the configuration it has read
  // then.
  configure(ExecutionConfig{"cap1", "https://127.0.0.1:8443", "k1", std::string("/ca/anchors.pem")}, "tok\\en\"x");
  open();
  ASSERT_EQ(deliver(map(webhook_members())), ErrorCode::Ok);
  const std::string args = saved("args");
  const std::string tail = args.substr(std::string(kFixedArgs).size());
  EXPECT_EQ(tail.rfind("--cacert\n/ca/anchors.pem\n--config\n", 0), 0u) << args;
  // In a quoted value of a curl configuration file the backslash and the double quote need a
  // backslash before them, so each of the two gains one.
  EXPECT_EQ(saved("cred"), "header = \"Authorization: tok\\\\en\\\"x\"\n");
}

TEST_F(Execution, StatusMapping) {
  struct Case {
    const char* printed;
    int exit_code;
    const char* status;
    double http;
    const char* transport;
    const char* exactness;
  };
  // The whole output has to be a number that fits 16 bits: "+204" and 65535 pass, while a space, a
  // line feed, empty output and 65536 do not. What cannot be read becomes Unknown with status 0,
  // and so does "000". An exit code other than 0 overrides the printed text, so 204 with exit code
  // 7 is Unknown too.
  const Case cases[] = {
      {"204", 0, "Succeeded", 204, "received", "exact"},
      {"200", 0, "Succeeded", 200, "received", "exact"},
      {"500", 0, "Failed", 500, "received", "exact"},
      {"199", 0, "Failed", 199, "received", "exact"},
      {"+204", 0, "Succeeded", 204, "received", "exact"},
      {"65535", 0, "Failed", 65535, "received", "exact"},
      {" 204", 0, "Unknown", 0, "unknown", "unknown"},
      {"204\n", 0, "Unknown", 0, "unknown", "unknown"},
      {"abc", 0, "Unknown", 0, "unknown", "unknown"},
      {"", 0, "Unknown", 0, "unknown", "unknown"},
      {"65536", 0, "Unknown", 0, "unknown", "unknown"},
      {"204", 7, "Unknown", 0, "unknown", "unknown"},
      {"000", 0, "Unknown", 0, "unknown", "unknown"},
  };
  open();
  double a = 0;
  for (const Case& c : cases) {
    answer(c.printed, c.exit_code);
    // Each round raises a, which makes a new record. Sending the same record again would give
    // Conflict instead of the status under test.
    ASSERT_EQ(deliver(map(webhook_members(++a))), ErrorCode::Ok) << c.printed;
    EXPECT_EQ(string_of(member(out, "status")), c.status) << c.printed;
    EXPECT_EQ(string_of(member(out, "domain_status")), c.status) << c.printed;
    EXPECT_EQ(member(out, "http_status").value.as_number(), c.http) << c.printed;
    EXPECT_EQ(member(member(out, "payload"), "http_status").value.as_number(), c.http) << c.printed;
    EXPECT_EQ(string_of(member(out, "transport_status")), c.transport) << c.printed;
    EXPECT_EQ(string_of(member(out, "exactness")), c.exactness) << c.printed;
  }
}

TEST_F(Execution, OneDeliveryPerRecordAndAuthorisationBoundToItsRecord) {
  open();
  Slot cap = capability();
  const Slot record = map(webhook_members());
  ASSERT_EQ(authorize(cap, decision(), record), ErrorCode::Ok);
  Slot authorization = out;
  // The answer is unreadable on purpose. The request may still have arrived, so an Unknown outcome
  // has to block a second delivery just as a success does.
  answer("abc", 0);
  ASSERT_EQ(execute(cap, authorization, record), ErrorCode::Ok);
  EXPECT_EQ(string_of(member(out, "status")), "Unknown");
  const uint64_t after = revision();
  // Removes the trace of the first run, so that curl_ran below speaks only of the calls that
  // follow.
  std::filesystem::remove(curl_dir + "/args");
  EXPECT_EQ(execute(cap, authorization, record), ErrorCode::Conflict);
  // An equal record built again has the same digest.
  EXPECT_EQ(execute(cap, authorization, map(webhook_members())), ErrorCode::Conflict);
  // Any change, even in metadata, is another record.
  EXPECT_EQ(execute(cap, authorization, map_with(webhook_members(), {{"metadata", number(1)}})), ErrorCode::Capability);
  // The store holds no receipt for this record. It fails earlier, because the authorisation
  // belongs to the digest of another one.
  EXPECT_EQ(execute(cap, authorization, map(webhook_members(2))), ErrorCode::Capability);
  EXPECT_FALSE(curl_ran());
  // The refused calls must not have written receipts either.
  EXPECT_EQ(revision(), after);
}

TEST_F(Execution, StoreMustBeOpenAndClean) {
  Slot cap = capability();
  const Slot record = map(webhook_members());
  ASSERT_EQ(authorize(cap, decision(), record), ErrorCode::Ok);
  Slot authorization = out;
  // No store is open yet, so there is nowhere to put the Pending receipt.
  EXPECT_EQ(execute(cap, authorization, record), ErrorCode::InvalidState);
  open();
  // Leaves a change that is not committed. The delivery is refused until the program commits it.
  put("mine", text("x"));
  EXPECT_EQ(execute(cap, authorization, record), ErrorCode::InvalidState);
  EXPECT_FALSE(curl_ran());
  commit();
  // The same authorisation still works, so the two refusals above did not use it up.
  EXPECT_EQ(execute(cap, authorization, record), ErrorCode::Ok);
}

TEST_F(Execution, NoCurlFoundIsUnknown) {
  // One candidate does not exist and the other is a directory, so neither can be run.
  set_curl_candidates_for_testing({curl_dir + "/missing", dir});
  open();
  // The call itself succeeds. That curl could not be started is told by the receipt, as Unknown
  // with HTTP status 0.
  ASSERT_EQ(deliver(map(webhook_members())), ErrorCode::Ok);
  EXPECT_EQ(string_of(member(out, "status")), "Unknown");
  EXPECT_EQ(member(out, "http_status").value.as_number(), 0);
}

TEST_F(Execution, CredentialWithTabPassesButNeverStartsCurl) {
  // A tab is accepted when the capability is made, unlike a line feed or a carriage return. It
  // stops the delivery later, before curl is started.
  configure(ExecutionConfig{"cap1", "https://127.0.0.1:8443", "k1", std::nullopt}, "to\tk");
  open();
  ASSERT_EQ(deliver(map(webhook_members())), ErrorCode::Ok);
  EXPECT_EQ(string_of(member(out, "status")), "Unknown");
  EXPECT_FALSE(curl_ran());
}

TEST_F(Execution, CapabilityIsMadeOnceAndRefusedWhenRevoked) {
  open();
  Slot first = capability();
  Slot second = capability();
  ASSERT_TRUE(first.value.is(vm::Variant::SharedCapability));
  // Both calls must return the very same cell, not two cells with equal content.
  EXPECT_EQ(first.value.get<vm::Variant::SharedCapability>(), second.value.get<vm::Variant::SharedCapability>());
  const Slot record = map(webhook_members());
  ASSERT_EQ(authorize(first, decision(), record), ErrorCode::Ok);
  Slot authorization = out;
  // The authorisation is no execution capability, and a capability of the program is foreign.
  EXPECT_EQ(authorize(authorization, decision(), record), ErrorCode::Capability);
  // A cell of the right variant that the host did not issue. It gives Capability, while a value of
  // another kind, such as the texts below, gives Type.
  Slot foreign(Value::shared<vm::Variant::SharedCapability>(vm::new_runtime_cell()));
  EXPECT_EQ(authorize(foreign, decision(), record), ErrorCode::Capability);
  EXPECT_EQ(execute(first, foreign, record), ErrorCode::Capability);
  EXPECT_EQ(authorize(text("cap"), decision(), record), ErrorCode::Type);
  EXPECT_EQ(execute(first, text("auth"), record), ErrorCode::Type);
  EXPECT_EQ(execute(first, authorization, text("record")), ErrorCode::Type);
  // A map is the right type but lacks the fields of a webhook record, hence Schema.
  EXPECT_EQ(execute(first, authorization, map({{"path", number(1)}})), ErrorCode::Schema);

  vm::revoke_capability(*authorization.value.get<vm::Variant::SharedCapability>());
  EXPECT_EQ(execute(first, authorization, record), ErrorCode::Capability);
  vm::revoke_capability(*first.value.get<vm::Variant::SharedCapability>());
  EXPECT_EQ(authorize(first, decision(), record), ErrorCode::Capability);
  // Asking again does not get round the revocation: the host returns the cell it already holds,
  // which is still revoked.
  Slot again = capability();
  EXPECT_EQ(again.value.get<vm::Variant::SharedCapability>(), first.value.get<vm::Variant::SharedCapability>());
  EXPECT_FALSE(curl_ran());
  EXPECT_EQ(call(HostCall::execution_capability, {number(1)}), ErrorCode::Type);
}

TEST_F(Execution, CapabilityNeedsTheEnvironmentAndTheConfiguration) {
  struct Case {
    const char* what;
    const char* variable;
    std::optional<std::string> value;
    ErrorCode code;
  };
  // The last case reads the environment while the table is built, after the constructor has set
  // the variable. It therefore points the key at the real metadata file, and the text is copied
  // before any variable changes.
  const Case cases[] = {
      {"key unset", "TUVO_EXECUTION_KEY", std::nullopt, ErrorCode::Capability},
      {"metadata unset", "TUVO_EXECUTION_METADATA", std::nullopt, ErrorCode::Capability},
      {"metadata missing", "TUVO_EXECUTION_METADATA", "/nonexistent/M", ErrorCode::Io},
      {"metadata not UTF-8", "TUVO_EXECUTION_METADATA", "\xFF", ErrorCode::Capability},
      {"credential unset", "TUVO_EXECUTION_CREDENTIAL_k1", std::nullopt, ErrorCode::Capability},
      {"credential empty", "TUVO_EXECUTION_CREDENTIAL_k1", "", ErrorCode::Capability},
      {"credential with line feed", "TUVO_EXECUTION_CREDENTIAL_k1", "to\nk", ErrorCode::Capability},
      {"credential with carriage return", "TUVO_EXECUTION_CREDENTIAL_k1", "to\rk", ErrorCode::Capability},
      {"key is the metadata", "TUVO_EXECUTION_KEY", std::getenv("TUVO_EXECUTION_METADATA"), ErrorCode::Schema},
  };
  for (const Case& c : cases) {
    {
      // The inner block ends this setting before the next case begins, so each case changes one
      // variable only.
      ScopedVariable v(c.variable, c.value);
      EXPECT_EQ(call(HostCall::execution_capability), c.code) << c.what;
    }
    // A failure keeps nothing: the next call reads everything again.
    EXPECT_EQ(host->execution, nullptr) << c.what;
  }
  // A key id holding "=" names no variable, even when one matches its prefix.
  configure(ExecutionConfig{"cap1", "https://h", "k=v", std::nullopt}, "tok");
  // In the environment this is the entry TUVO_EXECUTION_CREDENTIAL_k=v=tok, which reads the same
  // as a variable ending in "k=v" with the value "tok". A lookup by plain prefix would take it for
  // the credential.
  ScopedVariable prefix("TUVO_EXECUTION_CREDENTIAL_k", std::string("v=tok"));
  EXPECT_EQ(call(HostCall::execution_capability), ErrorCode::Capability);
}

TEST_F(Execution, AuthorizeNeedsAnIssuedUnchangedAuthorizingDecision) {
  Slot cap = capability();
  const Slot record = map(webhook_members());
  EXPECT_EQ(authorize(cap, text("decision"), record), ErrorCode::Capability);
  // A map equal to an issued decision, built by the program.
  Slot issued = decision();
  Members copy;
  // The copy has the same keys and values. It is refused because being issued belongs to the map
  // object and not to its content.
  for (const std::string& k : keys(issued)) copy.emplace_back(k, member(issued, k));
  EXPECT_EQ(authorize(cap, map(copy), record), ErrorCode::Capability);
  // The issued map itself, changed afterwards.
  Slot changed = decision();
  {
    vm::SharedMap& m = *changed.value.get<vm::Variant::Map>();
    // The guard is released at the end of the block, before authorize has to read the same map.
    auto guard = m.lock.lock();
    ASSERT_EQ(vm::map_insert(m.object, "reason", text("other"), false), ErrorCode::Ok);
  }
  EXPECT_EQ(authorize(cap, changed, record), ErrorCode::Capability);
  EXPECT_EQ(authorize(cap, decision(0.1), record), ErrorCode::Capability);  // RequestMoreEvidence
  // The first decision is still good after others were issued and refused, so the failures above
  // come from the decisions themselves.
  EXPECT_EQ(authorize(cap, issued, record), ErrorCode::Ok);
  EXPECT_TRUE(out.value.is(vm::Variant::SharedCapability));
}

TEST_F(Execution, WebhookRecordChecks) {
  Slot cap = capability();
  Slot issued = decision();
  struct Case {
    const char* what;
    Members changes;
    std::vector<std::string> drop;
    ErrorCode code;
  };
  // A path that is text but breaks the path rules gives Capability. A field that is missing, has
  // the wrong type or holds the wrong value gives Schema. The last case shows that letters outside
  // ASCII are allowed in a path, so the refused spaces and controls are not refused just for being
  // outside ASCII.
  const Case cases[] = {
      {"two leading slashes", {{"path", text("//x")}}, {}, ErrorCode::Capability},
      {"space", {{"path", text("/a b")}}, {}, ErrorCode::Capability},
      {"question mark", {{"path", text("/a?b")}}, {}, ErrorCode::Capability},
      {"number sign", {{"path", text("/a#b")}}, {}, ErrorCode::Capability},
      {"no leading slash", {{"path", text("a")}}, {}, ErrorCode::Capability},
      {"colon", {{"path", text("/a:b")}}, {}, ErrorCode::Capability},
      {"backslash", {{"path", text("/a\\b")}}, {}, ErrorCode::Capability},
      {"no-break space", {{"path", text("/a\xC2\xA0")}}, {}, ErrorCode::Capability},
      {"ideographic space", {{"path", text("/a\xE3\x80\x80")}}, {}, ErrorCode::Capability},
      {"C1 control", {{"path", text("/a\xC2\x85")}}, {}, ErrorCode::Capability},
      {"empty path", {{"path", text("")}}, {}, ErrorCode::Capability},
      {"path not text", {{"path", number(1)}}, {}, ErrorCode::Schema},
      {"no path", {}, {"path"}, ErrorCode::Schema},
      {"no payload", {}, {"payload"}, ErrorCode::Schema},
      {"id not null", {{"id", text("w/1")}}, {}, ErrorCode::Schema},
      {"transport not planned", {{"transport_status", text("sent")}}, {}, ErrorCode::Schema},
      {"domain not ready", {{"domain_status", text("done")}}, {}, ErrorCode::Schema},
      {"error not null", {{"error", text("e")}}, {}, ErrorCode::Schema},
      {"no error", {}, {"error"}, ErrorCode::Schema},
      {"other kind", {{"kind", text("decision")}}, {}, ErrorCode::Schema},
      {"no metadata", {}, {"metadata"}, ErrorCode::Schema},
      {"payload with NUL", {{"payload", text(std::string_view("a\0b", 3))}}, {}, ErrorCode::Schema},
      {"non-ASCII path", {{"path", text("/caf\xC3\xA9/x-y_z.json")}}, {}, ErrorCode::Ok},
  };
  for (const Case& c : cases) {
    // The same decision serves every case, and the changes and dropped keys are applied to a fresh
    // record each time, so no case affects the next.
    EXPECT_EQ(authorize(cap, issued, map_with(webhook_members(), c.changes, c.drop)), c.code) << c.what;
  }
  EXPECT_EQ(authorize(cap, issued, text("record")), ErrorCode::Schema);
}

// Fails every commit from the `fail_from`-th one on (counting from 1).
int g_commits = 0;
int g_fail_from = 0;
// Returns true to make the commit fail. Other fault points return before the counter moves, so one
// commit counts once. With g_fail_from at 2 the first commit gives 1 >= 2, which is false, and the
// second gives 2 >= 2, which is true.
bool fail_commits(StoreFaultPoint point) {
  if (point != StoreFaultPoint::BeforeJournalSync) return false;
  return ++g_commits >= g_fail_from;
}

TEST_F(Execution, FailedReceiptWriteClosesTheJournalForTheHostsLife) {
  // With 1 the Pending receipt fails, so curl must not run. With 2 that receipt is kept and the
  // failure comes after curl has run.
  for (int fail_from : {1, 2}) {
    SCOPED_TRACE(fail_from);
    // A failed receipt write affects the host for as long as it lives, so each round needs a new
    // one. It shares the machine's heap, as the values passed to it come from there.
    host = new_runtime_host();
    host->heap = machine->heap;
    std::filesystem::remove(curl_dir + "/args");
    open();
    // The value of a differs between the rounds, so the second record has a receipt key that the
    // first round never touched in the same directory.
    const Slot record = map(webhook_members(fail_from));
    Slot cap = capability();
    ASSERT_EQ(authorize(cap, decision(), record), ErrorCode::Ok);
    Slot authorization = out;
    // Counting starts right before the delivery, so earlier commits do not shift which one fails.
    g_commits = 0;
    g_fail_from = fail_from;
    set_store_fault_hook_for_testing(&fail_commits);
    const ErrorCode code = execute(cap, authorization, record);
    // The hook is removed before the checks below, so their InvalidState comes from the host's own
    // state and not from another injected failure.
    set_store_fault_hook_for_testing(nullptr);
    EXPECT_EQ(code, ErrorCode::Io);
    EXPECT_EQ(curl_ran(), fail_from == 2);
    ASSERT_NE(host->store, nullptr);

    EXPECT_EQ(call(HostCall::store_get, {text("k")}), ErrorCode::InvalidState);
    EXPECT_EQ(call(HostCall::store_put, {text("k"), number(1)}), ErrorCode::InvalidState);
    EXPECT_EQ(call(HostCall::store_commit), ErrorCode::InvalidState);
    EXPECT_EQ(call(HostCall::store_current_revision), ErrorCode::InvalidState);
    const Slot event = map({{"entity", text("doc/1")}, {"actor", text("svc")}, {"action", text("approve")},
                            {"timestamp", number(100)}, {"correction_of", number(0)}});
    EXPECT_EQ(call(HostCall::ledger_append, {event}), ErrorCode::InvalidState);
    EXPECT_EQ(execute(cap, authorization, record), ErrorCode::InvalidState);
    // Opening the store again on the same host is no way out: the failed store still counts as
    // open.
    EXPECT_EQ(call(HostCall::store_open, {text(dir)}), ErrorCode::Conflict);

    // A later host sees the first receipt when only the second write failed.
    ASSERT_EQ(reopen(), ErrorCode::Ok);
    auto kept = store_get(*host, "execution-receipt/cap1/" + digest_of(record));
    // The kept receipt still says Pending, because the write that would have replaced it with the
    // outcome is the one that failed.
    if (fail_from == 2) {
      ASSERT_TRUE(kept);
      EXPECT_NE(string_of(*kept).find(R"("status":"Pending")"), std::string::npos);
    } else {
      EXPECT_FALSE(kept);
    }
  }
}

}  // namespace
}  // namespace tuvo::runtime::execution_test
