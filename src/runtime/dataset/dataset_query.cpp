// The dataset query body: sources in, plan run in tracked mode, identities, Tagged rows, row
// evidence and exclusions out, as one snapshot text checked before it leaves.
#include "runtime/dataset/dataset_query.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "runtime/dataset/canonical_decimal.hpp"
#include "runtime/dataset/dataset_query_record.hpp"
#include "runtime/dataset/dataset_source.hpp"
#include "runtime/dataset/identity.hpp"
#include "runtime/dataset/information_rows.hpp"
#include "runtime/dataset/row_tagged.hpp"
#include "runtime/dataset/snapshot_evidence.hpp"
#include "runtime/dataset/snapshot_record.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/store.hpp"
#include "vm/dataset/plan_calls.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/exec/runtime_entry.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

namespace {

using vm::Rc;
using vm::Slot;
using vm::Value;

// In bytes; applied to query, source and plan names alike.
constexpr uint64_t kIdMaxBytes = 128;

bool id_ok(std::string_view s) { return !s.empty() && s.size() <= kIdMaxBytes; }

// Tells a row's node by its summary. source_row_value sets "source_row"; a node without a summary
// does not count as a row.
bool row_node(const Rc<vm::Derivation>& d) {
  if (!d || !d->summary) return false;
  const std::string_view name = d->summary->view();
  return name == "source_row" || name == "dataset_row";
}

// One decoded row copied for the query: its cells keep their nodes, or get the source row
// node, which the row itself carries.
vm::SlotResult source_row_value(vm::Vm& vm, const Slot& decoded, std::string_view source_id,
                                std::string_view row_id) {
  // A derivation the decoded row already has becomes the new node's input, so the row's earlier
  // history stays reachable from it.
  std::vector<Rc<vm::Derivation>> inputs;
  if (decoded.derivation) inputs.push_back(decoded.derivation);
  auto d = vm::new_derivation(vm, vm::kDerivationEvidence, "dataset_source", inputs,
                              source_row_label(source_id, row_id), 0, 0, "source_row", 0, "none");
  if (!d) return d.error();
  auto node = vm::alloc_derivation(vm, std::move(*d));
  if (!node) return node.error();
  auto* shared = decoded.value.get<vm::Variant::Map>();
  // The cells are copied out under the lock and the new map is built after it is released. Nodes
  // are then set on the copies, leaving the decoded map as it was.
  std::vector<std::pair<std::string, Slot>> entries;
  {
    auto guard = shared->lock.lock("map lock poisoned");
    entries.reserve(shared->object.entries.size());
    for (const vm::MapEntry& e : shared->object.entries) {
      entries.emplace_back(std::string(e.key->view()), e.value);
    }
  }
  auto m = vm::new_map(vm.heap, entries.size());
  if (!m) return m.error();
  for (auto& [key, cell] : entries) {
    // A cell with its own node keeps it; the others point at the whole row. Each cell thus has a
    // derivation, which query_body demands of the cells a plan returns.
    if (!cell.derivation) cell.derivation = *node;
    if (ErrorCode c = vm::map_insert(*m, key, std::move(cell), false); c != ErrorCode::Ok) return c;
  }
  Slot row = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*m)));
  row.derivation = *node;
  return row;
}

}  // namespace

