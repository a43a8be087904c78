// dataset_sqlite: one read-only query with declared result columns, returning its rows with
// the digests of the query, its parameters and the exact result.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "runtime/dataset/dataset_calls.hpp"
#include "runtime/dataset/sqlite_db.hpp"
#include "runtime/runtime_host.hpp"
#include "vm/info/information_codec.hpp"
#include "vm/info/json_tree.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime {

namespace {

using dataset::CellType;
using vm::JsonValue;
using vm::Slot;
using vm::Value;
namespace codec = vm::information_codec;

// A request must declare 1 to 64 columns; zero fails with the same Limit code as 65.
constexpr size_t kMaxColumns = 64;
// 16777216 is 16 MiB, counted in bytes of the SQL text.
constexpr size_t kMaxSqlBytes = 16777216;
// 67108864 is 64 MiB. The limit is applied twice: to the parameters' JSON alone before the file is
// opened, and to the whole result document after the last row.
constexpr size_t kMaxDocumentBytes = 67108864;
// Exactly 10000 rows pass. A further row fails the call; the result is not cut short.
constexpr size_t kMaxRows = 10000;
// Counted in bytes, not characters: 128 ASCII letters fit, but only 64 letters of two UTF-8 bytes
// each.
constexpr size_t kMaxIdBytes = 128;

// The nullable kinds differ from their plain ones only in accepting NULL. InformationJson has no
// nullable form, so NULL there fails like any other cell that is not text.
enum class ColumnKind : uint8_t {
  Bool,
  Number,
  String,
  NullableBool,
  NullableNumber,
  NullableString,
  InformationJson,
};

// `kind` keeps the declared text because the document's schema and each row's column types repeat
// it. `parsed` means nothing until check_columns has set it; before that it holds the default.
struct ColumnSpec {
  std::string name;
  std::string kind;
  ColumnKind parsed = ColumnKind::String;
};

// Matches the whole text with case, so "Number" is unknown. On false, *out keeps its old value.
bool parse_kind(std::string_view text, ColumnKind* out) {
  static constexpr std::pair<std::string_view, ColumnKind> kKinds[] = {
      {"bool", ColumnKind::Bool},
      {"number", ColumnKind::Number},
      {"string", ColumnKind::String},
      {"nullable_bool", ColumnKind::NullableBool},
      {"nullable_number", ColumnKind::NullableNumber},
      {"nullable_string", ColumnKind::NullableString},
      {"information_json", ColumnKind::InformationJson},
  };
  for (const auto& [name, kind] : kKinds) {
    if (text == name) {
      *out = kind;
      return true;
    }
  }
  return false;
}

// Copies the slots while holding the array's lock, so callers can go through them without it. The
// slot must already be known to hold an array.
std::vector<Slot> array_elements(const Slot& slot) {
  vm::SharedArray* array = slot.value.get<vm::Variant::Array>();
  auto guard = array->lock.lock("array lock poisoned");
  return std::vector<Slot>(array->object.slots().begin(), array->object.slots().end());
}

// Each element a map of exactly "name" and "kind", both strings; else 36.
ErrorCode parse_column_specs(const std::vector<Slot>& elements, std::vector<ColumnSpec>* out) {
  for (const Slot& e : elements) {
    if (!e.value.is(vm::Variant::Map)) return ErrorCode::Schema;
    vm::SharedMap* map = e.value.get<vm::Variant::Map>();
    // The lock is held only while this map's two texts are copied out; later changes to the map do
    // not reach the specs.
    auto guard = map->lock.lock("map lock poisoned");
    const auto& entries = map->object.entries;
    // Two entries in all, with both lookups below succeeding, leaves no room for an unknown third
    // key.
    if (entries.size() != 2) return ErrorCode::Schema;
    const Slot* name = vm::map_lookup(entries, "name");
    const Slot* kind = vm::map_lookup(entries, "kind");
    if (name == nullptr || kind == nullptr || !name->value.is_string() ||
        !kind->value.is_string()) {
      return ErrorCode::Schema;
    }
    out->push_back(ColumnSpec{std::string(name->value.string_view()),
                              std::string(kind->value.string_view())});
  }
  return ErrorCode::Ok;
}

// Checks the declarations and the SQL text and fills in each `parsed`. The order decides the code:
// sizes give Limit first, then a NUL byte gives Parse, then the names and kinds give Schema.
ErrorCode check_columns(std::vector<ColumnSpec>& columns, std::string_view sql) {
  if (columns.empty() || columns.size() > kMaxColumns) return ErrorCode::Limit;
  if (sql.size() > kMaxSqlBytes) return ErrorCode::Limit;
  // SQLite stops reading a statement at a NUL byte, so text behind one would be digested but never
  // run.
  if (sql.find('\0') != std::string_view::npos) return ErrorCode::Parse;
  bool id = false;
  // The id column must be declared exactly "string"; "nullable_string" does not count. The later
  // searches for "id" have no end check and rely on this.
  for (const ColumnSpec& c : columns) id = id || (c.name == "id" && c.kind == "string");
  if (!id) return ErrorCode::Schema;
  std::set<std::string_view> names;
  for (ColumnSpec& c : columns) {
    // Names must be unique because each row becomes a map keyed by them. The set holds views into
    // `columns`, which is not resized here.
    if (c.name.empty() || !names.insert(c.name).second || !parse_kind(c.kind, &c.parsed)) {
      return ErrorCode::Schema;
    }
  }
  return ErrorCode::Ok;
}

// *out is written only on success; a failed allocation passes on the heap's error.
ErrorCode string_slot(vm::Heap& heap, std::string_view text, Slot* out) {
  auto s = vm::new_string(heap, text);
  if (!s) return s.error();
  *out = Slot(Value::string(std::move(*s)));
  return ErrorCode::Ok;
}

bool nullable(ColumnKind k) {
  return k == ColumnKind::NullableBool || k == ColumnKind::NullableNumber ||
         k == ColumnKind::NullableString;
}

// One cell converted by its column's kind, with its document form; 36 when it does not fit.
ErrorCode convert_cell(dataset::SqliteStatement& stmt, int i, ColumnKind kind, vm::Vm& vm,
                       Slot* value, JsonValue* json) {
  // SQLite types each cell, not each column, so the type is checked again for every row.
  const CellType type = stmt.cell_type(i);
  if (kind == ColumnKind::InformationJson) {
    if (type != CellType::Text) return ErrorCode::Schema;
    const std::string_view text = stmt.cell_text(i);
    auto tagged = codec::read_tagged_bytes(text);
    if (!tagged) return ErrorCode::Schema;
    // Writing the decoded form again must give the same bytes, so text that means the same but is
    // spelled differently is refused.
    auto again = codec::tagged_to_text(*tagged);
    if (!again || *again != text) return ErrorCode::Schema;
    vm::SlotResult decoded = codec::decode_information(*tagged, vm, true, 0);
    // Running out of memory keeps its own code, since it says nothing about the data; other
    // decoding errors become Schema.
    if (!decoded.ok()) return decoded.error() == ErrorCode::Oom ? ErrorCode::Oom : ErrorCode::Schema;
    *value = std::move(decoded.slot);
    *json = codec::tagged_to_json(*tagged);
    return ErrorCode::Ok;
  }
  if (type == CellType::Null) {
    if (!nullable(kind)) return ErrorCode::Schema;
    *value = Slot(Value::null());
  } else if (kind == ColumnKind::Bool || kind == ColumnKind::NullableBool) {
    if (type != CellType::Integer) return ErrorCode::Schema;
    const int64_t v = stmt.cell_integer(i);
    // SQLite has no boolean type, so only the integers 0 and 1 are taken; 2 or the text "true"
    // fails.
    if (v != 0 && v != 1) return ErrorCode::Schema;
    *value = Slot(Value::boolean(v == 1));
  } else if (kind == ColumnKind::Number || kind == ColumnKind::NullableNumber) {
    double d = 0;
    if (type == CellType::Integer) {
      const int64_t v = stmt.cell_integer(i);
      // The bound is 2^53, itself included. Beyond it a double cannot hold every integer:
      // 9007199254740993 would silently become 9007199254740992.
      if (v > 9007199254740992LL || v < -9007199254740992LL) return ErrorCode::Schema;
      d = static_cast<double>(v);
    } else if (type == CellType::Real) {
      d = stmt.cell_real(i);
      // SQLite can return an infinity, for example from the literal 9e999.
      if (!std::isfinite(d)) return ErrorCode::Schema;
    } else {
      return ErrorCode::Schema;
    }
    *value = Slot(Value::number(d));
  } else {
    if (type != CellType::Text) return ErrorCode::Schema;
    const std::string_view text = stmt.cell_text(i);
    // SQLite does not check that stored text is valid UTF-8, so it is checked here before it
    // becomes a string value.
    if (!platform::is_valid_utf8(text)) return ErrorCode::Schema;
    if (ErrorCode rc = string_slot(*vm.heap, text, value); rc != ErrorCode::Ok) return rc;
  }
  // The document form comes from the converted value, not from the raw cell, so an integer 3 and a
  // real 3.0 in a number column give the same JSON and the same digest.
  auto tagged = codec::encode_information(*value, 0);
  if (!tagged) return tagged.error();
  *json = codec::tagged_to_json(*tagged);
  return ErrorCode::Ok;
}

// Builds a map slot from key and value pairs, moving the values in. The keys are views and must
// stay valid during the call; on failure *out is untouched.
ErrorCode map_from(const vm::Rc<vm::Heap>& heap, std::vector<std::pair<std::string_view, Slot>> entries,
                   Slot* out) {
  auto map = vm::new_map(heap, entries.size());
  if (!map) return map.error();
  for (auto& [key, slot] : entries) {
    if (ErrorCode rc = vm::map_insert(*map, key, std::move(slot), true); rc != ErrorCode::Ok) {
      return rc;
    }
  }
  *out = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
  return ErrorCode::Ok;
}

}  // namespace

