// Dataset sources and batches: the source call, the reading rules of the two records, the
// batch-entry text and its digest, and the bindings of a batch.
#include "runtime/dataset/dataset_source.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "platform/hex.hpp"
#include "platform/sha256.hpp"
#include "runtime/dataset/canonical_decimal.hpp"
#include "runtime/dataset/information_rows.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/store.hpp"
#include "vm/info/json_tree.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime {

namespace {

using vm::JsonValue;
using vm::Slot;
using vm::Value;
using vm::Variant;

// The largest revision a batch record may name; up to here a double holds every integer exactly.
constexpr uint64_t kLargestRevision = (uint64_t{1} << 53) - 1;

Unexpected<ErrorCode> fail(ErrorCode e) { return unexpected(e); }

// The members of a map value, copied under its lock (the slots share their objects).
std::vector<std::pair<std::string, Slot>> map_members(const Slot& map) {
  std::vector<std::pair<std::string, Slot>> out;
  // The caller must have checked that the slot holds a map, since the variant is not tested here.
  vm::SharedMap& m = *map.value.get<Variant::Map>();
  // Held only while copying. Callers then search the copy without the lock, and it does not follow
  // later changes to the map.
  auto guard = m.lock.lock("map lock poisoned");
  out.reserve(m.object.entries.size());
  for (const vm::MapEntry& e : m.object.entries) out.emplace_back(std::string(e.key->view()), e.value);
  return out;
}

// The pointer refers into `members` and is good only while that vector lives unchanged. A missing
// key gives null, which the predicates below take as false, so absent and wrong members fail
// alike.
const Slot* find_member(const std::vector<std::pair<std::string, Slot>>& members,
                        std::string_view key) {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool is_text(const Slot* s, std::string_view want) {
  return s != nullptr && s->value.is_string() && s->value.string_view() == want;
}
// Numbers in a map value are read as doubles, hence the comparison with 1.0.
bool is_one(const Slot* s) {
  return s != nullptr && s->value.is_number() && s->value.as_number() == 1.0;
}
bool is_array(const Slot* s) { return s != nullptr && s->value.is(Variant::Array); }

// The elements of an array value, copied under its lock.
std::vector<Slot> array_items(const Slot& array) {
  // As with map_members, the caller must have checked the variant first.
  vm::SharedArray& a = *array.value.get<Variant::Array>();
  auto guard = a.lock.lock("array lock poisoned");
  return std::vector<Slot>(a.object.slots().begin(), a.object.slots().end());
}

// The shape `dataset_source` accepts of a record that is already there.
bool source_header_ok(const std::vector<std::pair<std::string, Slot>>& members,
                      std::string_view source_id) {
  // Looks at five named members and ignores others, so a map with extra members passes. Callers
  // that care about those must count them.
  return is_one(find_member(members, "schema_version")) &&
         is_text(find_member(members, "format"), kSourceFormat) &&
         is_text(find_member(members, "source_id"), source_id) &&
         is_array(find_member(members, "rows")) && is_array(find_member(members, "row_ids"));
}

// Builds the five members source_header_ok looks for, with two separate empty arrays. A change to
// the layout has to be made in both places, or a fresh source would fail its own check on the next
// call.
vm::SlotResult empty_source_record(vm::Heap& heap, const vm::Rc<vm::Heap>& rc, std::string_view id) {
  auto map = vm::new_map(rc, 5);
  if (!map) return map.error();
  auto format = vm::new_string(heap, kSourceFormat);
  if (!format) return format.error();
  auto source = vm::new_string(heap, id);
  if (!source) return source.error();
  vm::SlotResult row_ids = vm::array_value_from_slots(rc, {});
  if (!row_ids.ok()) return row_ids;
  vm::SlotResult rows = vm::array_value_from_slots(rc, {});
  if (!rows.ok()) return rows;
  const std::pair<std::string_view, Slot> members[] = {
      {"schema_version", Slot(Value::number(1))},
      {"format", Slot(Value::string(std::move(*format)))},
      {"source_id", Slot(Value::string(std::move(*source)))},
      {"row_ids", std::move(row_ids.slot)},
      {"rows", std::move(rows.slot)},
  };
  for (const auto& [key, value] : members) {
    if (ErrorCode e = vm::map_insert(*map, key, value, false); e != ErrorCode::Ok) return e;
  }
  // The map is filled before it is wrapped as a shared object, so no lock is needed for the
  // inserts and no half-built record can be seen.
  return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
}

}  // namespace

std::string dataset_source_key(std::string_view source_id) {
  return "dataset/source/" + platform::bytes_to_hex(source_id);
}

// Hex contains no slash, so the one between the ids always separates them: source "a" with batch
// "b" gives "dataset/batch/61/62".
std::string dataset_batch_key(std::string_view source_id, std::string_view batch_id) {
  return "dataset/batch/" + platform::bytes_to_hex(source_id) + "/" +
         platform::bytes_to_hex(batch_id);
}

// Repeating the call is harmless: the first creates and commits the record, and later ones only
// check its header. Both paths return null as the value.
ErrorCode dataset_source_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t argc,
                              Slot& result) {
  if (argc != 1 || !args[0].value.is_string()) return ErrorCode::Type;
  const std::string id(args[0].value.string_view());
  if (id.empty() || id.size() > kSourceIdMaxBytes) return ErrorCode::InvalidParameters;
  const Store* store = usable_store(host);
  // The discard and the commit below act on all pending writes, not on one key, so none may be
  // waiting when this call starts.
  if (store == nullptr || !store->pending.empty()) return ErrorCode::InvalidState;
  const std::string key = dataset_source_key(id);
  auto found = store_get(host, key);
  if (!found) {
    // Only NotFound leads to creation. Any other read error stops here, so a record that cannot be
    // read is never replaced by an empty one.
    if (found.error() != ErrorCode::NotFound) return ErrorCode::Corruption;
    vm::SlotResult record = empty_source_record(*host.heap, host.heap, id);
    if (!record.ok()) return record.error();
    if (ErrorCode e = store_put(host, key, record.slot.value); e != ErrorCode::Ok) {
      // Puts the pending set back to empty, as it was on entry.
      store_discard_pending(host);
      return e;
    }
    auto committed = store_commit(host);
    if (!committed) {
      host.commit_failed = true;  // the dispatcher drops the store
      return committed.error();
    }
    result = Slot(Value::null());
    return ErrorCode::Ok;
  }
  // The variant is tested first because map_members relies on it.
  if (!found->value.is(Variant::Map) || !source_header_ok(map_members(*found), id)) {
    return ErrorCode::Corruption;
  }
  result = Slot(Value::null());
  return ErrorCode::Ok;
}