namespace {

// Works in two halves: sources are decoded and the plan is called on them, then the returned rows
// and the exclusions left on the vm are turned into digests, evidence and one snapshot text. The
// output fills up along the way, so after an error it may be partly set; dataset_query drops it
// then. Nothing is put in the store here.
ErrorCode query_body(RuntimeHost& host, vm::Vm& vm, std::string_view query_id,
                     const std::vector<std::string>& source_ids, std::string_view plan_name,
                     std::string_view calculation_version, uint64_t source_revision,
                     const std::optional<ReplacementSource>& replacement, QueryRun& run) {
  auto digest = scoped_digest_hex(host, plan_name);
  if (!digest) return digest.error();
  // The list lives on the vm and outlasts a call. One batch can run several queries on the same
  // vm, and without this the second snapshot would also list the rows the first one excluded.
  vm.exclusions.clear();
  if (!id_ok(plan_name)) return ErrorCode::InvalidParameters;
  for (const std::string& id : source_ids) {
    if (!id_ok(id)) return ErrorCode::InvalidParameters;
  }
  Store* store = usable_store(host);
  if (store == nullptr || !store->pending.empty()) return ErrorCode::InvalidState;
  const uint64_t current = store->current_revision;
  // The current revision or the one after it is accepted: at 7, both 7 and 8 pass, while 6 and 9
  // give Conflict. The test against the maximum stops current + 1 from wrapping to 0 and letting
  // revision 0 through.
  const bool next_ok = current != std::numeric_limits<uint64_t>::max() && source_revision == current + 1;
  if (source_revision != current && !next_ok) return ErrorCode::Conflict;

  // The sources, one plan each, with one decode context for the whole call.
  run.source_revision = source_revision;
  std::vector<Slot> plans;
  RowDecodeContext decode(vm.heap);
  for (const std::string& source_id : source_ids) {
    Slot stored;
    // A replaced source is not read from the store, which still holds its old rows while a batch
    // is being prepared.
    if (replacement && replacement->source_id == source_id) {
      stored = replacement->value;
    } else {
      // Read at the store's current revision even when the query is for the next one, because
      // nothing has been committed under that number yet.
      auto got = store_get_at(host, current, dataset_source_key(source_id));
      if (!got) return got.error();
      stored = std::move(*got);
    }
    auto record = read_source_record(stored, source_id, true);
    if (!record) return record.error();
    std::vector<Slot> rows;
    rows.reserve(record->rows.size());
    for (size_t k = 0; k < record->rows.size(); ++k) {
      vm::SlotResult decoded = decode_information_row(decode, record->rows[k], vm);
      if (!decoded.ok()) return decoded.error();
      // source_row_value takes the map pointer without checking, so the kind has to be settled
      // here.
      if (!decoded.slot.value.is(vm::Variant::Map)) return ErrorCode::Type;
      vm::SlotResult row = source_row_value(vm, decoded.slot, source_id, record->row_ids[k]);
      if (!row.ok()) return row.error();
      rows.push_back(std::move(row.slot));
    }
    vm::SlotResult array = vm::array_value_from_slots(vm.heap, std::move(rows));
    if (!array.ok()) return array.error();
    Slot plan;
    // Plans are collected in the order of the source ids, and that order decides which argument of
    // the plan function each source becomes. An id listed twice gives two arguments.
    if (ErrorCode c = vm::dataset_new(vm, &array.slot, 1, plan); c != ErrorCode::Ok) return c;
    plans.push_back(std::move(plan));
    run.source_row_ids.push_back(std::move(record->row_ids));
  }

  Slot result;
  vm::call_function_for_host(result, vm, plan_name, plans.data(), plans.size());
  // A failed call leaves an empty result that carries its error code, so this must come before the
  // kind of the value is looked at.
  if (result.is_empty()) return result.empty_code();
  plans.clear();

  if (!parse_hex_digest(*digest) || !id_ok(query_id)) return ErrorCode::InvalidParameters;
  if (!result.value.is(vm::Variant::Array)) return ErrorCode::Type;
  // The rows are copied under the lock and worked on without it, since the digest work below takes
  // the lock of each row's map.
  std::vector<Slot> rows;
  {
    auto* array = result.value.get<vm::Variant::Array>();
    auto guard = array->lock.lock("array lock poisoned");
    rows.assign(array->object.slots().begin(), array->object.slots().end());
  }
  if (rows.size() > kSnapshotRowLimit) return ErrorCode::Limit;
  const std::string revision_text = std::to_string(source_revision);
  // One context serves all the digests of this run; the nodes it ends up with become the
  // snapshot's evidence.
  IdentityContext ctx{vm.heap, std::string(query_id), *digest, revision_text};

  std::vector<std::string> row_ids, derivations;
  std::vector<std::vector<std::pair<std::string, std::string>>> cells;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Slot& row = rows[i];
    if (!row.value.is(vm::Variant::Map)) return ErrorCode::Type;
    // A plan has to return rows that still carry a row node. A map it built by hand, with no such
    // node, is refused as UnsupportedValue.
    if (!row_node(row.derivation)) return ErrorCode::UnsupportedValue;
    std::string id(row.derivation->label ? row.derivation->label->view() : std::string_view{});
    // The node's label serves as the row's id, so it must be present and unique in the result. A
    // plan that returns the same source row twice ends here with Schema.
    if (id.empty() || std::find(row_ids.begin(), row_ids.end(), id) != row_ids.end()) {
      return ErrorCode::Schema;
    }
    auto d = row_identity_digest(ctx, row.derivation, id, row_path(i));
    if (!d) return d.error();
    std::vector<std::pair<std::string, Slot>> entries;
    {
      auto* map = row.value.get<vm::Variant::Map>();
      auto guard = map->lock.lock("map lock poisoned");
      for (const vm::MapEntry& e : map->object.entries) {
        entries.emplace_back(std::string(e.key->view()), e.value);
      }
    }
    // Cells are taken in key order, so the order inside the map has no effect on the snapshot: a
    // row holding b then a gives the same list as one holding a then b.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::string>> row_cells;
    for (const auto& [key, cell] : entries) {
      if (!cell.derivation) return ErrorCode::UnsupportedValue;
      auto c = row_identity_digest(ctx, cell.derivation, id, cell_path(i, key));
      if (!c) return c.error();
      row_cells.emplace_back(key, std::move(*c));
    }
    // These three vectors run in parallel, with index i meaning the same result row in each;
    // collect_row_evidence receives them together.
    row_ids.push_back(std::move(id));
    derivations.push_back(std::move(*d));
    cells.push_back(std::move(row_cells));
  }

