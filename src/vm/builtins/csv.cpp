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
#include "vm/values/heap_strings.hpp"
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

// The fields of a CSV text one at a time, by parse_csv's rules. A field's text is a view
// into the text itself or, for a quoted field whose doubled quotes had to be made single,
// into the string the caller hands in.
class CsvCursor {
 public:
  explicit CsvCursor(std::string_view s) : s_(s), done_(s.empty()) {}

  // Whether every record has been read (an empty text has none).
  bool done() const { return done_; }
  // Whether the field last read is the text of the string handed in.
  bool field_unquoted() const { return unquoted_; }

  // Reads the next field into *field; *record_ends tells whether its record ends after it.
  // 27 for text the dialect does not allow, the field then not given.
  ErrorCode next(std::string_view* field, std::string* unquoted, bool* record_ends) {
    if (pending_empty_) {
      // A "," that was the last byte of the text: one more, empty, field.
      pending_empty_ = false;
      done_ = true;
      *field = std::string_view();
      *record_ends = true;
      return ErrorCode::Ok;
    }
    const size_t n = s_.size();
    unquoted_ = false;
    if (s_[pos_] == '"') {
      ++pos_;
      const size_t start = pos_;
      bool doubled = false;  // the content is in *unquoted
      for (;;) {
        const size_t quote = s_.find('"', pos_);
        if (quote == std::string_view::npos) return ErrorCode::Parse;
        if (quote + 1 < n && s_[quote + 1] == '"') {
          if (!doubled) unquoted->clear();
          doubled = true;
          unquoted->append(s_.data() + pos_, quote - pos_);
          *unquoted += '"';
          pos_ = quote + 2;
          continue;
        }
        if (doubled) {
          unquoted->append(s_.data() + pos_, quote - pos_);
          *field = *unquoted;
          unquoted_ = true;
        } else {
          *field = s_.substr(start, quote - start);
        }
        pos_ = quote + 1;
        break;
      }
      if (pos_ < n && !ends_unquoted_field(s_[pos_])) return ErrorCode::Parse;
    } else {
      const size_t start = pos_;
      while (pos_ < n && !ends_unquoted_field(s_[pos_])) {
        if (s_[pos_] == '"') return ErrorCode::Parse;
        ++pos_;
      }
      *field = s_.substr(start, pos_ - start);
    }

    // What follows the field.
    *record_ends = true;
    if (pos_ == n) {
      done_ = true;
      return ErrorCode::Ok;
    }
    const char c = s_[pos_];
    if (c == ',') {
      ++pos_;
      *record_ends = false;
      pending_empty_ = pos_ == n;
      return ErrorCode::Ok;
    }
    if (c == '\r') {
      if (pos_ + 1 >= n || s_[pos_ + 1] != '\n') return ErrorCode::Parse;
      ++pos_;
    }
    ++pos_;  // the line feed
    done_ = pos_ == n;
    return ErrorCode::Ok;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool done_;
  bool pending_empty_ = false;
  bool unquoted_ = false;
};

// The records of a CSV text with each field's text as a view: into the text itself, or into
// `unquoted` (a deque, so the views stay valid as it grows). parse_csv's rules and codes.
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
  CsvCursor cursor(s);
  std::string unquoted;
  while (!cursor.done()) {
    std::string_view field;
    bool record_ends;
    if (ErrorCode rc = cursor.next(&field, &unquoted, &record_ends); rc != ErrorCode::Ok) {
      return rc;
    }
    if (cursor.field_unquoted()) {
      field = out->unquoted.emplace_back(std::move(unquoted));
      unquoted = std::string();
    }
    out->fields.push_back(field);
    if (record_ends) out->ends.push_back(out->fields.size());
  }
  return ErrorCode::Ok;
}

// The shape of a CSV text, read without keeping its fields: whether it parses, its header
// (the first record's fields) and its record count, and whether every record has as many
// fields as the header.
struct CsvShape {
  ErrorCode status = ErrorCode::Ok;
  std::vector<std::string_view> header;
  std::deque<std::string> header_unquoted;  // backs header fields that had doubled quotes
  uint64_t records = 0;
  bool counts_agree = true;
};

CsvShape scan_csv(std::string_view s) {
  CsvShape shape;
  CsvCursor cursor(s);
  std::string unquoted;
  uint64_t in_record = 0;
  while (!cursor.done()) {
    std::string_view field;
    bool record_ends;
    if (ErrorCode rc = cursor.next(&field, &unquoted, &record_ends); rc != ErrorCode::Ok) {
      shape.status = rc;
      return shape;
    }
    if (shape.records == 0) {
      if (cursor.field_unquoted()) {
        field = shape.header_unquoted.emplace_back(std::move(unquoted));
        unquoted = std::string();
      }
      shape.header.push_back(field);
    }
    ++in_record;
    if (record_ends) {
      if (in_record != shape.header.size()) shape.counts_agree = false;
      in_record = 0;
      ++shape.records;
    }
  }
  return shape;
}

SharedMap* map_of(const Slot& slot) {
  return slot.value.is(Variant::Map) ? slot.value.get<Variant::Map>() : nullptr;
}

// The texts of one column's fields, made once per distinct short text and shared by every
// row that repeats it (strings are immutable, and equal strings are equal values). A
// column with many distinct texts stops sharing, so a key column costs no table.
class ColumnTexts {
 public:
  // The shared text of `field`, or null when it has to be made (then `keep` it once made).
  Rc<StringObject> shared(std::string_view field) const {
    if (!sharing_ || field.size() > kMostSharedBytes) return {};
    if (auto it = made_.find(field); it != made_.end()) return it->second;
    return {};
  }
  void keep(const Rc<StringObject>& made) {
    if (!sharing_ || made->length > kMostSharedBytes) return;
    if (made_.size() >= kMostDistinct) {
      sharing_ = false;
      made_.clear();
    } else {
      made_.emplace(made->view(), made);
    }
  }

