/*
 * Checks how data enters and leaves the learned-model code: values become JSON trees, trees become
 * records, and results become values again. Where a direct conversion replaces a trip through
 * text, both routes run on the same input and must agree on the result or on the error code. Other
 * tests pin exact texts, codes and limits in tables of small cases. Tests on the fixture each get
 * their own machine, because heap use, instruction counts and cancellation are state that a test
 * changes. The record and scalar tests need no machine and work on trees parsed from literals.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/learned/exact_scalars.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/records.hpp"
#include "runtime/vm_services.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::runtime::learned::learned_inputs_test {
namespace {

using vm::Slot;
using vm::Value;
using vm::hostcall_testing::array_of;
using vm::hostcall_testing::make_vm;
using vm::hostcall_testing::num;
using vm::hostcall_testing::str;

// Unreadable text records a test failure and yields null, so the caller goes on with a valid tree
// instead of an empty result.
JsonTree tree(std::string_view text) {
  auto t = read_json_tree(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? std::move(*t) : JsonTree::null();
}

// A tree that cannot be written records a failure and gives an empty string, so the comparison
// that follows still runs.
std::string text_of(const JsonTree& t) {
  auto s = json_tree_to_text(t);
  EXPECT_TRUE(s.has_value());
  return s ? *s : std::string();
}

// The test framework constructs a new fixture for each test, so the counters and the cancel flag
// that one test changes do not reach the next.
struct LearnedInputs : ::testing::Test {
  std::unique_ptr<vm::Vm> machine = make_vm();

  // Inserts the entries in the order given, which lets a test build maps whose keys are out of
  // order. The slots are moved out of the by-value list, and the finished map is then moved into a
  // reference-counted object.
  Slot map_of(std::vector<std::pair<std::string, Slot>> entries) {
    auto map = vm::new_map(machine->heap, entries.size());
    EXPECT_TRUE(map.has_value());
    for (auto& [k, v] : entries) {
      EXPECT_EQ(vm::map_insert(*map, k, std::move(v), false), ErrorCode::Ok);
    }
    return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
  }
};

// ---- JSON trees ----------------------------------------------------------------------------

TEST_F(LearnedInputs, ValuesBecomeTreesKeepingTheNumberRepresentation) {
  struct Case {
    double number;
    JsonType type;
  };
  // A whole number does not guarantee an integer type: 5 is Unsigned and -3 is Signed, but 1e17 is
  // Float. Negative zero becomes Unsigned, and the value check below still passes because -0.0
  // compares equal to 0.
  const Case cases[] = {{5, JsonType::Unsigned}, {-3, JsonType::Signed}, {2.5, JsonType::Float},
                        {1e17, JsonType::Float}, {-0.0, JsonType::Unsigned}};
  for (const Case& c : cases) {
    auto t = vm_value_to_json_tree(Value::number(c.number));
    ASSERT_TRUE(t.has_value()) << c.number;
    EXPECT_EQ(t->type, c.type) << c.number;
    EXPECT_EQ(json_number_value(*t), c.number) << c.number;
  }
  // The map is filled with b before a, yet the tree must list a first: conversion orders members
  // by key, not by insertion.
  Slot m = map_of({{"b", num(1)}, {"a", num(2)}});
  auto t = vm_value_to_json_tree(m.value);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->object.size(), 2u);
  EXPECT_EQ(t->object[0].first, "a");
  EXPECT_EQ(t->object[1].first, "b");
}

// Arguments become trees without their text; the tree (number representation included) and
// the code must be those of reading the value's canonical JSON.
TEST_F(LearnedInputs, ValueTreeEqualsReadingTheCanonicalText) {
  // The bytes ED A0 80 would encode a surrogate, which UTF-8 forbids, so this string is invalid
  // after its first character.
  const std::string bad_utf8 = "a\xED\xA0\x80";
  // This array is later placed twice inside another one. Reaching the same object by two paths is
  // not a cycle, and both routes have to treat it alike.
  Slot shared = array_of(*machine, {num(1), str(*machine, "s")});
  std::vector<Slot> values;
  // The numbers sit around changes of representation: 99999999999999984 is the largest double
  // below 1e17, and 9007199254740994 is 2^53 + 2. The smallest subnormal and the largest finite
  // double cover the ends of the range.
  for (double x : {0.0, -0.0, 1.0, -1.0, 0.1, -2.5, 1e16, 99999999999999984.0, -99999999999999984.0,
                   1e17, -1e17, 9007199254740994.0, 1e-5, 0.0001, 5e-324, 1.7976931348623157e308,
                   123456789.125}) {
    values.push_back(num(x));
  }
  values.push_back(str(*machine, "q\"\\\n\x01 é"));
  // The explicit length keeps the zero byte and the b after it; building from the bare literal
  // would stop at "a".
  values.push_back(str(*machine, std::string("a\0b", 3)));
  values.push_back(str(*machine, bad_utf8));
  // This array and the next hold two faults each. Agreement on failure is not enough here: both
  // routes must report the code of the same fault.
  values.push_back(array_of(*machine, {str(*machine, bad_utf8), num(std::nan(""))}));
  values.push_back(array_of(*machine, {str(*machine, bad_utf8), str(*machine, std::string("\0", 1))}));
  values.push_back(map_of({{"z", num(1)}, {"a", array_of(*machine, {shared, shared})}, {"m", Slot(Value::null())}}));
  values.push_back(map_of({{bad_utf8, num(1)}}));
  // Keys already in byte order, with a failure at each of two entries.
  values.push_back(map_of({{"a", num(1)}, {"b", str(*machine, bad_utf8)}, {"c", num(std::nan(""))}}));
  values.push_back(map_of({{"a", map_of({{"x", num(1)}, {"y", Slot(Value::null())}})}, {"b", num(2)}}));
  // In insertion order the infinity comes first, but in key order the entry whose key is a zero
  // byte does. The code reported therefore depends on the order in which entries are visited.
  values.push_back(map_of({{"b", num(std::numeric_limits<double>::infinity())}, {std::string("\0", 1), num(1)}}));
  // Texts on both sides of the short-text scan (32 bytes) and keys on both sides of the
  // short-key comparison (16 bytes): NUL late in a long text, a byte above 0x7F ordering
  // after every ASCII one, a key that is a prefix of another.
  const std::string long_text(40, 'x');
  values.push_back(str(*machine, long_text + std::string("\0", 1)));
  values.push_back(str(*machine, long_text + "\xC3\xA9"));
  values.push_back(str(*machine, long_text + bad_utf8));
  values.push_back(str(*machine, std::string("ab\0", 3)));
  // A NUL or a byte above 0x7F at the first, middle and last bytes of short texts.
  values.push_back(str(*machine, std::string("abcdefgh\0jk", 12)));
  // Here the zero byte is the last of 16 bytes and in the next text the last of 32, so a scan that
  // stops one byte short would miss it.
  values.push_back(str(*machine, std::string("abcdefghijklmno\0", 16)));
  values.push_back(str(*machine, std::string("abcdefghijklmnopqrstuvwxyz01234\0", 32)));
  values.push_back(str(*machine, "abcdefghij\xC3\xA9"));
  values.push_back(str(*machine, "abcdefghijklmn" + bad_utf8));
  values.push_back(map_of({{std::string("abcdefghi\0", 10), num(1)}}));
  values.push_back(map_of({{"\xC3\xA9", num(1)}, {"z", num(2)}, {"a", num(3)}, {"ab", num(4)}}));
  // The three keys share their first 40 bytes and are inserted in the reverse of their sorted
  // order, which is the bare prefix, then the one ending in 0, then the one ending in 1.
  values.push_back(map_of({{long_text + "1", num(1)}, {long_text + "0", num(2)}, {long_text, num(3)}}));
  values.push_back(map_of({{long_text + std::string("\0", 1), num(1)}}));
  values.push_back(Slot(Value::boolean(false)));
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    auto direct = vm_value_to_json_tree(values[i].value);
    auto text = runtime::value_to_canonical_json(values[i].value);
    // A writer error is carried over as the result of the text route, so the comparison below
    // covers faults found while writing as well as faults found while reading.
    auto read = text ? read_json_tree(*text) : Expected<JsonTree, ErrorCode>(unexpected(text.error()));
    ASSERT_EQ(direct.has_value(), read.has_value());
    if (direct) {
      EXPECT_TRUE(json_tree_equal(*direct, *read)) << *text;
    } else {
      EXPECT_EQ(direct.error(), read.error());
    }
  }
}

TEST_F(LearnedInputs, WriterCodesPassThrough) {
  Slot self = array_of(*machine, {num(1)});
  {
    auto& shared = *self.value.get<vm::Variant::Array>();
    auto guard = shared.lock.lock();
    // The array now holds a reference to itself, a cycle that cannot be written as JSON. The
    // enclosing block ends the guard's life before the array is converted.
    ASSERT_EQ(array_push_value(shared.object, self), ErrorCode::Ok);
  }
  EXPECT_EQ(vm_value_to_json_tree(self.value).error(), ErrorCode::UnsupportedValue);
  // A function value has no JSON form and gives the same code as the cycle.
  EXPECT_EQ(vm_value_to_json_tree(Value::function(0)).error(), ErrorCode::UnsupportedValue);
  {
    auto& shared = *self.value.get<vm::Variant::Array>();
    auto guard = shared.lock.lock();
    shared.object.slots().clear();  // break the cycle so the array is freed
  }

  // 257 nested arrays are written and read; 258 exceed the writer's depth.
  auto nested = [&](int levels) {
    Slot inner = array_of(*machine, {});
    // The innermost empty array counts as level one, so the loop adds levels - 1 wrappers:
    // nested(257) is 256 arrays around an empty one.
    for (int i = 1; i < levels; ++i) inner = array_of(*machine, {std::move(inner)});
    return inner;
  };
  EXPECT_TRUE(vm_value_to_json_tree(nested(257).value).has_value());
  EXPECT_EQ(vm_value_to_json_tree(nested(258).value).error(), ErrorCode::Limit);
}

TEST_F(LearnedInputs, TextToValueAllowsOnlyWhitespaceAfter) {
  // Space, tab, carriage return and line feed may follow the value. The next cases show that a
  // stray letter or a second value after it is a parse error.
  auto v = json_text_to_value("{\"b\":1,\"a\":2} \t\r\n", *machine);
  ASSERT_TRUE(v.has_value());
  auto& map = *v->value.get<vm::Variant::Map>();
  ASSERT_EQ(map.object.entries.size(), 2u);
  EXPECT_EQ(map.object.entries[0].key->view(), "b");  // text order
  EXPECT_EQ(json_text_to_value("{} x", *machine).error(), ErrorCode::Parse);
  EXPECT_EQ(json_text_to_value("{}{}", *machine).error(), ErrorCode::Parse);
  // The reader that builds values refuses 130 nested arrays, although converting a value to a tree
  // accepts 257. The brackets are balanced, so depth is the sole reason for the failure.
  std::string deep(130, '[');
  deep += std::string(130, ']');
  EXPECT_EQ(json_text_to_value(deep, *machine).error(), ErrorCode::Limit);
}

TEST_F(LearnedInputs, TreeEqualityComparesRepresentation) {
  // The integer 1 and the float 1.0 are different trees even though the numbers are equal. The
  // order of members in the text, by contrast, makes no difference.
  EXPECT_FALSE(json_tree_equal(tree("1"), tree("1.0")));
  EXPECT_TRUE(json_tree_equal(tree("{\"b\":[1,true],\"a\":null}"), tree("{\"a\":null,\"b\":[1,true]}")));
  EXPECT_FALSE(json_tree_equal(tree("{\"a\":1}"), tree("{\"a\":1,\"b\":1}")));
  // A repeated key is refused instead of letting one of the two win. The tree reader also reports
  // broken syntax as Schema, where json_text_to_value reports Parse.
  EXPECT_EQ(read_json_tree("{\"a\":1,\"a\":2}").error(), ErrorCode::Schema);
  EXPECT_EQ(read_json_tree("[1,").error(), ErrorCode::Schema);
}

// The compact number text decides stored bytes and the order of rule candidates: a library
// upgrade that changes it must be noticed.
TEST_F(LearnedInputs, CompactFloatTextGoldenTable) {
  // A float keeps a mark of its type in the text: 1.0 is not shortened to 1, and -0.0 keeps its
  // sign. The change to exponent form is pinned as well, with 123456.0 written in full but 2.0e15
  // as 2e+15.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},         {-2.5, "-2.5"},          {1e17, "1e+17"},
      {1e-5, "1e-05"},    {0.5, "0.5"},         {123456.0, "123456.0"}, {1.0 / 3, "0.3333333333333333"},
      {-0.0, "-0.0"},     {1e16, "1e+16"},      {2.0e15, "2e+15"},
  };
  for (const auto& [d, expect] : cases) EXPECT_EQ(text_of(JsonTree::of_float(d)), expect) << d;
  // The compact form has no spaces and lists members in key order, so equal trees built from
  // differently ordered texts give the same bytes.
  EXPECT_EQ(text_of(tree("{\"b\":1,\"a\":[true,null,\"x\"]}")), "{\"a\":[true,null,\"x\"],\"b\":1}");
  EXPECT_EQ(json_tree_to_text(JsonTree::of_float(std::nan(""))).error(), ErrorCode::Schema);
}

TEST_F(LearnedInputs, ResultHelperWritesLargeIntegersAsNumbers) {
  // Both large members have magnitude 2^55, beyond the range in which a double holds every
  // integer. Powers of two stay exact, so the checks below can compare for equality without a
  // tolerance.
  JsonTree record = json_object({{"big", JsonTree::of_unsigned(36028797018963968ULL)},
                                 {"neg", json_signed(-36028797018963968LL)},
                                 {"small", JsonTree::of_unsigned(5)}});
  Slot out;
  ASSERT_EQ(learned_result(std::move(record), *machine, out), ErrorCode::Ok);
  auto& map = *out.value.get<vm::Variant::Map>();
  ASSERT_EQ(map.object.entries.size(), 3u);
  EXPECT_EQ(map.object.entries[0].key->view(), "big");
  EXPECT_EQ(map.object.entries[0].value.value.as_number(), 36028797018963968.0);
  EXPECT_EQ(map.object.entries[1].value.value.as_number(), -36028797018963968.0);
  EXPECT_EQ(map.object.entries[2].value.value.as_number(), 5);

  // One value comes back for each tree in the list.
  auto values = json_trees_to_values({tree("[1]"), tree("{\"a\":\"x\"}")}, *machine);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->size(), 2u);
}

TEST_F(LearnedInputs, ResultOverSixtyFourMebibytesIsRefused) {
  // The limit counts the quotes of the JSON text. The string has the limit minus one characters,
  // and two quotes bring the text to exactly one byte over.
  JsonTree record = JsonTree::of_string(std::string(kLearnedResultMaxBytes - 1, 'x'));
  Slot out;
  EXPECT_EQ(learned_result(std::move(record), *machine, out), ErrorCode::Limit);
}

// The result helper builds the value straight from the tree; it must give what reading the
// tree's compact text gives: the same code, the same value and the same heap charges.
TEST_F(LearnedInputs, ResultValueEqualsReadingTheText) {
  // Assigns the member list directly, so the tree can hold what read_json_tree refuses or
  // reorders, such as three members all named b.
  auto object_of = [](std::vector<std::pair<std::string, JsonTree>> members) {
    JsonTree o = JsonTree::of_object();
    o.object = std::move(members);  // as given: unsorted, repeated keys kept
    return o;
  };
  // Wraps the number 1 in the given number of arrays. Unlike the helper of the depth test above,
  // the innermost item is not an array, so nested(129) has exactly 129 of them.
  auto nested = [](int levels) {
    JsonTree t = JsonTree::of_unsigned(1);
    for (int i = 0; i < levels; ++i) t = JsonTree::of_array({std::move(t)});
    return t;
  };
  // C0 AF is an overlong encoding of the slash, which UTF-8 forbids.
  const std::string bad_utf8 = "a\xC0\xAF";
  // One case puts an invalid string under a repeated key that a later member replaces, so the
  // fault must count even though its value would be dropped. The last two cases test size after
  // escaping: a quote takes two bytes, so a quarter of the limit grows to about half of it, while
  // \x01 takes six, so a fifth of the limit grows to about 1.2 times it.
  const std::vector<JsonTree> cases = {
      tree(R"({"b":[1,-2,0.1,-0.0,1e300,5e-324,true,null,"s\n\"t"],"a":{}})"),
      object_of({{"b", JsonTree::of_unsigned(1)}, {"a", JsonTree::of_unsigned(2)},
                 {"b", JsonTree::of_string(bad_utf8)}, {"b", JsonTree::of_unsigned(3)}}),
      object_of({{"k", JsonTree::of_string(bad_utf8)}}),
      object_of({{bad_utf8, JsonTree::null()}}),
      JsonTree::of_array({JsonTree::of_string("x"), JsonTree::of_string(std::string("a\0b", 3))}),
      object_of({{std::string("k\0", 2), JsonTree::null()}}),
      JsonTree::of_array({JsonTree::of_unsigned(9007199254740993ULL), json_signed(-9007199254740993LL),
                          JsonTree::of_unsigned(9007199254740992ULL)}),
      nested(128),
      nested(129),
      JsonTree::of_string(std::string(kLearnedResultMaxBytes / 4, '"')),
      JsonTree::of_string(std::string(kLearnedResultMaxBytes / 5, '\x01')),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The result helper against its text path.
    auto direct_vm = make_vm();
    Slot direct;
    const ErrorCode direct_code = learned_result(cases[i], *direct_vm, direct);
    JsonTree prepared = cases[i];
    // The result helper gives large integers as numbers, so the text route must turn them into
    // floats before writing. 2^53 itself stays an integer, while 2^53 + 1 becomes a double and
    // rounds to 2^53. Looking at top-level array items is enough because the large integers among
    // the cases sit there.
    for (JsonTree& e : prepared.array) {
      if (e.type == JsonType::Unsigned && e.u > 9007199254740992ULL) e = JsonTree::of_float(static_cast<double>(e.u));
      if (e.type == JsonType::Signed && e.i < -9007199254740992LL) e = JsonTree::of_float(static_cast<double>(e.i));
    }
    auto text_vm = make_vm();
    ErrorCode text_code = ErrorCode::Ok;
    Slot read;
    // The order of these branches decides which code wins: a tree that cannot be written comes
    // first, then text over the size limit, then a failure to read the text back.
    if (auto text = json_tree_to_text(prepared); !text) {
      text_code = text.error();
    } else if (text->size() > kLearnedResultMaxBytes) {
      text_code = ErrorCode::Limit;
    } else if (auto v = json_text_to_value(*text, *text_vm); !v) {
      text_code = v.error();
    } else {
      read = std::move(*v);
    }
    EXPECT_EQ(direct_code, text_code);
    if (direct_code == ErrorCode::Ok && text_code == ErrorCode::Ok) {
      EXPECT_EQ(runtime::value_to_canonical_json(direct.value).value(),
                runtime::value_to_canonical_json(read.value).value());
      // Equal JSON would not reveal a difference in accounting, so the bytes charged to the two
      // heaps are compared too.
      EXPECT_EQ(direct_vm->heap->used, text_vm->heap->used);
    }
    // The list helper, which keeps large integers as the reader does: strings of digits.
    auto list_vm = make_vm();
    auto listed = json_trees_to_values({cases[i]}, *list_vm);
    // This text route applies no size limit, in contrast to the one above, so the long escaped
    // strings are judged here by what the reader does with them.
    auto text = json_tree_to_text(cases[i]);
    auto listed_text_vm = make_vm();
    auto listed_text = text ? json_text_to_value(*text, *listed_text_vm)
                            : Expected<Slot, ErrorCode>(unexpected(text.error()));
    ASSERT_EQ(listed.has_value(), listed_text.has_value());
    if (listed) {
      EXPECT_EQ(runtime::value_to_canonical_json((*listed)[0].value).value(),
                runtime::value_to_canonical_json(listed_text->value).value());
      EXPECT_EQ(list_vm->heap->used, listed_text_vm->heap->used);
    } else {
      EXPECT_EQ(listed.error(), listed_text.error());
    }
  }
  Slot out;
  // The loop shows that the routes agree, and these lines fix which code they agree on: Parse for
  // a zero byte in a string, Limit for 129 nested arrays, Schema for invalid UTF-8. The numbers
  // are positions in the case list, so inserting a case before them means adjusting them.
  EXPECT_EQ(learned_result(cases[4], *machine, out), ErrorCode::Parse);
  EXPECT_EQ(learned_result(cases[8], *machine, out), ErrorCode::Limit);
  EXPECT_EQ(learned_result(cases[2], *machine, out), ErrorCode::Schema);
}

// ---- Record decoding -----------------------------------------------------------------------

TEST(LearnedRecords, ExampleDecodingTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  // An example may be an array of three parts or an object with three named members. Missing and
  // extra parts are refused in both forms, as are an id that is not a string, features that are
  // not an object and, when a boolean target is required, any other target.
  const Case cases[] = {
      {R"(["e1",{"x":1},true])", true},
      {R"({"id":"e1","features":{},"target":false})", true},
      {R"(["e1",{}])", false},
      {R"(["e1",{},true,1])", false},
      {R"({"id":"e1","features":{},"target":false,"extra":1})", false},
      {R"({"id":"e1","features":{}})", false},
      {R"({"id":1,"features":{},"target":false})", false},
      {R"({"id":"e1","features":[],"target":false})", false},
      {R"({"id":"e1","features":{},"target":1})", false},
  };
  for (const Case& c : cases) {
    auto e = decode_example(tree(c.text), true);
    EXPECT_EQ(e.has_value(), c.ok) << c.text;
    if (!c.ok && !e) {
      EXPECT_EQ(e.error(), ErrorCode::Schema) << c.text;
    }
    // Taking the parts out of the tree gives the same example or the same code.
    for (bool boolean_target : {true, false}) {
      // The tree is parsed anew for each pass and copied from before it is taken from, because
      // take_example may leave it without its parts.
      JsonTree given = tree(c.text);
      auto copied = decode_example(given, boolean_target);
      auto taken = take_example(given, boolean_target);
      ASSERT_EQ(taken.has_value(), copied.has_value()) << c.text;
      if (!taken) {
        EXPECT_EQ(taken.error(), copied.error()) << c.text;
        continue;
      }
      EXPECT_EQ(taken->id, copied->id);
      EXPECT_TRUE(json_tree_equal(taken->features, copied->features)) << c.text;
      EXPECT_TRUE(json_tree_equal(taken->target, copied->target)) << c.text;
    }
  }
  // With the boolean requirement off, a string is accepted as the target.
  auto e = decode_example(tree(R"(["e1",{"x":1},"anything"])"), false);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, "e1");
  EXPECT_EQ(e->target.text, "anything");
  EXPECT_EQ(rules_decode_examples(tree("{}")).error(), ErrorCode::Schema);
  EXPECT_EQ(rules_decode_examples(tree(R"([["a",{},true],["b",{},false]])"))->size(), 2u);
}

TEST(LearnedRecords, IntegerAndOptionalFields) {
  // The second field is optional. For such a field, null and absence both come back as a null
  // pointer, so a caller cannot tell them apart.
  static constexpr RecordField kFields[] = {{"n"}, {"opt", true}};
  const JsonTree* f[2];
  // The tree has a name because f receives pointers into it and f[0] is read two lines later. The
  // later calls pass temporaries that are gone after the statement, so those checks test a pointer
  // for null and do not follow it.
  const JsonTree given = tree(R"({"n":3,"opt":null})");
  EXPECT_EQ(record_fields(given, kFields, f), ErrorCode::Ok);
  EXPECT_EQ(f[1], nullptr);
  EXPECT_EQ(decode_unsigned_field(*f[0]).value(), 3u);
  EXPECT_EQ(record_fields(tree(R"({"n":3})"), kFields, f), ErrorCode::Ok);
  EXPECT_EQ(f[1], nullptr);
  EXPECT_EQ(record_fields(tree(R"([3,null])"), kFields, f), ErrorCode::Ok);
  EXPECT_EQ(f[1], nullptr);
  // In the array form position identifies the field, so even an optional one needs its place: [3]
  // fails while [3,null] and {"n":3} pass.
  EXPECT_EQ(record_fields(tree(R"([3])"), kFields, f), ErrorCode::Schema);
  EXPECT_EQ(record_fields(tree(R"({"opt":1})"), kFields, f), ErrorCode::Schema);
  EXPECT_EQ(record_fields(tree("7"), kFields, f), ErrorCode::Schema);
  for (const char* bad : {"2.5", "-1", "\"1\"", "null"}) {
    EXPECT_EQ(decode_unsigned_field(tree(bad)).error(), ErrorCode::Schema) << bad;
  }
}

TEST(LearnedRecords, ClausesAndFeatures) {
  // The first clause mixes a literal written as an object with one written as an array, and the
  // second clause is empty. Both are accepted.
  auto clauses = rules_decode_clauses(
      tree(R"([[{"feature":"x","operator":"eq","constant":1,"negated":false},["y","le",2.5,true]],[]])"));
  ASSERT_TRUE(clauses.has_value());
  ASSERT_EQ(clauses->size(), 2u);
  EXPECT_EQ((*clauses)[0][1].op, "le");
  EXPECT_TRUE((*clauses)[0][1].negated);
  // One level of nesting is missing here, so the string "x" stands where a literal is expected.
  // The next input has the right nesting, but its literal lacks the negated part.
  EXPECT_EQ(rules_decode_clauses(tree(R"([["x","eq",1,false]])")).error(), ErrorCode::Schema);
  EXPECT_EQ(rules_decode_clauses(tree(R"([[["x","eq",1]]])")).error(), ErrorCode::Schema);
  auto f = decode_feature(tree(R"(["c","category",false,["red","blue"]])"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->categories.size(), 2u);
  EXPECT_EQ(decode_feature(tree(R"(["c","category",false,[1]])")).error(), ErrorCode::Schema);
  // The nullable flag must be a JSON boolean; 0 is not taken as false.
  EXPECT_EQ(decode_feature(tree(R"(["c","category",0,[]])")).error(), ErrorCode::Schema);
}

// ---- Names, schema and examples --------------------------------------------------------------

TEST(LearnedRecords, Names) {
  std::string e64;
  // Sixty-four two-byte characters make 128 bytes, the same size as the longest ASCII name
  // accepted below.
  for (int i = 0; i < 64; ++i) e64 += "\xc3\xa9";
  EXPECT_TRUE(is_valid_learned_name(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_learned_name(std::string(129, 'a')));
  EXPECT_TRUE(is_valid_learned_name(e64));
  EXPECT_FALSE(is_valid_learned_name(""));
  EXPECT_FALSE(is_valid_learned_name(std::string("a\0b", 3)));
}

rules::Feature number(std::string name, bool nullable = false) {
  return {std::move(name), "number", nullable, {}};
}

TEST(LearnedRecords, SchemaRule) {
  std::vector<rules::Feature> many;
  // The index makes every name distinct, so the list of 65 can fail for its length alone. The
  // limits are 1 and 64 features.
  for (int i = 0; i < 65; ++i) many.push_back(number("f" + std::to_string(i)));
  EXPECT_EQ(check_feature_schema(std::span(many).first(64)), ErrorCode::Ok);
  EXPECT_EQ(check_feature_schema(many), ErrorCode::Schema);
  EXPECT_EQ(check_feature_schema({}), ErrorCode::Schema);

  struct Case {
    std::vector<rules::Feature> schema;
    ErrorCode code;
  };
  // Names and categories are compared with case, so a and A can stand together. A category feature
  // needs at least one category, with no repeats and no empty text, while boolean and number
  // features must have none.
  const Case cases[] = {
      {{number("a"), number("A")}, ErrorCode::Ok},
      {{number("a"), number("a")}, ErrorCode::Schema},
      {{{"c", "category", false, {}}}, ErrorCode::Schema},
      {{{"c", "category", false, {"red", "red"}}}, ErrorCode::Schema},
      {{{"c", "category", false, {"red", ""}}}, ErrorCode::Schema},
      {{{"c", "category", false, {"red", "Red"}}}, ErrorCode::Ok},
      {{{"b", "boolean", false, {"x"}}}, ErrorCode::Schema},
      {{{"n", "number", false, {"x"}}}, ErrorCode::Schema},
      {{{"t", "text", false, {}}}, ErrorCode::Schema},
      {{number("")}, ErrorCode::Schema},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(check_feature_schema(cases[i].schema), cases[i].code) << i;
  }
}

TEST(LearnedRecords, ExampleRule) {
  // Position matters to the check further down that expects the category feature at index 1.
  const std::vector<rules::Feature> schema = {number("x", true),
                                              {"c", "category", false, {"red", "blue"}},
                                              {"b", "boolean", false, {}}};
  struct Case {
    const char* features;
    ErrorCode code;
  };
  const Case cases[] = {
      {R"({"x":1,"c":"red","b":true})", ErrorCode::Ok},
      {R"({"x":null,"c":"red","b":true})", ErrorCode::Ok},
      {R"({"c":"red","b":true})", ErrorCode::Schema},  // nullable but absent
      {R"({"x":"1","c":"red","b":true})", ErrorCode::Schema},
      {R"({"x":1,"c":"RED","b":true})", ErrorCode::Schema},
      {R"({"x":1,"c":"red","b":1})", ErrorCode::Schema},
      {R"({"x":1,"c":null,"b":true})", ErrorCode::Schema},
      {R"({"x":[1],"c":"red","b":true})", ErrorCode::Schema},
      {R"({"x":1,"c":"red","b":true,"y":null})", ErrorCode::Schema},
      {R"({"a":1,"c":"red","b":true})", ErrorCode::Schema},  // as many names, one unknown
  };
  // The list is built once and reused for every case. The check that uses it must give the same
  // codes as the one that works from the schema alone.
  const std::vector<const rules::Feature*> by_name = features_by_name(schema);
  for (const Case& c : cases) {
    rules::Example e{"e", tree(c.features), JsonTree::of_bool(true)};
    EXPECT_EQ(check_example_features(e, schema), c.code) << c.features;
    EXPECT_EQ(check_example_features_by_name(e, schema, by_name), c.code) << c.features;
    // The same members in ascending order of name.
    std::stable_sort(e.features.object.begin(), e.features.object.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(check_example_features_by_name(e, schema, by_name), c.code) << c.features;
  }
  // A null value does not excuse an unknown name.
  EXPECT_TRUE(features_have_unknown_key(tree(R"({"y":null})"), schema));
  EXPECT_EQ(find_feature(schema, "c"), &schema[1]);
  EXPECT_EQ(find_feature(schema, "C"), nullptr);

  // The object remembers what was added, so passing training and holdout ids through one instance
  // catches repeats across both sets.
  ExampleIds ids;
  EXPECT_EQ(ids.add("e1"), ErrorCode::Ok);
  EXPECT_EQ(ids.add("e2"), ErrorCode::Ok);
  EXPECT_EQ(ids.add("e1"), ErrorCode::Schema);  // a training id reused in the holdout
  EXPECT_EQ(ids.add(""), ErrorCode::Schema);

  // The first count must lie between 1 and 10000, while the second may be 0 and also stops at
  // 10000.
  EXPECT_EQ(check_example_counts(10000, 0), ErrorCode::Ok);
  EXPECT_EQ(check_example_counts(10001, 0), ErrorCode::Schema);
  EXPECT_EQ(check_example_counts(0, 0), ErrorCode::Schema);
  EXPECT_EQ(check_example_counts(1, 10000), ErrorCode::Ok);
  EXPECT_EQ(check_example_counts(1, 10001), ErrorCode::Schema);
}

// ---- Bits text and tagged scalars -------------------------------------------------------------

TEST(LearnedScalars, BitsText) {
  // The text is the IEEE 754 bit pattern as 16 lower-case hex digits. For 3 the leading 400 gives
  // an exponent of 1 and the following 8 a fraction of one half, so 1.5 times 2. Negative zero is
  // written as plain zero, which gives zero a single text.
  const std::pair<double, const char*> written[] = {{3, "4008000000000000"},
                                                    {0.1, "3fb999999999999a"},
                                                    {1.0, "3ff0000000000000"},
                                                    {0.0, "0000000000000000"},
                                                    {-0.0, "0000000000000000"}};
  for (const auto& [d, text] : written) {
    EXPECT_EQ(encode_f64_bits_hex(d).value(), text);
    if (d != 0) {
      EXPECT_EQ(decode_f64_bits_hex(JsonTree::of_string(text)).value(), d);
    }
  }
  EXPECT_EQ(encode_f64_bits_hex(INFINITY).error(), ErrorCode::Schema);
  // In order, the refused texts are negative zero, upper-case digits, 15 digits, 17 digits,
  // infinity and a NaN. Refusing the first two keeps one accepted spelling for each number.
  for (const char* bad : {"8000000000000000", "3FF0000000000000", "3ff000000000000",
                          "3ff00000000000000", "7ff0000000000000", "fff8000000000000"}) {
    EXPECT_EQ(decode_f64_bits_hex(JsonTree::of_string(bad)).error(), ErrorCode::Schema) << bad;
  }
  EXPECT_EQ(decode_f64_bits_hex(JsonTree::of_unsigned(1)).error(), ErrorCode::Schema);
}

TEST(LearnedScalars, TaggedForms) {
  struct Case {
    const char* plain;
    const char* tagged;
    const char* back;
  };
  // The way back is not exact for numbers: the integer 3 returns as the float 3.0, and -0.0 loses
  // its sign because its bits were written as plain zero. The other scalars return unchanged.
  const Case cases[] = {
      {"3", R"({"bits":"4008000000000000","tag":"number"})", "3.0"},
      {"-0.0", R"({"bits":"0000000000000000","tag":"number"})", "0.0"},
      {"true", R"({"tag":"bool","value":true})", "true"},
      {"null", R"({"tag":"null"})", "null"},
      {"\"s\"", R"({"tag":"string","value":"s"})", "\"s\""},
  };
  for (const Case& c : cases) {
    JsonTree v = tree(c.plain);
    ASSERT_EQ(convert_tagged_scalar(v, ScalarDirection::ToTagged), ErrorCode::Ok) << c.plain;
    EXPECT_EQ(text_of(v), c.tagged);
    ASSERT_EQ(convert_tagged_scalar(v, ScalarDirection::ToPlain), ErrorCode::Ok) << c.plain;
    EXPECT_EQ(text_of(v), c.back);
  }
  // Arrays and objects are not scalars. Refusing them on the way in is Schema, whereas a malformed
  // tagged form on the way out is Corruption.
  for (const char* bad : {"[1]", "{}"}) {
    JsonTree v = tree(bad);
    EXPECT_EQ(convert_tagged_scalar(v, ScalarDirection::ToTagged), ErrorCode::Schema) << bad;
  }
  // A tagged form must have exactly the members its tag calls for: extra members, a missing value,
  // a value of the wrong type and a tag in different case all fail. So does a bare scalar, which
  // means converting to plain twice is an error.
  for (const char* bad : {R"({"tag":"null","value":1})", R"({"tag":"bool","value":1})",
                          R"({"tag":"number","bits":"8000000000000000"})",
                          R"({"tag":"Number","bits":"4008000000000000"})", R"("s")",
                          R"({"tag":"string"})", R"({"tag":1})",
                          R"({"tag":"number","bits":"4008000000000000","x":1})"}) {
    JsonTree v = tree(bad);
    EXPECT_EQ(convert_tagged_scalar(v, ScalarDirection::ToPlain), ErrorCode::Corruption) << bad;
  }
}

TEST(LearnedScalars, TreeVersionWalk) {
  // Gains and leaf values are already bits texts here, while feature values, targets, the split
  // constant and the metrics are plain. The walk has to convert the second group and leave the
  // first alone.
  const char* version = R"({
    "train":[{"id":"a","features":{"x":1,"c":"red"},"target":2.5}],
    "holdout":[{"id":"b","features":{"x":null},"target":true}],
    "model":{"trees":[{"nodes":[
      {"kind":"split","feature":"x","constant":2,"gain":"3ff0000000000000","left":1,"right":2},
      {"kind":"leaf","value":"3ff0000000000000","count":1,"label_counts":[]},
      {"kind":"leaf","value":"3ff0000000000000","count":1,"label_counts":[]}]}]},
    "report":{"metrics":{"accuracy":0.5,"mae":null}}})";
  JsonTree v = tree(version);
  ASSERT_EQ(trees_convert_version_scalars(v, ScalarDirection::ToTagged), ErrorCode::Ok);
  // Metrics become bare bits texts without a tag, and a null metric stays null.
  EXPECT_EQ(text_of(*json_find(*json_find(v, "report"), "metrics")),
            R"({"accuracy":"3fe0000000000000","mae":null})");
  const JsonTree& nodes = *json_find(json_find(*json_find(v, "model"), "trees")->array[0], "nodes");
  EXPECT_EQ(text_of(*json_find(nodes.array[0], "constant")),
            R"({"bits":"4000000000000000","tag":"number"})");
  EXPECT_EQ(json_find(nodes.array[0], "feature")->text, "x");
  // The leaf must be untouched by the walk. The reader sorts members by key, so object[1] of the
  // parsed version is "model", which follows "holdout", although "train" comes first in the
  // literal.
  EXPECT_EQ(text_of(nodes.array[1]), text_of(tree(version).object[1].second.object[0].second.array[0]
                                                  .object[0].second.array[1]));
  EXPECT_EQ(text_of(json_find(v, "holdout")->array[0]),
            R"({"features":{"x":{"tag":"null"}},"id":"b","target":{"tag":"bool","value":true}})");

  ASSERT_EQ(trees_convert_version_scalars(v, ScalarDirection::ToPlain), ErrorCode::Ok);
  // Back again: equal except that integers became floats.
  std::string expect = text_of(tree(version));
  // The search strings rely on the compact, sorted text: x follows c in the features, so its value
  // is directly followed by a closing brace. Counts and child indexes are not converted and stay
  // integers.
  for (auto [from, to] : {std::pair{"\"x\":1}", "\"x\":1.0}"}, {"\"constant\":2,", "\"constant\":2.0,"}}) {
    expect.replace(expect.find(from), std::string(from).size(), to);
  }
  EXPECT_EQ(text_of(v), expect);

  JsonTree bad = tree(R"({"train":[],"holdout":[],"model":{"trees":[]},"report":{"metrics":{"rmse":"x"}}})");
  EXPECT_EQ(trees_convert_version_scalars(bad, ScalarDirection::ToPlain), ErrorCode::Schema);
  // Here "train" is an object instead of a list, and the walk reports that as Schema.
  JsonTree bare = tree(R"({"train":{},"holdout":[],"model":{"trees":[]}})");
  EXPECT_EQ(trees_convert_version_scalars(bare, ScalarDirection::ToTagged), ErrorCode::Schema);
  JsonTree array_value = tree(R"({"train":[{"id":"a","features":{"x":[1]},"target":1}],"holdout":[],"model":{"trees":[]}})");
  EXPECT_EQ(trees_convert_version_scalars(array_value, ScalarDirection::ToTagged), ErrorCode::Schema);
}

TEST(LearnedScalars, RuleVersionWalk) {
  // Scalars sit in more places than in a tree version: known facts, and the clauses of rejected
  // candidates as well as those of the model. A rejection whose candidate is null has to be passed
  // over.
  const char* version = R"({
    "task":{"known_facts":{"k":0}},
    "train":[{"id":"a","features":{"x":true},"target":true}],
    "holdout":[],
    "model":{"clauses":[[{"feature":"x","operator":"eq","constant":true,"negated":false}]]},
    "report":{"rejections":[{"candidate":null},{"candidate":{"clauses":[[{"constant":"s"}]]}}],
              "metrics":{"accuracy":1}}})";
  JsonTree v = tree(version);
  ASSERT_EQ(rules_convert_version_scalars(v, ScalarDirection::ToTagged), ErrorCode::Ok);
  std::string text = text_of(v);
  EXPECT_NE(text.find(R"("known_facts":{"k":{"bits":"0000000000000000","tag":"number"}})"), std::string::npos);
  EXPECT_NE(text.find(R"([[{"constant":{"tag":"string","value":"s"}}]])"), std::string::npos);
  EXPECT_NE(text.find(R"("accuracy":"3ff0000000000000")"), std::string::npos);
  ASSERT_EQ(rules_convert_version_scalars(v, ScalarDirection::ToPlain), ErrorCode::Ok);
  std::string expect = text_of(tree(version));
  // The lengths 5 and 12 are those of the searched texts, so each replacement swaps the whole
  // match. The integers 0 and 1 return as floats, while booleans and strings are unchanged.
  expect.replace(expect.find("\"k\":0"), 5, "\"k\":0.0");
  expect.replace(expect.find("\"accuracy\":1"), 12, "\"accuracy\":1.0");
  EXPECT_EQ(text_of(v), expect);

  // A version without a model is valid, and the walk must accept null both there and in the
  // metric.
  JsonTree no_model = tree(R"({"task":{"known_facts":{}},"train":[],"holdout":[],"model":null,
                               "report":{"rejections":[],"metrics":{"accuracy":null}}})");
  EXPECT_EQ(rules_convert_version_scalars(no_model, ScalarDirection::ToPlain), ErrorCode::Ok);
  // The metric holds the bits of negative zero, a text that the encoder does not produce, so
  // reading it back is reported as corruption.
  JsonTree bad_metric = tree(R"({"task":{"known_facts":{}},"train":[],"holdout":[],"model":null,
                                 "report":{"rejections":[],"metrics":{"accuracy":"8000000000000000"}}})");
  EXPECT_EQ(rules_convert_version_scalars(bad_metric, ScalarDirection::ToPlain), ErrorCode::Corruption);
}

// ---- Work charging ---------------------------------------------------------------------------

TEST_F(LearnedInputs, WorkCharging) {
  // A charge that does not fit is refused whole and leaves the counter alone: with a limit of 10
  // and 7 used, 4 fails and the count stays 7, while 3 fits and brings it exactly to the limit.
  machine->instruction_limit = 10;
  machine->instructions = 10;
  EXPECT_EQ(vm::charge_work_unit(*machine), ErrorCode::Limit);
  EXPECT_EQ(machine->instructions, 10u);
  machine->instructions = 7;
  EXPECT_EQ(vm::charge_work(*machine, 4), ErrorCode::Limit);
  EXPECT_EQ(machine->instructions, 7u);
  EXPECT_EQ(vm::charge_work(*machine, 3), ErrorCode::Ok);
  EXPECT_EQ(machine->instructions, 10u);
  machine->instructions = 20;  // past the limit: nothing is left
  EXPECT_EQ(vm::charge_work(*machine, 1), ErrorCode::Limit);
  // A charge of zero succeeds even when the counter is already past the limit.
  EXPECT_EQ(vm::charge_work(*machine, 0), ErrorCode::Ok);
  machine->instructions = 0;
  EXPECT_EQ(vm::charge_work_unit(*machine), ErrorCode::Ok);
  EXPECT_EQ(machine->instructions, 1u);
  // Nine units are still free, so the refusals below come from the flag alone. Even a charge of
  // zero reports cancellation, and the counter does not move.
  machine->cancel_flag->raise();
  EXPECT_EQ(vm::charge_work_unit(*machine), ErrorCode::Cancelled);
  EXPECT_EQ(vm::charge_work(*machine, 0), ErrorCode::Cancelled);
  EXPECT_EQ(machine->instructions, 1u);
}

}  // namespace
}  // namespace tuvo::runtime::learned::learned_inputs_test