  std::vector<ExclusionIdentity> exclusions;
  // An excluded row is recorded against the source rows it came from. If two source rows were
  // joined into it, two entries are written, sharing the input digest, predicate digest, operation
  // and reason.
  for (size_t j = 0; j < vm.exclusions.size(); ++j) {
    const vm::DatasetExclusion& x = vm.exclusions[j];
    if (!row_node(x.input)) return ErrorCode::UnsupportedValue;
    const std::string label(x.input->label ? x.input->label->view() : std::string_view{});
    if (label.empty()) return ErrorCode::Schema;
    auto input = row_identity_digest(ctx, x.input, label, exclusion_path(j));
    if (!input) return input.error();
    std::optional<std::string> predicate;
    if (x.predicate) {
      auto p = predicate_identity_digest(ctx, x.predicate, label, j);
      if (!p) return p.error();
      predicate = std::move(*p);
    }
    auto sources = collect_source_rows(vm.heap, x.input);
    if (!sources) return sources.error();
    for (const SourceRow& s : *sources) {
      ExclusionIdentity e{s.source_id, s.row_id, std::string(x.operation), std::string(x.reason),
                          *input, predicate, std::nullopt};
      // The value 2 leaves the field empty, 1 becomes true and anything else false, so a predicate
      // without a result stays distinct from one that was false.
      if (x.predicate_value != 2) e.predicate_value = x.predicate_value == 1;
      exclusions.push_back(std::move(e));
    }
  }

  if (calculation_version.empty() || !parse_hex_digest(*digest)) return ErrorCode::InvalidParameters;
  {
    // The digests belong to the rows copied earlier. If the array's length has changed since then,
    // the copy no longer matches the result and the query stops.
    auto* array = result.value.get<vm::Variant::Array>();
    auto guard = array->lock.lock("array lock poisoned");
    if (array->object.size() != rows.size()) return ErrorCode::Schema;
  }
  RowEncodingContext encoding;
  auto tagged = collect_snapshot_rows(encoding, rows);
  if (!tagged) return tagged.error();
  NodeIndex index;
  // Maps a node id to its position in the list. Positions stay valid when the list is moved into
  // the snapshot below, as a move keeps the order.
  for (uint64_t k = 0; k < ctx.nodes.size(); ++k) index.emplace(ctx.nodes[k].id, k);
  uint64_t budget = kStoredWalkBudget;
  auto evidence = collect_row_evidence(vm.heap, row_ids, derivations, cells, ctx.nodes, index, budget);
  if (!evidence) return evidence.error();

