// The bridge's live operations on one registry: starting instances, the key checks, pausing,
// queueing and resuming, inspecting (also of a failed instance) and deleting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bytecode/assembler.hpp"
#include "bytecode/chunk.hpp"
#include "cli/bridge.hpp"
#include "cli/bridge_live.hpp"
#include "cli/cli_run.hpp"
#include "cli/live_test_support.hpp"
#include "runtime/live_instances.hpp"
#include "runtime/live_registry.hpp"

namespace tuvo::cli::bridge_live_test {
namespace {

using runtime::LiveState;

// Begins with a comma and closes both the execution object and the reply itself, so whatever
// stands before it must end right after the stdout value.
const std::string kTail =
    R"(,"stderr":"","execution":{"engine":"tuvo-register-vm","tuvo_version":"4.1.0"}})";

// The result is pasted in as raw JSON, so callers must pass a complete value, while printed text
// is quoted here. Replies are compared as whole strings, so the order of members counts as well as
// their content.
std::string ok_reply(const std::string& result, const std::string& printed = "") {
  return R"({"schema":1,"ok":true,"result":)" + result + R"(,"stdout":)" + json_quote(printed) + kTail;
}
// Live errors carry an empty stdout. The message is quoted but the code is pasted between quotes
// as it is, so it must need no escaping.
std::string live_error(const std::string& code, const std::string& message) {
  return R"({"schema":1,"ok":false,"phase":"live","error":{"code":")" + code + R"(","message":)" +
         json_quote(message) + R"(},"stdout":"")" + kTail;
}

// "x": a source cell over the possibility of 1, 2 and 3; "y" = x + 10, a derived cell; the
// program prints "ready".
std::string cells_program() {
  // If the fixture cannot be opened the stream yields nothing and the function returns an empty
  // string, so the failure shows up later, in the test that uses the text.
  std::ifstream in(TUVO_SOURCE_DIR "/tests/fixtures/bridge/live_cells.tusm");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Members is the inside of an object without its braces. It must not be empty, or the comma after
// the schema would be left dangling.
std::string request(const std::string& members) { return R"({"schema":1,)" + members + "}"; }

// GoogleTest builds a new fixture object for each test, so handles, queues and the numbering of
// starts do not carry over from one test to the next.
class BridgeLive : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::make_temp_dir("bridge_live"); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes the assembled program as DIR/NAME.tubc and returns its path.
  std::string program(const std::string& name, std::string_view text) {
    return testing::write_assembled(dir + "/" + name + ".tubc", text);
  }

  // Enters an instance that ran the registering program under handle "h". Its inspections
  // start as current stand-ins, so a reply does not depend on the inspection's own content.
  void enter_cells() {
    // A fatal assertion in this helper leaves the helper but not the test that called it. The
    // instance is entered at the very end, so after such a failure "h" is absent and a later
    // at("h") throws.
    auto chunk = bytecode::assemble(cells_program());
    ASSERT_TRUE(chunk);
    runtime::LiveInstance instance;
    instance.vm = vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
    // Must be set before the program runs: registering cells on a machine without the flag ends in
    // TUVO_ERR_UNSUPPORTED_OPERATION, as the plain run in TheLiveFlagIsSetForLiveInstancesOnly
    // shows.
    instance.vm->live = true;
    vm::capture_output(*instance.vm);
    ASSERT_EQ(vm::run_vm(*instance.vm), ErrorCode::Ok);
    for (const std::string& name : runtime::live_registration_names(instance.vm->live_registry)) {
      auto revision = runtime::live_registration_revision(instance.vm->live_registry, name);
      ASSERT_TRUE(revision);
      // The document holds nothing but the registration's current revision. That makes it count as
      // current, and an inspect reply can then be written out in full.
      vm::JsonValue doc = vm::JsonValue::of_object({{"revision", vm::JsonValue::of_unsigned(*revision)}});
      ASSERT_EQ(runtime::store_live_inspection(instance, name, std::move(doc)).code, ErrorCode::Ok);
    }
    live.instances.emplace("h", std::move(instance));
  }

  // The request works on the fixture's own registry, so a test can check the reply and then look
  // at the instance's state, queue and byte count directly.
  std::string ask(const std::string& members) { return bridge_handle_request(request(members), &live); }

  std::string dir;
  runtime::LiveInstances live = runtime::new_live_instances();
};

TEST_F(BridgeLive, StartsGiveNumberedHandlesAndFailedStartsUseNoNumber) {
  const std::string printing = program("printing", "LOAD_STRING R0 7265616479\nPRINT R0\nHALT\n");
  // The false in R0 makes the assertion fail, and the string in R1 comes back as the error message
  // of the reply.
  const std::string failing = program("failing", "LOAD_CONST R0 false\nLOAD_STRING R1 6e6f\nHOST_CALL assert R0 2 R2\nHALT\n");
  const std::string handle = "tuvoprog_" + live.prefix + "_";
  EXPECT_EQ(ask(R"("op":"start_live_tubc","path":)" + json_quote(failing)),
            live_error("TUVO_ERR_ASSERTION", "no"));
  // A directory is answered exactly like a path that does not exist.
  EXPECT_EQ(ask(R"("op":"start_live_tubc","path":)" + json_quote(dir)),
            live_error("TUVO_ERR_IO", "program file not found"));
  EXPECT_EQ(ask(R"("op":"start_live_tubc","path":)" + json_quote(dir + "/absent.tubc")),
            live_error("TUVO_ERR_IO", "program file not found"));
  // A path of the wrong type is reported as missing, not as a type error.
  EXPECT_EQ(ask(R"("op":"start_live_tubc","path":7)"), live_error("TUVO_ERR_SCHEMA", "missing path"));
  EXPECT_TRUE(live.instances.empty());
  // Four starts have failed by now, yet the first handle still ends in 1. The number is therefore
  // taken by a start that succeeds.
  for (int n = 1; n <= 2; ++n) {
    EXPECT_EQ(ask(R"("op":"start_live_tubc","path":)" + json_quote(printing)),
              ok_reply(R"({"handle":")" + handle + std::to_string(n) + R"(","names":[],"state":"QUIESCENT"})",
                       "ready\n"));
  }
  EXPECT_EQ(live.instances.size(), 2u);
}

TEST_F(BridgeLive, TheLiveFlagIsSetForLiveInstancesOnly) {
  const std::string registering = program("registering", cells_program());
  EXPECT_EQ(ask(R"("op":"start_live_tubc","path":)" + json_quote(registering)),
            ok_reply(R"({"handle":"tuvoprog_)" + live.prefix + R"(_1","names":["x","y"],"state":"QUIESCENT"})",
                     "ready\n"));
  // The same file that started as a live instance is refused by the ordinary run command, because
  // the registrations need the live flag.
  testing::CliResult run = testing::run_tuvo({"run", registering});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("TUVO_ERR_UNSUPPORTED_OPERATION"), std::string::npos) << run.err;
}

TEST_F(BridgeLive, KeysAreCheckedInEachOperationsOrder) {
  enter_cells();
  // When several keys are missing the first in the order handle, name, evidence is named: with
  // only a handle given, observe_live asks for the name and not the evidence. A value of the wrong
  // type, such as handle 1 or null, counts as missing, and this is found before the handle is
  // looked up.
  const std::pair<std::string, std::string> rows[] = {
      {R"("op":"observe_live")", "missing handle"},
      {R"("op":"observe_live","handle":"h")", "missing name"},
      {R"("op":"observe_live","handle":"h","evidence":1)", "missing name"},
      {R"("op":"observe_live","handle":"h","name":"x")", "missing evidence"},
      {R"("op":"observe_live","handle":1,"name":"x","evidence":1)", "missing handle"},
      {R"("op":"inspect_live","handle":"h")", "missing name"},
      {R"("op":"pause_live")", "missing handle"},
      {R"("op":"resume_live","handle":null)", "missing handle"},
      {R"("op":"delete_live")", "missing handle"},
      {R"("op":"start_live")", "missing path"},
  };
  for (const auto& [members, message] : rows) {
    EXPECT_EQ(ask(members), live_error("TUVO_ERR_SCHEMA", message)) << members;
  }
  // These requests have complete keys, so the lookup decides. An unknown handle "g" and an unknown
  // name "z" on the known handle give the same error.
  const std::string unknown[] = {
      R"("op":"observe_live","handle":"g","name":"x","evidence":1)",
      R"("op":"inspect_live","handle":"g","name":"x")",
      R"("op":"pause_live","handle":"g")",
      R"("op":"resume_live","handle":"g")",
      R"("op":"delete_live","handle":"g")",
      R"("op":"observe_live","handle":"h","name":"z","evidence":1)",
  };
  for (const std::string& members : unknown) {
    EXPECT_EQ(ask(members), live_error("TUVO_ERR_NOT_FOUND", "TUVO_ERR_NOT_FOUND")) << members;
  }
  // "y" is derived from "x", so it exists but cannot be observed.
  EXPECT_EQ(ask(R"("op":"observe_live","handle":"h","name":"y","evidence":1)"),
            live_error("TUVO_ERR_TYPE", "TUVO_ERR_TYPE"));
  // None of the refused requests, including the pause and resume without a usable handle, has
  // changed the instance.
  EXPECT_EQ(live.instances.at("h").state, LiveState::Quiescent);
}

TEST_F(BridgeLive, PauseQueuesResumeDrainsOldestFirstAndDeleteRemoves) {
  enter_cells();
  const std::string paused = ok_reply(R"({"queue":0,"state":"SUSPENDED"})");
  // Pausing again is no error and gives the same reply. It also keeps the queue, as the third
  // pause below shows with its count of 2.
  EXPECT_EQ(ask(R"("op":"pause_live","handle":"h")"), paused);
  EXPECT_EQ(ask(R"("op":"pause_live","handle":"h")"), paused);
  // 7 is outside the possibility of 1, 2 and 3, but a suspended instance queues it without
  // complaint. Evidence that does not fit is found when resume applies it.
  EXPECT_EQ(ask(R"("op":"observe_live","handle":"h","name":"x","evidence":7)"),
            ok_reply(R"({"queued":1,"state":"SUSPENDED"})"));
  EXPECT_EQ(ask(R"("op":"observe_live","handle":"h","name":"x","evidence":{"possibility":[2,3]})"),
            ok_reply(R"({"queued":2,"state":"SUSPENDED"})"));
  EXPECT_EQ(ask(R"("op":"pause_live","handle":"h")"), ok_reply(R"({"queue":2,"state":"SUSPENDED"})"));

  // The first fails as an ordinary error and draining goes on; the second applies.
  const std::string reply = ask(R"("op":"resume_live","handle":"h")");
  // Read after the resume, because the reply carries the revision that the applied event left
  // behind. Taking it before would give the old number.
  auto revision = runtime::live_registration_revision(live.instances.at("h").vm->live_registry, "x");
  ASSERT_TRUE(revision);
  // The events are listed in queue order: 7 fails, then the evidence of 2 and 3 applies, since
  // both values lie within the possibility.
  EXPECT_EQ(reply,
            ok_reply(R"({"events":[{"error":{"code":"TUVO_ERR_INVALID_CONDITIONING","message":)"
                     R"("TUVO_ERR_INVALID_CONDITIONING"},"name":"x","ok":false},)"
                     R"({"name":"x","ok":true,"result":{"inspection_error":null,"name":"x","revision":)" + std::to_string(*revision) +
                     R"(,"state":"QUIESCENT"}}],"queue":0,"state":"QUIESCENT"})"));
  // Taking entries off the queue must give back their bytes, for the failed event as much as for
  // the applied one.
  EXPECT_EQ(live.instances.at("h").queued_bytes, 0u);

  EXPECT_EQ(ask(R"("op":"delete_live","handle":"h")"), ok_reply(R"({"handle":"h","state":"DELETED"})"));
  EXPECT_EQ(ask(R"("op":"delete_live","handle":"h")"), live_error("TUVO_ERR_NOT_FOUND", "TUVO_ERR_NOT_FOUND"));
}

TEST_F(BridgeLive, ResumeStopsAfterAnEventThatFailedTheInstance) {
  enter_cells();
  runtime::LiveInstance& h = live.instances.at("h");
  ask(R"("op":"pause_live","handle":"h")");
  for (int i = 0; i < 3; ++i) ask(R"("op":"observe_live","handle":"h","name":"x","evidence":2)");
  // The heap limit below is read from the usage at that moment, so all three entries must already
  // be queued and counted.
  ASSERT_EQ(h.queue.size(), 3u);
  // Room for the first entry's bytes once it is taken, and nothing more: applying it runs out
  // of memory, which fails the instance.
  ASSERT_EQ(vm::heap_set_limit(*h.vm->heap, vm::heap_used(*h.vm->heap)), ErrorCode::Ok);
  const std::string reply = ask(R"("op":"resume_live","handle":"h")");
  auto parsed = nlohmann::json::parse(reply);
  const auto& result = parsed.at("result");
  EXPECT_EQ(result.at("state"), "FAILED") << reply;
  // Three were queued and one was taken. The event that failed the instance is reported in events
  // and does not return to the queue.
  EXPECT_EQ(result.at("queue"), 2) << reply;
  ASSERT_EQ(result.at("events").size(), 1u) << reply;
  // The three requests are identical and count 436 bytes each, so the two left over account for
  // 872.
  EXPECT_EQ(h.queued_bytes, 2 * 436u);
}

TEST_F(BridgeLive, AFailedInstanceRefusesObservationsAndAnswersInspectFromItsCache) {
  enter_cells();
  runtime::LiveInstance& h = live.instances.at("h");
  // The state is set by hand and the machine stays intact, so the refusals below follow from the
  // state alone.
  h.state = LiveState::Failed;
  const std::string failed = live_error("TUVO_ERR_TASK", "live instance failed");
  EXPECT_EQ(ask(R"("op":"observe_live","handle":"h","name":"x","evidence":2)"), failed);
  EXPECT_EQ(ask(R"("op":"pause_live","handle":"h")"), failed);
  EXPECT_EQ(ask(R"("op":"resume_live","handle":"h")"), failed);
  auto revision = runtime::live_registration_revision(h.vm->live_registry, "x");
  ASSERT_TRUE(revision);
  const std::string r = std::to_string(*revision);
  // The cached document has the registration's current revision and is therefore shown unchanged.
  EXPECT_EQ(ask(R"("op":"inspect_live","handle":"h","name":"x")"),
            ok_reply(R"({"inspection":{"revision":)" + r + R"(},"name":"x","state":"FAILED"})"));
  // A cached document of another revision is not shown: the partial object is.
  h.inspections.at("x").document = vm::JsonValue::of_object({{"revision", vm::JsonValue::of_unsigned(*revision + 1)}});
  // The cache now claims revision + 1, so it no longer matches. The partial object carries the
  // registration's own revision, not the cached one.
  EXPECT_EQ(ask(R"("op":"inspect_live","handle":"h","name":"x")"),
            ok_reply(R"({"inspection":{"partial":true,"reactive":true,"revision":)" + r +
                     R"(},"name":"x","state":"FAILED"})"));
  // The name is still looked up on a failed instance, so an unknown one gives not found and no
  // partial object.
  EXPECT_EQ(ask(R"("op":"inspect_live","handle":"h","name":"z")"),
            live_error("TUVO_ERR_NOT_FOUND", "TUVO_ERR_NOT_FOUND"));
  // Deleting is still allowed after a failure, so a failed instance can be removed from the
  // registry.
  EXPECT_EQ(ask(R"("op":"delete_live","handle":"h")"), ok_reply(R"({"handle":"h","state":"DELETED"})"));
}

}  // namespace
}  // namespace tuvo::cli::bridge_live_test
