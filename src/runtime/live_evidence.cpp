// JSON evidence for live observations, and values written as JSON for clients (plain JSON,
// or the tagged form of information values that plain JSON cannot hold).
#include <optional>
#include <span>
#include <vector>

#include "runtime/dataset/row_tagged.hpp"
#include "runtime/live_instances.hpp"
#include "runtime/live_registry.hpp"
#include "runtime/runtime_json.hpp"
#include "vm/info/information_codec.hpp"
#include "vm/info/tagged.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::runtime {
namespace {

using vm::JsonValue;

constexpr std::string_view kAmbiguous = "ambiguous JSON evidence";

// What an observation may match: the registered cell's value, or its alternatives.
std::vector<vm::Slot> evidence_candidates(const vm::Slot& registered) {
  vm::Slot current = vm::resolve_slot(registered);
  if (current.value.is(vm::Variant::Possibility)) {
    return current.value.get<vm::Variant::Possibility>()->alternatives;
  }
  return {std::move(current)};
}

// The one candidate whose wire JSON equals the document: found, none, or 29 when several do.
enum class Match { Found, None, Ambiguous };
Match match_candidate(const std::vector<vm::Slot>& candidates, const JsonValue& document,
                      vm::Slot& found) {
  bool matched = false;
  for (const vm::Slot& candidate : candidates) {
    Expected<JsonValue, ErrorPayload> wire = value_to_wire_json(candidate);
    if (!wire || !json_documents_equal(*wire, document)) continue;
    if (matched) return Match::Ambiguous;
    matched = true;
    found = vm::clone_slot(candidate);
  }
  return matched ? Match::Found : Match::None;
}

// The document read as a plain value in the machine's heap.
vm::SlotResult plain_value(vm::Vm& machine, const JsonValue& document) {
  std::string text;
  if (!vm::write_json(document, text)) return ErrorCode::Schema;
  JsonCursor cursor{text, 0};
  Expected<vm::Slot, ErrorCode> value = parse_json_element(cursor, 0, machine.heap);
  if (!value) return value.error();
  for (; cursor.pos < text.size(); ++cursor.pos) {
    const char c = text[cursor.pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return ErrorCode::Parse;
  }
  return std::move(*value);
}

// The evidence a matching candidate gives: the candidate, 29 when several match, or nothing
// when none does.
std::optional<vm::SlotResult> candidate_evidence(const std::vector<vm::Slot>& candidates,
                                                 const JsonValue& document, ErrorPayload& error) {
  vm::Slot found;
  switch (match_candidate(candidates, document, found)) {
    case Match::Found: return vm::SlotResult(std::move(found));
    case Match::Ambiguous:
      error = ErrorPayload{ErrorCode::InvalidConditioning, std::string(kAmbiguous)};
      return vm::SlotResult(ErrorCode::InvalidConditioning);
    case Match::None: break;
  }
  return std::nullopt;
}

// A matching candidate, or else the document as a plain value.
vm::SlotResult element_value(vm::Vm& machine, const std::vector<vm::Slot>& candidates,
                             const JsonValue& document, ErrorPayload& error) {
  if (std::optional<vm::SlotResult> matched = candidate_evidence(candidates, document, error)) {
    return std::move(*matched);
  }
  vm::SlotResult plain = plain_value(machine, document);
  if (!plain.ok()) error = runtime_error_code_name(plain.error());
  return plain;
}

}  // namespace

vm::SlotResult live_evidence_value(LiveInstance& instance, std::string_view name,
                                   const JsonValue& observation, ErrorPayload& error) {
  vm::Vm& machine = *instance.vm;
  auto registration = machine.live_registry.find(std::string(name));
  if (registration == machine.live_registry.end()) {
    error = runtime_error_code_name(ErrorCode::NotFound);
    return ErrorCode::NotFound;
  }
  const std::vector<vm::Slot> candidates = evidence_candidates(registration->second.value);
  if (std::optional<vm::SlotResult> matched = candidate_evidence(candidates, observation, error)) {
    return std::move(*matched);
  }
  auto fail = [&](ErrorCode code) -> vm::SlotResult {
    error = runtime_error_code_name(code);
    return code;
  };
  if (observation.type == JsonValue::Type::Object && observation.object.size() == 1 &&
      observation.object.front().first == "possibility") {
    const JsonValue& list = observation.object.front().second;
    if (list.type != JsonValue::Type::Array) return fail(ErrorCode::Schema);
    std::vector<vm::Slot> alternatives;
    alternatives.reserve(list.array.size());
    for (const JsonValue& element : list.array) {
      vm::SlotResult value = element_value(machine, candidates, element, error);
      if (!value.ok()) return value;
      alternatives.push_back(std::move(value.slot));
    }
    vm::SlotResult built = vm::build_possibility(machine, std::span<const vm::Slot>(alternatives));
    if (!built.ok()) return fail(built.error());
    return built;
  }
  if (json_member(observation, "tag")) {
    Expected<vm::information_codec::Tagged, std::string> tagged =
        vm::information_codec::tagged_from_json(observation);
    if (!tagged) return fail(ErrorCode::Schema);
    vm::SlotResult decoded = vm::information_codec::decode_information(*tagged, machine, true, 0);
    if (!decoded.ok()) return fail(decoded.error());
    return decoded;
  }
  vm::SlotResult plain = plain_value(machine, observation);
  if (!plain.ok()) return fail(plain.error());
  return plain;
}

Expected<JsonValue, ErrorPayload> value_to_wire_json(const vm::Slot& value) {
  Expected<std::string, ErrorCode> text = value_to_json_text(value.value);
  if (text) {
    auto document = vm::read_json(*text);
    if (!document) return unexpected(runtime_error_code_name(ErrorCode::Schema));
    return std::move(*document);
  }
  // The row encoder: the information encoder for plain data, and the tagged form of the
  // possibilities, distributions and joints that it leaves out.
  RowEncodingContext context;
  Expected<vm::information_codec::Tagged, ErrorCode> tagged = encode_row_value(context, value, 0);
  if (!tagged) return unexpected(runtime_error_code_name(tagged.error()));
  JsonValue document = vm::information_codec::tagged_to_json(*tagged);
  std::string check;
  // A form that cannot be written out cannot be sent either.
  if (!vm::write_json(document, check)) return unexpected(runtime_error_code_name(ErrorCode::Schema));
  return document;
}

}  // namespace tuvo::runtime
