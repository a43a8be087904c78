// adapter_load and adapter_fetch: one uniform pull of data from inline JSON, a CSV file, a
// read-only SQLite file or a local HTTP service on 127.0.0.1.
#include <cmath>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/utf8.hpp"
#include "runtime/dataset/dataset_calls.hpp"
#include "runtime/dataset/sqlite_db.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/runtime_json.hpp"
#include "vm/builtins/csv.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime {

namespace dataset {

// Pulls data from one of four kinds of source and hands it to the program as a value. adapter_load
// checks the kind and its text, prepares what that kind needs and keeps it in the host as the
// current adapter. adapter_fetch needs that state and dispatches on its kind, reading its own text
// as JSON, a file path, an SQL statement or a resource path. A result is stored only once the
// whole fetch has succeeded.
struct AdapterState {
  uint8_t kind = 0;
  std::unique_ptr<SqliteDb> connection;  // kind 2
  std::set<std::string> functions;       // kind 2: the functions its statements may call
  uint16_t port = 0;                     // kind 3
};

}  // namespace dataset

namespace {

using dataset::AdapterState;
using vm::Slot;
using vm::Value;

// Limit of the fresh heap in which each CSV or SQLite fetch builds its result.
constexpr uint64_t kOwnHeapLimit = 268435456;
constexpr uint16_t kDefaultPort = 8080;
constexpr uint64_t kNetTimeoutMs = 5000;
// Counts header and body together.
constexpr size_t kReplyMaxBytes = 65536;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A decimal port with an optional leading plus sign, 1 to 65535.
bool parse_port(std::string_view text, uint16_t* out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits at most keep the sum at or below 99999, far from overflowing 32 bits. The sign is
  // already gone, so "+8080" passes, while a lone "+" is empty here and fails.
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

ErrorCode string_slot(vm::Heap& heap, std::string_view text, Slot* out) {
  auto s = vm::new_string(heap, text);
  if (!s) return s.error();
  *out = Slot(Value::string(std::move(*s)));
  return ErrorCode::Ok;
}

// The first record names the columns and each later one becomes a map from those names to string
// cells. An empty file or one with only a header gives an empty array.
ErrorCode fetch_csv(std::string_view path, Slot& result) {
  auto file = platform::read_regular_text_file(std::string(path));
  if (!file || !platform::is_valid_utf8(*file)) return ErrorCode::Io;
  std::string_view text = *file;
  // Left in place, the mark would become part of the first column's name.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  vm::builtins::CsvRecords records;
  if (ErrorCode rc = vm::builtins::parse_csv(text, &records); rc != ErrorCode::Ok) return rc;
  const vm::Rc<vm::Heap> heap = vm::new_heap(kOwnHeapLimit);
  std::vector<Slot> rows;
  if (records.size() > 0) {
    const size_t columns = records.count_of(0);
    std::unordered_set<std::string_view> names;
    for (size_t i = 0; i < columns; ++i) {
      // The names become map keys, so each must be distinct and non-empty: a header of a,b,a fails
      // at the third field.
      if (records.fields[i].empty() || !names.insert(records.fields[i]).second) {
        return ErrorCode::Parse;
      }
    }
    // Row widths are all checked before the first map is built, so a short or long row anywhere
    // gives Parse ahead of any heap error.
    for (size_t r = 1; r < records.size(); ++r) {
      if (records.count_of(r) != columns) return ErrorCode::Parse;
    }
    for (size_t r = 1; r < records.size(); ++r) {
      auto map = vm::new_map(heap, columns);
      if (!map) return map.error();
      // Fields of all records lie in one flat list with the header first. With first at 6, column
      // 1 takes its cell from field 7 and its name from field 1.
      const size_t first = records.begin_of(r);
      for (size_t i = 0; i < columns; ++i) {
        Slot cell;
        if (ErrorCode rc = string_slot(*heap, records.fields[first + i], &cell);
            rc != ErrorCode::Ok) {
          return rc;
        }
        if (ErrorCode rc = vm::map_insert(*map, records.fields[i], std::move(cell), true);
            rc != ErrorCode::Ok) {
          return rc;
        }
      }
      rows.push_back(vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map))));
    }
  }
  vm::SlotResult array = vm::array_value_from_vec(heap, std::move(rows));
  if (!array.ok()) return array.error();
  result = std::move(array.slot);
  return ErrorCode::Ok;
}

