/*
 * Tests a record's outer members in a fixed order and stops at the first that fails, with the same
 * Schema code for each failure.
 */
#include "runtime/record_envelope.hpp"

namespace tuvo::runtime {

namespace {

bool nonempty_string(const vm::Slot* s) {
  return s != nullptr && s->value.is_string() && !s->value.string_view().empty();
}

}  // namespace

ErrorCode check_record_envelope(const vm::AccountedVec<vm::MapEntry>& members,
                                std::string_view expected_kind) {
  constexpr ErrorCode kBad = ErrorCode::Schema;
  if (members.size() == 0) return kBad;
  const vm::Slot* schema = vm::map_lookup(members, "record_schema");
  if (schema == nullptr || !schema->value.is_number() || schema->value.as_number() != 1.0) return kBad;
  const vm::Slot* kind = vm::map_lookup(members, "kind");
  if (kind == nullptr || !kind->value.is_string() || kind->value.string_view() != expected_kind) return kBad;
  const vm::Slot* id = vm::map_lookup(members, "id");
  if (id == nullptr || !(id->value.is_string() || id->value.is_null())) return kBad;
  // These must be non-empty texts, so a reader may use them as strings without testing again.
  for (std::string_view name : {"transport_status", "domain_status", "exactness"}) {
    if (!nonempty_string(vm::map_lookup(members, name))) return kBad;
  }
  // These need only be present and may be null, so a reader must still test the value's kind.
  for (std::string_view name : {"payload", "error", "evidence", "assumptions", "metadata"}) {
    if (!vm::map_has_key(members, name)) return kBad;
  }
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime
