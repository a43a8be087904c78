#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "runtime/dataset/document.hpp"
#include "runtime/dataset/dataset_fixture.hpp"
#include "vm/collector/collector.hpp"
#include "vm/values/heap.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::testing_dataset::document_test {
namespace {

using dataset::ChunkSpan;
using dataset::DocumentKind;
using dataset::DocumentScan;

// A chunk as a test states it: byte range, line range and heading path.
struct Want {
  uint64_t start_byte, end_byte, start_line, end_line;
  std::vector<std::string> path;
};

std::vector<Want> scanned(std::string_view bytes, DocumentKind kind) {
  DocumentScan scan;
  EXPECT_EQ(dataset::scan_document(bytes, kind, &scan), ErrorCode::Ok);
  std::vector<Want> got;
  for (const ChunkSpan& c : scan.chunks) {
    std::vector<std::string> path(scan.paths[c.path].begin(), scan.paths[c.path].end());
    got.push_back({c.start_byte, c.end_byte, c.start_line, c.end_line, path});
  }
  return got;
}

std::string describe(const std::vector<Want>& chunks) {
  std::string s;
  for (const Want& w : chunks) {
    s += "[" + std::to_string(w.start_byte) + "," + std::to_string(w.end_byte) + ") lines " +
         std::to_string(w.start_line) + "-" + std::to_string(w.end_line) + " path";
    for (const auto& p : w.path) s += " /" + p;
    s += "\n";
  }
  return s;
}

struct ScanCase {
  const char* name;
  std::string bytes;
  DocumentKind kind;
  std::vector<Want> chunks;
};

TEST(DocumentScan, ChunksOfEachShape) {
  const DocumentKind md = DocumentKind::Markdown, text = DocumentKind::Text;
  const std::string letters5000(5000, 'x');
  const std::string letters4095(4095, 'x');
  // Long paragraphs cut at 4096 bytes, counting their lines across the cuts: 100-byte lines
  // ending in LF, in CR, in either by turns, and 17-byte lines ending in CR LF (a cut at 4096
  // would fall between the CR and the LF of line 241).
  const auto lines = [](int count, int letters, const char* ends) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      s += std::string(static_cast<size_t>(letters), 'x');
      s += ends[0] == '*' ? (i % 2 == 0 ? "\n" : "\r") : ends;
    }
    return s;
  };
  const std::vector<Want> hundred_lines = {
      {0, 4096, 1, 41, {}}, {4096, 8192, 41, 82, {}}, {8192, 10000, 82, 100, {}}};
  const std::vector<ScanCase> cases = {
      {"long paragraph of LF lines", lines(100, 99, "\n"), text, hundred_lines},
      {"long paragraph of CR lines", lines(100, 99, "\r"), md, hundred_lines},
      {"long paragraph of LF and CR lines", lines(100, 99, "*"), text, hundred_lines},
      {"long paragraph of two-byte lines", lines(3000, 1, "\n"), md,
       {{0, 4096, 1, 2048, {}}, {4096, 6000, 2049, 3000, {}}}},
      {"long paragraph of CR LF lines", lines(300, 15, "\r\n"), text,
       {{0, 4095, 1, 241, {}}, {4095, 5100, 241, 300, {}}}},
      {"headings", "# A\ntext\n## B\nmore\n", md,
       {{0, 4, 1, 1, {"A"}}, {4, 9, 2, 2, {"A"}}, {9, 14, 3, 3, {"A", "B"}},
        {14, 19, 4, 4, {"A", "B"}}}},
      {"a new top heading replaces the stack", "# A\ntext\n## B\nmore\n# C\n", md,
       {{0, 4, 1, 1, {"A"}}, {4, 9, 2, 2, {"A"}}, {9, 14, 3, 3, {"A", "B"}},
        {14, 19, 4, 4, {"A", "B"}}, {19, 23, 5, 5, {"C"}}}},
      {"kind text ignores headings", "# A\ntext\n## B\nmore\n", text, {{0, 19, 1, 4, {}}}},
      {"CR LF, CR and a blank line", "a\r\nb\r\n\r\nc", md, {{0, 6, 1, 2, {}}, {8, 9, 4, 4, {}}}},
      {"a lone CR separates lines", "a\rb\r\rc\r", text, {{0, 4, 1, 2, {}}, {5, 7, 4, 4, {}}}},
      {"a long line is cut at 4096", letters5000 + "\n", text,
       {{0, 4096, 1, 1, {}}, {4096, 5001, 1, 1, {}}}},
      {"no cut inside a character", letters4095 + "\xC3\xA9\n", text,
       {{0, 4095, 1, 1, {}}, {4095, 4098, 1, 1, {}}}},
      {"no cut between CR and LF", std::string(4095, 'x') + "\r\ny\n", text,
       {{0, 4095, 1, 1, {}}, {4095, 4099, 1, 2, {}}}},
      {"not headings", "#A\n####### A\n  # A\n", md, {{0, 19, 1, 3, {}}}},
      {"only number signs", "###\n", md, {{0, 4, 1, 1, {}}}},
      {"heading text is trimmed of Unicode white space",
       "#  T \xE3\x80\x80##\xC2\xA0\t\nx\n", md,
       {{0, 14, 1, 1, {"T \xE3\x80\x80##"}}, {14, 16, 2, 2, {"T \xE3\x80\x80##"}}}},
      {"a tab after the signs is no heading", "#\tA\n", md, {{0, 4, 1, 1, {}}}},
      {"a fence holds headings and blank lines", "```\n# H\n\nx\n```\n", md,
       {{0, 15, 1, 5, {}}}},
      {"a fence keeps the path it opened under", "# A\n~~~~\n## B\n~~~~~  \t\nz\n", md,
       {{0, 4, 1, 1, {"A"}}, {4, 23, 2, 4, {"A"}}, {23, 25, 5, 5, {"A"}}}},
      {"tildes are not closed by backticks", "~~~\nx\n```\ny\n", md, {{0, 12, 1, 4, {}}}},
      {"a shorter run does not close", "````\nx\n```\n````\n", md, {{0, 16, 1, 4, {}}}},
      {"a fence opener ends the paragraph", "p\n   ```x\n```\n", md,
       {{0, 2, 1, 1, {}}, {2, 14, 2, 3, {}}}},
      {"four spaces open no fence", "    ```\nx\n", md, {{0, 10, 1, 2, {}}}},
      {"an open fence runs to the end", "a\n\n```\nb\n\n", md,
       {{0, 2, 1, 1, {}}, {3, 10, 3, 5, {}}}},
      {"Unicode blank lines", "a\n\xE2\x80\x83 \t\nb", text, {{0, 2, 1, 1, {}}, {8, 9, 3, 3, {}}}},
      {"only blank lines", "\n \n\t\r\n", md, {}},
      {"empty", "", md, {}},
      {"no final line break", "x", md, {{0, 1, 1, 1, {}}}},
  };
  for (const ScanCase& c : cases) {
    const std::vector<Want> got = scanned(c.bytes, c.kind);
    EXPECT_EQ(describe(got), describe(c.chunks)) << c.name;
  }
}