// Runs one statement and returns its first row as a map from column name to cell; later rows are
// not stepped to.
ErrorCode fetch_sqlite(AdapterState& state, vm::Vm& vm, std::string_view sql, Slot& result) {
  dataset::SqliteDb& db = *state.connection;
  dataset::sqlite_watch(db, &vm);
  // The connection outlives this call but the watch on this vm must not, so the guard clears it on
  // every return path. It is declared before the statement, which is therefore destroyed first.
  struct Unwatch {
    dataset::SqliteDb& db;
    ~Unwatch() { dataset::sqlite_watch(db, nullptr); }
  } unwatch{db};
  std::unique_ptr<dataset::SqliteStatement> stmt;
  if (!dataset::sqlite_prepare_one(db, sql, &stmt)) {
    return dataset::sqlite_interrupt_code(db, ErrorCode::Parse);
  }
  // Tested before the first step, so a statement that writes is refused without having run.
  if (!stmt->read_only()) return ErrorCode::UnsupportedOperation;
  const int columns = stmt->column_count();
  for (int i = 0; i < columns; ++i) {
    if (!platform::is_valid_utf8(stmt->column_name(i))) return ErrorCode::Parse;
  }
  // Nothing here binds values, so a statement with placeholders is refused.
  if (stmt->parameter_count() != 0) return ErrorCode::Io;
  const dataset::StepResult step = stmt->step();
  if (step == dataset::StepResult::Failed) return dataset::sqlite_interrupt_code(db, ErrorCode::Io);
  if (step == dataset::StepResult::Done) return ErrorCode::Ok;  // the result stays null
  const vm::Rc<vm::Heap> heap = vm::new_heap(kOwnHeapLimit);
  auto map = vm::new_map(heap, static_cast<uint64_t>(columns));
  if (!map) return map.error();
  for (int i = 0; i < columns; ++i) {
    Slot cell;
    switch (stmt->cell_type(i)) {
      case dataset::CellType::Null:
        break;
      case dataset::CellType::Integer:
        // Numbers are doubles, so integers beyond 2^53 in magnitude may be rounded:
        // 9007199254740993 becomes 9007199254740992.
        cell = Slot(Value::number(static_cast<double>(stmt->cell_integer(i))));
        break;
      case dataset::CellType::Real:
        cell = Slot(Value::number(stmt->cell_real(i)));
        break;
      case dataset::CellType::Text: {
        const std::string_view text = stmt->cell_text(i);
        if (!platform::is_valid_utf8(text)) return ErrorCode::Parse;
        if (ErrorCode rc = string_slot(*heap, text, &cell); rc != ErrorCode::Ok) return rc;
        break;
      }
      case dataset::CellType::Blob:
        // One blob in the row fails the whole fetch; the column is not skipped.
        return ErrorCode::UnsupportedValue;
    }
    if (ErrorCode rc = vm::map_insert(*map, stmt->column_name(i), std::move(cell), true);
        rc != ErrorCode::Ok) {
      return rc;
    }
  }
  result = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
  return ErrorCode::Ok;
}

// A resource path the service may be asked for: no leading slash, no scheme, no ".."
// segment, no control bytes, spaces or DEL.
bool valid_resource_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.find("://") != std::string_view::npos) {
    return false;
  }
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The cast keeps bytes of multi-byte UTF-8 characters at 128 or above, so they pass. A space
    // or line break would end the target early in the request line that fetch_http builds.
    if (b < 33 || b == 127) return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    const std::string_view segment =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Compares whole segments, so "a/../b" is refused and "a/..b" is accepted. The test comes
    // before the end check, so a final ".." is caught too.
    if (segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The status code token of the status line: a decimal u16 with an optional plus sign.
bool parse_status(std::string_view header, uint16_t* out) {
  const size_t eol = header.find("\r\n");
  // A header of just the status line has no line break left; eol is then npos and substr takes
  // everything.
  std::string_view line = header.substr(0, eol);
  // Each call consumes what it returns from line: "HTTP/1.1 200 OK" yields "HTTP/1.1", then "200".
  // At the end of the line the token is empty.
  auto next_token = [&line]() {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    std::string_view token = line.substr(i, j - i);
    line.remove_prefix(j);
    return token;
  };
  next_token();
  std::string_view code = next_token();
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty() || code.size() > 5) return false;
  uint32_t v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Translates the service's error name; a name not listed becomes Io.
ErrorCode mapped_failure(std::string_view code) {
  if (code == "TUVO_ERR_NOT_FOUND") return ErrorCode::NotFound;
  if (code == "TUVO_ERR_LIMIT") return ErrorCode::Limit;
  if (code == "TUVO_ERR_PARSE") return ErrorCode::Parse;
  if (code == "TUVO_ERR_UNSUPPORTED_OPERATION") return ErrorCode::UnsupportedOperation;
  return ErrorCode::Io;
}

// The object must already be known to be a map. The returned pointer refers into that map, and is
// null when the key is absent.
const Slot* member(const Slot& object, std::string_view key) {
  return vm::map_lookup(object.value.get<vm::Variant::Map>()->object.entries, key);
}

ErrorCode fetch_http(uint16_t port, std::string_view resource, Slot& result) {
  if (!valid_resource_path(resource)) return ErrorCode::Parse;
  auto fd = platform::tcp_connect_with_timeout("127.0.0.1", port, kNetTimeoutMs);
  if (!fd) return ErrorCode::Io;
  platform::NetConnection connection{*fd, nullptr};
  // Closes the connection on the early returns during the exchange.
  struct Closer {
    platform::NetConnection& c;
    ~Closer() { platform::net_close_connection(c); }
  } closer{connection};
  std::string request = "GET /";
  request += resource;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!platform::net_write_all(connection, request)) return ErrorCode::Io;
  // The extra byte tells a full reply from an overlong one: 65536 bytes pass, and a 65537th gives
  // Limit.
  std::string reply(kReplyMaxBytes + 1, '\0');
  size_t got = 0;
  while (got < reply.size()) {
    auto n = platform::net_read_with_deadline(connection, reply.data() + got, reply.size() - got,
                                              kNetTimeoutMs);
    if (!n) return ErrorCode::Io;
    // The request asks for the connection to be closed, so end of stream marks the end of the
    // reply.
    if (*n == 0) break;
    got += *n;
  }
  platform::net_close_connection(connection);
  if (got > kReplyMaxBytes) return ErrorCode::Limit;
  reply.resize(got);
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return ErrorCode::Parse;
  const std::string_view header = std::string_view(reply).substr(0, end);
  const std::string_view body = std::string_view(reply).substr(end + 4);
  uint16_t status = 0;
  if (!platform::is_valid_utf8(header) || !parse_status(header, &status) ||
      !platform::is_valid_utf8(body)) {
    return ErrorCode::Parse;
  }
  auto parsed = parse_json_value(body);
  if (!parsed) return parsed.error();
  const Slot& object = *parsed;
  // Text that is not JSON returns the parser's error; JSON of the wrong shape is Corruption.
  if (!object.value.is(vm::Variant::Map)) return ErrorCode::Corruption;
  const Slot* ok = member(object, "ok");
  if (ok == nullptr || !ok->value.is(vm::Variant::Bool)) return ErrorCode::Corruption;
  if (ok->value.as_bool()) {
    // The status matters only when ok is true. Otherwise the error code in the body decides,
    // whatever the status.
    if (status < 200 || status > 299) return ErrorCode::Io;
    const Slot* evidence = member(object, "evidence");
    if (evidence == nullptr) return ErrorCode::Corruption;
    result = *evidence;
    return ErrorCode::Ok;
  }
  const Slot* error = member(object, "error");
  if (error == nullptr || !error->value.is(vm::Variant::Map)) return ErrorCode::Corruption;
  const Slot* code = member(*error, "code");
  if (code == nullptr || !code->value.is_string()) return ErrorCode::Corruption;
  return mapped_failure(code->value.string_view());
}

}  // namespace

