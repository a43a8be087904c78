#include "vm/builtins/csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <random>

#include "fixtures/peak_resident.hpp"
#include "platform/utf8.hpp"
#include "vm/builtins/builtin_call.hpp"
#include "vm/values/heap.hpp"

namespace tuvo::vm::builtins::csv_test {
namespace {

using testing::BuiltinCallTest;

class CsvTest : public BuiltinCallTest {
 protected:
  // The display text of csv_read over a file holding `bytes`.
  std::string read_back(std::string_view bytes) {
    return shown("csv_read", {str(write_file("in.csv", bytes))});
  }
  ErrorCode read_code(std::string_view bytes) {
    return call("csv_read", {str(write_file("in.csv", bytes))});
  }
};

TEST_F(CsvTest, LineEndsMarkAndFinalLineEndDoNotChangeTheRecords) {
  const std::string expected = "[{\"a\": 1, \"b\": 2}, {\"a\": 3, \"b\": 4}]";
  for (std::string_view text : {"a,b\n1,2\n3,4\n", "a,b\r\n1,2\r\n3,4\r\n", "a,b\n1,2\n3,4",
                                "\xEF\xBB\xBF" "a,b\n1,2\n3,4\n", "a,b\r\n1,2\n3,4"}) {
    EXPECT_EQ(read_back(text), expected) << text;
  }
  // The values are texts, not numbers.
  Slot out;
  ASSERT_EQ(call("csv_read", {str(write_file("n.csv", "a\n1\n"))}, &out), ErrorCode::Ok);
  const SharedArray* rows = out.value.get<Variant::Array>();
  const SharedMap* row = rows->object.slots()[0].value.get<Variant::Map>();
  EXPECT_TRUE(row->object.entries[0].value.value.is_string());
}

TEST_F(CsvTest, EmptyInputsAndHeaderAlone) {
  EXPECT_EQ(read_back(""), "[]");
  EXPECT_EQ(read_back("\xEF\xBB\xBF"), "[]");
  EXPECT_EQ(read_back("a,b\n"), "[]");
  EXPECT_EQ(read_back("a,b"), "[]");
}

TEST_F(CsvTest, FieldShapes) {
  // A quoted field keeps commas and line breaks and halves doubled quotes.
  EXPECT_EQ(read_back("a,b\n\"x, \"\"y\"\"\nz\",2\n"), "[{\"a\": x, \"y\"\nz, \"b\": 2}]");
  // A trailing comma at the very end is one more, empty, field.
  EXPECT_EQ(read_back("a,b\n1,"), "[{\"a\": 1, \"b\": }]");
  // An empty line in the middle is a record of one empty field.
  EXPECT_EQ(read_back("a\n\nx\n"), "[{\"a\": }, {\"a\": x}]");
  // Spaces and non-ASCII text are kept as they are.
  EXPECT_EQ(read_back("a,b\n caf\xC3\xA9 ,\"\"\n"), "[{\"a\":  caf\xC3\xA9 , \"b\": }]");
}

// Repeated texts are made once per column and shared; a column of mostly distinct texts
// stops sharing part way. Every row must still read its own fields, across that point,
// with long fields (never shared) and columns that repeat each other's texts.
TEST_F(CsvTest, ManyRowsReadTheirOwnTexts) {
  const std::string long_text(80, 'x');
  std::string text = "id,k,same,long\n";
  std::string expected = "[";
  for (int i = 0; i < 6000; ++i) {
    const std::string id = std::to_string(i), k = "k" + std::to_string(i % 7);
    const std::string wide = long_text + std::to_string(i % 3);
    text += id + "," + k + "," + k + "," + wide + "\n";
    expected += std::string(i ? ", " : "") + "{\"id\": " + id + ", \"k\": " + k + ", \"same\": " +
                k + ", \"long\": " + wide + "}";
  }
  EXPECT_EQ(read_back(text), expected + "]");
}

// Quoted fields whose doubled quotes are made single are kept apart from the text; many of
// them, in many rows, must each still read as their own row's field.
TEST_F(CsvTest, ManyFieldsWithDoubledQuotesReadTheirOwnTexts) {
  std::string text = "q,n\n";
  std::string expected = "[";
  for (int i = 0; i < 3000; ++i) {
    const std::string id = std::to_string(i);
    text += "\"a\"\"" + id + "\"\"b\"," + id + "\n";
    expected += std::string(i ? ", " : "") + "{\"q\": a\"" + id + "\"b, \"n\": " + id + "}";
  }
  EXPECT_EQ(read_back(text), expected + "]");
}

// A column whose rows take turns between a field with doubled quotes and a plain one, and a
// header name with doubled quotes: each row reads its own text, never an earlier row's.
TEST_F(CsvTest, DoubledQuotesTakingTurnsWithPlainFields) {
  std::string text = "\"q\"\"1\",n\n";
  std::string expected = "[";
  for (int i = 0; i < 200; ++i) {
    const std::string id = std::to_string(i);
    const bool doubled = i % 2 == 0;
    text += (doubled ? "\"<\"\"" + id + "\"" : "p" + id) + "," + id + "\n";
    expected += std::string(i ? ", " : "") + "{\"q\"1\": " + (doubled ? "<\"" + id : "p" + id) +
                ", \"n\": " + id + "}";
  }
  EXPECT_EQ(read_back(text), expected + "]");
}

// A text refused for its shape, however late the fault, charges nothing.
TEST_F(CsvTest, ALateFaultChargesNothing) {
  std::string text = "a,b\n";
  for (int i = 0; i < 2000; ++i) text += "x" + std::to_string(i) + ",y\n";
  for (const char* tail : {"1,2,3\n", "1\n", "\"open,2\n", "1,2\r"}) {
    SCOPED_TRACE(tail);
    Slot path = str(write_file("in.csv", text + tail));
    heap_sweep(*vm->heap);
    const uint64_t before = heap_used(*vm->heap);
    const uint64_t steps = heap_allocation_count(*vm->heap, 0);
    EXPECT_EQ(call("csv_read", {path}), ErrorCode::Parse);
    heap_sweep(*vm->heap);
    EXPECT_EQ(heap_used(*vm->heap), before);
    EXPECT_EQ(heap_allocation_count(*vm->heap, 0), steps);
  }
}

// The rows' array is charged 88 bytes and 104 per row, after the maps: on a fresh machine a
// limit that leaves room for what the read takes less the array's bytes fails it with 16.
TEST_F(CsvTest, TheRowsArrayIsChargedPerRowAfterTheMaps) {
  std::string text = "id,k\n";
  for (int i = 0; i < 500; ++i) text += std::to_string(i) + ",k" + std::to_string(i % 5) + "\n";
  const std::string path = write_file("rows.csv", text);
  // csv_read on a fresh machine whose heap allows `room` bytes more than it uses (0: no
  // limit); the code, and the bytes the read took.
  const auto read_fresh = [&](uint64_t room, uint64_t* took) {
    auto chunk = bytecode::assemble("HALT\n");
    auto m = new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
    m->workers_enabled = false;
    auto p = new_string(*m->heap, path);
    Slot arg(Value::string(std::move(*p)));
    const uint64_t before = heap_used(*m->heap);
    if (room != 0) {
      EXPECT_EQ(heap_set_limit(*m->heap, before + room), ErrorCode::Ok);
    }
    Slot out;
    const ErrorCode rc = csv_read(*m, &arg, 1, out);
    *took = heap_used(*m->heap) - before;
    if (rc == ErrorCode::Ok) {
      const SharedArray* rows = out.value.get<Variant::Array>();
      EXPECT_EQ(rows->object.size(), 500u);
      EXPECT_EQ(rows->object.charge().bytes, 88u + 104u * 500u);
    }
    return rc;
  };
  uint64_t took = 0, unused = 0;
  ASSERT_EQ(read_fresh(0, &took), ErrorCode::Ok);
  EXPECT_EQ(read_fresh(took - (88 + 104 * 500), &unused), ErrorCode::Oom);
  EXPECT_EQ(read_fresh(took, &unused), ErrorCode::Ok);
}

// csv_read makes each row's map, then the texts of its fields that no earlier row of their
// column made (a column shares its short texts), then the rows' array. At every limit around
// a small read its code and figures are those of the same steps made one charge after the
// other, with a dead string about that a sweep on shortage takes out.
TEST_F(CsvTest, EachLimitAroundAReadLeavesTheFiguresOfOneChargeAfterAnother) {
  const std::vector<std::vector<std::string>> records = {
      {"id", "k", "note"}, {"1", "a", "x"}, {"2", "b", "q\"q"}, {"3", "a", "x"},
      {"4", "c", std::string(70, 'z')}, {"5", "b", std::string(70, 'z')}};
  const std::string path =
      write_file("few.csv", "id,k,note\n1,a,x\n2,b,\"q\"\"q\"\n3,a,x\n4,c," +
                                std::string(70, 'z') + "\n5,b," + std::string(70, 'z') + "\n");
  struct Figures {
    ErrorCode code = ErrorCode::Ok;
    uint64_t used = 0, peak = 0, steps = 0, sweeps = 0;
    bool operator==(const Figures&) const = default;
  };
  // The same steps one charge after another: the names, then per row its map and the
  // missing texts in column order, then the array (its charge, then its cell).
  const auto model = [&](Vm& m) -> ErrorCode {
    const Rc<Heap>& heap = m.heap;
    std::vector<Rc<StringObject>> names;
    for (const std::string& name : records[0]) {
      auto made = new_string(*heap, name);
      if (!made) return made.error();
      names.push_back(std::move(*made));
    }
    std::vector<std::map<std::string, Rc<StringObject>>> shared(names.size());
    std::vector<Slot> rows;
    for (size_t r = 1; r < records.size(); ++r) {
      auto map = new_shared_map(heap, names.size());
      if (!map) return map.error();
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string& field = records[r][i];
        Rc<StringObject> text;
        if (auto it = shared[i].find(field); it != shared[i].end()) {
          text = it->second;
        } else {
          auto made = new_string(*heap, field);
          if (!made) return made.error();
          text = std::move(*made);
          if (field.size() <= 64) shared[i].emplace(field, text);
        }
        EXPECT_EQ((*map)->object.entries.push(MapEntry{names[i], Slot(Value::string(text))}),
                  ErrorCode::Ok);
      }
      rows.push_back(map_slot_from_object(std::move(*map)));
    }
    auto values = new_value_vec(heap, rows.size(), kArrayBaseBytes);
    if (!values) return values.error();
    for (Slot& row : rows) EXPECT_EQ(values->push(std::move(row)), ErrorCode::Ok);
    auto array = new_array_object(std::move(*values));
    if (!array) return array.error();
    Slot kept = array_slot_from_object(make_rc<SharedArray>(std::move(*array)));
    return ErrorCode::Ok;
  };
  const auto run = [&](uint64_t room, bool by_model) {
    auto chunk = bytecode::assemble("HALT\n");
    auto m = new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
    m->workers_enabled = false;
    Slot arg(Value::string(new_string(*m->heap, path).value()));
    EXPECT_EQ(heap_set_limit(*m->heap, heap_used(*m->heap) + 7 + room), ErrorCode::Ok);
    EXPECT_TRUE(new_string(*m->heap, "a dead"));  // dropped at once: 7 bytes until a sweep
    Figures f;
    if (by_model) {
      f.code = model(*m);
    } else {
      Slot out;
      f.code = csv_read(*m, &arg, 1, out);
    }
    f.steps = heap_allocation_count(*m->heap, 0);
    auto g = m->heap->lock.lock();
    f.used = m->heap->used;
    f.peak = m->heap->peak;
    f.sweeps = m->heap->string_sweeps;
    return f;
  };
  bool made = false;
  for (uint64_t room = 0; room < 65536 && !made; ++room) {
    const Figures read = run(room, false);
    EXPECT_TRUE(read == run(room, true)) << room;
    made = read.code == ErrorCode::Ok;
  }
  EXPECT_TRUE(made);
}

TEST_F(CsvTest, MalformedInputIsAParseError) {
  const char* cases[] = {
      "a,b\n1,2,3\n",      // a field too many
      "a,b\n1\n",          // a field too few
      "a,a\n1,2\n",        // repeated column name
      "a,,b\n1,2,3\n",     // empty column name
      "a,b\r1,2\n",        // lone carriage return
      "a,b\n1,2\r",        // lone carriage return at the end
      "a,b\nx\"y,2\n",     // quote inside an unquoted field
      "a,b\n\"x\"y,2\n",   // text after a closing quote
      "a,b\n\"open,2\n",   // unterminated quote
      "\n",                // a header of one empty name
  };
  for (const char* text : cases) EXPECT_EQ(read_code(text), ErrorCode::Parse) << text;
  EXPECT_EQ(read_code(std::string_view("a,b\n1,\0\n", 8)), ErrorCode::Parse);
  EXPECT_EQ(read_code("a,b\n1,\xFF\n"), ErrorCode::Parse);
  EXPECT_EQ(call("csv_read", {str(at("missing.csv"))}), ErrorCode::Io);
  EXPECT_EQ(call("csv_read", {num(1)}), ErrorCode::Type);
}

// The display text csv_read gives for a text whose header is "a,b", worked out from the
// whole text at once (parse_csv); or the code the whole text is refused with.
std::string expected_read(std::string_view text, ErrorCode* code) {
  *code = ErrorCode::Ok;
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  CsvRecords r;
  if (rest.find('\0') != std::string_view::npos || !platform::is_valid_utf8(rest) ||
      parse_csv(rest, &r) != ErrorCode::Ok) {
    *code = ErrorCode::Parse;
    return {};
  }
  for (size_t i = 0; i < r.size(); ++i) {
    if (r.count_of(i) != 2) {
      *code = ErrorCode::Parse;
      return {};
    }
  }
  std::string out = "[";
  for (size_t i = 1; i < r.size(); ++i) {
    out += std::string(i > 1 ? ", " : "") + "{\"a\": " + r.fields[r.begin_of(i)] +
           ", \"b\": " + r.fields[r.begin_of(i) + 1] + "}";
  }
  return out + "]";
}

// The file is read a chunk at a time: every construct that a chunk's end cuts (a line end, a
// doubled quote, a quoted line feed, a UTF-8 sequence, a comma that ends the text, and the
// faults among them) reads as it does in the whole text, wherever the cut falls in it.
TEST_F(CsvTest, ConstructsCutByAChunkEndReadAsInTheWholeText) {
  const char* tails[] = {
      "q\r\nr,s\r\n",          "\"x\"\"y\"\n1,2\n",      "\"q\nr\"\n\"\",x",
      "caf\xC3\xA9\n",           "\xE2\x82\xAC\xE2\x82\xAC", "\xF0\x9F\x98\x80\n3,4",
      "x\n1,",                    "\"\"\"\"\"\"\n",           "x\n\n",
      // faults
      "q\rr\n",                  "\"open",                   "tail\xE2\x82",
      "\"x\"y\n",                "\xE2\x82\x41\n",           "x\"y\n",
      "x\n1,2,3\n",
  };
  for (const char* tail : tails) {
    for (size_t cut = 0; cut <= 8; ++cut) {
      SCOPED_TRACE(::testing::Message() << tail << " cut " << cut);
      // The tail starts `cut` bytes before the first chunk ends.
      const std::string text =
          "a,b\n" + std::string(kCsvReadChunkBytes - cut - 5, 'p') + "," + tail;
      ErrorCode code;
      const std::string expected = expected_read(text, &code);
      if (code == ErrorCode::Ok) {
        const std::string read = read_back(text);
        // The texts are long: only their ends are shown when they differ.
        EXPECT_TRUE(read == expected) << read.substr(read.size() - std::min<size_t>(read.size(), 60))
                                      << " / " << expected.substr(expected.size() - 60);
      } else {
        EXPECT_EQ(read_code(text), code);
      }
    }
  }
  // A byte-order mark cut from the rest by nothing but a small file.
  EXPECT_EQ(read_back("\xEF\xBB\xBF" "a,b\n1,2"), "[{\"a\": 1, \"b\": 2}]");
}

// Random records of the dialect's pieces (now and then with a fault), placed so that a
// chunk's end falls inside them wherever it falls: each text reads as the whole text does.
TEST_F(CsvTest, RandomRecordsAcrossAChunkEndReadAsTheWholeText) {
  std::mt19937 rng(11);
  const char* plain[] = {"a", "bc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", ""};
  const char* quoted[] = {"a", ",", "\n", "\r\n", "\"\"", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  const char* faults[] = {"\r", "\"", "x\"", "\"\"\"", ",,"};
  const auto field = [&](int round) {
    std::string f;
    if (rng() % 2) {
      f += '"';
      for (int i = rng() % 6; i > 0; --i) f += quoted[rng() % 7];
      f += '"';
    } else {
      for (int i = rng() % 6; i > 0; --i) f += plain[rng() % 6];
    }
    if (round % 4 == 0 && rng() % 8 == 0) f += faults[rng() % 5];
    return f;
  };
  int read = 0;
  for (int round = 0; round < 80; ++round) {
    // A long first field up to a little before the chunk's end, then random records across it.
    const size_t before = kCsvReadChunkBytes - 1 - rng() % 48;
    std::string text = "a,b\n" + std::string(before - 4, 'p') + ",";
    text += field(round);
    for (int r = 0; r < 6; ++r) {
      text += rng() % 2 ? "\r\n" : "\n";
      text += field(round) + "," + field(round);
    }
    if (rng() % 2) text += "\n";
    SCOPED_TRACE(::testing::Message() << "round " << round);
    ErrorCode code;
    const std::string expected = expected_read(text, &code);
    if (code == ErrorCode::Ok) {
      EXPECT_TRUE(read_back(text) == expected);
      ++read;
    } else {
      EXPECT_EQ(read_code(text), code);
    }
  }
  EXPECT_GT(read, 40);  // most of them are well-formed
}

using ::tuvo::testing::peak_resident;
using ::tuvo::testing::start_peak_measure;

// A file far larger than the budget is never held: a file of NUL bytes is refused with 27,
// a field larger than the room with 16, rows that pass the room with 16, and the process
// grows by less than three times the room plus 64 MiB meanwhile (reading the whole file
// into ordinary memory grew it by about twice the file).
TEST_F(CsvTest, AFileLargerThanTheBudgetIsNeverHeldWhole) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // Writes the file in pieces, so the test holds none of it either.
  const auto write_pieces = [&](const char* name, std::string_view head, std::string_view unit,
                                uint64_t bytes, std::string_view end) {
    const std::string path = at(name);
    std::ofstream out(path, std::ios::binary);
    out << head;
    std::string block;
    while (block.size() + unit.size() <= kMiB) block += unit;
    for (uint64_t n = 0; n < bytes; n += block.size()) out << block;
    out << end;
    return path;
  };
  struct Case {
    const char* name;
    std::string path;
    uint64_t room;
    ErrorCode code;
  };
  const std::string nul_path = at("nul.csv");
  {
    const int fd = ::open(nul_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(256 * kMiB)), 0);  // sparse: NUL bytes
    ::close(fd);
  }
  const Case cases[] = {
      {"NUL bytes", nul_path, 16 * kMiB, ErrorCode::Parse},
      {"one field", write_pieces("field.csv", "a\n\"", "x", 100 * kMiB, "\"\n"), 8 * kMiB,
       ErrorCode::Oom},
      {"short rows", write_pieces("rows.csv", "id,k\n", "123456,x\n", 100 * kMiB, ""),
       8 * kMiB, ErrorCode::Oom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heap_sweep(*vm->heap);
    const uint64_t used = heap_used(*vm->heap);
    ASSERT_EQ(heap_set_limit(*vm->heap, used + c.room), ErrorCode::Ok);
    Slot path = str(c.path);
    const bool measured = start_peak_measure();
    const uint64_t before = peak_resident();
    EXPECT_EQ(call("csv_read", {path}), c.code);
    if (measured && before != 0) {
      EXPECT_LT(peak_resident() - before, 3 * c.room + 64 * kMiB);
    }
    ASSERT_EQ(heap_set_limit(*vm->heap, kDefaultHeapLimit), ErrorCode::Ok);
  }
}

// A header whose names do not fit what the budget has left is refused with 16, after every
// fault the text has that gives 27.
TEST_F(CsvTest, AHeaderLargerThanTheRoomIsRefusedAfterTheTextsFaults) {
  const std::string wide(300 * 1024, 'n');
  const std::string header = wide + "1," + wide + "2\n";
  heap_sweep(*vm->heap);
  const uint64_t used = heap_used(*vm->heap);
  Slot ok_path = str(write_file("h.csv", header + "1,2\n"));
  Slot short_path = str(write_file("hs.csv", header + "1\n"));
  Slot cr_path = str(write_file("hc.csv", header + "1,2\r"));
  ASSERT_EQ(heap_set_limit(*vm->heap, used + 256 * 1024), ErrorCode::Ok);
  EXPECT_EQ(call("csv_read", {ok_path}), ErrorCode::Oom);
  EXPECT_EQ(call("csv_read", {short_path}), ErrorCode::Parse);
  EXPECT_EQ(call("csv_read", {cr_path}), ErrorCode::Parse);
  ASSERT_EQ(heap_set_limit(*vm->heap, kDefaultHeapLimit), ErrorCode::Ok);
  Slot out;
  ASSERT_EQ(call("csv_read", {ok_path}, &out), ErrorCode::Ok);
  EXPECT_EQ(out.value.get<Variant::Array>()->object.size(), 1u);
}

TEST_F(CsvTest, WriteProducesExactBytes) {
  const std::string path = at("out.csv");
  Slot out;
  ASSERT_EQ(call("csv_write", {str(path), array({map({{"name", str("a,b")}, {"n", num(1.5)}})})},
                 &out),
            ErrorCode::Ok);
  EXPECT_TRUE(out.value.is_bool() && out.value.as_bool());
  EXPECT_EQ(read_file(path), "name,n\r\n\"a,b\",1.5\r\n");

  ASSERT_EQ(call("csv_write",
                 {str(path), array({map({{"k", str(" x ")}, {"v", Slot()}, {"w", num(-0.0)}}),
                                    map({{"k", str("q\"")}, {"v", Slot(Value::boolean(false))},
                                         {"w", num(0.1)}})})}),
            ErrorCode::Ok);
  EXPECT_EQ(read_file(path), "k,v,w\r\n x ,,0\r\n\"q\"\"\",false,0.10000000000000001\r\n");
}

TEST_F(CsvTest, WriteRefusesWhatItCannotWrite) {
  const std::string path = write_file("keep.csv", "untouched");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Slot rows;
  };
  std::vector<Case> cases;
  cases.push_back({"different keys", array({map({{"a", num(1)}}), map({{"b", num(2)}})})});
  cases.push_back({"keys in another order",
                   array({map({{"a", num(1)}, {"b", num(2)}}), map({{"b", num(2)}, {"a", num(1)}})})});
  cases.push_back({"more keys", array({map({{"a", num(1)}}), map({{"a", num(1)}, {"b", num(2)}})})});
  cases.push_back({"empty array", array({})});
  cases.push_back({"NaN", array({map({{"a", num(nan)}})})});
  cases.push_back({"infinity", array({map({{"a", num(-inf)}})})});
  cases.push_back({"array value", array({map({{"a", array({num(1)})}})})});
  cases.push_back({"element not a map", array({map({{"a", num(1)}}), num(2)})});
  cases.push_back({"first not a map", array({num(2)})});
  cases.push_back({"not an array", map({{"a", num(1)}})});
  for (Case& c : cases) {
    EXPECT_EQ(call("csv_write", {str(path), std::move(c.rows)}), ErrorCode::Type) << c.what;
  }
  EXPECT_EQ(read_file(path), "untouched");
  EXPECT_EQ(call("csv_write", {str(at("no/dir.csv")), array({map({{"a", num(1)}})})}),
            ErrorCode::Io);
}

// Files written by Python's csv module (minimal quoting, CRLF) read back to the records it
// was given, and csv_write writes those records as the same bytes, which that module reads
// back to the same texts. The fixture was made with
//   csv.writer(open(path, "w", newline="")).writerows(rows)
TEST_F(CsvTest, AgreesWithPythonCsvModule) {
  const std::string fixture =
      read_file(std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/csv/python_written.csv");
  ASSERT_FALSE(fixture.empty());
  const char* rows[][3] = {
      {"plain", "a, b", "1"},
      {"quote", "say \"hi\"", "2"},
      {"multi", "line one\nline two\r\nthree", ""},
      {"caf\xC3\xA9", " spaced ", "-2.5"},
  };
  Slot read;
  ASSERT_EQ(call("csv_read", {str(write_file("py.csv", fixture))}, &read), ErrorCode::Ok);
  const SharedArray* got = read.value.get<Variant::Array>();
  ASSERT_EQ(got->object.size(), 4u);
  std::vector<Slot> records;
  for (size_t r = 0; r < 4; ++r) {
    const SharedMap* m = got->object.slots()[r].value.get<Variant::Map>();
    ASSERT_EQ(m->object.entries.size(), 3u);
    const char* keys[] = {"name", "note", "n"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(m->object.entries[i].key->view(), keys[i]);
      EXPECT_EQ(m->object.entries[i].value.value.string_view(), rows[r][i]);
    }
    records.push_back(map({{"name", str(rows[r][0])}, {"note", str(rows[r][1])}, {"n", str(rows[r][2])}}));
  }
  const std::string path = at("ours.csv");
  ASSERT_EQ(call("csv_write", {str(path), array(std::move(records))}), ErrorCode::Ok);
  EXPECT_EQ(read_file(path), fixture);
}

TEST(CsvParse, RecordsAndFields) {
  CsvRecords r;
  ASSERT_EQ(parse_csv("a,\"b\"\r\n,\n", &r), ErrorCode::Ok);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.count_of(0), 2u);
  EXPECT_EQ(r.count_of(1), 2u);
  EXPECT_EQ(r.fields, (std::vector<std::string>{"a", "b", "", ""}));
}

}  // namespace
}  // namespace tuvo::vm::builtins::csv_test