  // The moves have to come after the evidence is collected, because that step still reads the row
  // ids and the nodes.
  DatasetSnapshot snapshot;
  snapshot.query_id = std::string(query_id);
  snapshot.source_revision = revision_text;
  snapshot.calculation_version = std::string(calculation_version);
  snapshot.plan_digest = *digest;
  snapshot.rows = std::move(*tagged);
  snapshot.row_ids = std::move(row_ids);
  snapshot.evidence.nodes = std::move(ctx.nodes);
  snapshot.evidence.rows = std::move(*evidence);
  snapshot.exclusions = std::move(exclusions);

  // The first check holds the snapshot to what the caller asked for. The second holds it to its
  // own fields, with the revision parsed back from its text, so that "8" has to read as 8.
  if (ErrorCode c = validate_dataset_snapshot(vm.heap, snapshot, query_id, source_revision, *digest);
      c != ErrorCode::Ok) {
    return c;
  }
  auto own_revision = parse_canonical_decimal(snapshot.source_revision);
  if (!own_revision) return ErrorCode::Corruption;
  if (ErrorCode c = validate_dataset_snapshot(vm.heap, snapshot, snapshot.query_id, *own_revision,
                                              snapshot.plan_digest);
      c != ErrorCode::Ok) {
    return c;
  }
  auto text = encode_dataset_snapshot(snapshot);
  if (!text) return text.error();
  // The text is decoded again before it is handed out, so one that cannot be read back is reported
  // here instead of being stored. The decoded snapshot itself is not used.
  auto back = decode_dataset_snapshot(vm.heap, *text, query_id, source_revision, *digest);
  if (!back) return back.error();
  run.snapshot_text = std::move(*text);
  return ErrorCode::Ok;
}

}  // namespace

Expected<QueryRun, ErrorCode> dataset_query(RuntimeHost& host, vm::Vm& vm,
                                            std::string_view query_id,
                                            const std::vector<std::string>& source_ids,
                                            std::string_view plan_name,
                                            std::string_view calculation_version,
                                            uint64_t source_revision,
                                            const std::optional<ReplacementSource>& replacement) {
  // The run reaches the caller only on Ok, so a half-filled one is not seen outside.
  QueryRun run;
  const ErrorCode c = query_body(host, vm, query_id, source_ids, plan_name, calculation_version,
                                 source_revision, replacement, run);
  if (c != ErrorCode::Ok) return unexpected(c);
  return run;
}

Expected<QueryRun, ErrorCode> run_dataset_query(RuntimeHost& host, vm::Vm& vm,
                                                std::string_view query_id,
                                                const std::vector<std::string>& source_ids,
                                                std::string_view plan_name,
                                                std::string_view calculation_version) {
  // The revision is taken from the store here, so this form runs on committed sources, with no
  // replacement.
  Store* store = usable_store(host);
  if (store == nullptr || !store->pending.empty()) return unexpected(ErrorCode::InvalidState);
  return dataset_query(host, vm, query_id, source_ids, plan_name, calculation_version,
                       store->current_revision, std::nullopt);
}

namespace {

// The array's texts, read under its lock: 4 for an element that is not a string, 39 for
// one empty or over 128 bytes.
ErrorCode source_id_list(const Slot& array_slot, std::vector<std::string>& out) {
  auto* array = array_slot.value.get<vm::Variant::Array>();
  auto guard = array->lock.lock("array lock poisoned");
  // The order and any repeated ids are kept. On an error the output may already hold the ids
  // before the bad one.
  for (const Slot& s : array->object.slots()) {
    if (!s.value.is_string()) return ErrorCode::Type;
    const std::string_view id = s.value.string_view();
    if (!id_ok(id)) return ErrorCode::InvalidParameters;
    out.emplace_back(id);
  }
  return ErrorCode::Ok;
}

}  // namespace

