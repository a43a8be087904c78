// The .tubc reader and writer: every reader check in its order, with exact codes and
// messages, on byte-built files; the size limit; lossy text; and write-then-read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "bytecode/chunk.hpp"
#include "platform/utf8.hpp"
#include "bytecode/tubc_builder.hpp"

namespace tuvo::bytecode::reader_test {
namespace {

using test::TubcBuilder;

// The opcodes are given as raw byte values instead of being taken from the Opcode enum, so
// renumbering the enum makes these tests fail rather than quietly changing the files they build.
constexpr uint8_t kNop = 0;
constexpr uint8_t kMove = 2;
constexpr uint8_t kHalt = 31;
constexpr uint8_t kGenerator = 74;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A minimal file that passes every check: one HALT and whatever constants precede it.
TubcBuilder halt_program(uint32_t version, uint32_t constants) {
  // Only the header is written, and it promises one instruction with entry 0. The caller must
  // append the promised number of constant records first and the HALT last, because the reader
  // takes the records in that order.
  TubcBuilder b;
  b.header(version, constants, 0, 1, 0);
  return b;
}

// One broken file and the exact error expected for it. The name also becomes the googletest
// parameter name, so it must be unique in the table and hold just letters, digits and underscores.
struct ReaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  ErrorCode code;
  std::string message;
};

// googletest finds this overload by argument-dependent lookup. Without it a failing case would be
// shown as a dump of the struct's raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderFailures : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderFailures, GiveExactCodeAndMessage) {
  const ReaderCase& c = GetParam();
  auto result = decode_chunk(c.bytes);
  // Stops the test if a broken file was accepted, since the lines below read an error that would
  // then not exist.
  ASSERT_FALSE(result.has_value());
  const BytecodeError& e = result.error();
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.message, c.message);
  // The reader's own checks (and whole-chunk verifier errors) name no instruction.
  EXPECT_EQ(e.instruction, 0u);
  EXPECT_EQ(e.line, 0u);
  EXPECT_EQ(e.opcode, 0u);
}