TEST(DocumentScan, FedInPiecesMatchesTheWholeScan) {
  // The scan that follows the reads sees the bytes a piece at a time: pieces of every size
  // from one byte cut CR LF pairs, characters, fences, headings and long paragraphs apart.
  const std::string text =
      "# Title \xC3\xA9\n"
      "para one\r\nline two\rline three\n"
      "\xE2\x80\x83 \t\n"
      "```\n# not a heading\n\n~~~\n```\n"
      "## Sub\n~~~~\ncode\n~~~~~\n"
      "#NotHeading\n" + std::string(5000, 'w') + "\r\n\r\n"
      "### Deep\r\n\r" + std::string(4095, 'v') + "\r\n" + std::string(4094, 'u') +
      "\xC3\xA9\r\r"
      "```\nan open fence at the end\r";
  for (DocumentKind kind : {DocumentKind::Markdown, DocumentKind::Text}) {
    const std::string whole = describe(scanned(text, kind));
    for (uint64_t step : {1, 2, 3, 5, 17, 63, 64, 65, 4095, 4096, 4097, 9000}) {
      DocumentScan scan;
      ASSERT_EQ(dataset::scan_document_fed(text, kind, step, &scan), ErrorCode::Ok);
      std::vector<Want> got;
      for (const ChunkSpan& c : scan.chunks) {
        std::vector<std::string> names(scan.paths[c.path].begin(), scan.paths[c.path].end());
        got.push_back({c.start_byte, c.end_byte, c.start_line, c.end_line, names});
      }
      EXPECT_EQ(describe(got), whole) << "step " << step;
    }
  }
}

TEST(DocumentScan, ChunkLimit) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "p\n\n";
  DocumentScan scan;
  EXPECT_EQ(dataset::scan_document(many, DocumentKind::Text, &scan), ErrorCode::Ok);
  EXPECT_EQ(scan.chunks.size(), 100000u);
  EXPECT_EQ(scan.chunks.back().start_line, 199999u);
  many += "p\n";
  EXPECT_EQ(dataset::scan_document(many, DocumentKind::Text, &scan), ErrorCode::Limit);
}

TEST(DocumentScan, FenceAndHeadingHelpers) {
  dataset::FenceOpener f;
  ASSERT_TRUE(dataset::parse_fence_opener("   ~~~~~rest", &f));
  EXPECT_EQ(f.fence, '~');
  EXPECT_EQ(f.run, 5u);
  EXPECT_FALSE(dataset::parse_fence_opener("``", &f));
  EXPECT_FALSE(dataset::parse_fence_opener("    ```", &f));
  uint32_t level = 0;
  std::string_view text;
  ASSERT_TRUE(dataset::parse_atx_heading("###### x #", &level, &text));
  EXPECT_EQ(level, 6u);
  EXPECT_EQ(text, "x #");
  ASSERT_TRUE(dataset::parse_atx_heading("# ", &level, &text));
  EXPECT_EQ(text, "");
}