// Takes the path, the SQL, the parameters and the column declarations. The request is checked in
// full before the file is opened; then schema lists, query and conversion run in one transaction,
// and the digests and the result are built from the converted rows. `result` is assigned only
// after the commit, so a failed call leaves it alone.
ErrorCode dataset_sqlite(RuntimeHost& host, vm::Vm& vm, const Slot* args, uint64_t argc,
                         Slot& result) {
  if (argc != 4 || !args[0].value.is_string() || !args[1].value.is_string() ||
      !args[2].value.is(vm::Variant::Array) || !args[3].value.is(vm::Variant::Array)) {
    return ErrorCode::Type;
  }
  const std::string path(args[0].value.string_view());
  const std::string_view sql = args[1].value.string_view();
  const std::vector<Slot> parameters = array_elements(args[2]);
  const std::vector<Slot> column_slots = array_elements(args[3]);

  std::vector<ColumnSpec> columns;
  if (ErrorCode rc = parse_column_specs(column_slots, &columns); rc != ErrorCode::Ok) return rc;
  if (ErrorCode rc = check_columns(columns, sql); rc != ErrorCode::Ok) return rc;

  JsonValue parameter_json = JsonValue::of_array();
  for (const Slot& p : parameters) {
    const Value& v = p.value;
    // Only null, booleans, strings and finite numbers pass, which are the values the binding step
    // below can handle.
    const bool plain = v.is_null() || v.is(vm::Variant::Bool) || v.is_string() ||
                       (v.is(vm::Variant::Number) && std::isfinite(v.as_number()));
    if (!plain) return ErrorCode::UnsupportedValue;
    auto tagged = codec::encode_information(p, 0);
    if (!tagged) return tagged.error();
    parameter_json.array.push_back(codec::tagged_to_json(*tagged));
  }
  std::string parameter_text;
  // This text is kept for its own digest, because the tree is later moved into the result
  // document.
  if (!vm::write_json(parameter_json, parameter_text)) return ErrorCode::Schema;
  if (parameter_text.size() > kMaxDocumentBytes) return ErrorCode::Limit;

  std::unique_ptr<dataset::SqliteDb> db;
  if (ErrorCode rc = dataset::sqlite_open(path, &db); rc != ErrorCode::Ok) return rc;
  // Set before the first statement, so that listing the schema is charged to the machine as well
  // as the query.
  dataset::sqlite_watch(*db, &vm);
  // A deferred transaction takes its snapshot at the first read. The schema lists and the query
  // then see the same state of the file even if another process writes to it meanwhile.
  if (!dataset::sqlite_exec(*db, "BEGIN DEFERRED")) return ErrorCode::Io;
  std::set<std::string> tables, functions, schema_names;
  if (ErrorCode rc = dataset::list_schema_tables(*db, &tables); rc != ErrorCode::Ok) return rc;
  if (ErrorCode rc = dataset::list_schema_names(*db, &schema_names); rc != ErrorCode::Ok) {
    return rc;
  }
  if (ErrorCode rc = dataset::sql_function_allow_set(*db, &functions); rc != ErrorCode::Ok) {
    return rc;
  }
  // Installed only now, because BEGIN and the listing calls are not the caller's query and the
  // lists it checks against must be filled first.
  dataset::sqlite_set_policy(*db, dataset::SqlPolicy::Query, &tables, &functions,
                             &schema_names);

  std::vector<std::vector<Slot>> rows;
  JsonValue row_json = JsonValue::of_array();
  {
    // The block ends the statement's life, and so finalises it, before the COMMIT further down.
    std::unique_ptr<dataset::SqliteStatement> stmt;
    // A watch that fired while preparing gives its own code; otherwise any text that does not
    // prepare as one permitted statement is an unsupported operation.
    if (!dataset::sqlite_prepare_one(*db, sql, &stmt)) {
      return dataset::sqlite_interrupt_code(*db, ErrorCode::UnsupportedOperation);
    }
    // A statement without result columns, such as an UPDATE, has a column count of 0. The counts
    // must match exactly, so no parameter is left unbound and no column undeclared.
    if (!stmt->read_only() || stmt->column_count() == 0 ||
        static_cast<size_t>(stmt->column_count()) != columns.size() ||
        static_cast<size_t>(stmt->parameter_count()) != parameters.size()) {
      return ErrorCode::Schema;
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      // Names are compared by position and with case: SELECT id, total AS amount needs the
      // declarations "id" and then "amount".
      if (stmt->column_name(static_cast<int>(i)) != columns[i].name) return ErrorCode::Schema;
    }
    for (size_t i = 0; i < parameters.size(); ++i) {
      const Value& v = parameters[i].value;
      // SQLite numbers parameters from 1, so parameters[0] goes to position 1.
      const int position = static_cast<int>(i + 1);
      // Numbers are bound as reals even when whole: 3 arrives as 3.0, and typeof(?) gives "real"
      // in the query. Booleans arrive as the integers 0 and 1.
      const bool bound = v.is_null()                ? stmt->bind_null(position)
                         : v.is(vm::Variant::Bool)  ? stmt->bind_integer(position, v.as_bool() ? 1 : 0)
                         : v.is(vm::Variant::Number) ? stmt->bind_real(position, v.as_number())
                                                     : stmt->bind_text(position, v.string_view());
      if (!bound) return ErrorCode::Io;
    }
    std::set<std::string> ids;
    size_t id_column = 0;
    while (columns[id_column].name != "id") ++id_column;
    for (;;) {
      const dataset::StepResult step = stmt->step();
      if (step == dataset::StepResult::Done) break;
      if (step == dataset::StepResult::Failed) {
        return dataset::sqlite_interrupt_code(*db, ErrorCode::Io);
      }
      // Tested when a row has arrived but before it is converted, so the 10001st row is what
      // fails.
      if (rows.size() == kMaxRows) return ErrorCode::Limit;
      std::vector<Slot> cells(columns.size());
      JsonValue cell_json = JsonValue::of_array();
      for (size_t i = 0; i < columns.size(); ++i) {
        JsonValue j;
        if (ErrorCode rc =
                convert_cell(*stmt, static_cast<int>(i), columns[i].parsed, vm, &cells[i], &j);
            rc != ErrorCode::Ok) {
          return rc;
        }
        cell_json.array.push_back(std::move(j));
      }
      const Value& id = cells[id_column].value;
      if (!id.is_string()) return ErrorCode::Schema;
      const std::string_view id_text = id.string_view();
      // The id identifies the row in its evidence, so it must be non-empty, short enough and not
      // seen before in this result.
      if (id_text.empty() || id_text.size() > kMaxIdBytes || !ids.emplace(id_text).second) {
        return ErrorCode::Schema;
      }
      rows.push_back(std::move(cells));
      row_json.array.push_back(std::move(cell_json));
    }
  }

  // The digest of this document becomes source_revision. It covers names, kinds, parameters and
  // rows in query order, but neither the path nor the SQL, so two files giving the same result
  // share a revision. Changing its members or their spelling changes the revisions of unchanged
  // data.
  JsonValue document = JsonValue::of_object();
  {
    JsonValue names = JsonValue::of_array(), schema = JsonValue::of_array();
    for (const ColumnSpec& c : columns) {
      names.array.push_back(JsonValue::of_string(c.name));
      schema.array.push_back(JsonValue::of_object(
          {{"name", JsonValue::of_string(c.name)}, {"kind", JsonValue::of_string(c.kind)}}));
    }
    document.object.emplace_back("columns", std::move(names));
    document.object.emplace_back("parameters", std::move(parameter_json));
    document.object.emplace_back("rows", std::move(row_json));
    document.object.emplace_back("schema", std::move(schema));
  }
  std::string document_text;
  if (!vm::write_json(document, document_text)) return ErrorCode::Schema;
  if (document_text.size() > kMaxDocumentBytes) return ErrorCode::Limit;
  const std::string source_revision = platform::sha256_hex(document_text);
  const std::string sql_digest = platform::sha256_hex(sql);
  const std::string parameter_digest = platform::sha256_hex(parameter_text);

  const vm::Rc<vm::Heap>& heap = host.heap;
  size_t id_column = 0;
  while (columns[id_column].name != "id") ++id_column;
  std::vector<Slot> row_maps, evidence;
  row_maps.reserve(rows.size());
  evidence.reserve(rows.size());
  for (std::vector<Slot>& cells : rows) {
    // Copied before the loop below moves the cells into the row map, since the evidence needs the
    // id too.
    Slot id = cells[id_column];
    std::vector<std::pair<std::string_view, Slot>> entries;
    for (size_t i = 0; i < columns.size(); ++i) entries.emplace_back(columns[i].name, std::move(cells[i]));
    Slot row;
    if (ErrorCode rc = map_from(heap, std::move(entries), &row); rc != ErrorCode::Ok) return rc;
    row_maps.push_back(std::move(row));

    Slot path_s, sql_s, param_s, rev_s;
    if (ErrorCode rc = string_slot(*heap, path, &path_s); rc != ErrorCode::Ok) return rc;
    if (ErrorCode rc = string_slot(*heap, sql_digest, &sql_s); rc != ErrorCode::Ok) return rc;
    if (ErrorCode rc = string_slot(*heap, parameter_digest, &param_s); rc != ErrorCode::Ok) return rc;
    if (ErrorCode rc = string_slot(*heap, source_revision, &rev_s); rc != ErrorCode::Ok) return rc;
    // The kinds follow the order of declaration, which the row map itself is not relied on to
    // show.
    std::vector<Slot> kinds;
    for (const ColumnSpec& c : columns) {
      Slot k;
      if (ErrorCode rc = string_slot(*heap, c.kind, &k); rc != ErrorCode::Ok) return rc;
      kinds.push_back(std::move(k));
    }
    vm::SlotResult kinds_array = vm::array_value_from_vec(heap, std::move(kinds));
    if (!kinds_array.ok()) return kinds_array.error();
    Slot e;
    if (ErrorCode rc = map_from(heap,
                                {{"path", std::move(path_s)},
                                 {"sql_digest", std::move(sql_s)},
                                 {"parameter_digest", std::move(param_s)},
                                 {"source_revision", std::move(rev_s)},
                                 {"row_id", std::move(id)},
                                 {"column_types", std::move(kinds_array.slot)}},
                                &e);
        rc != ErrorCode::Ok) {
      return rc;
    }
    evidence.push_back(std::move(e));
  }
  vm::SlotResult rows_array = vm::array_value_from_vec(heap, std::move(row_maps));
  if (!rows_array.ok()) return rows_array.error();
  vm::SlotResult evidence_array = vm::array_value_from_vec(heap, std::move(evidence));
  if (!evidence_array.ok()) return evidence_array.error();
  Slot revision;
  if (ErrorCode rc = string_slot(*heap, source_revision, &revision); rc != ErrorCode::Ok) return rc;
  Slot built;
  if (ErrorCode rc = map_from(heap,
                              {{"rows", std::move(rows_array.slot)},
                               {"source_revision", std::move(revision)},
                               {"evidence", std::move(evidence_array.slot)}},
                              &built);
      rc != ErrorCode::Ok) {
    return rc;
  }
  // The query policy allows only reads, so the authorizer has to go before COMMIT can run.
  dataset::sqlite_clear_policy(*db);
  if (!dataset::sqlite_exec(*db, "COMMIT")) return ErrorCode::Io;
  result = std::move(built);
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime
