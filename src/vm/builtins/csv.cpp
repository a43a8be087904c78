// The CSV reader and writer (csv_read, csv_write).
#include "vm/builtins/csv.hpp"

#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "vm/builtins/files.hpp"
#include "vm/builtins/host_args.hpp"
#include "vm/builtins/number_text.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::builtins {

namespace {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool ends_unquoted_field(char c) { return c == ',' || c == '\n' || c == '\r'; }

bool needs_quotes(std::string_view text) {
  return text.find_first_of(",\"\n\r") != std::string_view::npos;
}

void append_quoted(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The records of a CSV text with each field's text as a view: into the text itself, or, for a
// quoted field whose doubled quotes had to be made single, into `unquoted` (a deque, so the
// views stay valid as it grows). parse_csv's rules and codes.
struct CsvFieldViews {
  std::vector<std::string_view> fields;
  std::vector<size_t> ends;
  std::deque<std::string> unquoted;
  size_t size() const { return ends.size(); }
  size_t begin_of(size_t record) const { return record == 0 ? 0 : ends[record - 1]; }
  size_t count_of(size_t record) const { return ends[record] - begin_of(record); }
};

ErrorCode parse_csv_views(std::string_view s, CsvFieldViews* out) {
  out->fields.clear();
  out->ends.clear();
  out->unquoted.clear();
  const size_t n = s.size();
  size_t pos = 0;
  if (n == 0) return ErrorCode::Ok;
  {
    // Room for every field at once: one per separator outside quotes, plus the last.
    size_t separators = 0, lines = 0;
    bool quoted = false;
    for (char c : s) {
      quoted ^= c == '"';
      if (quoted) continue;
      separators += c == ',' || c == '\n';
      lines += c == '\n';
    }
    out->fields.reserve(separators + 1);
    out->ends.reserve(lines + 1);
  }
  for (;;) {
    // One field.
    if (s[pos] == '"') {
      ++pos;
      const size_t start = pos;
      std::string* doubled = nullptr;  // the content, once a doubled quote was met
      std::string_view field;
      for (;;) {
        const size_t quote = s.find('"', pos);
        if (quote == std::string_view::npos) return ErrorCode::Parse;
        if (quote + 1 < n && s[quote + 1] == '"') {
          if (!doubled) doubled = &out->unquoted.emplace_back();
          doubled->append(s.data() + pos, quote - pos);
          *doubled += '"';
          pos = quote + 2;
          continue;
        }
        if (doubled) {
          doubled->append(s.data() + pos, quote - pos);
          field = *doubled;
        } else {
          field = s.substr(start, quote - start);
        }
        pos = quote + 1;
        break;
      }
      if (pos < n && !ends_unquoted_field(s[pos])) return ErrorCode::Parse;
      out->fields.push_back(field);
    } else {
      const size_t start = pos;
      while (pos < n && !ends_unquoted_field(s[pos])) {
        if (s[pos] == '"') return ErrorCode::Parse;
        ++pos;
      }
      out->fields.push_back(s.substr(start, pos - start));
    }

    // What follows the field.
    if (pos == n) break;
    const char c = s[pos];
    if (c == ',') {
      ++pos;
      if (pos == n) {
        out->fields.emplace_back();
        break;
      }
      continue;
    }
    if (c == '\r') {
      if (pos + 1 >= n || s[pos + 1] != '\n') return ErrorCode::Parse;
      ++pos;
    }
    ++pos;  // the line feed
    out->ends.push_back(out->fields.size());
    if (pos == n) return ErrorCode::Ok;
  }
  out->ends.push_back(out->fields.size());
  return ErrorCode::Ok;
}

SharedMap* map_of(const Slot& slot) {
  return slot.value.is(Variant::Map) ? slot.value.get<Variant::Map>() : nullptr;
}

// The texts of one column's fields, made once per distinct short text and shared by every
// row that repeats it (strings are immutable, and equal strings are equal values). A
// column with many distinct texts stops sharing, so a key column costs no table.
class ColumnTexts {
 public:
  Expected<Rc<StringObject>, ErrorCode> text(Heap& heap, std::string_view field) {
    if (!sharing_ || field.size() > kMostSharedBytes) return new_string(heap, field);
    if (auto it = made_.find(field); it != made_.end()) return it->second;
    auto made = new_string(heap, field);
    if (!made) return made;
    if (made_.size() >= kMostDistinct) {
      sharing_ = false;
      made_.clear();
    } else {
      made_.emplace((*made)->view(), *made);
    }
    return made;
  }

 private:
  static constexpr size_t kMostSharedBytes = 64;
  static constexpr size_t kMostDistinct = 4096;
  std::unordered_map<std::string_view, Rc<StringObject>> made_;  // views into the strings
  bool sharing_ = true;
};

// One data record as a map from the header's names (`names`, made once and shared by every
// row, as strings are immutable) to the fields' texts.
ErrorCode record_map(Vm& vm, const CsvFieldViews& records,
                     const std::vector<Rc<StringObject>>& names,
                     std::vector<ColumnTexts>& texts, size_t record, Slot* out) {
  const size_t first = records.begin_of(record);
  const size_t count = records.count_of(record);
  auto map = new_map(vm.heap, count);
  if (!map) return map.error();
  for (size_t i = 0; i < count; ++i) {
    auto text = texts[i].text(*vm.heap, records.fields[first + i]);
    if (!text) return text.error();
    Slot cell(Value::string(std::move(*text)));
    // The names are distinct; a map large enough for a lookup index gets it from map_insert.
    ErrorCode rc = count > kMapIndexMinEntries
                       ? map_insert(*map, names[i]->view(), std::move(cell), false)
                       : map->entries.push(MapEntry{names[i], std::move(cell)});
    if (rc != ErrorCode::Ok) return rc;
  }
  *out = map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode parse_csv(std::string_view s, CsvRecords* out) {
  out->fields.clear();
  out->ends.clear();
  CsvFieldViews views;
  const ErrorCode rc = parse_csv_views(s, &views);
  // The fields read before a refusal are kept, as they were read.
  out->fields.reserve(views.fields.size());
  for (std::string_view f : views.fields) out->fields.emplace_back(f);
  out->ends = std::move(views.ends);
  return rc;
}

ErrorCode append_csv_field_text(std::string& out, const Value& value) {
  switch (value.variant()) {
    case Variant::Null:
      return ErrorCode::Ok;
    case Variant::Number: {
      const double x = value.as_number();
      if (!std::isfinite(x)) return ErrorCode::Type;
      append_number_text(out, x);  // both zeros print "0"
      return ErrorCode::Ok;
    }
    case Variant::Bool:
      out += value.as_bool() ? "true" : "false";
      return ErrorCode::Ok;
    case Variant::String:
      append_quoted(out, value.string_view());
      return ErrorCode::Ok;
    default:
      return ErrorCode::Type;
  }
}

ErrorCode csv_read(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode rc = check_arg_count(argc, 1); rc != ErrorCode::Ok) return rc;
  std::string path;
  if (ErrorCode rc = path_argument(args[0], &path); rc != ErrorCode::Ok) return rc;
  auto file = platform::read_regular_text_file(path);
  if (!file) return ErrorCode::Io;
  std::string_view text = *file;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (text.find('\0') != std::string_view::npos || !platform::is_valid_utf8(text)) {
    return ErrorCode::Parse;
  }
  CsvFieldViews records;
  if (ErrorCode rc = parse_csv_views(text, &records); rc != ErrorCode::Ok) return rc;

  // The rows go straight into the array's storage, which is charged (88 + 104 per row) once
  // every map is made, as an array made from the finished list of rows would be.
  const uint64_t row_count = records.size() > 0 ? records.size() - 1 : 0;
  uint64_t row_bytes = 0;
  if (!checked_mul(kSlotChargeBytes, row_count, &row_bytes) ||
      !checked_add(row_bytes, kArrayBaseBytes, &row_bytes) ||
      row_count > AccountedVec<Slot>::max_elements()) {
    return ErrorCode::Oom;
  }
  AccountedVec<Slot> rows;
  if (!rows.allocate_uncharged(row_count)) return ErrorCode::Oom;
  if (records.size() > 0) {
    const size_t columns = records.count_of(0);
    std::unordered_set<std::string_view> names;
    for (size_t i = 0; i < columns; ++i) {
      const std::string_view name = records.fields[i];
      if (name.empty() || !names.insert(name).second) return ErrorCode::Parse;
    }
    for (size_t r = 1; r < records.size(); ++r) {
      if (records.count_of(r) != columns) return ErrorCode::Parse;
    }
    std::vector<Rc<StringObject>> keys;
    keys.reserve(columns);
    for (size_t i = 0; i < columns; ++i) {
      auto key = new_string(*vm.heap, records.fields[i]);
      if (!key) return key.error();
      keys.push_back(std::move(*key));
    }
    std::vector<ColumnTexts> texts(columns);
    for (size_t r = 1; r < records.size(); ++r) {
      Slot row;
      if (ErrorCode rc = record_map(vm, records, keys, texts, r, &row); rc != ErrorCode::Ok) {
        return rc;
      }
      (void)rows.push(std::move(row));  // within the storage's room; no cell yet
    }
  }
  auto charge = heap_charge(vm.heap, row_bytes);
  if (!charge) return charge.error();
  rows.charge = std::move(*charge);
  rows.base = kArrayBaseBytes;
  auto made = new_array_object(std::move(rows));
  if (!made) return made.error();
  out = array_slot_from_object(make_rc<SharedArray>(std::move(*made)));
  return ErrorCode::Ok;
}

ErrorCode csv_write(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode rc = check_arg_count(argc, 2); rc != ErrorCode::Ok) return rc;
  if (!args[0].value.is_string() || !args[1].value.is(Variant::Array)) return ErrorCode::Type;
  SharedArray* rows = args[1].value.get<Variant::Array>();
  std::string text;
  {
    auto rows_guard = rows->lock.lock("array lock poisoned");
    const AccountedVec<Slot>& values = rows->object.slots();
    if (values.empty()) return ErrorCode::Type;
    SharedMap* first = map_of(values[0]);
    if (!first) return ErrorCode::Type;
    std::vector<std::string> header;
    {
      auto guard = first->lock.lock("map lock poisoned");
      for (const MapEntry& e : first->object.entries) header.emplace_back(e.key->view());
    }
    for (size_t i = 0; i < header.size(); ++i) {
      if (i > 0) text += ',';
      append_quoted(text, header[i]);
    }
    text += "\r\n";
    for (const Slot& row : values) {
      SharedMap* map = map_of(row);
      if (!map) return ErrorCode::Type;
      auto guard = map->lock.lock("map lock poisoned");
      const AccountedVec<MapEntry>& entries = map->object.entries;
      if (entries.size() != header.size()) return ErrorCode::Type;
      for (size_t i = 0; i < header.size(); ++i) {
        if (entries[i].key->view() != header[i]) return ErrorCode::Type;
        if (i > 0) text += ',';
        if (ErrorCode rc = append_csv_field_text(text, entries[i].value.value); rc != ErrorCode::Ok) {
          return rc;
        }
      }
      text += "\r\n";
    }
  }
  std::string path;
  if (ErrorCode rc = path_argument(args[0], &path); rc != ErrorCode::Ok) return rc;
  if (!platform::write_file_in_place(path, text)) return ErrorCode::Io;
  out = Slot(Value::boolean(true));
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm::builtins