// Works on copies of the map and of both arrays, so the checks and the returned texts agree with
// each other even if the stored value is changed meanwhile.
Expected<SourceRecord, ErrorCode> read_source_record(const Slot& value, std::string_view source_id,
                                                     bool exact_members) {
  if (!value.value.is(Variant::Map)) return fail(ErrorCode::Corruption);
  const auto members = map_members(value);
  if (!source_header_ok(members, source_id)) return fail(ErrorCode::Corruption);
  // The header check has found five different names, so a size of exactly five leaves no room for
  // another member.
  if (exact_members && members.size() != 5) return fail(ErrorCode::Corruption);
  // Neither lookup can give null here, because the header check has already found both arrays.
  const std::vector<Slot> ids = array_items(*find_member(members, "row_ids"));
  const std::vector<Slot> rows = array_items(*find_member(members, "rows"));
  // Row k belongs to id k, so the lengths must agree. 10,000 rows pass and 10,001 fail.
  if (ids.size() != rows.size() || ids.size() > kSourceRowLimit) return fail(ErrorCode::Corruption);
  SourceRecord out;
  out.row_ids.reserve(ids.size());
  out.rows.reserve(rows.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    if (!ids[k].value.is_string() || !rows[k].value.is_string()) return fail(ErrorCode::Corruption);
    std::string_view id = ids[k].value.string_view();
    if (id.empty() || id.size() > kSourceIdMaxBytes) return fail(ErrorCode::Corruption);
    out.row_ids.emplace_back(id);
    out.rows.emplace_back(rows[k].value.string_view());
  }
  // Duplicates are looked for only once row_ids is complete. The set holds views into those
  // strings, and the bytes of a short string may move with it if the vector grows.
  for (const std::string& id : out.row_ids) {
    if (!seen.insert(id).second) return fail(ErrorCode::Corruption);
  }
  return out;
}

// Deleting row "r1" gives [["delete","r1",null]]. Entries keep their order, so the same changes in
// another order give another text and another digest.
Expected<std::string, ErrorCode> batch_entries_to_json(const std::vector<BatchEntry>& entries) {
  vm::JsonArray list;
  list.reserve(entries.size());
  for (const BatchEntry& e : entries) {
    list.push_back(JsonValue::of_array({JsonValue::of_string(e.op), JsonValue::of_string(e.id),
                                        e.row ? JsonValue::of_string(*e.row) : JsonValue::null()}));
  }
  return document_json_text(JsonValue::of_array(std::move(list)));
}

Expected<std::string, ErrorCode> batch_payload_digest(std::string_view entries_json) {
  // A text of exactly 67,108,864 bytes still passes. The size is tested before any hashing is
  // done.
  if (entries_json.size() > kBatchTextLimit) return fail(ErrorCode::Limit);
  return platform::digest_to_hex(platform::sha256_digest(entries_json));
}

Expected<StoredBatch, ErrorCode> read_batch_record(const Slot& value, std::string_view source_id,
                                                   std::string_view payload_digest) {
  if (!value.value.is(Variant::Map)) return fail(ErrorCode::Corruption);
  const auto members = map_members(value);
  // Format and source are checked before the digest, so a record of another kind or source is
  // Corruption and never reported as a Conflict.
  if (!is_text(find_member(members, "format"), kBatchFormat) ||
      !is_text(find_member(members, "source_id"), source_id)) {
    return fail(ErrorCode::Corruption);
  }
  if (!is_text(find_member(members, "payload_digest"), payload_digest)) {
    return fail(ErrorCode::Conflict);  // the batch id was used for other entries
  }
  const Slot* revision = find_member(members, "revision");
  if (revision == nullptr || !revision->value.is_string()) return fail(ErrorCode::Corruption);
  auto n = parse_canonical_decimal(revision->value.string_view());
  if (!n || *n > kLargestRevision) return fail(ErrorCode::Corruption);
  StoredBatch out;
  out.revision = *n;
  // Set before the lookup, so a record without bindings reads as two empty tables. A member that
  // is present must still be a string.
  out.bindings = std::string(kEmptyBindings);
  if (const Slot* b = find_member(members, "information_bindings")) {
    if (!b->value.is_string()) return fail(ErrorCode::Corruption);
    out.bindings = std::string(b->value.string_view());
  }
  return out;
}

// Turns the context's maps around, from identity to local key into local key to binding text. The
// registry is only read; check_bindings_match is what records new bindings.
Expected<std::string, ErrorCode> encode_relationship_records(const RowEncodingContext& ctx,
                                                             const BindingRegistry& registry,
                                                             std::string_view source_id,
                                                             std::string_view batch_id) {
  // The maps keep their keys in byte order, which is the order the text needs.
  RowTable dependencies;
  for (const auto& [identity, key] : ctx.dependency_ids) {
    auto known = registry.dependencies.find(identity);
    // An identity the registry knows keeps its earlier text, even if that names another source or
    // batch. Only an unknown one gets a text made from this batch.
    dependencies[key] = known != registry.dependencies.end()
                            ? known->second
                            : binding_text(source_id, batch_id, "dependency", key);
  }
  RowTable joints;
  for (const auto& [joint, relationship] : ctx.relationship_ids) {
    auto known = registry.joints.find(joint);
    joints[relationship.id] = known != registry.joints.end()
                                  ? known->second.text
                                  : binding_text(source_id, batch_id, "joint", relationship.id);
  }
  // The tables are written in this order, dependencies then joints, and any failure becomes
  // Schema.
  auto text = vm::information_codec::row_tables_to_text(dependencies, joints);
  if (!text) return fail(ErrorCode::Schema);
  return std::move(*text);
}

// Works in two stages: every entry is compared first, and the registry is changed only when all of
// them agree.
ErrorCode check_bindings_match(const RowEncodingContext& ctx, BindingRegistry& registry,
                               std::string_view bindings_text) {
  auto maps = parse_binding_maps(bindings_text);
  if (!maps) return maps.error();
  // Equal sizes here, together with the lookup of each local key below, rule out both missing and
  // extra entries when the local keys are distinct.
  if (maps->dependencies.size() != ctx.dependency_ids.size() ||
      maps->joints.size() != ctx.relationship_ids.size()) {
    return ErrorCode::Corruption;
  }
  for (const auto& [identity, key] : ctx.dependency_ids) {
    auto bound = maps->dependencies.find(key);
    if (bound == maps->dependencies.end()) return ErrorCode::Corruption;
    auto known = registry.dependencies.find(identity);
    // An identity not yet in the registry passes, since this text is its first binding. A known
    // one must have exactly the same text.
    if (known != registry.dependencies.end() && known->second != bound->second) {
      return ErrorCode::Conflict;
    }
  }
  for (const auto& [joint, relationship] : ctx.relationship_ids) {
    auto bound = maps->joints.find(relationship.id);
    if (bound == maps->joints.end()) return ErrorCode::Corruption;
    auto known = registry.joints.find(joint);
    if (known != registry.joints.end() && known->second.text != bound->second) {
      return ErrorCode::Conflict;
    }
  }
  // No check is left to fail from here on, and `at` finds each key because the loops above did.
  // For identities already known this rewrites the same text.
  for (const auto& [identity, key] : ctx.dependency_ids) {
    registry.dependencies[identity] = maps->dependencies.at(key);
  }
  for (const auto& [joint, relationship] : ctx.relationship_ids) {
    registry.joints[joint] = BindingRegistry::Joint{relationship.joint,
                                                    maps->joints.at(relationship.id)};
  }
  return ErrorCode::Ok;
}

Expected<std::pair<std::vector<Slot>, std::vector<Slot>>, ErrorCode> collect_source_row_slots(
    vm::Heap& heap, const std::vector<std::string>& row_ids, const std::vector<std::string>& rows,
    const std::vector<bool>& keep) {
  std::pair<std::vector<Slot>, std::vector<Slot>> out;
  // The shortest of the three lists sets the bound, so lists of unequal length are cut short and
  // not read past their end.
  const size_t n = std::min({row_ids.size(), rows.size(), keep.size()});
  for (size_t k = 0; k < n; ++k) {
    // With ids r1, r2, r3 and flags true, false, true, the result holds r1 and r3, each at the
    // same position as its row text.
    if (!keep[k]) continue;
    auto id = vm::new_string(heap, row_ids[k]);
    if (!id) return fail(id.error());
    auto row = vm::new_string(heap, rows[k]);
    if (!row) return fail(row.error());
    // Both strings exist before either is appended, so the two lists stay the same length.
    out.first.emplace_back(Value::string(std::move(*id)));
    out.second.emplace_back(Value::string(std::move(*row)));
  }
  return out;
}

}  // namespace tuvo::runtime