TEST(DocumentText, CheckedAtEveryBlockPosition) {
  // Each sequence put at every position of the first 100 bytes of a 160-byte text (so across
  // the checker's 32-byte blocks and into its short tail), after ASCII and after two-byte
  // characters, and also as the file's last bytes; well-formed UTF-8 without NUL as the oracle.
  const std::vector<std::string> sequences = {
      "\xC2\x80", "\xC3\xA9", "\xDF\xBF", "\xE0\xA0\x80", "\xE2\x82\xAC", "\xED\x9F\xBF",
      "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF0\x9D\x84\x9E",
      "\xF4\x8F\xBF\xBF",
      // Overlong, surrogates, above U+10FFFF, no lead, stray and missing continuations, NUL.
      "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8",
      "\xFE", "\xFF", "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9D\x84", "\xC3\xA9\xA9",
      "\xE2\x82\xAC\x80", "\xF0\x9D\x84\x9E\xBF", std::string("\0", 1)};
  for (const std::string& filler : {std::string("a"), std::string("\xC3\xA9")}) {
    for (const std::string& seq : sequences) {
      for (size_t at = 0; at <= 100; ++at) {
        std::string text;
        while (text.size() < at) text += filler;
        text.resize(at);  // a cut filler character is itself part of what is checked
        text += seq;
        while (text.size() < 160) text += filler;
        const bool ok = platform::is_valid_utf8(text) && text.find('\0') == std::string::npos;
        EXPECT_EQ(dataset::is_document_text(text), ok)
            << "filler " << filler.size() << " sequence " << seq.size() << " at " << at;
        const std::string tail = text.substr(0, 96 + at % 40) + seq;
        const bool tail_ok = platform::is_valid_utf8(tail) && tail.find('\0') == std::string::npos;
        EXPECT_EQ(dataset::is_document_text(tail), tail_ok)
            << "at the end: filler " << filler.size() << " sequence " << seq.size() << " at "
            << at;
      }
    }
  }
}

using DocumentExtract = DatasetFixture;

TEST_F(DocumentExtract, ResultMapsInEntryOrder) {
  const std::string path = write("a.md", "# A\ntext\n## B\nmore\n");
  Slot out;
  ASSERT_EQ(call(HostCall::document_extract, {str(path), str("markdown")}, out), ErrorCode::Ok);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"format", "sha256", "chunks", "status"}));
  EXPECT_EQ(json_of(*entry(out, "format")), "\"markdown\"");
  EXPECT_EQ(json_of(*entry(out, "status")), "\"exact_text\"");
  EXPECT_EQ(json_of(*entry(out, "sha256")),
            "\"55908204285aac0428152c1099f2eb7b57138533eeb28c16397244820e860e18\"");
  const Slot* chunks = entry(out, "chunks");
  ASSERT_NE(chunks, nullptr);
  auto* array = chunks->value.get<vm::Variant::Array>();
  ASSERT_EQ(array->object.size(), 4u);
  EXPECT_EQ(keys_of(array->object.slots()[0]),
            (std::vector<std::string>{"text", "start_line", "end_line", "start_byte", "end_byte",
                                      "heading_path"}));
  EXPECT_EQ(json_of(*chunks),
            "[{\"end_byte\":4,\"end_line\":1,\"heading_path\":[\"A\"],\"start_byte\":0,"
            "\"start_line\":1,\"text\":\"# A\\u000a\"},"
            "{\"end_byte\":9,\"end_line\":2,\"heading_path\":[\"A\"],\"start_byte\":4,"
            "\"start_line\":2,\"text\":\"text\\u000a\"},"
            "{\"end_byte\":14,\"end_line\":3,\"heading_path\":[\"A\",\"B\"],\"start_byte\":9,"
            "\"start_line\":3,\"text\":\"## B\\u000a\"},"
            "{\"end_byte\":19,\"end_line\":4,\"heading_path\":[\"A\",\"B\"],\"start_byte\":14,"
            "\"start_line\":4,\"text\":\"more\\u000a\"}]");
  // The program owns a copy: the result lives in the machine's heap.
  EXPECT_EQ(host->heap.get(), machine->heap.get());
}