ErrorCode adapter_load(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t argc, Slot&) {
  if (argc != 2 || !args[0].value.is(vm::Variant::Number) || !args[1].value.is_string()) {
    return ErrorCode::Type;
  }
  const double kind = args[0].value.as_number();
  // Written as a negated range so that NaN, for which every comparison is false, is refused as
  // well. The floor test refuses fractions such as 2.5, so the cast below is exact.
  if (!(kind >= 0 && kind <= 3) || kind != std::floor(kind)) {
    return ErrorCode::UnsupportedOperation;
  }
  const std::string_view text = args[1].value.string_view();
  auto state = std::make_shared<AdapterState>();
  state->kind = static_cast<uint8_t>(kind);
  if (state->kind == 2) {
    if (text.empty()) return ErrorCode::Schema;
    if (ErrorCode rc = dataset::sqlite_open(std::string(text), &state->connection);
        rc != ErrorCode::Ok) {
      return rc;
    }
    if (dataset::sql_function_allow_set(*state->connection, &state->functions) !=
        ErrorCode::Ok) {
      return ErrorCode::Io;
    }
    // The policy receives the address of the function set, so the set is filled first. Moving the
    // shared pointer into the host later leaves that address unchanged.
    dataset::sqlite_set_policy(*state->connection, dataset::SqlPolicy::Adapter, nullptr,
                               &state->functions, nullptr);
  } else if (state->kind == 3) {
    state->port = kDefaultPort;
    // Empty text keeps the default 8080, "+9000" selects 9000, and "0" is a Schema error.
    if (!text.empty() && !parse_port(text, &state->port)) return ErrorCode::Schema;
  }
  // Every failure returns before this line, leaving the earlier adapter in use.
  host.adapter = std::move(state);  // only now is the previous adapter released
  return ErrorCode::Ok;
}

ErrorCode adapter_fetch(RuntimeHost& host, vm::Vm& vm, const Slot* args, uint64_t argc,
                        Slot& result) {
  if (argc != 1 || !args[0].value.is_string()) return ErrorCode::Type;
  if (!host.adapter) return ErrorCode::InvalidState;
  AdapterState& state = *host.adapter;
  const std::string_view text = args[0].value.string_view();
  switch (state.kind) {
    case 0: {
      auto parsed = parse_json_value(text);
      if (!parsed) return parsed.error();
      result = std::move(*parsed);
      return ErrorCode::Ok;
    }
    case 1:
      return fetch_csv(text, result);
    case 2:
      return fetch_sqlite(state, vm, text, result);
    // adapter_load admits only kinds 0 to 3, so this is kind 3.
    default:
      return fetch_http(state.port, text, result);
  }
}

}  // namespace tuvo::runtime