// The cases follow the reader's order of checks: size and magic, version, counts, constants,
// functions, instructions, trailing bytes, and verification last. Some files are wrong in more
// than one way, so moving a check in the reader changes which message comes out and fails a case
// here.
std::vector<ReaderCase> reader_cases() {
  const ErrorCode F = ErrorCode::Format;
  const std::string trunc = "truncated TUBC file";
  std::vector<ReaderCase> cs;
  // Size and magic.
  cs.push_back({"empty", {}, F, trunc});
  // Fewer than four bytes cannot hold the magic, so the answer is truncation whether or not they
  // begin like TUBC. XYZ shows the second kind.
  cs.push_back({"one_byte", bytes_of("T"), F, trunc});
  cs.push_back({"three_bytes", bytes_of("TUB"), F, trunc});
  cs.push_back({"three_bytes_wrong", bytes_of("XYZ"), F, trunc});
  // Once four bytes are there the magic can be compared, and a mismatch wins over the missing rest
  // of the header. Four bytes with the right magic, further down, are plain truncation.
  cs.push_back({"four_bytes_wrong_magic", bytes_of("TUBX"), ErrorCode::IncompatibleFormat,
                "invalid TUBC magic"});
  // The comparison is case-sensitive. header() writes a correct TUBC as well, but it lands at
  // offset 4 and so does not count as the magic.
  cs.push_back({"lowercase_magic", TubcBuilder().raw("tubc").header(2, 0, 0, 0).take(),
                ErrorCode::IncompatibleFormat, "invalid TUBC magic"});
  cs.push_back({"four_bytes_magic_only", bytes_of("TUBC"), F, trunc});
  // 4 + 19 = 23 bytes, one short of a whole header.
  cs.push_back({"twenty_three_bytes", TubcBuilder().raw("TUBC").zeros(19).take(), F, trunc});
  // Wrong magic is reported before a short header.
  cs.push_back({"short_header_wrong_magic", TubcBuilder().raw("TUBD").zeros(3).take(),
                ErrorCode::IncompatibleFormat, "invalid TUBC magic"});
  // Version.
  cs.push_back({"version_0", TubcBuilder().header(0, 0, 0, 1).instruction(kHalt).take(),
                ErrorCode::IncompatibleFormat, "unsupported TUBC version 0"});
  // Versions 1 to 6 are accepted, which makes 0 and 7 the nearest refused values on either side.
  cs.push_back({"version_7", TubcBuilder().header(7, 0, 0, 1).instruction(kHalt).take(),
                ErrorCode::IncompatibleFormat, "unsupported TUBC version 7"});
  // The version is printed as an unsigned 32-bit number; a signed conversion would show -1 here.
  cs.push_back({"version_huge", TubcBuilder().header(0xFFFFFFFF, 0, 0, 0).take(),
                ErrorCode::IncompatibleFormat, "unsupported TUBC version 4294967295"});
  // The version is checked before the counts.
  cs.push_back({"version_before_counts", TubcBuilder().header(9, 100'001, 0, 0).take(),
                ErrorCode::IncompatibleFormat, "unsupported TUBC version 9"});
  // Count limits, even when the file is far too short for them.
  cs.push_back({"constants_over_limit", TubcBuilder().header(2, 100'001, 0, 0).take(),
                ErrorCode::Limit, "chunk exceeds count limits"});
  // These files hold nothing after the 24-byte header, so the size test would refuse them too.
  // Expecting Limit instead of Format pins that the fixed limits are compared first.
  cs.push_back({"functions_over_limit", TubcBuilder().header(2, 0, 10'001, 0).take(),
                ErrorCode::Limit, "chunk exceeds count limits"});
  cs.push_back({"instructions_over_limit", TubcBuilder().header(2, 0, 0, 1'000'001).take(),
                ErrorCode::Limit, "chunk exceeds count limits"});
  // At the limits the counts pass to the size test.
  cs.push_back({"constants_at_limit", TubcBuilder().header(2, 100'000, 0, 0).take(), F,
                "chunk counts exceed file size"});
  // 10,000 functions pass the fixed limit, but 24 / 16 = 1 is the most that a file of this size is
  // allowed to claim, so the size test answers.
  cs.push_back({"functions_at_limit", TubcBuilder().header(2, 0, 10'000, 0).take(), F,
                "chunk counts exceed file size"});
  cs.push_back({"instructions_at_limit", TubcBuilder().header(2, 0, 0, 1'000'000).take(), F,
                "chunk counts exceed file size"});
  // Counts against the whole file's size: 41 / 21 = 1 instruction, 47 / 16 = 2 functions,
  // and no more constants than bytes.
  cs.push_back({"two_instructions_in_41_bytes", TubcBuilder().header(2, 0, 0, 2).zeros(17).take(),
                F, "chunk counts exceed file size"});
  // 24 + 17 = 41 bytes, so one instruction passes the size test. The division uses the whole file
  // and not what follows the header, so the read goes on and finds 17 bytes where a record needs
  // 21.
  cs.push_back({"one_instruction_in_41_bytes_reads_on",
                TubcBuilder().header(2, 0, 0, 1).zeros(17).take(), F, trunc});
  // The smallest function record takes 16 bytes: a 4-byte name length and three 4-byte fields. 24
  // + 23 = 47 is one byte short of the 48 at which three functions would pass.
  cs.push_back({"three_functions_in_47_bytes", TubcBuilder().header(2, 0, 3, 0).zeros(23).take(),
                F, "chunk counts exceed file size"});
  // A constant can be as small as its tag byte, so the bound for constants is the file size
  // itself, and 25 is greater than 24.
  cs.push_back({"25_constants_in_24_bytes", TubcBuilder().header(2, 25, 0, 0).take(), F,
                "chunk counts exceed file size"});
  // Constants.
  cs.push_back({"missing_constant_tag", TubcBuilder().header(2, 1, 0, 0).take(), F, trunc});
  // Tags 0 to 3 are null, number, boolean and string. Tags 4 and 30 are expected to be refused by
  // type, while 31 and 255 are expected to give the truncation message, so the edge between the
  // two answers lies between 30 and 31.
  cs.push_back({"tag_4", TubcBuilder().header(2, 1, 0, 0).u8(4).take(), F,
                "constant type is not serializable"});
  cs.push_back({"tag_30", TubcBuilder().header(2, 1, 0, 0).u8(30).take(), F,
                "constant type is not serializable"});
  cs.push_back({"tag_31", TubcBuilder().header(2, 1, 0, 0).u8(31).take(), F, trunc});
  cs.push_back({"tag_255", TubcBuilder().header(2, 1, 0, 0).u8(255).take(), F, trunc});
  // A number's payload is eight bytes and seven are given.
  cs.push_back({"short_number", TubcBuilder().header(2, 1, 0, 0).u8(1).zeros(7).take(), F,
                trunc});
  // The payload of a boolean must be exactly 0 or 1. Other bytes are refused rather than read as
  // true, and 2 is the smallest of them.
  cs.push_back({"bool_byte_2", TubcBuilder().header(2, 1, 0, 0).bool_constant(2).take(), F,
                "invalid boolean constant"});
  cs.push_back({"bool_byte_255", TubcBuilder().header(2, 1, 0, 0).bool_constant(255).take(), F,
                "invalid boolean constant"});
  cs.push_back({"missing_bool_byte", TubcBuilder().header(2, 1, 0, 0).u8(2).take(), F, trunc});
  // Two of the four length bytes are present, so the read fails before there is a length to judge.
  cs.push_back({"short_string_length", TubcBuilder().header(2, 1, 0, 0).u8(3).u8s({1, 0}).take(),
                F, trunc});
  // The length limit is tested before the bytes are looked at.
  cs.push_back({"string_over_length_limit",
                TubcBuilder().header(2, 1, 0, 0).u8(3).u32(10'000'001).take(), F,
                "string constant exceeds length limit"});
  // 10,000,000 is still within the limit, so the read moves on to the payload and fails because no
  // byte is there. Together with the case before, this pins the limit to the exact byte.
  cs.push_back({"string_at_length_limit_but_short",
                TubcBuilder().header(2, 1, 0, 0).u8(3).u32(10'000'000).take(), F, trunc});
  cs.push_back({"string_bytes_short",
                TubcBuilder().header(2, 1, 0, 0).u8(3).u32(5).raw("abc").take(), F, trunc});
  // 0xFF can never occur in UTF-8. Version 6 refuses the string, while the same two bytes in
  // versions 1, 2 and 5 are repaired and read successfully in a test further down.
  cs.push_back({"invalid_utf8_v6",
                TubcBuilder().header(6, 1, 0, 0).u8(3).u32(2).u8s({0xFF, 0x41}).take(), F,
                "invalid UTF-8 in v6 string constant"});
  // A bad constant stops the read before later records are looked at.
  cs.push_back({"first_bad_constant_wins",
                TubcBuilder().header(2, 2, 0, 0).null_constant().u8(9).u8(255).take(), F,
                "constant type is not serializable"});
  // Functions.
  cs.push_back({"short_function_name_length",
                TubcBuilder().header(2, 0, 1, 0).zeros(3).take(), F, trunc});
  // Names have a smaller limit than string constants: 1,000,001 is refused here, though a string
  // constant may have 10,000,000 bytes. As with strings, the length is judged before the missing
  // bytes are noticed.
  cs.push_back({"function_name_over_limit",
                TubcBuilder().header(2, 0, 1, 0).u32(1'000'001).take(), F,
                "function name exceeds length limit"});
  cs.push_back({"function_name_short",
                TubcBuilder().header(2, 0, 1, 0).u32(10).raw("main").take(), F, trunc});
  // Entry and registers are present, the arity is missing. The file has 24 + 8 + 8 = 40 bytes, and
  // 40 / 16 = 2 admits one function, so the failure comes from reading the record and not from the
  // size test.
  cs.push_back({"function_fields_short",
                TubcBuilder().header(2, 0, 1, 0).u32(4).raw("main").u32(0).u32(1).take(), F,
                trunc});
  // Instructions.
  cs.push_back({"short_instruction",
                TubcBuilder().header(2, 0, 0, 1).u8(kHalt).zeros(19).take(), F, trunc});
  // 24 + 21 + 11 = 56 bytes and 56 / 21 = 2, so both instructions pass the size test. The second
  // record then ends after 11 of its 21 bytes.
  cs.push_back({"second_instruction_short",
                TubcBuilder().header(2, 0, 0, 2).instruction(kHalt).u8(kHalt).zeros(10).take(),
                F, trunc});
  // The end.
  cs.push_back({"trailing_byte", TubcBuilder().header(2, 0, 0, 1).instruction(kHalt).u8(0).take(),
                F, "trailing bytes after TUBC chunk"});
  // A null constant is a tag without payload, so both zeros are left over. The chunk also has no
  // entry instruction, but trailing bytes are reported before verification starts.
  cs.push_back({"trailing_bytes_after_constants",
                TubcBuilder().header(2, 1, 0, 0).null_constant().zeros(2).take(), F,
                "trailing bytes after TUBC chunk"});
  // Passes the reader's checks, then fails verification: no entry instruction.
  cs.push_back({"all_counts_zero", TubcBuilder().header(2, 0, 0, 0).take(), F,
                "chunk has no valid entry point"});
  // The entry is a zero-based index, so 1 is already past the end of a single instruction.
  cs.push_back({"entry_past_end", TubcBuilder().header(2, 0, 0, 1, 1).instruction(kHalt).take(),
                F, "chunk has no valid entry point"});
  return cs;
}

// The lambda gives each test its case's name. Without it the tests would be numbered, and a
// failing case would have to be counted out in the table.
INSTANTIATE_TEST_SUITE_P(AllChecks, ReaderFailures, ::testing::ValuesIn(reader_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The file has no function table, which versions before 6 accept. The 9 is the last field of the
// record and must come back as the line.
TEST(Reader, MinimalProgramDecodes) {
  auto r = decode_chunk(TubcBuilder().header(3, 0, 0, 1, 0).instruction(kHalt, 0, 0, 0, 0, 9).take());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->version, 3u);
  EXPECT_EQ(r->entry, 0u);
  ASSERT_EQ(r->instructions.size(), 1u);
  EXPECT_EQ(r->instructions[0].opcode, Opcode::HALT);
  EXPECT_EQ(r->instructions[0].line, 9u);
}

TEST(Reader, FieldsAreLittleEndian) {
  TubcBuilder b;
  b.header(2, 1, 1, 2, 1).number_constant(1.5);
  b.function("main", 1, 4, 2);
  b.u8(kMove).u8s({1, 0, 0, 0}).u8s({0x02, 0, 0, 0}).zeros(4).zeros(4).u8s({0x34, 0x12, 0, 0});
  b.instruction(kHalt);
  auto r = decode_chunk(b.take());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->entry, 1u);
  ASSERT_EQ(r->constants.size(), 1u);
  EXPECT_EQ(r->constants[0], Constant::number(1.5));
  ASSERT_EQ(r->functions.size(), 1u);
  EXPECT_EQ(r->functions[0], (FunctionInfo{"main", 1, 4, 2}));
  EXPECT_EQ(r->instructions[0], (Instruction{Opcode::MOVE, 1, 2, 0, 0, 0x1234}));
}

TEST(Reader, BoolConstantsReadZeroAndOne) {
  auto r = decode_chunk(
      halt_program(2, 2).bool_constant(0).bool_constant(1).instruction(kHalt).take());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->constants[0], Constant::boolean(false));
  EXPECT_EQ(r->constants[1], Constant::boolean(true));
}

// The two bytes FF 41 must come back as EF BF BD 41: the bad byte turns into U+FFFD and the good
// one after it is kept.
TEST(Reader, InvalidUtf8BecomesReplacementBeforeVersion6) {
  for (uint32_t version : {1u, 2u, 5u}) {
    auto r = decode_chunk(halt_program(version, 1)
                              .u8(3).u32(2).u8s({0xFF, 0x41})
                              .instruction(kHalt)
                              .take());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The literal is split before the A because a hex escape takes as many hex digits as follow
    // it, and A is one.
    EXPECT_EQ(r->constants[0], Constant::string("\xEF\xBF\xBD" "A")) << "version " << version;
  }
}

TEST(Reader, Version6KeepsValidUtf8AndNamesAreAlwaysLossy) {
  TubcBuilder b;
  b.header(6, 1, 1, 1, 0).string_constant("h\xC3\xA9llo");
  // The name's length, 5, counts the raw bytes, before 0xFF grows into the three bytes of U+FFFD.
  // The function itself is needed because version 6 wants its instructions covered by function
  // entries.
  b.u32(5).raw("ma\xFFin").u32(0).u32(1).u32(0);
  b.instruction(kHalt);
  auto r = decode_chunk(b.take());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->constants[0].as_string(), "h\xC3\xA9llo");
  EXPECT_EQ(r->functions[0].name, "ma\xEF\xBF\xBDin");
}

// A length of zero is valid for both a constant and a name, and no byte is then read for it. The
// function may also have zero registers as long as its arity is zero.
TEST(Reader, EmptyStringAndEmptyName) {
  auto r = decode_chunk(TubcBuilder()
                            .header(2, 1, 1, 1)
                            .string_constant("")
                            .function("", 0, 0, 0)
                            .instruction(kHalt)
                            .take());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->constants[0], Constant::string(""));
  EXPECT_EQ(r->functions[0].name, "");
}

// Each maximal subpart of an ill-formed sequence is one U+FFFD.
TEST(Utf8, LossyDecodingSubstitutesMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  // The input and the expected output of utf8_lossy. An output equal to the input also states that
  // the input is valid UTF-8.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF\x41", R + "A"},
      {"\xC0\x80", R + R},                   // overlong lead bytes never start a sequence
      {"\xE0\x80\x80", R + R + R},           // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},           // surrogates
      {"\xE2\x82" "A", R + "A"},             // truncated 3-byte sequence is one subpart
      {"\xF0\x9F\x98", R},                   // truncated at the end
      {"\xF4\x90\x80\x80", R + R + R + R},   // above U+10FFFF
      {"\x80\xBF", R + R},                   // lone continuation bytes
      {"\xF5", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::utf8_lossy(c.in), c.out);
    // Both functions must agree: a string is valid exactly when lossy decoding leaves it
    // unchanged. C3 A9 comes back as it was and must be valid, while FF 41 comes back longer and
    // must not be.
    EXPECT_EQ(platform::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Reader, UnknownOpcodeByteIsStoredAsCountAndNamedInTheError) {
  TubcBuilder b;
  // Version 6 admits the highest opcodes, so 200 is refused because it is no opcode at all and not
  // because the version is too old.
  b.header(6, 0, 1, 3, 0).function("main", 0, 1, 0);
  b.instruction(kNop, 0, 0, 0, 0, 4).instruction(200, 0, 0, 0, 0, 5).instruction(kHalt);
  auto r = decode_chunk(b.take());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Opcode);
  EXPECT_EQ(r.error().message, "unknown opcode 200");
  EXPECT_EQ(r.error().opcode, 200u);
  EXPECT_EQ(r.error().instruction, 1u);
  EXPECT_EQ(r.error().line, 5u);
}

// Byte 90 must appear unchanged in both the message and the opcode field, as 200 does above, here
// in a version 2 file without a function table.
TEST(Reader, OpcodeByte90IsReportedWithItsByte) {
  auto r = decode_chunk(TubcBuilder().header(2, 0, 0, 1).instruction(90).take());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Opcode);
  EXPECT_EQ(r.error().message, "unknown opcode 90");
  EXPECT_EQ(r.error().opcode, 90u);
}

// Only the verifier's code-6 error at the remembered instruction is rewritten.
TEST(Reader, OtherVerifierErrorsPassThroughUnchanged) {
  // An earlier opcode that the version does not admit: the verifier's own message.
  auto r = decode_chunk(
      TubcBuilder().header(2, 0, 0, 2).instruction(kGenerator).instruction(255).take());
  // GENERATOR at index 0 is too new for version 2 and comes before byte 255 at index 1. The first
  // failure wins, so the error must name 74 and must not be rewritten to 255.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Opcode);
  EXPECT_EQ(r.error().message, "unknown opcode 74");
  EXPECT_EQ(r.error().opcode, 74u);
  EXPECT_EQ(r.error().instruction, 0u);

  // An earlier operand failure.
  r = decode_chunk(
      TubcBuilder().header(2, 0, 0, 2).instruction(kMove, 300, 0).instruction(200).take());
  // Register 300 is past 255, so the MOVE at index 0 fails before the unknown byte 200 is reached,
  // and its Register error must come out untouched.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Register);
  EXPECT_EQ(r.error().message, "invalid operands for MOVE");
  EXPECT_EQ(r.error().opcode, kMove);
}

// Opcodes are admitted by version: GENERATOR needs version 3.
TEST(Reader, GeneratorNeedsVersion3) {
  // Builds the same bytes apart from the version field, so the different outcomes below can only
  // come from the version.
  auto make = [](uint32_t version) {
    return TubcBuilder()
        .header(version, 0, 1, 2)
        .function("g", 0, 1, 0)
        .instruction(kGenerator, 0, 0, 0, 0)
        .instruction(kHalt)
        .take();
  };
  auto v2 = decode_chunk(make(2));
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().code, ErrorCode::Opcode);
  EXPECT_EQ(v2.error().message, "unknown opcode 74");
  auto v3 = decode_chunk(make(3));
  ASSERT_TRUE(v3.has_value()) << v3.error().message;
  EXPECT_EQ(v3->instructions[0].opcode, Opcode::GENERATOR);
}