// What the program receives is the immutable capture of the result: every container frozen,
// one "snapshot" node on the result, one instruction per value captured (the result, its four
// entries, and per chunk the map, its six entries and each heading text), and 17 with a null
// result when the instruction budget runs out part way.
TEST_F(DocumentExtract, ResultIsTheProgramsImmutableCopy) {
  const std::string path = write("a.md", "# A\ntext\n## B\nmore\n");
  const uint64_t before = machine->instructions;
  Slot out;
  ASSERT_EQ(call(HostCall::document_extract, {str(path), str("markdown")}, out), ErrorCode::Ok);
  EXPECT_EQ(machine->instructions - before, 5u + 4 * 7 + 1 + 1 + 2 + 2);
  ASSERT_TRUE(out.derivation);
  EXPECT_EQ(out.derivation->operation->view(), "snapshot");
  EXPECT_EQ(out.derivation->summary->view(), "immutable_capture");
  EXPECT_EQ(out.derivation->reason->view(), "none");
  EXPECT_EQ(out.derivation->kind, 2u);
  EXPECT_TRUE(out.derivation->inputs.empty());
  EXPECT_TRUE(out.value.get<vm::Variant::Map>()->object.frozen);
  const Slot* chunks = entry(out, "chunks");
  ASSERT_NE(chunks, nullptr);
  EXPECT_FALSE(chunks->derivation);
  auto* array = chunks->value.get<vm::Variant::Array>();
  EXPECT_TRUE(array->object.frozen);
  std::vector<const void*> paths;
  for (const Slot& chunk : array->object.slots()) {
    EXPECT_TRUE(chunk.value.get<vm::Variant::Map>()->object.frozen);
    const Slot* heading_path = entry(chunk, "heading_path");
    ASSERT_NE(heading_path, nullptr);
    EXPECT_TRUE(heading_path->value.get<vm::Variant::Array>()->object.frozen);
    paths.push_back(heading_path->value.get<vm::Variant::Array>());
  }
  // Each chunk has a heading path of its own, even where two paths are equal.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_NE(paths[2], paths[3]);
  {
    auto* map = out.value.get<vm::Variant::Map>();
    auto guard = map->lock.lock("map lock poisoned");
    EXPECT_EQ(vm::map_insert(map->object, "k", Slot(Value::number(1)), false),
              ErrorCode::UnsupportedOperation);
  }
  out = Slot(Value::null());

  for (uint64_t budget : {38u, 39u}) {
    SCOPED_TRACE(budget);
    machine->instruction_limit = machine->instructions + budget;
    Slot got(Value::number(1));
    const ErrorCode code = call(HostCall::document_extract, {str(path), str("markdown")}, got);
    if (budget == 38) {
      EXPECT_EQ(code, ErrorCode::Limit);
      EXPECT_TRUE(got.value.is_null());
    } else {
      EXPECT_EQ(code, ErrorCode::Ok);
      EXPECT_EQ(keys_of(got), (std::vector<std::string>{"format", "sha256", "chunks", "status"}));
    }
    EXPECT_EQ(machine->instructions, machine->instruction_limit);
  }
}

TEST_F(DocumentExtract, EmptyAndBlankFiles) {
  Slot out;
  ASSERT_EQ(call(HostCall::document_extract, {str(write("e", "")), str("text")}, out),
            ErrorCode::Ok);
  EXPECT_EQ(json_of(out),
            "{\"chunks\":[],\"format\":\"text\",\"sha256\":"
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
            "\"status\":\"empty\"}");
  ASSERT_EQ(call(HostCall::document_extract, {str(write("b", "\n  \n")), str("markdown")}, out),
            ErrorCode::Ok);
  EXPECT_EQ(json_of(*entry(out, "status")), "\"exact_text\"");
  EXPECT_EQ(json_of(*entry(out, "chunks")), "[]");
}

TEST_F(DocumentExtract, Errors) {
  const std::string good = write("g.txt", "x\n");
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<Slot> args;
    ErrorCode code;
  };
  std::vector<Case> cases;
  cases.push_back({"md", {str(good), str("md")}, ErrorCode::InvalidParameters});
  cases.push_back({"Markdown", {str(good), str("Markdown")}, ErrorCode::InvalidParameters});
  cases.push_back({"number kind", {str(good), num(1)}, ErrorCode::Type});
  cases.push_back({"one argument", {str(good)}, ErrorCode::Type});
  cases.push_back({"NUL", {str(write("n", std::string("a\0b", 3))), str("text")},
                   ErrorCode::Format});
  cases.push_back({"bad UTF-8", {str(write("u", "a\xC3(b")), str("text")}, ErrorCode::Format});
  cases.push_back({"truncated UTF-8 at the end", {str(write("t", "ab\xE2\x82")), str("text")},
                   ErrorCode::Format});
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80", "\x80",
                          "\xE0\x9F\x80", "\xF0\x8F\x80\x80", "\xC3\xA9\xC3"}) {
    // Overlong, surrogate, above U+10FFFF, no lead, lone continuation, truncated.
    cases.push_back({bad, {str(write("bad", std::string("x\xC3\xA9") + bad + "yz")), str("text")},
                     ErrorCode::Format});
  }
  cases.push_back({"NUL after a character", {str(write("nul2", std::string("\xC3\xA9\0abc", 6))),
                   str("text")}, ErrorCode::Format});
  cases.push_back({"missing", {str(dir + "/none"), str("text")}, ErrorCode::Io});
  cases.push_back({"directory", {str(dir), str("text")}, ErrorCode::Io});
  cases.push_back({"FIFO without writer", {str(fifo), str("text")}, ErrorCode::Io});
  for (Case& c : cases) {
    Slot out(Value::number(1));
    EXPECT_EQ(call(HostCall::document_extract, std::move(c.args), out), c.code) << c.name;
    EXPECT_TRUE(out.value.is_null()) << c.name;
  }
}

TEST_F(DocumentExtract, SizeLimitAndWholeFileDigest) {
  // Valid UTF-8 with multi-byte characters across every read and check boundary.
  std::string big;
  big.reserve(dataset::kDocumentMaxBytes + 1);
  const std::string unit = "abc \xE2\x82\xAC\n";  // 8 bytes
  while (big.size() < dataset::kDocumentMaxBytes) big += unit;
  ASSERT_EQ(big.size(), dataset::kDocumentMaxBytes);
  const std::string path = write("big.txt", big);
  dataset::LoadedDocument doc;
  ASSERT_EQ(dataset::load_document(path, &doc), ErrorCode::Ok);
  EXPECT_EQ(doc.sha256, platform::sha256_hex(big));
  EXPECT_EQ(doc.bytes, big);
  big += "x";
  EXPECT_EQ(dataset::load_document(write("bigger.txt", big), &doc), ErrorCode::Limit);
  // A bad byte past the limit does not turn 17 into 13.
  big.back() = '\0';
  EXPECT_EQ(dataset::load_document(write("bigger0.txt", big), &doc), ErrorCode::Limit);
}

TEST_F(DocumentExtract, LargeFilesCheckedAndHashedAcrossReads) {
  // Seven-byte units put characters across every read boundary; the file is large enough to
  // be hashed on the digest thread.
  std::string text;
  const std::string unit = "ab \xE2\x82\xAC\n";
  while (text.size() < (3u << 20)) text += unit;
  dataset::LoadedDocument doc;
  ASSERT_EQ(dataset::load_document(write("seven.txt", text), &doc), ErrorCode::Ok);
  EXPECT_EQ(doc.sha256, platform::sha256_hex(text));
  EXPECT_EQ(doc.bytes, text);
  // The digest may also be finished later, and a document dropped with it still running.
  ASSERT_EQ(dataset::load_document(write("seven.txt", text), &doc, true), ErrorCode::Ok);
  dataset::finish_document_digest(doc);
  EXPECT_EQ(doc.sha256, platform::sha256_hex(text));
  ASSERT_EQ(dataset::load_document(write("seven.txt", text), &doc, true), ErrorCode::Ok);
  doc = dataset::LoadedDocument();
  // A bad character deep in the file, and one cut by the end of the file.
  std::string bad = text;
  bad[(2u << 20) + 3] = '\xFF';
  EXPECT_EQ(dataset::load_document(write("bad.txt", bad), &doc), ErrorCode::Format);
  bad = text + "\xE2\x82";
  EXPECT_EQ(dataset::load_document(write("cut.txt", bad), &doc), ErrorCode::Format);
}

TEST_F(DocumentExtract, LargeFileScanFollowingTheReadsMatchesTheWholeScan) {
  // A Markdown file of about 3 MiB, scanned while it is read, gives the chunks a scan of the
  // whole text gives. Every shape of line is repeated across it, and at each 256 KiB read
  // boundary a CR ends one read and its LF starts the next.
  const std::string unit =
      "# Title \xC3\xA9\n"
      "para one\r\nline two\rline three\n"
      "\xE2\x80\x83 \t\n"
      "```\n# not a heading\n\n~~~\n```\n"
      "## Sub\n~~~~\ncode\n~~~~~\n"
      "#NotHeading\n" + std::string(5000, 'w') + "\n\n"
      "### Deep\r\n\r\n";
  std::string text;
  while (text.size() < (3u << 20)) text += unit;
  for (size_t b = 1u << 18; b + 1 < text.size(); b += 1u << 18) {
    text[b - 1] = '\r';
    text[b] = '\n';
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // The pairs placed above may have split a character: keep the text well formed.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 &&
        (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80)) {
      text[i] = 'z';
    }
  }
  text += "```\nan open fence at the end\n";
  ASSERT_TRUE(platform::is_valid_utf8(text));
  const std::string path = write("follow.md", text);
  for (DocumentKind kind : {DocumentKind::Markdown, DocumentKind::Text}) {
    dataset::LoadedDocument doc;
    DocumentScan followed;
    ASSERT_EQ(dataset::load_and_scan_document(path, kind, &doc, &followed), ErrorCode::Ok);
    ASSERT_EQ(doc.bytes, text);
    const std::vector<Want> whole = scanned(text, kind);
    ASSERT_GT(whole.size(), 1000u);
    std::vector<Want> got;
    for (const ChunkSpan& c : followed.chunks) {
      std::vector<std::string> names(followed.paths[c.path].begin(), followed.paths[c.path].end());
      got.push_back({c.start_byte, c.end_byte, c.start_line, c.end_line, names});
    }
    EXPECT_EQ(describe(got), describe(whole));
  }
  // Errors of a followed scan: past 100,000 chunks gives 17, unless the file is bad as well,
  // when the load's 13 comes first.
  std::string many;
  while (many.size() < 1300000) many += "xxxxxxxxxx\n\n";  // 108,334 paragraphs
  dataset::LoadedDocument doc;
  DocumentScan scan;
  EXPECT_EQ(dataset::load_and_scan_document(write("many.md", many), DocumentKind::Markdown, &doc,
                                            &scan),
            ErrorCode::Limit);
  many += "\xFF";
  EXPECT_EQ(dataset::load_and_scan_document(write("manybad.md", many), DocumentKind::Markdown,
                                            &doc, &scan),
            ErrorCode::Format);
}

TEST_F(DocumentExtract, DroppedLargeResultsDoNotAccumulate) {
  // Calls back to back with no instruction between them: the collection rule never runs, yet
  // what each dropped result held is collected (while the next file is read) once the heap
  // has grown by a whole document, long before the memory limit.
  std::string paragraph;
  for (int k = 0; k < 10; ++k) paragraph += "a line of a paragraph of ten lines\n";
  paragraph += "\n";
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    text += i % 20 == 0 ? "## Section " + std::to_string(i) + "\n" : paragraph;
  }
  const std::string path = write("big.md", text);
  const std::string digest = "\"" + platform::sha256_hex(text) + "\"";
  const uint64_t base = vm::heap_used(*machine->heap);
  uint64_t one_call = 0, highest = 0;
  for (int i = 0; i < 6; ++i) {
    Slot out;
    ASSERT_EQ(call(HostCall::document_extract, {str(path), str("markdown")}, out), ErrorCode::Ok)
        << "call " << i;
    EXPECT_EQ(json_of(*entry(out, "sha256")), digest);
    const uint64_t used = vm::heap_used(*machine->heap) - base;
    if (i == 0) one_call = used;
    highest = std::max(highest, used);
  }
  // Six results would hold six times one call's bytes; collected, at most the document-sized
  // growth that starts a collection and the results around it stay.
  EXPECT_GT(one_call, 3u << 20);
  EXPECT_LT(highest, dataset::kDocumentMaxBytes + 3 * one_call);
}

TEST_F(DocumentExtract, LargeResultsHoldEveryChunkAsScanned) {
  // A first call on a file large enough for its result to be built on a heap grown past the
  // huge-page mark, then a second whose result is built where the first one's was: each holds
  // every chunk the scan finds, with its text.
  std::string paragraph;
  for (int k = 0; k < 12; ++k) paragraph += "a line of a paragraph of twelve lines, caf\xC3\xA9\n";
  paragraph += "\n";
  std::string text;
  for (int i = 0; text.size() < (5u << 20); ++i) {
    text += i % 25 == 0 ? "## Part " + std::to_string(i) + " \xC3\xA9\n" : paragraph;
  }
  const std::string path = write("large.md", text);
  const std::vector<Want> want = scanned(text, DocumentKind::Markdown);
  ASSERT_GT(want.size(), 5000u);
  const auto number = [](const Slot& chunk, std::string_view key) {
    const Slot* s = entry(chunk, key);
    return s != nullptr && s->value.is_number() ? static_cast<uint64_t>(s->value.as_number())
                                                : ~uint64_t{0};
  };
  for (int call_number = 0; call_number < 2; ++call_number) {
    SCOPED_TRACE("call " + std::to_string(call_number));
    Slot out;
    ASSERT_EQ(call(HostCall::document_extract, {str(path), str("markdown")}, out), ErrorCode::Ok);
    EXPECT_EQ(json_of(*entry(out, "sha256")), "\"" + platform::sha256_hex(text) + "\"");
    const auto* chunks = entry(out, "chunks")->value.get<vm::Variant::Array>();
    ASSERT_EQ(chunks->object.size(), want.size());
    std::vector<Want> got;
    size_t wrong_texts = 0;
    for (const Slot& chunk : chunks->object.slots()) {
      Want w{number(chunk, "start_byte"), number(chunk, "end_byte"), number(chunk, "start_line"),
             number(chunk, "end_line"), {}};
      for (const Slot& name : entry(chunk, "heading_path")->value.get<vm::Variant::Array>()
                                  ->object.slots()) {
        w.path.emplace_back(name.value.string_view());
      }
      if (w.end_byte > text.size() || w.start_byte > w.end_byte ||
          entry(chunk, "text")->value.string_view() !=
              std::string_view(text).substr(w.start_byte, w.end_byte - w.start_byte)) {
        ++wrong_texts;
      }
      got.push_back(std::move(w));
    }
    EXPECT_EQ(wrong_texts, 0u);
    EXPECT_TRUE(describe(got) == describe(want));
  }
}

TEST_F(DocumentExtract, DroppedResultsAreCollectedWhenTheHeapRunsShort) {
  // Each result's containers stay counted, once dropped, until a collection. Calls made back
  // to back, with no instruction between them to apply the collection rule, must still find
  // room: the build and the copy into the program each collect once when they run short.
  std::string text;
  for (int i = 0; text.size() < (128u << 10); ++i) {
    text += i % 40 == 0 ? "# Part " + std::to_string(i) + "\n" : "some words on a line\n\n";
  }
  const std::string path = write("d.md", text);
  const uint64_t base = vm::heap_used(*machine->heap);
  Slot out;
  ASSERT_EQ(call(HostCall::document_extract, {str(path), str("markdown")}, out), ErrorCode::Ok);
  out = Slot(Value::null());
  const uint64_t one_call = vm::heap_used(*machine->heap) - base;  // the result and its copy
  // Limits at which the copy runs short first (3 calls' worth) and the build does (2¼).
  for (uint64_t quarters : {12, 9}) {
    SCOPED_TRACE(std::to_string(quarters) + " quarters");
    ASSERT_EQ(vm::set_memory_limit(*machine, base + quarters * one_call / 4), ErrorCode::Ok);
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(call(HostCall::document_extract, {str(path), str("markdown")}, out),
                ErrorCode::Ok)
          << "call " << i;
      EXPECT_EQ(json_of(*entry(out, "sha256")), "\"" + platform::sha256_hex(text) + "\"");
      out = Slot(Value::null());
    }
  }
}

// The chunk texts of a large file are made in several batches. Wherever the memory limit
// refuses one of them, the call must leave the heap's figures as the chunk keys and texts
// made one string after another would, through both of its attempts (the second after a
// collection).
TEST_F(DocumentExtract, LargeFileTextsChargeAsOneStringAfterAnother) {
  std::string paragraph;
  for (int k = 0; k < 30; ++k) paragraph += "words of a paragraph line, na\xC3\xAFve caf\xC3\xA9\n";
  paragraph += "\n";
  std::string text;
  for (int i = 0; text.size() < (3u << 20) + 12345; ++i) {
    text += i % 7 == 0 ? "# Part " + std::to_string(i) + "\n" : paragraph;
  }
  const std::string path = write("batches.md", text);
  const std::vector<Want> chunks = scanned(text, DocumentKind::Markdown);
  std::vector<std::string_view> texts;
  uint64_t text_bytes = 0;
  for (const Want& w : chunks) {
    texts.push_back(std::string_view(text).substr(w.start_byte, w.end_byte - w.start_byte));
    text_bytes += texts.back().size() + 1;
  }
  const char* keys[] = {"text", "start_line", "end_line", "start_byte", "end_byte", "heading_path"};
  uint64_t key_bytes = 0;
  for (const char* k : keys) key_bytes += std::string_view(k).size() + 1;

  struct Figures {
    ErrorCode code;
    uint64_t used, peak, allocations;
  };
  auto figures = [](vm::Vm& m, ErrorCode code, uint64_t used0, uint64_t peak0, uint64_t allocs0) {
    auto guard = m.heap->lock.lock("heap lock poisoned");
    return Figures{code, m.heap->used - used0, m.heap->peak - peak0,
                   m.heap->allocations - allocs0};
  };
  for (uint64_t eighths : {1, 4, 7}) {
    SCOPED_TRACE(std::to_string(eighths) + " eighths of the texts fit");
    const uint64_t room = key_bytes + text_bytes * eighths / 8;

    auto fresh = vm::hostcall_testing::make_vm();
    std::unique_ptr<RuntimeHost> fresh_host = new_runtime_host();
    Slot args[2] = {vm::hostcall_testing::str(*fresh, path),
                    vm::hostcall_testing::str(*fresh, "markdown")};
    uint64_t used0 = vm::heap_used(*fresh->heap), peak0, allocs0;
    {
      auto guard = fresh->heap->lock.lock("heap lock poisoned");
      peak0 = fresh->heap->peak;
      allocs0 = fresh->heap->allocations;
    }
    ASSERT_EQ(vm::set_memory_limit(*fresh, used0 + room), ErrorCode::Ok);
    Slot out;
    const ErrorCode code = runtime_host_call(*fresh_host, *fresh, hc(HostCall::document_extract),
                                             args, 2, out);
    const Figures called = figures(*fresh, code, used0, peak0, allocs0);
    EXPECT_TRUE(out.value.is_null());

    // The same refusals, one string after another, on a machine just like it.
    auto replay = vm::hostcall_testing::make_vm();
    Slot replay_args[2] = {vm::hostcall_testing::str(*replay, path),
                           vm::hostcall_testing::str(*replay, "markdown")};
    used0 = vm::heap_used(*replay->heap);
    {
      auto guard = replay->heap->lock.lock("heap lock poisoned");
      peak0 = replay->heap->peak;
      allocs0 = replay->heap->allocations;
    }
    ASSERT_EQ(vm::set_memory_limit(*replay, used0 + room), ErrorCode::Ok);
    ErrorCode replayed = ErrorCode::Ok;
    size_t made_texts = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1) (void)vm::collect_garbage(*replay);
      std::vector<vm::Rc<vm::StringObject>> made;
      replayed = ErrorCode::Ok;
      for (const char* k : keys) {
        auto s = vm::new_string(*replay->heap, k);
        ASSERT_TRUE(s.has_value());
        made.push_back(std::move(*s));
      }
      made_texts = 0;
      for (std::string_view t : texts) {
        auto s = vm::new_string(*replay->heap, t);
        if (!s) {
          replayed = s.error();
          break;
        }
        made.push_back(std::move(*s));
        ++made_texts;
      }
    }
    ASSERT_EQ(replayed, ErrorCode::Oom);
    ASSERT_LT(made_texts, texts.size());
    const Figures want = figures(*replay, replayed, used0, peak0, allocs0);
    EXPECT_EQ(called.code, want.code);
    EXPECT_EQ(called.used, want.used);
    EXPECT_EQ(called.peak, want.peak);
    EXPECT_EQ(called.allocations, want.allocations);
  }
}

