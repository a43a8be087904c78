// Tree models from any bytes (seeded with valid model texts): the model check, then
// prediction on records cut from the same input. Prediction of a model the check accepted may
// fail only with the walk's and the combination's codes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bytecode/chunk.hpp"
#include "platform/fatal.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/trees_model.hpp"
#include "runtime/learned/trees_predict.hpp"
#include "vm/exec/vm.hpp"

using namespace tuvo::runtime::learned;
using tuvo::ErrorCode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tuvo::vm::Vm* machine = tuvo::vm::new_vm(std::make_shared<tuvo::bytecode::Chunk>()).release();
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The model text, then optionally a line feed and the record.
  const size_t cut = input.find('\n');
  auto model = read_json_tree(input.substr(0, cut));
  if (!model) return 0;
  JsonTree record = JsonTree::of_object();
  if (cut != std::string::npos) {
    auto r = read_json_tree(input.substr(cut + 1));
    if (r && r->type == JsonType::Object) record = std::move(*r);
  }
  machine->instructions = 0;
  machine->instruction_limit = 1u << 20;
  auto schema = trees_decode_model(*model);
  auto p = trees_predict_model(*model, record, *machine);
  if (schema && !p) {
    const ErrorCode e = p.error();
    if (e != ErrorCode::Type && e != ErrorCode::Schema && e != ErrorCode::Limit) {
      tuvo::fatal("prediction of an accepted model failed with an unexpected code");
    }
  }
  if (!schema && p) tuvo::fatal("prediction of a refused model succeeded");
  if (p) (void)trees_explain_record(std::move(*p), *model);
  return 0;
}