// The first call for a query id runs the plan and stores the record and snapshot in one commit. A
// later call with the same definition just registers the stored record, without running the plan
// again.
ErrorCode dataset_query_call(RuntimeHost& host, vm::Vm& vm, const Slot* args, uint64_t argc,
                             Slot& result) {
  if (argc != 4 || !args[0].value.is_string() || !args[1].value.is(vm::Variant::Array) ||
      !args[2].value.is_string() || !args[3].value.is_string()) {
    return ErrorCode::Type;
  }
  const std::string query_id(args[0].value.string_view());
  const std::string plan_name(args[2].value.string_view());
  const std::string version(args[3].value.string_view());
  if (!id_ok(query_id) || !id_ok(plan_name) || version.empty()) return ErrorCode::InvalidParameters;
  std::vector<std::string> source_ids;
  if (ErrorCode c = source_id_list(args[1], source_ids); c != ErrorCode::Ok) return c;
  auto digest = scoped_digest_hex(host, plan_name);
  if (!digest) return digest.error();
  const std::string key = dataset_query_key(query_id);
  Store* store = usable_store(host);
  // Pending changes of someone else would go out with this call's commit or be lost in its
  // discard.
  if (store == nullptr || !store->pending.empty()) return ErrorCode::InvalidState;
  const uint64_t current = store->current_revision;

  auto found = store_get(host, key);
  if (found) {
    auto record = load_dataset_query(host, key, *found, current);
    if (!record) return record.error();
    // The whole definition must match, including the order of the sources: a query stored with a,
    // b and asked for with b, a is a Conflict. The plan digest catches a plan that changed but
    // kept its name.
    if (record->calculation_version != version || record->source_ids != source_ids ||
        record->plan_name != plan_name || record->plan_digest != *digest) {
      return ErrorCode::Conflict;
    }
    // Registration matters for batches: dataset_apply_call refuses a stored query on the changed
    // source that is not in this table.
    host.dataset_queries.insert_or_assign(record->query_id, std::move(*record));
    return ErrorCode::Ok;
  }
  // Only a missing key means a new query; other read errors are passed on, so an unreadable record
  // is not overwritten.
  if (found.error() != ErrorCode::NotFound) return found.error();
  // The snapshot goes under current + 1, which would wrap to 0 at the maximum.
  if (current == std::numeric_limits<uint64_t>::max()) return ErrorCode::Limit;

  auto run = run_dataset_query(host, vm, query_id, source_ids, plan_name, version);
  if (!run) return run.error();

  DatasetQueryRecord record;
  record.query_id = query_id;
  record.source_ids = std::move(source_ids);
  record.plan_name = plan_name;
  record.calculation_version = version;
  record.plan_digest = *digest;
  // The two revisions differ on a first run. With the store at 7, the rows were read at 7, but the
  // snapshot is written by the commit that makes 8. A batch re-run later sets both to its new
  // revision.
  record.source_revision = std::to_string(current);
  record.snapshot_revision = std::to_string(current + 1);
  auto text = encode_dataset_query_record(record);
  if (!text) return text.error();

  // The plan has run since the store was last looked up here, so it is checked again before
  // anything is put.
  if (usable_store(host) == nullptr) return ErrorCode::InvalidState;
  auto record_text = vm::new_string(*host.heap, *text);
  if (!record_text) return record_text.error();
  if (ErrorCode c = store_put(host, key, Value::string(std::move(*record_text)));
      c != ErrorCode::Ok) {
    return c;
  }
  auto snapshot_text = vm::new_string(*host.heap, run->snapshot_text);
  // A failure to build the string and a failure to put it end in the same variable, since both
  // need the same clean-up: the query record is already pending and must not be committed without
  // its snapshot.
  ErrorCode put = snapshot_text ? store_put(host, dataset_snapshot_key(query_id, current + 1),
                                            Value::string(std::move(*snapshot_text)))
                                : snapshot_text.error();
  if (put != ErrorCode::Ok) {
    store_discard_pending(host);
    return put;
  }
  auto committed = store_commit(host);
  if (!committed) {
    host.commit_failed = true;  // the dispatcher drops the store
    return committed.error();
  }
  // Registered after the commit, so the table does not name a query whose commit failed. The key
  // is a field of the record being moved in, so the two belong together in this call.
  host.dataset_queries.insert_or_assign(record.query_id, std::move(record));
  result = Slot(Value::null());
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime
