// Applying a dataset batch: operations checked and encoded, replay by batch id, the source
// changed through one id index, the stored queries on it re-run, one commit.
#include "runtime/dataset/dataset_apply.hpp"

#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/dataset/dataset_query.hpp"
#include "runtime/dataset/dataset_query_record.hpp"
#include "runtime/dataset/dataset_source.hpp"
#include "runtime/dataset/information_rows.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/store.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

namespace {

using vm::Slot;
using vm::Value;

// Revisions cross this call as doubles, which hold each whole number exactly up to here; 2^53 + 1
// would already round to 2^53.
constexpr double kLargestRevision = 9007199254740991.0;  // 2^53 - 1
constexpr uint64_t kBatchOperationLimit = 10'000;

// One rule for source, batch and row ids: not empty, and the limit counts bytes, not characters.
bool id_ok(std::string_view s) { return !s.empty() && s.size() <= kSourceIdMaxBytes; }

// The slots are copied out so that the array's lock is released before the operations are read and
// encoded, which takes a lock on each operation's map. The caller must have checked that the slot
// holds an array.
std::vector<Slot> copy_array(const Slot& s) {
  auto* array = s.value.get<vm::Variant::Array>();
  auto guard = array->lock.lock("array lock poisoned");
  return {array->object.slots().begin(), array->object.slots().end()};
}

Expected<Slot, ErrorCode> string_slot(vm::Heap& heap, std::string_view text) {
  auto s = vm::new_string(heap, text);
  if (!s) return unexpected(s.error());
  return Slot(Value::string(std::move(*s)));
}

// Builds a map from the members in the order given. The names are views, so the text behind them
// must outlive the call; the callers here pass literals.
Expected<Slot, ErrorCode> map_value(RuntimeHost& host,
                                    std::vector<std::pair<std::string_view, Slot>> members) {
  auto m = vm::new_map(host.heap, members.size());
  if (!m) return unexpected(m.error());
  for (auto& [k, v] : members) {
    if (ErrorCode c = vm::map_insert(*m, k, std::move(v), false); c != ErrorCode::Ok) {
      return unexpected(c);
    }
  }
  return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*m)));
}

// One operation read under its map's lock into an entry (the row still a value).
ErrorCode read_operation(const Slot& op, BatchEntry& entry, Slot& row) {
  // The kind is checked first because the next line takes the map pointer without a check of its
  // own.
  if (!op.value.is(vm::Variant::Map)) return ErrorCode::Type;
  auto* map = op.value.get<vm::Variant::Map>();
  auto guard = map->lock.lock("map lock poisoned");
  const auto& entries = map->object.entries;
  const Slot* kind = vm::map_lookup(entries, "op");
  const Slot* id = vm::map_lookup(entries, "id");
  if (kind == nullptr || id == nullptr || !kind->value.is_string() || !id->value.is_string()) {
    return ErrorCode::Type;
  }
  entry.op = std::string(kind->value.string_view());
  entry.id = std::string(id->value.string_view());
  // A bad id is InvalidParameters, while a wrong shape is Type, so the caller can tell the two
  // apart.
  if (!id_ok(entry.id)) return ErrorCode::InvalidParameters;
  if (entry.op == "add" || entry.op == "correct") {
    const Slot* r = vm::map_lookup(entries, "row");
    // The exact size refuses unknown members: "op", "id" and "row" make 3, so a fourth member
    // fails even when those three are right. A delete must have 2, so it cannot carry a row.
    if (entries.size() != 3 || r == nullptr) return ErrorCode::Type;
    row = *r;
  } else if (entry.op == "delete") {
    if (entries.size() != 2) return ErrorCode::Type;
  } else {
    return ErrorCode::Type;
  }
  return ErrorCode::Ok;
}

// Everything one re-run query will write, held in memory until all the re-runs have succeeded.
// That way a failure in a later query returns before the first put.
struct Rerun {
  std::string key;
  std::string record_text;
  std::string snapshot_key;
  std::string snapshot_text;
  DatasetQueryRecord record;
};

}  // namespace

