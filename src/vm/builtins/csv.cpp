// The CSV reader and writer (csv_read, csv_write).
#include "vm/builtins/csv.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_map>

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

// Well-formed UTF-8 without NUL across the chunks of a file: a sequence cut by a chunk's
// end is carried over to the next chunk.
class Utf8Chunks {
 public:
  // Whether the chunk keeps the text well-formed so far.
  bool feed(const char* p, size_t n) {
    if (std::memchr(p, 0, n) != nullptr) return false;
    size_t at = 0;
    if (carried_ > 0) {
      // Complete the carried sequence with the chunk's first bytes.
      const size_t want = sequence_length(static_cast<uint8_t>(carry_[0]));
      while (carried_ < want && at < n) carry_[carried_++] = p[at++];
      if (carried_ < want) return true;  // still cut (a tiny chunk)
      if (!platform::is_valid_utf8(std::string_view(carry_, carried_))) return false;
      carried_ = 0;
    }
    // A sequence that the chunk's end cuts starts at most 3 bytes before it.
    size_t end = n;
    for (size_t back = 1; back <= 3 && back <= n - at; ++back) {
      const auto b = static_cast<uint8_t>(p[n - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      if (sequence_length(b) > back) end = n - back;
      break;
    }
    if (!platform::is_valid_utf8(std::string_view(p + at, end - at))) return false;
    for (size_t i = end; i < n; ++i) carry_[carried_++] = p[i];
    return true;
  }
  // Whether the text ended on a whole sequence.
  bool finish() const { return carried_ == 0; }

 private:
  // The length a lead byte announces; 1 for bytes that cannot lead (validation refuses them).
  static size_t sequence_length(uint8_t b) {
    if (b >= 0xF0 && b <= 0xF4) return 4;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    return 1;
  }
  char carry_[4] = {};
  size_t carried_ = 0;
};

// The fields of a CSV file, read chunk by chunk by CsvCursor's rules (byte-order mark
// dropped, NUL and ill-formed UTF-8 refused with 27 as they are met), so the file's bytes
// are never held whole: only one chunk, and the content of the field being read when it
// runs past a chunk or had doubled quotes. A field's content is held only when asked for;
// once what it holds passes kFreeScratchBytes it must also fit what the heap's budget has
// left (checked, not charged), or the read stops with 16 (or, for a cursor that drops,
// the content is dropped and the field read on).
class CsvFileCursor {
 public:
  static constexpr size_t kChunkBytes = kCsvReadChunkBytes;
  static constexpr uint64_t kFreeScratchBytes = 64 * 1024;

  explicit CsvFileCursor(platform::FileReader& file) : file_(file), chunk_(kChunkBytes) {}

  // The budget that held content must fit (null: none), the bytes the caller already holds
  // beside it, and what to do before each check (make what the caller has pending).
  void bound_by(Heap* heap, bool drop_on_overflow) {
    heap_ = heap;
    drop_on_overflow_ = drop_on_overflow;
  }
  void set_held_elsewhere(uint64_t bytes) { held_elsewhere_ = bytes; }
  template <class F>
  void before_check(F* f) {
    before_check_ = [](void* c) { return (*static_cast<F*>(c))(); };
    before_check_context_ = f;
  }

  // Reads the first chunk and drops a byte-order mark: 15 or 27.
  ErrorCode start() {
    // At least three bytes (or the whole file) before looking for the mark.
    while (end_ < 3) {
      auto n = file_.read(chunk_.data() + end_, chunk_.size() - end_);
      if (!n) return ErrorCode::Io;
      if (*n == 0) {
        eof_ = true;
        break;
      }
      if (!utf8_.feed(chunk_.data() + end_, *n)) return ErrorCode::Parse;
      end_ += *n;
    }
    if (eof_ && !utf8_.finish()) return ErrorCode::Parse;
    if (std::string_view(chunk_.data(), end_).starts_with(kByteOrderMark)) pos_ = 3;
    bool available = false;
    if (ErrorCode rc = ensure(&available); rc != ErrorCode::Ok) return rc;
    done_ = !available;
    return ErrorCode::Ok;
  }

  bool done() const { return done_; }
  // The content length of the field last read, held or not.
  uint64_t field_length() const { return length_; }
  // Whether the field last read had its content dropped (a dropping cursor over budget).
  bool field_dropped() const { return dropped_; }

  // Reads the next field; *field is its content when `keep` (valid until the next call),
  // else empty. 27 for text the dialect refuses, 15 for a failed read, 16 for content over
  // the budget.
  ErrorCode next(bool keep, std::string_view* field, bool* record_ends) {
    *field = std::string_view();
    if (pending_empty_) {
      pending_empty_ = false;
      done_ = true;
      length_ = 0;
      dropped_ = false;
      *record_ends = true;
      return ErrorCode::Ok;
    }
    keep_ = keep;
    dropped_ = false;
    length_ = 0;
    held_.clear();
    next_check_ = kFreeScratchBytes;
    piece_ = kNoPiece;
    bool available = true;
    if (chunk_[pos_] == '"') {
      ++pos_;
      for (;;) {
        const char* base = chunk_.data();
        const void* quote = std::memchr(base + pos_, '"', end_ - pos_);
        if (quote == nullptr) {
          if (ErrorCode rc = take(pos_, end_); rc != ErrorCode::Ok) return rc;
          pos_ = end_;
          if (ErrorCode rc = ensure(&available); rc != ErrorCode::Ok) return rc;
          if (!available) return ErrorCode::Parse;  // the text ends inside the quotes
          continue;
        }
        const size_t q = static_cast<size_t>(static_cast<const char*>(quote) - base);
        if (ErrorCode rc = take(pos_, q); rc != ErrorCode::Ok) return rc;
        pos_ = q + 1;
        if (ErrorCode rc = ensure(&available); rc != ErrorCode::Ok) return rc;
        if (available && chunk_[pos_] == '"') {
          // A doubled quote: one quote of content.
          if (ErrorCode rc = take_quote(); rc != ErrorCode::Ok) return rc;
          ++pos_;
          continue;
        }
        break;
      }
      if (available && !ends_unquoted_field(chunk_[pos_])) return ErrorCode::Parse;
    } else {
      for (;;) {
        const size_t start = pos_;
        const char* p = chunk_.data();
        size_t i = pos_;
        while (i < end_ && !ends_unquoted_field(p[i])) {
          if (p[i] == '"') return ErrorCode::Parse;
          ++i;
        }
        pos_ = i;
        if (ErrorCode rc = take(start, i); rc != ErrorCode::Ok) return rc;
        if (i < end_) break;
        if (ErrorCode rc = ensure(&available); rc != ErrorCode::Ok) return rc;
        if (!available) break;
      }
    }
    if (ErrorCode rc = after_field(available, record_ends); rc != ErrorCode::Ok) return rc;
    // Set last: reading past the field may have moved its piece out of the chunk.
    if (keep_) {
      *field = piece_ != kNoPiece ? std::string_view(chunk_.data() + piece_, piece_end_ - piece_)
                                  : std::string_view(held_);
    }
    return ErrorCode::Ok;
  }

  // Reads the rest of the file without looking at it: 15 when a read fails. A text refused
  // part way is still read to its end, so a read failure anywhere in it gives 15.
  ErrorCode drain() {
    if (eof_) return ErrorCode::Ok;
    for (;;) {
      auto n = file_.read(chunk_.data(), chunk_.size());
      if (!n) return ErrorCode::Io;
      if (*n == 0) return ErrorCode::Ok;
    }
  }

 private:
  static constexpr size_t kNoPiece = ~size_t{0};

  // Reads what follows a field: "," (a last byte of the text adds one empty field), a line
  // end (CR only before LF), or the end of the text.
  ErrorCode after_field(bool available, bool* record_ends) {
    *record_ends = true;
    if (!available) {
      done_ = true;
      return ErrorCode::Ok;
    }
    const char c = chunk_[pos_];
    ++pos_;
    if (ErrorCode rc = ensure(&available); rc != ErrorCode::Ok) return rc;
    if (c == ',') {
      *record_ends = false;
      pending_empty_ = !available;
      return ErrorCode::Ok;
    }
    if (c == '\r') {
      if (!available || chunk_[pos_] != '\n') return ErrorCode::Parse;
      ++pos_;
      if (ErrorCode rc = ensure(&available); rc != ErrorCode::Ok) return rc;
    }
    done_ = !available;
    return ErrorCode::Ok;
  }

  // Makes a byte available at pos_ (reading the next chunk when the current one is used up),
  // or says there is none left.
  ErrorCode ensure(bool* available) {
    if (pos_ < end_) {
      *available = true;
      return ErrorCode::Ok;
    }
    *available = false;
    if (eof_) return ErrorCode::Ok;
    // The piece of the current field in this chunk is held before the chunk is reused.
    if (ErrorCode rc = hold_piece(); rc != ErrorCode::Ok) return rc;
    auto n = file_.read(chunk_.data(), chunk_.size());
    if (!n) return ErrorCode::Io;
    pos_ = 0;
    end_ = *n;
    if (*n == 0) {
      eof_ = true;
      return utf8_.finish() ? ErrorCode::Ok : ErrorCode::Parse;
    }
    if (!utf8_.feed(chunk_.data(), *n)) return ErrorCode::Parse;
    *available = true;
    return ErrorCode::Ok;
  }

  // Adds chunk bytes [a, b) to the field's content: as a view while the field is one piece
  // of the chunk, held otherwise.
  ErrorCode take(size_t a, size_t b) {
    length_ += b - a;
    if (!keep_ || a == b) return ErrorCode::Ok;
    if (piece_ == kNoPiece && held_.empty()) {
      piece_ = a;
      piece_end_ = b;
      return ErrorCode::Ok;
    }
    if (ErrorCode rc = hold_piece(); rc != ErrorCode::Ok) return rc;
    held_.append(chunk_.data() + a, b - a);
    return check_held();
  }
  ErrorCode take_quote() {
    length_ += 1;
    if (!keep_) return ErrorCode::Ok;
    if (ErrorCode rc = hold_piece(); rc != ErrorCode::Ok) return rc;
    held_ += '"';
    return check_held();
  }
  ErrorCode hold_piece() {
    if (piece_ == kNoPiece) return ErrorCode::Ok;
    held_.append(chunk_.data() + piece_, piece_end_ - piece_);
    piece_ = kNoPiece;
    return check_held();
  }
  // Content held past kFreeScratchBytes must fit the budget, as the string that will be made
  // of it must (its length + 1), beside what the caller holds. Checked each time the content
  // grows by kFreeScratchBytes more.
  ErrorCode check_held() {
    if (heap_ == nullptr || held_elsewhere_ + held_.size() < next_check_) return ErrorCode::Ok;
    next_check_ = held_elsewhere_ + held_.size() + kFreeScratchBytes;
    if (before_check_ != nullptr) {
      if (ErrorCode rc = before_check_(before_check_context_); rc != ErrorCode::Ok) return rc;
    }
    if (heap_has_room(*heap_, held_elsewhere_ + held_.size() + 1)) return ErrorCode::Ok;
    if (!drop_on_overflow_) return ErrorCode::Oom;
    held_.clear();
    held_.shrink_to_fit();
    keep_ = false;
    dropped_ = true;
    return ErrorCode::Ok;
  }

  platform::FileReader& file_;
  std::vector<char> chunk_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  Utf8Chunks utf8_;
  bool done_ = true;
  bool pending_empty_ = false;

  bool keep_ = false;
  bool dropped_ = false;
  uint64_t length_ = 0;
  std::string held_;
  size_t piece_ = kNoPiece, piece_end_ = 0;

  Heap* heap_ = nullptr;
  bool drop_on_overflow_ = false;
  uint64_t held_elsewhere_ = 0;
  uint64_t next_check_ = kFreeScratchBytes;
  ErrorCode (*before_check_)(void*) = nullptr;
  void* before_check_context_ = nullptr;
};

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

// The shape of a CSV file, read without keeping its fields: whether it parses (15 for a
// failed read anywhere in it, else 27 for text the dialect refuses), its header (the first
// record's fields, held within the budget: when they would not fit what it has left they
// are dropped, and only their count and whether one is empty are known), its record count,
// and whether every record has as many fields as the header.
struct CsvFileShape {
  ErrorCode status = ErrorCode::Ok;
  std::vector<std::string> header;
  uint64_t columns = 0;
  bool header_dropped = false;
  bool empty_name = false;
  uint64_t records = 0;
  bool counts_agree = true;
};

CsvFileShape scan_csv_file(platform::FileReader& file, Heap& heap) {
  CsvFileShape shape;
  CsvFileCursor cursor(file);
  cursor.bound_by(&heap, true);
  const auto refuse = [&](ErrorCode rc) {
    // A read failure anywhere in the file comes first, as it would for the whole file.
    shape.status = rc == ErrorCode::Parse && cursor.drain() != ErrorCode::Ok ? ErrorCode::Io : rc;
    return shape;
  };
  if (ErrorCode rc = cursor.start(); rc != ErrorCode::Ok) return refuse(rc);
  uint64_t held = 0;  // header bytes held, with one per name for the strings' ends
  uint64_t next_check = CsvFileCursor::kFreeScratchBytes;
  uint64_t in_record = 0;
  while (!cursor.done()) {
    const bool in_header = shape.records == 0;
    cursor.set_held_elsewhere(held);
    std::string_view field;
    bool record_ends;
    if (ErrorCode rc = cursor.next(in_header && !shape.header_dropped, &field, &record_ends);
        rc != ErrorCode::Ok) {
      return refuse(rc);
    }
    if (in_header) {
      ++shape.columns;
      if (cursor.field_length() == 0) shape.empty_name = true;
      if (!shape.header_dropped && cursor.field_dropped()) shape.header_dropped = true;
      if (!shape.header_dropped) {
        held += field.size() + 1;
        shape.header.emplace_back(field);
        if (held >= next_check) {
          next_check = held + CsvFileCursor::kFreeScratchBytes;
          if (!heap_has_room(heap, held)) shape.header_dropped = true;
        }
      }
      if (shape.header_dropped) {
        shape.header.clear();
        shape.header.shrink_to_fit();
      }
    }
    ++in_record;
    if (record_ends) {
      if (in_record != shape.columns) shape.counts_agree = false;
      in_record = 0;
      ++shape.records;
    }
  }
  return shape;
}

// Header names must be non-empty and distinct.
bool names_are_distinct_and_set(const std::vector<std::string>& header) {
  std::vector<std::string_view> sorted(header.begin(), header.end());
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty() && sorted.front().empty()) return false;
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// The texts of one record's fields as they are read, made in column order: a field that
// its column shares already is taken from it, the others are copied here and made in one
// call (new_strings) when the record is read, or earlier when what is copied grows large,
// which charges them as one new_string after the other would.
class RecordTexts {
 public:
  explicit RecordTexts(size_t columns) : texts_(columns) {}

  void add(size_t column, std::string_view field, ColumnTexts& shared) {
    texts_[column] = shared.shared(field);
    if (texts_[column]) return;
    spans_.emplace_back(copied_.size(), field.size());
    copied_.append(field);
    columns_.push_back(column);
  }
  bool copied_much() const { return copied_.size() >= CsvFileCursor::kFreeScratchBytes; }

  // Makes the strings of the fields copied so far; 16 at the first that does not fit.
  ErrorCode make(Heap& heap, std::vector<ColumnTexts>& shared) {
    if (columns_.empty()) return ErrorCode::Ok;
    wanted_.clear();
    for (auto [at, size] : spans_) wanted_.emplace_back(copied_.data() + at, size);
    made_.resize(wanted_.size());
    size_t n_made = 0;
    const ErrorCode rc = new_strings(heap, wanted_.data(), wanted_.size(), made_.data(), &n_made);
    for (size_t k = 0; k < n_made; ++k) {
      shared[columns_[k]].keep(made_[k]);
      texts_[columns_[k]] = std::move(made_[k]);
    }
    spans_.clear();
    columns_.clear();
    copied_.clear();
    return rc;
  }

  Rc<StringObject> take(size_t column) { return std::move(texts_[column]); }

 private:
  std::vector<Rc<StringObject>> texts_;  // per column
  std::string copied_;
  std::vector<std::pair<size_t, size_t>> spans_;  // offset and size in copied_
  std::vector<size_t> columns_;
  std::vector<std::string_view> wanted_;
  std::vector<Rc<StringObject>> made_;
};

// Reads the data records of a file whose shape is known, after its header, each as a map
// from the header's names (`names`, made once and shared by every row, as strings are
// immutable) to its fields' texts. A file that no longer has that shape (it changed since
// it was scanned) gives 15.
ErrorCode read_rows(Vm& vm, CsvFileCursor& cursor, const CsvFileShape& shape,
                    const std::vector<Rc<StringObject>>& names, AccountedVec<Slot>& rows) {
  const auto changed = [](ErrorCode rc) { return rc == ErrorCode::Parse ? ErrorCode::Io : rc; };
  const size_t columns = names.size();
  std::string_view field;
  bool record_ends = false;
  for (size_t i = 0; i < columns; ++i) {  // the header, read already
    if (ErrorCode rc = cursor.next(false, &field, &record_ends); rc != ErrorCode::Ok) {
      return changed(rc);
    }
    if (cursor.field_length() != names[i]->length || record_ends != (i + 1 == columns)) {
      return ErrorCode::Io;
    }
  }
  std::vector<ColumnTexts> texts(columns);
  RecordTexts record(columns);
  // A field large enough to be checked against the budget comes after the fields before it
  // in its record, whose strings are made first.
  auto make_pending = [&]() { return record.make(*vm.heap, texts); };
  cursor.before_check(&make_pending);
  const uint64_t row_count = shape.records - 1;
  for (uint64_t r = 0; r < row_count; ++r) {
    if (cursor.done()) return ErrorCode::Io;
    // Built in its shared record, so the entries are not moved into it afterwards.
    auto made = new_shared_map(vm.heap, columns);
    if (!made) return made.error();
    Rc<SharedMap> shared = std::move(*made);
    for (size_t i = 0; i < columns; ++i) {
      if (ErrorCode rc = cursor.next(true, &field, &record_ends); rc != ErrorCode::Ok) {
        return changed(rc);
      }
      if (record_ends != (i + 1 == columns)) return ErrorCode::Io;
      record.add(i, field, texts[i]);
      if (record.copied_much()) {
        if (ErrorCode rc = record.make(*vm.heap, texts); rc != ErrorCode::Ok) return rc;
      }
    }
    if (ErrorCode rc = record.make(*vm.heap, texts); rc != ErrorCode::Ok) return rc;
    MapObject* map = &shared->object;
    for (size_t i = 0; i < columns; ++i) {
      Slot cell(Value::string(record.take(i)));
      // The names are distinct; a map large enough for a lookup index gets it from map_insert.
      ErrorCode rc = columns > kMapIndexMinEntries
                         ? map_insert(*map, names[i]->view(), std::move(cell), false)
                         : map->entries.push(MapEntry{names[i], std::move(cell)});
      if (rc != ErrorCode::Ok) return rc;
    }
    (void)rows.push(map_slot_from_object(std::move(shared)));  // within the storage's room
  }
  return cursor.done() ? ErrorCode::Ok : ErrorCode::Io;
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
  auto file = platform::FileReader::open(path);
  if (!file) return ErrorCode::Io;
  // The file is read twice, chunk by chunk, and never held whole: once for its shape (every
  // unreadable or malformed text refused before anything is charged), then record by record
  // as the maps are made.
  const CsvFileShape shape = scan_csv_file(*file, *vm.heap);
  if (shape.status != ErrorCode::Ok) return shape.status;

  // The rows go straight into the array's storage, which is charged (88 + 104 per row) once
  // every map is made, as an array made from the finished list of rows would be. Its pages
  // are only touched as the rows are made.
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
    if (shape.empty_name) return ErrorCode::Parse;
    if (!shape.header_dropped && !names_are_distinct_and_set(shape.header)) {
      return ErrorCode::Parse;
    }
    if (!shape.counts_agree) return ErrorCode::Parse;
    // Names that did not fit the budget as text cannot fit it as strings.
    if (shape.header_dropped) return ErrorCode::Oom;
    std::vector<Rc<StringObject>> keys;
    keys.reserve(shape.header.size());
    for (std::string_view name : shape.header) {
      auto key = new_string(*vm.heap, name);
      if (!key) return key.error();
      keys.push_back(std::move(*key));
    }
    if (!file->rewind()) return ErrorCode::Io;
    CsvFileCursor cursor(*file);
    cursor.bound_by(vm.heap.get(), false);
    if (ErrorCode rc = cursor.start(); rc != ErrorCode::Ok) {
      return rc == ErrorCode::Parse ? ErrorCode::Io : rc;
    }
    if (ErrorCode rc = read_rows(vm, cursor, shape, keys, rows); rc != ErrorCode::Ok) return rc;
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
