// Builders for the object-model tests: descriptor texts in canonical JSON, hex-encoded for
// the assembler, and a runner for version-6 programs that captures their output.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "vm/objects/member_checks.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::object_testing {

using json = nlohmann::json;

inline json field(const std::string& name, const std::string& type, json default_function = nullptr,
                  bool is_mutable = false, const std::string& visibility = "public") {
  return json{{"name", name},         {"type", type},
              {"visibility", visibility}, {"mutable", is_mutable},
              {"default_function", default_function}};
}

inline json method(const std::string& name, std::vector<std::string> params, json result,
                   json function, uint32_t effect_mask = 0, bool is_static = false,
                   const std::string& visibility = "public") {
  return json{{"name", name},
              {"visibility", visibility},
              {"static", is_static},
              {"parameter_types", params},
              {"result_type", result},
              {"effect_mask", effect_mask},
              {"function_index", function},
              {"is_init", name == "init"}};
}

inline json descriptor(const std::string& kind, const std::string& name, json fields = json::array(),
                       json methods = json::array(), json implements = json::array()) {
  return json{{"schema_version", 1}, {"kind", kind},       {"qualified_name", name},
              {"fields", fields},    {"methods", methods}, {"implements", implements}};
}

// The canonical text (keys in byte order, compact) in hexadecimal, as assembly names it.
inline std::string hex(const json& j) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : j.dump()) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline bytecode::ChunkPtr assemble_v6(const std::string& text) {
  auto chunk = bytecode::assemble(text);
  if (!chunk) {
    ADD_FAILURE() << "assembly failed: " << chunk.error().message << " (line " << chunk.error().line
                  << ")";
    chunk = bytecode::assemble("HALT\n");
  }
  return std::make_shared<const bytecode::Chunk>(std::move(*chunk));
}

struct RunResult {
  ErrorCode code = ErrorCode::Ok;
  std::string output;
};

inline RunResult run_text(const std::string& text) {
  auto vm = new_vm(assemble_v6(text));
  vm->workers_enabled = false;
  capture_output(*vm);
  RunResult r;
  r.code = run_vm(*vm);
  r.output = captured_output(*vm).value_or("");
  return r;
}

}  // namespace tuvo::vm::object_testing

namespace tuvo::vm::object_testing {

// The assembled program with one instruction changed, for the refusals that only the step
// (not the verifier) sees. The machine's tables are built without verifying.
inline RunResult run_patched(const std::string& text, uint64_t at,
                             void (*patch)(bytecode::Instruction&), uint64_t live_paths = 1) {
  auto chunk = std::make_shared<bytecode::Chunk>(*assemble_v6(text));
  if (at < chunk->instructions.size() && patch) patch(chunk->instructions[at]);
  auto vm = new_vm(chunk);
  vm->workers_enabled = false;
  vm->live_paths = live_paths;
  capture_output(*vm);
  RunResult r;
  r.code = build_object_tables(*vm);
  if (r.code == ErrorCode::Ok) r.code = interpret_loop(*vm, false);
  r.output = captured_output(*vm).value_or("");
  return r;
}

}  // namespace tuvo::vm::object_testing