// ---- The size limit ---------------------------------------------------------------------

// A valid version-2 file of exactly `size` bytes: one HALT after string constants of
// ASCII padding (each within the string length limit).
std::vector<uint8_t> file_of_size(size_t size) {
  // The parts that do not vary: the header and the one HALT. A string record adds 5 bytes, tag and
  // length, to its payload. The size must be 45, which gives no strings, or at least 50; in
  // between, the payload below would wrap around.
  const size_t fixed = 24 + 21;
  const size_t per = 5 + kMaxStringConstantBytes;
  // Rounds up to the fewest strings that can hold the rest. For 67,108,864 bytes, 67,108,819
  // remain after the fixed part, which takes 7 records of at most 10,000,005 bytes. Their headers
  // use 35, leaving 67,108,784 bytes of padding.
  const size_t strings = (size - fixed + per - 1) / per;
  size_t payload = size - fixed - 5 * strings;
  TubcBuilder b;
  b.header(2, static_cast<uint32_t>(strings), 0, 1);
  std::vector<uint8_t> bytes = b.take();
  bytes.reserve(size);
  for (size_t i = 0; i < strings; ++i) {
    // Fills each string to the limit before the next one, so six get 10,000,000 bytes and the
    // seventh the remaining 7,108,784. Rounding up above guarantees that the payload reaches zero
    // by the last string.
    const size_t n = std::min<size_t>(payload, kMaxStringConstantBytes);
    payload -= n;
    TubcBuilder rec;
    rec.u8(3).u32(static_cast<uint32_t>(n));
    bytes.insert(bytes.end(), rec.bytes().begin(), rec.bytes().end());
    // The padding is inserted as a fill, which spares building a separate ten-million-byte string
    // for each record.
    bytes.insert(bytes.end(), n, 'a');
  }
  TubcBuilder halt;
  halt.instruction(kHalt);
  bytes.insert(bytes.end(), halt.bytes().begin(), halt.bytes().end());
  return bytes;
}