 private:
  static constexpr size_t kMostSharedBytes = 64;
  static constexpr size_t kMostDistinct = 4096;
  std::unordered_map<std::string_view, Rc<StringObject>> made_;  // views into the strings
  bool sharing_ = true;
};

// The fields of one record that need a string of their own, made in one call (new_strings)
// in column order, which charges them as one new_string after the other would.
struct RecordTexts {
  std::vector<std::string_view> wanted;
  std::vector<size_t> columns;
  std::vector<Rc<StringObject>> made;
  std::vector<Rc<StringObject>> texts;  // per column
};

// One data record as a map from the header's names (`names`, made once and shared by every
// row, as strings are immutable) to the fields' texts.
ErrorCode record_map(Vm& vm, const std::string_view* fields, size_t count,
                     const std::vector<Rc<StringObject>>& names, std::vector<ColumnTexts>& texts,
                     RecordTexts& scratch, Slot* out) {
  // Built in its shared record, so the entries are not moved into it afterwards.
  auto made = new_shared_map(vm.heap, count);
  if (!made) return made.error();
  Rc<SharedMap> shared = std::move(*made);
  MapObject* map = &shared->object;
  scratch.wanted.clear();
  scratch.columns.clear();
  scratch.texts.resize(count);
  for (size_t i = 0; i < count; ++i) {
    scratch.texts[i] = texts[i].shared(fields[i]);
    if (!scratch.texts[i]) {
      scratch.wanted.push_back(fields[i]);
      scratch.columns.push_back(i);
    }
  }
  if (!scratch.wanted.empty()) {
    scratch.made.resize(scratch.wanted.size());
    size_t n_made = 0;
    ErrorCode rc = new_strings(*vm.heap, scratch.wanted.data(), scratch.wanted.size(),
                               scratch.made.data(), &n_made);
    for (size_t k = 0; k < n_made; ++k) {
      texts[scratch.columns[k]].keep(scratch.made[k]);
      scratch.texts[scratch.columns[k]] = std::move(scratch.made[k]);
    }
    if (rc != ErrorCode::Ok) return rc;
  }
  for (size_t i = 0; i < count; ++i) {
    Slot cell(Value::string(std::move(scratch.texts[i])));
    // The names are distinct; a map large enough for a lookup index gets it from map_insert.
    ErrorCode rc = count > kMapIndexMinEntries
                       ? map_insert(*map, names[i]->view(), std::move(cell), false)
                       : map->entries.push(MapEntry{names[i], std::move(cell)});
    if (rc != ErrorCode::Ok) return rc;
  }
  *out = map_slot_from_object(std::move(shared));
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
  // The text is read twice: once for its shape (every malformed text refused before anything
  // is charged), then record by record as the maps are made, so no list of every field is
  // ever held.
  const CsvShape shape = scan_csv(text);
  if (shape.status != ErrorCode::Ok) return shape.status;

  // The rows go straight into the array's storage, which is charged (88 + 104 per row) once
  // every map is made, as an array made from the finished list of rows would be.
  const uint64_t row_count = shape.records > 0 ? shape.records - 1 : 0;
  uint64_t row_bytes = 0;
  if (!checked_mul(kSlotChargeBytes, row_count, &row_bytes) ||
      !checked_add(row_bytes, kArrayBaseBytes, &row_bytes) ||
      row_count > AccountedVec<Slot>::max_elements()) {
    return ErrorCode::Oom;
  }
  AccountedVec<Slot> rows;
  if (!rows.allocate_uncharged(row_count)) return ErrorCode::Oom;
  if (shape.records > 0) {
    const size_t columns = shape.header.size();
    std::unordered_set<std::string_view> names;
    for (std::string_view name : shape.header) {
      if (name.empty() || !names.insert(name).second) return ErrorCode::Parse;
    }
    if (!shape.counts_agree) return ErrorCode::Parse;
    std::vector<Rc<StringObject>> keys;
    keys.reserve(columns);
    for (std::string_view name : shape.header) {
      auto key = new_string(*vm.heap, name);
      if (!key) return key.error();
      keys.push_back(std::move(*key));
    }
    std::vector<ColumnTexts> texts(columns);
    RecordTexts scratch;
    std::vector<std::string_view> fields(columns);
    std::vector<std::string> unquoted(columns);  // a row's fields that had doubled quotes
    CsvCursor cursor(text);
    bool record_ends = false;
    for (size_t i = 0; i < columns; ++i) {  // the header, read already
      (void)cursor.next(&fields[i], &unquoted[i], &record_ends);
    }
    for (uint64_t r = 0; r < row_count; ++r) {
      for (size_t i = 0; i < columns; ++i) {
        (void)cursor.next(&fields[i], &unquoted[i], &record_ends);  // the shape holds
      }
      Slot row;
      if (ErrorCode rc = record_map(vm, fields.data(), columns, keys, texts, scratch, &row);
          rc != ErrorCode::Ok) {
        return rc;
      }
      (void)rows.push(std::move(row));  // within the storage's room; no cell yet
    }
  }
  // 88 + 104 per row (row_bytes), charged with the array's cell under one hold of the lock.
  auto made = new_array_object_charging(vm.heap, std::move(rows));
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
