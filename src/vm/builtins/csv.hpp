// CSV files as arrays of records, in one fixed dialect: "," between fields, double quotes
// around a field that needs them (a quote inside written twice), a header row naming the
// columns, and every value read as text. The reader accepts LF and CRLF line ends, a
// leading byte-order mark and a missing final line end; the writer always ends every line,
// the last included, with CRLF and quotes only the fields that hold ",", a quote, LF or CR.
//
// The reader takes the file in chunks and never holds it whole; what it holds beside the
// chunk (the header's names, a field's content that runs past a chunk) must fit what the
// budget has left. The writer holds its whole output in ordinary memory. The records, their
// keys and their texts are charged to the machine's heap like any other value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

// The records of a CSV text, each a list of field texts; 27 (TUVO_ERR_PARSE) for text the
// dialect does not allow (a lone CR, a quote inside an unquoted field, text after a closing
// quote, an unterminated quote). The text must already be checked for NUL and UTF-8.
struct CsvRecords {
  std::vector<std::string> fields;  // every record's fields, one after another
  std::vector<size_t> ends;         // the end of each record in `fields`
  size_t size() const { return ends.size(); }
  size_t begin_of(size_t record) const { return record == 0 ? 0 : ends[record - 1]; }
  size_t count_of(size_t record) const { return ends[record] - begin_of(record); }
};
ErrorCode parse_csv(std::string_view text, CsvRecords* out);

// Appends the CSV text of one value: null is empty, a finite number its number text, a
// boolean "true" or "false", a string its text; quoted when needed. 4 for any other value
// (NaN and the infinities included).
ErrorCode append_csv_field_text(std::string& out, const Value& value);

// The bytes csv_read takes from the file at a time.
inline constexpr size_t kCsvReadChunkBytes = 256 * 1024;

// csv_read (15): path -> array of maps from column name to text, in file order. 15 when the
// file cannot be read, 27 for malformed text, NUL bytes or ill-formed UTF-8, 16 for
// what does not fit the budget.
ErrorCode csv_read(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// csv_write (16): path, non-empty array of maps with the same keys in the same order ->
// true. 4 for any other array or an unwritable value; 15 when the file cannot be written
// (it is written in place and may then be left truncated).
ErrorCode csv_write(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm::builtins