TEST(ReaderSizeLimit, ExactlyTheLimitPassesAndOneMoreByteFails) {
  std::vector<uint8_t> at = file_of_size(kMaxChunkFileBytes);
  ASSERT_EQ(at.size(), 67'108'864u);
  auto ok = decode_chunk(at);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // Seven strings, as worked out by file_of_size. The count shows that the file was read to its
  // end and not just let through by the size check.
  EXPECT_EQ(ok->constants.size(), 7u);

  // One more byte fails whatever the content: a valid chunk, or zeros.
  std::vector<uint8_t> over = file_of_size(kMaxChunkFileBytes + 1);
  ASSERT_EQ(over.size(), 67'108'865u);
  auto r = decode_chunk(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Limit);
  EXPECT_EQ(r.error().message, "chunk exceeds size limit");

  // Zeros have a wrong magic as well, so getting Limit here pins that the size is checked before
  // the magic.
  std::vector<uint8_t> zeros(kMaxChunkFileBytes + 1, 0);
  r = decode_chunk(zeros);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Limit);
  EXPECT_EQ(r.error().message, "chunk exceeds size limit");
}

class LoadChunkFile : public ::testing::Test {
 protected:
  // Gives each test a directory of its own. The process id keeps parallel test runs apart, and the
  // test name keeps tests within one process apart.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tuvo-bc-reader-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is closed by its destructor when the function returns, so the bytes are flushed
  // before the caller passes the path to load_chunk_file.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(LoadChunkFile, ReadsAndDecodes) {
  const auto path = write("ok.tubc", TubcBuilder().header(2, 0, 0, 1).instruction(kHalt).take());
  auto r = load_chunk_file(path);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->instructions.size(), 1u);
}

TEST_F(LoadChunkFile, ReaderErrorsComeThrough) {
  const auto path = write("bad.tubc", bytes_of("TUBX"));
  auto r = load_chunk_file(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::IncompatibleFormat);
  EXPECT_EQ(r.error().message, "invalid TUBC magic");
}

TEST_F(LoadChunkFile, SizeLimitAtTheBoundary) {
  auto ok = load_chunk_file(write("at.tubc", file_of_size(kMaxChunkFileBytes)));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;

  // The contents are zeros, so an error about the magic would mean that the file's size was not
  // checked first.
  auto r = load_chunk_file(write("over.tubc", std::vector<uint8_t>(kMaxChunkFileBytes + 1, 0)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Limit);
  EXPECT_EQ(r.error().message, "chunk exceeds size limit");
}

// The directory exists and the file does not. The expected message is the system's own text for
// ENOENT, so it depends on the platform and its locale.
TEST_F(LoadChunkFile, MissingFileIsAnIoError) {
  auto r = load_chunk_file((dir_ / "missing.tubc").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Io);
  EXPECT_EQ(r.error().message, "No such file or directory");
}

// ---- The writer -------------------------------------------------------------------------

TEST(Writer, WritesTheExactLayout) {
  Chunk c;
  c.version = 4;
  c.entry = 1;
  c.constants = {Constant::null(), Constant::number(1.0), Constant::boolean(true),
                 Constant::string("hi")};
  c.functions = {FunctionInfo{"f", 1, 3, 2}};
  // The operands of HALT are not checked, so they can all differ. A writer that swapped two fields
  // or reversed their bytes would not match the layout below, where 0x01020304 is 4, 3, 2, 1.
  c.instructions = {Instruction{Opcode::NOP, 0, 0, 0, 0, 0},
                    Instruction{Opcode::HALT, 1, 2, 3, 0x01020304, 0xA0B0C0D0}};
  // Records follow the header as constants, functions, then instructions. The number 1.0 has the
  // bits 3FF0000000000000, so its low zero bytes come first and F0 3F last.
  const std::vector<uint8_t> expected =
      TubcBuilder()
          .header(4, 4, 1, 2, 1)
          .u8(0)
          .u8(1).u8s({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})
          .u8(2).u8(1)
          .u8(3).u8s({2, 0, 0, 0}).raw("hi")
          .u8s({1, 0, 0, 0}).raw("f").u8s({1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0})
          .instruction(kNop)
          .u8(kHalt).u8s({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0})
          .take();
  EXPECT_EQ(encode_chunk(c), expected);
}

// The writer keeps the version and checks nothing, even for chunks the reader refuses.
TEST(Writer, WritesUncheckedChunksAsTheyAre) {
  Chunk c;
  c.version = 9;
  // Entry 77 points into an empty chunk and version 9 is not supported, yet both are written, and
  // the result is a bare header.
  c.entry = 77;
  const auto bytes = encode_chunk(c);
  EXPECT_EQ(bytes, TubcBuilder().header(9, 0, 0, 0, 77).take());
}

TEST(Writer, EncodeThenDecodeGivesAnEqualChunk) {
  Chunk c;
  // Version 5 avoids the rules for function bodies in version 6, under which main's body,
  // instructions 0 to 2, would be refused for ending in a CALL.
  c.version = 5;
  c.entry = 2;
  // These values are easily lost on the way: the sign of -0.0, the bits of a NaN, the smallest
  // subnormal, and a string with a zero byte, which needs its explicit length of 3.
  c.constants = {Constant::null(),
                 Constant::number(0.5),
                 Constant::number(-0.0),
                 Constant::number(std::numeric_limits<double>::quiet_NaN()),
                 Constant::number(-std::numeric_limits<double>::infinity()),
                 Constant::number(4.9406564584124654e-324),
                 Constant::boolean(false),
                 Constant::boolean(true),
                 Constant::string(""),
                 Constant::string("h\xC3\xA9llo \xF0\x9F\x98\x80"),
                 Constant::string(std::string("a\0b", 3))};
  c.functions = {FunctionInfo{"main", 0, 256, 0}, FunctionInfo{"helper", 3, 4, 4}};
  // The operands must pass verification, since decode_chunk runs it. STATE_NEW takes p from
  // constant 1, 0.5, and both parts of d from constant 2, -0.0. CALL passes four arguments to a
  // function of arity 3, which is left to run time.
  c.instructions = {
      Instruction{Opcode::LOAD_CONST, 0, 0, 0, 1, 1},
      Instruction{Opcode::STATE_NEW, 1, 1, 2, 2, 2},
      Instruction{Opcode::CALL, 2, 1, 3, 4, 3},
      Instruction{Opcode::PRINT, 2, 0, 0, 0, 4},
      Instruction{Opcode::HOST_CALL, 5, 221, 0, 2, 5},
      Instruction{Opcode::OBSERVE_MAP, 1, 2, 3, 0, 6},
      Instruction{Opcode::HALT, 0, 0, 0, 0, 0xFFFFFFFF},
  };
  auto back = decode_chunk(encode_chunk(c));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // This comparison can hold for the NaN constant only because Constant compares numbers by their
  // bits.
  EXPECT_EQ(*back, c);
  EXPECT_EQ(encode_chunk(*back), encode_chunk(c));
}

TEST(Constants, EqualityComparesNumbersByBits) {
  // Under C++'s own comparison both of these would turn out the other way: NaN differs from
  // itself, and 0.0 equals -0.0.
  EXPECT_EQ(Constant::number(std::nan("")), Constant::number(std::nan("")));
  EXPECT_NE(Constant::number(0.0), Constant::number(-0.0));
  // The kind is part of equality, so values that might convert into each other, such as 1.0 and
  // true, stay different.
  EXPECT_NE(Constant::number(1.0), Constant::boolean(true));
  EXPECT_NE(Constant::null(), Constant::string(""));
  EXPECT_EQ(Constant::string("x"), Constant::string("x"));
  EXPECT_EQ(Constant::number(2.0).kind(), ConstantKind::Number);
  EXPECT_EQ(Constant::string("").kind(), ConstantKind::String);
}

}  // namespace
}  // namespace tuvo::bytecode::reader_test