// The order of the steps carries the guarantees: arguments, replay, revision check, new source in
// memory, re-runs against it, then the puts and one commit. No put is made until all of the new
// texts and values are ready, so a return before that point leaves nothing pending.
ErrorCode dataset_apply_call(RuntimeHost& host, vm::Vm& vm, const Slot* args, uint64_t argc,
                             Slot& result) {
  // Arguments and operations.
  if (argc != 4 || !args[0].value.is_string() || !args[1].value.is_number() ||
      !args[2].value.is_string() || !args[3].value.is(vm::Variant::Array)) {
    return ErrorCode::Type;
  }
  const std::string source_id(args[0].value.string_view());
  const std::string batch_id(args[2].value.string_view());
  const double expected_number = args[1].value.as_number();
  // Written as a negated >= so that NaN, which fails each comparison, is refused along with
  // negatives. Infinity fails the upper bound, and 1.5 fails the floor test because floor gives 1.
  // The cast below is then exact.
  if (!id_ok(source_id) || !id_ok(batch_id) || !(expected_number >= 0) ||
      expected_number > kLargestRevision || std::floor(expected_number) != expected_number) {
    return ErrorCode::InvalidParameters;
  }
  const uint64_t expected = static_cast<uint64_t>(expected_number);
  const std::vector<Slot> operations = copy_array(args[3]);
  if (operations.empty() || operations.size() > kBatchOperationLimit) {
    return ErrorCode::InvalidParameters;
  }
  RowEncodingContext encoding;
  std::vector<BatchEntry> entries;
  std::unordered_set<std::string> batch_ids;
  for (const Slot& op : operations) {
    BatchEntry entry;
    Slot row;
    if (ErrorCode c = read_operation(op, entry, row); c != ErrorCode::Ok) return c;
    // A row id may appear once in a batch, so a delete and an add of the same id cannot be
    // combined. The result therefore does not hang on the order of two operations on one row.
    if (!batch_ids.insert(entry.id).second) return ErrorCode::InvalidParameters;
    // A delete keeps its row empty, which the bindings loop below uses to skip it; the other two
    // kinds leave here with a text.
    if (entry.op != "delete") {
      auto text = encode_information_row(encoding, row);
      if (!text) return text.error();
      entry.row = std::move(*text);
    }
    entries.push_back(std::move(entry));
  }

  // Payload, keys, store, replay.
  auto payload = batch_entries_to_json(entries);
  if (!payload) return payload.error();
  auto digest = batch_payload_digest(*payload);
  if (!digest) return digest.error();
  const std::string source_key = dataset_source_key(source_id);
  const std::string batch_key = dataset_batch_key(source_id, batch_id);
  Store* store = usable_store(host);
  // Changes already pending would be written by this call's commit, or thrown away by its discard,
  // so the call refuses to start with them.
  if (store == nullptr || !store->pending.empty()) return ErrorCode::InvalidState;
  // Replay comes before the revision check on purpose. If a batch sent with expected revision 7
  // produced revision 8, sending it again with 7 returns 8 even when the store has since moved on;
  // checked later, it would end in Conflict.
  if (auto stored = store_get(host, batch_key); stored) {
    auto batch = read_batch_record(*stored, source_id, *digest);
    if (!batch) return batch.error();
    if (ErrorCode c = check_bindings_match(encoding, host.bindings, batch->bindings); c != ErrorCode::Ok) {
      return c;
    }
    result = Slot(Value::number(static_cast<double>(batch->revision)));
    return ErrorCode::Ok;
  } else if (stored.error() != ErrorCode::NotFound) {
    return stored.error();
  }

  // Bindings.
  auto bindings = encode_relationship_records(encoding, host.bindings, source_id, batch_id);
  if (!bindings) return bindings.error();
  for (BatchEntry& e : entries) {
    if (!e.row) continue;
    auto attached = attach_row_bindings(*e.row, *bindings);
    if (!attached) return attached.error();
    e.row = std::move(*attached);
  }

  // Source and revision.
  auto stored_source = store_get(host, source_key);
  if (!stored_source) return stored_source.error();
  const uint64_t current = store->current_revision;
  // The caller's view must be the current revision exactly, neither older nor newer.
  if (current != expected) return ErrorCode::Conflict;
  // The commit makes current + 1, which must still be exact as a double: at 2^53 - 1 the next
  // revision would pass the largest one accepted as an argument.
  if (current >= static_cast<uint64_t>(kLargestRevision)) return ErrorCode::Limit;
  if (!stored_source->value.is(vm::Variant::Map)) return ErrorCode::Corruption;
  auto source = read_source_record(*stored_source, source_id, false);
  if (!source) return source.error();
  {
    // All stored rows are decoded just to see that they can be, before a new source is built from
    // their texts. The decoded values are dropped with this scope.
    RowDecodeContext check(vm.heap);
    for (const std::string& text : source->rows) {
      if (!decode_information_row(check, text, vm).ok()) return ErrorCode::Corruption;
    }
  }

  // Apply through one id index.
  std::vector<std::string> row_ids = std::move(source->row_ids);
  std::vector<std::string> rows = std::move(source->rows);
  // Deletes clear a flag instead of erasing, so the positions held in the index stay right. With
  // ids a, b, c, deleting b and adding d gives flags 1, 0, 1, 1, puts d at position 3, and leaves
  // a, c and d in the index.
  std::vector<bool> keep(row_ids.size(), true);
  std::unordered_map<std::string, size_t> index;
  for (size_t k = 0; k < row_ids.size(); ++k) index.emplace(row_ids[k], k);
  for (BatchEntry& e : entries) {
    auto at = index.find(e.id);
    if (e.op == "add") {
      if (at != index.end()) return ErrorCode::Conflict;
      // The size is read before the push, so it is the position the new row is about to take. The
      // three vectors must grow together.
      index.emplace(e.id, row_ids.size());
      row_ids.push_back(e.id);
      rows.push_back(*e.row);
      keep.push_back(true);
    } else {
      if (at == index.end()) return ErrorCode::Conflict;
      if (e.op == "delete") {
        keep[at->second] = false;
        index.erase(at);
      } else {
        // A corrected row keeps its place in the source; only its text changes.
        rows[at->second] = *e.row;
      }
    }
  }
  // The index holds just the live ids, so deleted rows do not count. Checking after the whole
  // batch lets it pass the limit midway, provided it ends within it.
  if (index.size() > kSourceRowLimit) return ErrorCode::Limit;

  // New source.
  auto slots = collect_source_row_slots(*host.heap, row_ids, rows, keep);
  if (!slots) return slots.error();
  vm::SlotResult id_array = vm::array_value_from_slots(host.heap, std::move(slots->first));
  if (!id_array.ok()) return id_array.error();
  vm::SlotResult row_array = vm::array_value_from_slots(host.heap, std::move(slots->second));
  if (!row_array.ok()) return row_array.error();
  auto format = string_slot(*host.heap, kSourceFormat);
  auto sid = string_slot(*host.heap, source_id);
  if (!format || !sid) return ErrorCode::Oom;
  auto new_source = map_value(host, {{"schema_version", Slot(Value::number(1))},
                                     {"format", std::move(*format)},
                                     {"source_id", std::move(*sid)},
                                     {"row_ids", std::move(id_array.slot)},
                                     {"rows", std::move(row_array.slot)}});
  if (!new_source) return new_source.error();

  // The stored queries on this source, in key order.
  const std::string next = std::to_string(current + 1);
  // Keys are gathered before any plan runs, so no iterator into the store's entries is held during
  // the re-runs. The walk relies on sorted keys: it starts at the prefix and stops at the first
  // key without it.
  std::vector<std::string> query_keys;
  constexpr std::string_view kPrefix = "dataset/query/";
  for (auto it = store->entries.lower_bound(kPrefix);
       it != store->entries.end() && it->first.starts_with(kPrefix); ++it) {
    query_keys.push_back(it->first);
  }
  std::vector<Rerun> reruns;
  for (const std::string& key : query_keys) {
    auto value = store_get(host, key);
    if (!value) return value.error();
    // The record is loaded before the source filter, so one that fails to load stops the batch
    // even if its query reads other sources.
    auto record = load_dataset_query(host, key, *value, current);
    if (!record) return record.error();
    bool reads = false;
    for (const std::string& s : record->source_ids) reads = reads || s == source_id;
    if (!reads) continue;
    // The stored record must also be in this host's query table with equal fields. A query that is
    // stored but not registered here gives Conflict; dataset_query_call registers one.
    auto known = host.dataset_queries.find(record->query_id);
    if (known == host.dataset_queries.end() || known->second.query_id != record->query_id ||
        known->second.source_ids != record->source_ids ||
        known->second.plan_name != record->plan_name ||
        known->second.calculation_version != record->calculation_version ||
        known->second.plan_digest != record->plan_digest ||
        known->second.source_revision != record->source_revision ||
        known->second.snapshot_revision != record->snapshot_revision) {
      return ErrorCode::Conflict;
    }
    // The plan as it is now must have the digest the query was stored with, or the new snapshot
    // would come from a different calculation under the same record.
    auto plan_digest = scoped_digest_hex(host, record->plan_name);
    if (!plan_digest || *plan_digest != record->plan_digest) return ErrorCode::Conflict;
    // The new source is not in the store yet, so it is handed over as a replacement, while the
    // query's other sources are read at the current revision.
    auto run = dataset_query(host, vm, record->query_id, record->source_ids, record->plan_name,
                             record->calculation_version, current + 1,
                             ReplacementSource{source_id, *new_source});
    if (!run) return run.error();
    Rerun r;
    r.record = *record;
    r.record.source_revision = next;
    r.record.snapshot_revision = next;
    auto text = encode_dataset_query_record(r.record);
    if (!text) return text.error();
    r.key = key;
    r.record_text = std::move(*text);
    r.snapshot_key = dataset_snapshot_key(record->query_id, current + 1);
    r.snapshot_text = std::move(run->snapshot_text);
    reruns.push_back(std::move(r));
  }

  // Batch record.
  std::vector<std::pair<std::string_view, Slot>> batch_members;
  auto bformat = string_slot(*host.heap, kBatchFormat);
  auto bsource = string_slot(*host.heap, source_id);
  auto bdigest = string_slot(*host.heap, *digest);
  auto brevision = string_slot(*host.heap, next);
  if (!bformat || !bsource || !bdigest || !brevision) return ErrorCode::Oom;
  batch_members.emplace_back("format", std::move(*bformat));
  batch_members.emplace_back("source_id", std::move(*bsource));
  batch_members.emplace_back("payload_digest", std::move(*bdigest));
  batch_members.emplace_back("revision", std::move(*brevision));
  // The member is left out when there are no bindings to record.
  if (*bindings != kEmptyBindings) {
    auto b = string_slot(*host.heap, *bindings);
    if (!b) return b.error();
    batch_members.emplace_back("information_bindings", std::move(*b));
  }
  auto batch = map_value(host, std::move(batch_members));
  if (!batch) return batch.error();

  // Write: one put sequence and one commit.
  auto put = [&](std::string_view key, const Value& value) {
    const ErrorCode c = store_put(host, key, value);
    if (c != ErrorCode::Ok) store_discard_pending(host);
    return c;
  };
  if (ErrorCode c = put(source_key, new_source->value); c != ErrorCode::Ok) return c;
  for (const Rerun& r : reruns) {
    auto record_text = string_slot(*host.heap, r.record_text);
    if (!record_text) {
      store_discard_pending(host);
      return record_text.error();
    }
    if (ErrorCode c = put(r.key, record_text->value); c != ErrorCode::Ok) return c;
    auto snapshot_text = string_slot(*host.heap, r.snapshot_text);
    if (!snapshot_text) {
      store_discard_pending(host);
      return snapshot_text.error();
    }
    if (ErrorCode c = put(r.snapshot_key, snapshot_text->value); c != ErrorCode::Ok) return c;
  }
  // The batch record shares the commit with the source, so a batch id is found by the replay check
  // exactly when its changes were stored.
  if (ErrorCode c = put(batch_key, batch->value); c != ErrorCode::Ok) return c;
  auto committed = store_commit(host);
  if (!committed) {
    host.commit_failed = true;  // the dispatcher drops the store
    return committed.error();
  }

  // After the commit: the registry and the query table; the batch is durable either way.
  (void)check_bindings_match(encoding, host.bindings, *bindings);
  // Updated after the commit, so a failed one leaves the table with the old revisions. The next
  // batch compares this table with the stored records and would stop with Conflict if they
  // differed.
  for (Rerun& r : reruns) host.dataset_queries.insert_or_assign(r.record.query_id, std::move(r.record));
  result = Slot(Value::number(static_cast<double>(committed->revision)));
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime
