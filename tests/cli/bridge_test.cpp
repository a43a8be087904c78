// The worker bridge in process: the string quoting of replies, the reply template, the
// request envelope's refusals that the client test does not reach, and the machine limits.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "cli/bridge.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::testing::bridge_test {
namespace {

using cli::json_quote;

TEST(BridgeQuote, EscapesByTheTable) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"a\tb\"c\x01" "d", "\"a\\tb\\\"c\\u0001d\""},
      {"\n\r\\", "\"\\n\\r\\\\\""},
      {"\x1b[0m", "\"\\u001b[0m\""},
      // Backspace and form feed take the \u form; so do DEL and the C1 controls.
      {"\b\f\x7f", "\"\\u0008\\u000c\\u007f\""},
      {"\xc2\x80\xc2\x9f", "\"\\u0080\\u009f\""},
      // U+00A0 is no control; the solidus, U+2028 and other text stay as they are.
      {"\xc2\xa0/\xe2\x80\xa8\xc3\xa9", "\"\xc2\xa0/\xe2\x80\xa8\xc3\xa9\""},
      // Bytes that are not UTF-8 would make the reply line unreadable: one U+FFFD each.
      {"a\xff" "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
      {std::string("nul\0", 4), "\"nul\\u0000\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_quote(c.text), c.quoted) << c.text;
}

TEST(BridgeReply, TemplateBytes) {
  std::string out = "prefix|";
  cli::write_error_reply(out, "run", "TUVO_ERR_TYPE", "bad \"x\"", "line\n");
  EXPECT_EQ(out,
            "prefix|{\"schema\":1,\"ok\":false,\"phase\":\"run\",\"error\":{\"code\":\"TUVO_ERR_TYPE\","
            "\"message\":\"bad \\\"x\\\"\"},\"stdout\":\"line\\n\",\"stderr\":\"\",\"execution\":{\"engine\":"
            "\"tuvo-register-vm\",\"tuvo_version\":\"4.1.0\"}}");
  out.clear();
  cli::write_ok_reply(out, "{\"a\":[1]}", "");
  EXPECT_EQ(out,
            "{\"schema\":1,\"ok\":true,\"result\":{\"a\":[1]},\"stdout\":\"\",\"stderr\":\"\",\"execution\":"
            "{\"engine\":\"tuvo-register-vm\",\"tuvo_version\":\"4.1.0\"}}");
}

// The error member of a reply: "{code}: {message}" or "ok".
std::string error_of(const std::string& reply) {
  auto parsed = vm::read_json(reply);
  if (!parsed) return "unreadable reply: " + reply;
  const vm::JsonValue* ok = cli::request_member(*parsed, "ok");
  if (ok && ok->boolean) return "ok";
  const vm::JsonValue* error = cli::request_member(*parsed, "error");
  if (!error) return "no error member: " + reply;
  return cli::request_member(*error, "code")->text + ": " + cli::request_member(*error, "message")->text;
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeRequest, EnvelopeEdges) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The request object is one of 128 open containers at most.
      {"{\"schema\":1,\"x\":" + nested(127) + "}\n", "TUVO_ERR_SCHEMA: missing operation"},
      {"{\"schema\":1,\"x\":" + nested(128) + "}\n", "TUVO_ERR_PARSE: invalid request JSON"},
      // A repeated key counts with its last value, as in the runtime's reader.
      {"{\"schema\":2,\"schema\":1,\"op\":\"run\",\"op\":\"x\"}\n",
       "TUVO_ERR_UNSUPPORTED_OPERATION: unknown operation"},
      {"{\"schema\":1,\"seed\":18446744073709551615,\"op\":\"x\"}\n",
       "TUVO_ERR_UNSUPPORTED_OPERATION: unknown operation"},
      {"{\"schema\":1,\"seed\":18446744073709551616}\n",
       "TUVO_ERR_SCHEMA: invalid type: floating point 18446744073709551616.0, expected uint64"},
      {"{\"schema\":1,\"workers\":{\"a\":1}}\n", "TUVO_ERR_SCHEMA: invalid type: object, expected uint64"},
      {"{\"schema\":1,\"workers\":\"" + std::string(100, 'w') + "\"}\n",
       "TUVO_ERR_SCHEMA: invalid type: string, expected uint64"},
      // A number beyond every double is no JSON the request reader takes.
      {"{\"schema\":1,\"op\":\"run_tubc\",\"path\":\"/\",\"input\":1e400}\n",
       "TUVO_ERR_PARSE: invalid request JSON"},
      // The input is read back by the runtime's reader: no NUL in a text, nesting within its
      // limit.
      {"{\"schema\":1,\"op\":\"run_tubc\",\"path\":\"/\",\"input\":\"a\\u0000\"}\n",
       "TUVO_ERR_PARSE: unsupported input JSON"},
      {"{\"schema\":1,\"op\":\"run_tubc\",\"path\":\"/\",\"input\":" + nested(126) + "}\n",
       "TUVO_ERR_IO: program file not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(cli::bridge_handle_request(c.line, nullptr)), c.error) << c.line.substr(0, 80);
  }
}

std::unique_ptr<vm::Vm> fresh_machine() {
  auto chunk = bytecode::assemble("HALT\n");
  EXPECT_TRUE(chunk.has_value());
  return vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
}

TEST(BridgeControls, AppliedToAFreshMachine) {
  auto untouched = fresh_machine();
  auto machine = fresh_machine();
  EXPECT_EQ(cli::apply_vm_controls(*machine, {}), ErrorCode::Ok);
  EXPECT_EQ(machine->rng_state, untouched->rng_state);
  EXPECT_EQ(machine->memory_limit, untouched->memory_limit);
  EXPECT_EQ(machine->instruction_limit, untouched->instruction_limit);

  cli::VmControls controls;
  controls.seed = 7;
  controls.memory_limit_mib = 3;
  controls.instruction_limit = 1000;
  controls.max_tasks = 5;
  controls.workers = 2;
  ASSERT_EQ(cli::apply_vm_controls(*machine, controls), ErrorCode::Ok);
  auto seeded = fresh_machine();
  vm::seed_rng(*seeded, 7);
  EXPECT_EQ(machine->rng_state, seeded->rng_state);
  EXPECT_EQ(machine->memory_limit, 3u << 20);
  EXPECT_EQ(machine->instruction_limit, 1000u);
  EXPECT_EQ(machine->max_tasks, 5u);
  EXPECT_EQ(machine->workers, 2u);
}

TEST(BridgeControls, MemoryLimitBelowTheReservedBytesFailsAfterTheEarlierControls) {
  auto machine = fresh_machine();
  machine->reserved_bytes = (2u << 20) + 1;
  const uint64_t limit_before = machine->memory_limit;
  cli::VmControls controls;
  controls.max_tasks = 9;
  controls.memory_limit_mib = 2;
  controls.instruction_limit = 50;
  EXPECT_EQ(cli::apply_vm_controls(*machine, controls), ErrorCode::Oom);
  EXPECT_EQ(machine->max_tasks, 9u);
  EXPECT_EQ(machine->memory_limit, limit_before);
  EXPECT_NE(machine->instruction_limit, 50u);
}

}  // namespace
}  // namespace tuvo::testing::bridge_test