// The dispatcher registers every result it receives, walking it first: a result the call
// counted as it built it is charged from those counts instead. Both ways must charge the same
// instructions and heap bytes, and fail the same way when the budget runs out in the walk.
TEST_F(DocumentExtract, CountedResultRegistersAsTheWalkDoes) {
  std::string long_block;
  for (int i = 0; i < 200; ++i) long_block += "a line of a long paragraph\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* kind;
  };
  const Case cases[] = {
      {"headings and paragraphs", "# A\ntext\n## B\nmore\n\n# C\nlast\n", "markdown"},
      {"a paragraph cut into chunks", "# Top\n" + long_block + "```\n#x\n\n```\n", "markdown"},
      {"text, empty heading paths", "one\n\ntwo\nthree\n", "text"},
      {"empty file", "", "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("c.doc", c.bytes);
    struct Charged {
      ErrorCode code;
      uint64_t instructions, bytes;
    };
    // Registers one fresh result with the budget short by `short_by` units of what it needs
    // (0: all it needs), counted or walked.
    auto register_result = [&](bool counted, uint64_t needed, uint64_t short_by) {
      (void)vm::collect_garbage(*machine);  // each time from the same heap
      machine->instruction_limit = ~uint64_t{0};
      Slot out;
      EXPECT_EQ(call(HostCall::document_extract, {str(path), str(c.kind)}, out), ErrorCode::Ok);
      if (!counted) vm::expect_counted_walk(Slot(Value::null()), vm::CountedWalk{});
      const uint64_t i0 = machine->instructions, h0 = vm::heap_used(*machine->heap);
      if (needed != 0) machine->instruction_limit = i0 + needed - short_by;
      vm::RootedSlot rooted = vm::collect_live_roots(*machine, out, true);
      return Charged{rooted.ok() ? ErrorCode::Ok : rooted.error(), machine->instructions - i0,
                     vm::heap_used(*machine->heap) - h0};
    };
    (void)register_result(false, 0, 0);  // the graph storage grown once
    const Charged walked = register_result(false, 0, 0);
    const Charged counted = register_result(true, 0, 0);
    ASSERT_EQ(walked.code, ErrorCode::Ok);
    EXPECT_EQ(counted.code, ErrorCode::Ok);
    EXPECT_GT(walked.instructions, 0u);
    EXPECT_EQ(counted.instructions, walked.instructions);
    EXPECT_EQ(counted.bytes, walked.bytes);
    for (uint64_t short_by : {uint64_t{1}, walked.instructions / 2}) {
      SCOPED_TRACE(short_by);
      const Charged w = register_result(false, walked.instructions, short_by);
      const Charged k = register_result(true, walked.instructions, short_by);
      EXPECT_EQ(w.code, ErrorCode::Limit);
      EXPECT_EQ(k.code, w.code);
      EXPECT_EQ(k.instructions, w.instructions);
      EXPECT_EQ(k.bytes, w.bytes);
    }
  }
}

}  // namespace
}  // namespace tuvo::runtime::testing_dataset::document_test
