/*
 * Checks how descriptor texts held among a chunk's constants are read into records, and which
 * rules a whole set of such records must meet. Small builders make JSON values, text() turns them
 * into canonical text and strings() puts the texts into constants. Reading tests mostly make one
 * edit to kPoint and compare the message from error_of(). Set tests go through set_error(), which
 * reads the texts first and then runs check_descriptor_set() against a function list made from
 * arities. Messages are compared exactly, so their wording and, in places, the order of the checks
 * are pinned here.
 */
#include "bytecode/objects.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tuvo::bytecode::objects_test {
namespace {

using nlohmann::json;

// ---- Building descriptor texts ------------------------------------------------------------

json field(const std::string& name, const std::string& type = "number",
           const std::string& visibility = "public", bool is_mutable = false,
           json default_function = nullptr) {
  // A null default_function means the field has no default; a number is a function index. The
  // order of keys written here does not matter, because nlohmann's default object type keeps its
  // keys sorted, and text() relies on that for the canonical order.
  return json{{"name", name},
              {"type", type},
              {"visibility", visibility},
              {"mutable", is_mutable},
              {"default_function", default_function}};
}

// function is a function index, or nullptr for a method without a body; a nullptr result means no
// result type. is_init follows from the name, so a test that needs flag and name to disagree has
// to overwrite the key afterwards, as MethodSignatures does.
json method(const std::string& name, std::vector<std::string> params, json result, json function,
            bool is_static = false, const std::string& visibility = "public",
            uint32_t effect_mask = 0) {
  return json{{"name", name},
              {"visibility", visibility},
              {"static", is_static},
              {"parameter_types", params},
              {"result_type", result},
              {"effect_mask", effect_mask},
              {"function_index", function},
              {"is_init", name == "init"}};
}

// A constructor has a null result and is not static. Its body takes the object besides its
// parameters, so init({"number"}, 0) needs function 0 to have arity 2.
json init(std::vector<std::string> params, json function, const std::string& visibility = "public") {
  return method("init", std::move(params), nullptr, function, false, visibility);
}

// The defaults are json::array() because a default json is null, and a list that is null does not
// read as an empty one: a null implements, for example, is a schema failure.
json descriptor(const std::string& kind, const std::string& name, json fields = json::array(),
                json methods = json::array(), json implements = json::array()) {
  return json{{"schema_version", 1}, {"kind", kind},       {"qualified_name", name},
              {"fields", fields},    {"methods", methods}, {"implements", implements}};
}

// The parser's writer orders keys bytewise and writes compactly: the canonical form.
std::string text(const json& j) { return j.dump(); }

// The position in texts becomes the constant index, and so the key of a descriptor in the parsed
// map.
std::vector<Constant> strings(const std::vector<std::string>& texts) {
  std::vector<Constant> out;
  for (const auto& t : texts) out.push_back(Constant::string(t));
  return out;
}

// Gives the message of a failed read, or an empty string when the read succeeds. A descriptor
// error belongs to no instruction, so its position values have to be zero. The checks use EXPECT_
// because gtest's ASSERT_ macros need a function that returns void.
std::string error_of(const std::vector<Constant>& constants) {
  auto result = parse_object_descriptor(constants);
  if (result) return "";
  EXPECT_EQ(result.error().code, ErrorCode::Format);
  EXPECT_EQ(result.error().instruction, 0u);
  EXPECT_EQ(result.error().line, 0u);
  EXPECT_EQ(result.error().opcode, 0u);
  return result.error().message;
}

// The base text for the edit cases: one mutable field without a default, and one constructor whose
// body is function 0. It must stay canonical itself, with keys in byte order at each level and no
// spaces, or the edited texts would be refused for their spelling and not for the fault they are
// meant to show.
const std::string kPoint =
    R"({"fields":[{"default_function":null,"mutable":true,"name":"x","type":"number",)"
    R"("visibility":"public"}],"implements":[],"kind":"class","methods":[{"effect_mask":0,)"
    R"("function_index":0,"is_init":true,"name":"init","parameter_types":["number"],)"
    R"("result_type":null,"static":false,"visibility":"public"}],)"
    R"("qualified_name":"project/geo/Point","schema_version":1})";

// Changes the first occurrence only: "visibility":"public" stands twice in kPoint, and such an
// edit would alter the field and leave the method. The check for a match matters, since a pattern
// that no longer fits would return the text unedited and the case would test something else.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// ---- Reading ----------------------------------------------------------------------------

TEST(ObjectDescriptors, ReadsACanonicalDescriptorIntoItsRecord) {
  // Ties the builders to kPoint. If a key is added to one and not to the other, the test stops
  // here, before the parsed record is examined.
  ASSERT_EQ(text(descriptor("class", "project/geo/Point", json::array({field("x", "number", "public", true)}),
                            json::array({init({"number"}, 0)}))),
            kPoint);
  // Index 2 alone holds a descriptor. The number, the plain string and the null are passed over
  // without an error, but they still count towards the index.
  std::vector<Constant> constants = {Constant::number(1), Constant::string("plain"),
                                     Constant::string(kPoint), Constant::null()};
  auto map = parse_object_descriptor(constants);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 1u);
  const Descriptor& d = *map->at(2);
  EXPECT_EQ(d.schema_version, 1u);
  EXPECT_EQ(d.kind, "class");
  EXPECT_EQ(d.qualified_name, "project/geo/Point");
  ASSERT_EQ(d.fields.size(), 1u);
  EXPECT_EQ(d.fields[0], (Field{"x", "number", "public", true, std::nullopt}));
  ASSERT_EQ(d.methods.size(), 1u);
  // The null result_type becomes an empty optional, while function_index 0 becomes an optional
  // that holds 0. The two must stay apart, because 0 is a real function index and an empty one
  // means no body.
  EXPECT_EQ(d.methods[0],
            (Method{"init", "public", false, {"number"}, std::nullopt, 0, 0u, true}));
  EXPECT_TRUE(d.implements.empty());
}

// Index 1 is a boolean, so the keys are 0 and 2, not 0 and 1. B is placed before A, which shows
// that the order of the map comes from the constant index and not from the qualified name.
TEST(ObjectDescriptors, KeysAreConstantIndicesInAscendingOrder) {
  std::string a = text(descriptor("interface", "std/geo/A"));
  std::string b = text(descriptor("value", "std/geo/B"));
  std::vector<Constant> constants = {Constant::string(b), Constant::boolean(true),
                                     Constant::string(a)};
  auto map = parse_object_descriptor(constants);
  ASSERT_TRUE(map);
  std::vector<uint32_t> keys;
  for (const auto& [k, d] : *map) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(map->at(0)->qualified_name, "std/geo/B");
  EXPECT_EQ(map->at(2)->kind, "interface");
}

// To count as a descriptor a text must parse as JSON, hold schema_version and qualified_name, and
// have a known kind. Other texts are plain string constants of a program, so the read succeeds
// with an empty map; an error would reject chunks that merely contain JSON-like strings.
TEST(ObjectDescriptors, TextsThatAreNotDescriptorsAreOrdinaryStrings) {
  std::string deep = std::string(129, '[') + std::string(129, ']');
  // The object is the first level and the 128 arrays add the rest, 129 in all. That is one level
  // more than in NestingUpToTheReaderDepthIsRead, and it changes the outcome from a schema error
  // to an ordinary string.
  std::string deep_descriptor =
      replaced(kPoint, R"("implements":[])", R"("implements":)" + std::string(128, '[') +
                                                 std::string(128, ']'));
  // kind is matched exactly: another case, a trailing space or a number in its place makes the
  // text a plain string and not a faulty descriptor.
  const std::string cases[] = {
      "",
      "hello",
      "{}",
      "[1,2]",
      "null",
      R"({"kind":"class","qualified_name":"project/geo/Point"})",
      R"({"schema_version":1,"kind":"class"})",
      R"({"schema_version":1,"qualified_name":"project/geo/Point"})",
      replaced(kPoint, R"("kind":"class")", R"("kind":"Class")"),
      replaced(kPoint, R"("kind":"class")", R"("kind":1)"),
      replaced(kPoint, R"("kind":"class")", R"("kind":"class ")"),
      // of a repeated key the last value decides
      replaced(kPoint, R"("kind":"class")", R"("kind":"class","kind":1)"),
      kPoint.substr(0, kPoint.size() - 1),  // not JSON at all
      replaced(kPoint, R"("schema_version":1)", R"("schema_version":01)"),
      "\xEF\xBB\xBF" + kPoint,              // a byte-order mark is not JSON
      deep,
      deep_descriptor,                      // nested beyond the reader's depth
  };
  for (const std::string& c : cases) {
    auto map = parse_object_descriptor(strings({c}));
    // map.error() is evaluated only when the assertion fails, because gtest builds the streamed
    // message on that path alone.
    ASSERT_TRUE(map) << c << ": " << map.error().message;
    EXPECT_TRUE(map->empty()) << c;
  }
}

TEST(ObjectDescriptors, NestingUpToTheReaderDepthIsRead) {
  // 127 nested arrays inside the object make 128 levels: read, then refused by its schema.
  std::string nested =
      replaced(kPoint, R"("implements":[])", R"("implements":)" + std::string(127, '[') +
                                                 std::string(127, ']'));
  // With kind, name and version intact the text is recognised as a descriptor. implements then
  // fails, because its element is an array where a string is required.
  EXPECT_EQ(error_of(strings({nested})), "invalid object descriptor schema");
}

TEST(ObjectDescriptors, NonCanonicalSpellingsAreRefused) {
  // These texts still carry a kind, a name and a version, so they are recognised as descriptors
  // and their spelling becomes an error instead of being passed over. The spelling is checked
  // before the schema: effect_mask 18446744073709551616e0 is also out of range, yet the canonical
  // message is the one returned.
  const std::string cases[] = {
      replaced(kPoint, R"("kind":"class")", R"("kind": "class")"),
      kPoint + "\n",
      " " + kPoint,
      replaced(kPoint, R"(,"kind":"class")", R"(, "kind":"class")"),
      // keys out of byte order
      replaced(replaced(kPoint, R"("kind":"class",)", ""), R"("qualified_name")",
               R"("kind":"class","qualified_name")"),
      // a key written twice (the parser keeps the last value)
      replaced(kPoint, R"("kind":"class")", R"("kind":"value","kind":"class")"),
      // escapes the canonical form does not use
      replaced(kPoint, R"("project/geo/Point")", R"("project\/geo/Point")"),
      replaced(kPoint, R"("project/geo/Point")", R"("project/g\u0065o/Point")"),
      replaced(kPoint, R"("project/geo/Point")", R"("project/g\u001Fo/Point")"),
      // numbers not in plain integer form
      replaced(kPoint, R"("schema_version":1)", R"("schema_version":1e0)"),
      replaced(kPoint, R"("effect_mask":0)", R"("effect_mask":18446744073709551616e0)"),
      // out of order or repeated inside a field or a method
      replaced(kPoint, R"("mutable":true,"name":"x")", R"("name":"x","mutable":true)"),
      replaced(kPoint, R"("is_init":true,)", R"("is_init":false,"is_init":true,)"),
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(error_of(strings({c})), "object descriptor is not canonical JSON") << c;
  }
}

TEST(ObjectDescriptors, CanonicalEscapesAndRawCharactersAreAccepted) {
  // Middle segments of a qualified name are free text: control characters appear as lowercase
  // \u escapes or their short forms; DEL, non-ASCII text and "/" stand as their own bytes.
  const std::string names[] = {
      R"(project/a\u001fb/Point)",
      R"(project/a\tb/Point)",
      "project/a\x7f" "b/Point",
      "project/caf\xC3\xA9/Point",
      R"(project/a\"b/Point)",
  };
  for (const std::string& name : names) {
    // The name is spliced into the JSON text and not set as a value, so each entry must already be
    // in its escaped JSON spelling.
    std::string t = replaced(kPoint, "project/geo/Point", name);
    auto map = parse_object_descriptor(strings({t}));
    ASSERT_TRUE(map) << t << ": " << map.error().message;
    EXPECT_EQ(map->size(), 1u) << t;
  }
}

// The edits keep the keys in byte order, with "zzz" after schema_version and "a" before
// effect_mask for instance. Out of order, the canonical check would answer first and the case
// would not reach the shape or schema check.
TEST(ObjectDescriptors, ShapeAndSchemaFailures) {
  struct Case {
    std::string text;
    const char* message;
  };
  const char* kShape = "missing object descriptor fields";
  const char* kSchema = "invalid object descriptor schema";
  // Adding or dropping a key gives the shape message, as does a fields value that is not an array
  // of objects. Renaming implements to implementz, or default_function to a, keeps the number of
  // keys and gives the schema message. Values out of range are schema failures too: 4294967296 is
  // 2^32, one more than a uint32_t can hold.
  const Case cases[] = {
      {replaced(kPoint, R"("schema_version":1)", R"("schema_version":1,"zzz":0)"), kShape},
      {replaced(kPoint, R"("default_function":null,)", ""), kShape},
      {replaced(kPoint, R"("effect_mask":0,)", R"("a":0,"effect_mask":0,)"), kShape},
      {replaced(kPoint, R"("methods":[)", R"("methodz":[)"), kShape},
      {replaced(kPoint, R"("fields":[{"default_function":null,"mutable":true,"name":"x","type":"number","visibility":"public"}])",
                R"("fields":{})"),
       kShape},
      {replaced(kPoint, R"("fields":[{"default_function":null,"mutable":true,"name":"x","type":"number","visibility":"public"}])",
                R"("fields":[1])"),
       kShape},
      {replaced(kPoint, R"("implements":[])", R"("implementz":[])"), kSchema},
      {replaced(kPoint, R"("default_function":null,)", R"("a":null,)"), kSchema},
      {replaced(kPoint, R"("schema_version":1)", R"("schema_version":"1")"), kSchema},
      {replaced(kPoint, R"("schema_version":1)", R"("schema_version":4294967296)"), kSchema},
      {replaced(kPoint, R"("schema_version":1)", R"("schema_version":1.5)"), kSchema},
      {replaced(kPoint, R"("effect_mask":0)", R"("effect_mask":-1)"), kSchema},
      // Plain integers beyond every 64-bit type still spell themselves canonically.
      {replaced(kPoint, R"("effect_mask":0)", R"("effect_mask":18446744073709551616)"), kSchema},
      {replaced(kPoint, R"("function_index":0)", R"("function_index":-9223372036854775809)"), kSchema},
      {replaced(kPoint, R"("schema_version":1)", R"("schema_version":100000000000000000000000000001)"), kSchema},
      {replaced(kPoint, R"("function_index":0)", R"("function_index":4294967296)"), kSchema},
      {replaced(kPoint, R"("mutable":true)", R"("mutable":1)"), kSchema},
      {replaced(kPoint, R"("mutable":true)", R"("mutable":null)"), kSchema},
      {replaced(kPoint, R"("name":"x")", R"("name":null)"), kSchema},
      {replaced(kPoint, R"("type":"number")", R"("type":["number"])"), kSchema},
      {replaced(kPoint, R"("result_type":null)", R"("result_type":1)"), kSchema},
      {replaced(kPoint, R"("parameter_types":["number"])", R"("parameter_types":"number")"), kSchema},
      {replaced(kPoint, R"("parameter_types":["number"])", R"("parameter_types":[null])"), kSchema},
      {replaced(kPoint, R"("implements":[])", R"("implements":[1])"), kSchema},
      {replaced(kPoint, R"("implements":[])", R"("implements":null)"), kSchema},
      {replaced(kPoint, R"("qualified_name":"project/geo/Point")", R"("qualified_name":null)"), kSchema},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(strings({c.text})), c.message) << c.text;
}

// These texts pass the schema check, because 0 and 2 are well-formed version numbers and the names
// are strings; it is the value that is refused. A version written as "1" in quotes or as 1.5 fails
// earlier, with the schema message.
TEST(ObjectDescriptors, IdentityFailures) {
  const char* kIdentity = "invalid object descriptor identity";
  EXPECT_EQ(error_of(strings({replaced(kPoint, R"("schema_version":1)", R"("schema_version":2)")})),
            kIdentity);
  EXPECT_EQ(error_of(strings({replaced(kPoint, R"("schema_version":1)", R"("schema_version":0)")})),
            kIdentity);
  EXPECT_EQ(error_of(strings({replaced(kPoint, "project/geo/Point", "app/geo/Point")})), kIdentity);
  EXPECT_EQ(error_of(strings({replaced(kPoint, "project/geo/Point", "Point")})), kIdentity);
}

// Texts are taken in constant order, and each goes through all its checks before the next one
// begins. If the spelling of all texts were checked first, the spaced text would be reported in
// the first case and not the identity. A valid descriptor ahead of a faulty one gives no partial
// map: the whole read fails.
TEST(ObjectDescriptors, TheFirstFailingTextEndsTheRead) {
  std::string identity = replaced(kPoint, R"("schema_version":1)", R"("schema_version":2)");
  std::string spaced = kPoint + " ";
  EXPECT_EQ(error_of(strings({"plain", identity, spaced})), "invalid object descriptor identity");
  EXPECT_EQ(error_of(strings({spaced, identity})), "object descriptor is not canonical JSON");
  // Version-6 rules never look at non-string constants.
  EXPECT_EQ(error_of({Constant::number(2), Constant::string(kPoint), Constant::string(spaced)}),
            "object descriptor is not canonical JSON");
}

TEST(ObjectDescriptors, OnlyVersion6ChunksHaveDescriptors) {
  Chunk chunk;
  // The second text ends in a space and would fail a read, so the empty maps for versions 1 to 5
  // show that their constants are not examined as descriptors.
  chunk.constants = strings({kPoint, kPoint + " "});
  for (uint32_t version = 1; version <= 5; ++version) {
    chunk.version = version;
    auto map = descriptor_map(chunk);
    ASSERT_TRUE(map) << version;
    EXPECT_TRUE(map->empty()) << version;
  }
  chunk.version = 6;
  auto map = descriptor_map(chunk);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().message, "object descriptor is not canonical JSON");
  // Dropping the spaced text leaves kPoint alone at index 0, and the same version 6 chunk now
  // reads.
  chunk.constants.pop_back();
  map = descriptor_map(chunk);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 1u);
}

// ---- Names ------------------------------------------------------------------------------

TEST(ObjectNames, QualifiedNames) {
  // A name is a root (std, file, project or pkg), middle segments and a final identifier. Under
  // pkg three middle segments are needed, so pkg/a/b/Point fails and pkg/a/b/c/Point passes; the
  // other roots accept one. Segments of .. may only lead, after project or file, and need an
  // ordinary segment behind them: project/../lib/Point passes, project/../Point and
  // project/lib/../Point do not. Empty segments, a single dot, a colon and a backslash are
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {"std/geo/Point", true},
      {"project/../lib/Point", true},
      {"project/../../lib/Point", true},
      {"file/x/Point", true},
      {"file/../x/Point", true},
      {"pkg/a/b/c/Point", true},
      {"pkg/a/b/c/d/Point", true},
      {"std/a b/_P1", true},
      {"std/Point", false},
      {"pkg/a/b/Point", false},
      {"project/lib/../Point", false},
      {"project/../Point", false},
      {"project/../lib/../Point", false},
      {"std/../x/Point", false},
      {"pkg/../a/b/c/Point", false},
      {"project/a//Point", false},
      {"project//Point", false},
      {"project/./Point", false},
      {"project/a/./Point", false},
      {"project/a:b/Point", false},
      {"project/a\\b/Point", false},
      {"project/geo/1Point", false},
      {"project/geo/", false},
      {"project/geo/Po-int", false},
      {"app/geo/Point", false},
      {"/geo/Point", false},
      {"Point", false},
      {"", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_qualified_name(name), valid) << name;
  // The length is given because a string built from the literal alone would end at the zero byte.
  // It is 8 characters for project/, 4 for a, the zero, b and the slash, and 5 for Point.
  EXPECT_FALSE(is_valid_qualified_name(std::string("project/a\0b/Point", 17)));
}

TEST(ObjectNames, Identifiers) {
  // Letters are ASCII only: the last entry ends in a two-byte UTF-8 letter and is refused. Digits
  // may follow the first character but not be it.
  const std::pair<const char*, bool> cases[] = {
      {"x", true},      {"_", true},   {"_a1", true},  {"Point3D", true},
      {"", false},      {"1x", false}, {"a-b", false}, {"a b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_object_identifier(name), valid) << name;
}

TEST(ObjectNames, TypeNames) {
  // wrap("number", 2) gives Information<Information<number>>. It serves to reach the nesting limit
  // of 32 exactly and then to step one past it.
  auto wrap = [](std::string t, int times) {
    for (int i = 0; i < times; ++i) t = "Information<" + t + ">";
    return t;
  };
  // The owner supplies the path for short names. With project/geo/Shape as owner, Point is found
  // as project/geo/Point, while Other would be project/geo/Other, which is not declared even
  // though std/x/Other is.
  const DeclaredNames declared = {"project/geo/Point", "std/x/Other"};
  const std::string owner = "project/geo/Shape";
  struct Case {
    std::string type;
    bool known;
  };
  // Built-in names match by exact case, so Number is unknown. A wrapper is judged by what it
  // holds, which is why Information<> fails on its empty inner name. geo/Point fails because it is
  // neither a full declared name nor a bare one.
  const Case cases[] = {
      {"number", true},
      {"string", true},
      {"bool", true},
      {"null", true},
      {"array", true},
      {"map", true},
      {"STATE", true},
      {"STATE_DIST", true},
      {"Tensor", true},
      {"Shape", true},
      {"Dynamic", true},
      {"Self", true},
      {"Number", false},
      {"", false},
      {"Information<number>", true},
      {wrap("number", 32), true},
      {wrap("number", 33), false},
      {"Information<>", false},
      {"Information<number", false},
      {"project/geo/Point", true},
      {"std/x/Other", true},
      {"Point", true},
      {"Information<Point>", true},
      {"Other", false},
      {"geo/Point", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_known_type_name(c.type, owner, declared), c.known) << c.type;
  }
  // A text that opens the wrapper without closing it is looked up whole.
  const DeclaredNames odd = {"Information<x"};
  // This is known because the whole text is in the declared set. Information<number in the table
  // above has the same form but is not declared, and so is unknown.
  EXPECT_TRUE(is_known_type_name("Information<x", "project/geo/Shape", odd));
}

TEST(ObjectNames, AllFieldsPublic) {
  // Without fields the answer is true, as there is none that breaks the rule.
  Descriptor d;
  EXPECT_TRUE(all_fields_public(d));
  d.fields.push_back(Field{"a", "number", "public", false, std::nullopt});
  EXPECT_TRUE(all_fields_public(d));
  // The comparison is exact, so the capital P makes this field count as not public.
  d.fields.push_back(Field{"b", "number", "Public", false, std::nullopt});
  EXPECT_FALSE(all_fields_public(d));
}

// ---- Descriptor-set rules ---------------------------------------------------------------

std::vector<FunctionInfo> functions_with_arities(std::vector<uint32_t> arities) {
  // Entry i becomes function i, the number that function_index and default_function refer to, so
  // the order of the arities is significant.
  std::vector<FunctionInfo> out;
  for (uint32_t i = 0; i < arities.size(); ++i) {
    out.push_back(FunctionInfo{"f" + std::to_string(i), i, 8, arities[i]});
  }
  return out;
}

// The error message of the set rules ("" on success), from descriptors read from texts.
std::string set_error(const std::vector<json>& descriptors, std::vector<uint32_t> arities) {
  std::vector<std::string> texts;
  for (const json& d : descriptors) texts.push_back(text(d));
  auto map = parse_object_descriptor(strings(texts));
  // A text refused by the reader does not reach the set rules. The prefix makes that visible, so
  // that a case with an unreadable text cannot pass for one that breaks a set rule.
  if (!map) return "read: " + map.error().message;
  auto owners = check_descriptor_set(*map, functions_with_arities(std::move(arities)));
  if (owners) return "";
  EXPECT_EQ(owners.error().code, ErrorCode::Format);
  EXPECT_EQ(owners.error().instruction, 0u);
  return owners.error().message;
}

TEST(DescriptorSet, OwnerTableNamesTheOwningDescriptorOfEachMemberFunction) {
  // Function 3 supplies the default of x and takes no argument. len is an instance method, so
  // function 1 takes the receiver; make is static, so function 2 takes its one parameter alone.
  json point = descriptor("class", "project/geo/Point",
                          json::array({field("x", "number", "public", true, 3)}),
                          json::array({method("len", {}, "number", 1),
                                       method("make", {"number"}, "Self", 2, true)}));
  json shape = descriptor("interface", "project/geo/Shape", json::array(),
                          json::array({method("area", {}, "number", nullptr)}));
  // The leading "x" shifts shape to index 1 and point to index 2, so an owner entry cannot be
  // confused with a position in the list of descriptors.
  auto map = parse_object_descriptor(strings({"x", text(shape), text(point)}));
  ASSERT_TRUE(map);
  auto owners = check_descriptor_set(*map, functions_with_arities({0, 1, 1, 0, 0}));
  ASSERT_TRUE(owners) << owners.error().message;
  // The table has one entry for each function, and its values are constant indices. Functions 1, 2
  // and 3 belong to point at index 2, while no member claims 0 and 4. shape owns nothing, because
  // its method has no body.
  EXPECT_EQ(*owners, (OwnerTable{std::nullopt, 2u, 2u, 2u, std::nullopt}));
}

// arities[i] is the argument count of function i, with the receiver counted for instance methods.
// Let a failing case break one rule only, since a single message is returned and a second fault
// could hide the first.
struct SetCase {
  const char* name;
  std::vector<json> descriptors;
  std::vector<uint32_t> arities;
  const char* message;  // "" for success
};

// A failing case does not stop the rest, and the streamed name tells the cases of one test apart.
void run_set_cases(const std::vector<SetCase>& cases) {
  for (const SetCase& c : cases) EXPECT_EQ(set_error(c.descriptors, c.arities), c.message) << c.name;
}

// Fills the fields position when a case has to pass methods after it.
json no_fields() { return json::array(); }
// Starting from json::array() keeps an empty list as [], where a default json would stay null if
// nothing is pushed. Adding items one by one also avoids nlohmann's brace rules, which can turn a
// list of pairs led by strings into an object.
json list(std::initializer_list<json> items) {
  json out = json::array();
  for (const json& item : items) out.push_back(item);
  return out;
}
json methods(std::initializer_list<json> ms) { return list(ms); }
json fields(std::initializer_list<json> fs) { return list(fs); }

TEST(DescriptorSet, IdentityAndInterfaces) {
  // A name identifies a type across kinds, so a value and a class both called std/a/P collide. In
  // the inheriting case std/a/J is declared, which leaves the implements entry itself as the only
  // fault.
  run_set_cases({
      {"duplicate", {descriptor("value", "std/a/P"), descriptor("class", "std/a/P")}, {}, "duplicate object type identity"},
      {"interface with field", {descriptor("interface", "std/a/I", fields({field("x")}))}, {}, "interface has fields or inheritance"},
      {"interface inheriting", {descriptor("interface", "std/a/J"), descriptor("interface", "std/a/I", no_fields(), methods({}), json::array({"std/a/J"}))}, {}, "interface has fields or inheritance"},
      {"empty value", {descriptor("value", "std/a/V")}, {}, ""},
  });
}

TEST(DescriptorSet, Fields) {
  const char* kField = "invalid object field";
  // A mutable field or a default is accepted in a class and refused in a value. A default function
  // takes no argument, not even a receiver, so arity 0 passes and 1 fails. A function has at most
  // one owner, so two fields cannot share a default, whether in one type or in two. Index 1 with a
  // single function is out of range and has its own message.
  run_set_cases({
      {"value fields", {descriptor("value", "std/a/V", fields({field("x"), field("y", "string", "private")}))}, {}, ""},
      {"bad name", {descriptor("value", "std/a/V", fields({field("1x")}))}, {}, kField},
      {"repeated name", {descriptor("value", "std/a/V", fields({field("x"), field("x", "string")}))}, {}, kField},
      {"visibility", {descriptor("value", "std/a/V", fields({field("x", "number", "protected")}))}, {}, kField},
      {"unknown type", {descriptor("value", "std/a/V", fields({field("x", "Point")}))}, {}, kField},
      {"type beside owner", {descriptor("value", "std/a/Point"), descriptor("value", "std/a/V", fields({field("x", "Point")}))}, {}, ""},
      {"mutable value field", {descriptor("value", "std/a/V", fields({field("x", "number", "public", true)}))}, {}, kField},
      {"value default", {descriptor("value", "std/a/V", fields({field("x", "number", "public", false, 0)}))}, {0}, kField},
      {"class default", {descriptor("class", "std/a/C", fields({field("x", "number", "public", true, 0)}))}, {0}, ""},
      {"default out of range", {descriptor("class", "std/a/C", fields({field("x", "number", "public", false, 1)}))}, {0}, "missing object member function"},
      {"default arity", {descriptor("class", "std/a/C", fields({field("x", "number", "public", false, 0)}))}, {1}, "object member has wrong arity or multiple owners"},
      {"shared default", {descriptor("class", "std/a/C", fields({field("x", "number", "public", false, 0), field("y", "number", "public", false, 0)}))}, {0}, "object member has wrong arity or multiple owners"},
      {"default owned by another type", {descriptor("class", "std/a/C", fields({field("x", "number", "public", false, 0)})), descriptor("class", "std/a/D", fields({field("x", "number", "public", false, 0)}))}, {0}, "object member has wrong arity or multiple owners"},
  });
}

// A descriptor with very many members: every name check is a hash lookup, so this stays
// fast (its time is watched by a benchmark, not here); the answers are those of the rules.
TEST(DescriptorSet, ManyMembersGiveTheSameAnswers) {
  json many = json::array();
  // The names run from f0 to f100999, so the f50000 added below repeats a field from the middle of
  // the list.
  for (int i = 0; i < 101'000; ++i) many.push_back(field("f" + std::to_string(i)));
  EXPECT_EQ(set_error({descriptor("value", "std/a/V", many)}, {}), "");
  json repeated = many;
  repeated.push_back(field("f50000"));
  EXPECT_EQ(set_error({descriptor("value", "std/a/V", repeated)}, {}), "invalid object field");
  // f100999 is the name of the last field. Arity 1 fits an instance method without parameters, so
  // the shared name is the only fault.
  json clash = methods({method("f100999", {}, "number", 0)});
  EXPECT_EQ(set_error({descriptor("value", "std/a/V", many, clash)}, {1}), "invalid object method signature");
}

TEST(DescriptorSet, MethodSignatures) {
  const char* kSig = "invalid object method signature";
  // Methods come first here and fields second, the reverse of descriptor(), because a single case
  // passes fields.
  auto cls = [](json ms, json fs = json::array()) { return descriptor("class", "std/a/C", fs, ms); };
  // method() derives the flag from the name, so the key is overwritten to get both mismatches:
  // init without the flag, and make with it.
  json bad_init_flag = method("init", {}, nullptr, 0);
  bad_init_flag["is_init"] = false;
  json make_flagged = method("make", {}, nullptr, 0);
  make_flagged["is_init"] = true;
  // Function 0 is mostly the constructor, with arity 1 for the receiver, and function 1 the method
  // under test. effect_mask may use its six lowest bits: 63 is 0b111111 and passes, 64 sets the
  // next bit and fails. The static constructor has the fitting arity 0, so being static is what is
  // refused. A second init fails even with other parameters. A constructor must have no result
  // type, any other method needs one.
  run_set_cases({
      {"constructor", {cls(methods({init({"number"}, 0)}))}, {2}, ""},
      {"method", {cls(methods({init({}, 0), method("get", {"Information<number>"}, "Self", 1)}))}, {1, 2}, ""},
      {"bad name", {cls(methods({init({}, 0), method("g-t", {}, "number", 1)}))}, {1, 1}, kSig},
      {"name of a field", {cls(methods({init({}, 0), method("x", {}, "number", 1)}), fields({field("x")}))}, {1, 1}, kSig},
      {"visibility", {cls(methods({init({}, 0), method("get", {}, "number", 1, false, "internal")}))}, {1, 1}, kSig},
      {"effect mask 63", {cls(methods({init({}, 0), method("get", {}, "number", 1, false, "public", 63)}))}, {1, 1}, ""},
      {"effect mask 64", {cls(methods({init({}, 0), method("get", {}, "number", 1, false, "public", 64)}))}, {1, 1}, kSig},
      {"unknown parameter", {cls(methods({init({"Nope"}, 0)}))}, {2}, kSig},
      {"init without flag", {cls(methods({bad_init_flag}))}, {1}, kSig},
      {"flag without init", {cls(methods({make_flagged}))}, {1}, kSig},
      {"constructor of a value", {descriptor("value", "std/a/V", no_fields(), methods({init({}, 0)}))}, {1}, kSig},
      {"static constructor", {cls(methods({method("init", {}, nullptr, 0, true)}))}, {0}, kSig},
      {"constructor result", {cls(methods({method("init", {}, "Self", 0)}))}, {1}, kSig},
      {"second constructor", {cls(methods({init({}, 0), init({"number"}, 1)}))}, {1, 2}, kSig},
      {"missing result", {cls(methods({init({}, 0), method("get", {}, nullptr, 1)}))}, {1, 1}, kSig},
      {"unknown result", {cls(methods({init({}, 0), method("get", {}, "Nope", 1)}))}, {1, 1}, kSig},
  });
}

TEST(DescriptorSet, MethodBodiesAndInterfacePromises) {
  auto cls = [](json ms) { return descriptor("class", "std/a/C", json::array(), ms); };
  auto iface = [](json ms) { return descriptor("interface", "std/a/I", json::array(), ms); };
  const char* kArity = "object member has wrong arity or multiple owners";
  // An interface method must be public, not static and without a body, while a class method must
  // have one. An instance body takes the receiver besides its parameters: get with two numbers
  // needs arity 3. A static one does not, so make with one number needs exactly 1. A function
  // serves one method only, and the constructor's body cannot be used for a second method either.
  run_set_cases({
      {"interface method", {iface(methods({method("area", {"number"}, "number", nullptr)}))}, {}, ""},
      {"private promise", {iface(methods({method("area", {}, "number", nullptr, false, "private")}))}, {}, "invalid interface promise"},
      {"static promise", {iface(methods({method("area", {}, "number", nullptr, true)}))}, {}, "invalid interface promise"},
      {"promise with body", {iface(methods({method("area", {}, "number", 0)}))}, {1}, "invalid interface promise"},
      {"no body", {cls(methods({init({}, 0), method("get", {}, "number", nullptr)}))}, {1}, "missing method body"},
      {"body out of range", {cls(methods({init({}, 0), method("get", {}, "number", 1)}))}, {1}, "missing object member function"},
      {"instance arity", {cls(methods({init({}, 0), method("get", {"number", "number"}, "number", 1)}))}, {1, 2}, kArity},
      {"instance arity plus receiver", {cls(methods({init({}, 0), method("get", {"number", "number"}, "number", 1)}))}, {1, 3}, ""},
      {"static arity", {cls(methods({init({}, 0), method("make", {"number"}, "Self", 1, true)}))}, {1, 1}, ""},
      {"static arity counts no receiver", {cls(methods({init({}, 0), method("make", {"number"}, "Self", 1, true)}))}, {1, 2}, kArity},
      {"one body for two methods", {cls(methods({init({}, 0), method("a", {}, "number", 1), method("b", {}, "number", 1)}))}, {1, 1}, kArity},
      {"constructor body owned twice", {cls(methods({init({}, 0), method("a", {}, "number", 0)}))}, {1}, kArity},
  });
}

TEST(DescriptorSet, Overloads) {
  // The constructor takes function 0, so the overloads use functions 1 and 2, and the arities list
  // the constructor first.
  auto two = [](json first, json second) {
    return descriptor("class", "std/a/C", json::array(), methods({init({}, 0), first, second}));
  };
  const char* kOverload = "invalid object overload";
  // Methods may share a name if they have equally many parameters and differ at a position where
  // the types can be told apart, as STATE, STATE_DIST and Information<number> can. number against
  // string does not qualify. Different counts are refused, and so is a static method beside an
  // instance one.
  run_set_cases({
      {"STATE and STATE_DIST", {two(method("m", {"STATE"}, "number", 1), method("m", {"STATE_DIST"}, "number", 2))}, {1, 2, 2}, ""},
      {"Information and STATE", {two(method("m", {"number", "Information<number>"}, "number", 1), method("m", {"number", "STATE"}, "number", 2))}, {1, 3, 3}, ""},
      {"number and string", {two(method("m", {"number"}, "number", 1), method("m", {"string"}, "number", 2))}, {1, 2, 2}, kOverload},
      {"static and instance", {two(method("m", {"STATE"}, "number", 1, true), method("m", {"STATE_DIST"}, "number", 2))}, {1, 1, 2}, kOverload},
      {"no parameters", {two(method("m", {}, "number", 1), method("m", {}, "number", 2))}, {1, 1, 1}, kOverload},
      {"identical lists", {two(method("m", {"STATE"}, "number", 1), method("m", {"STATE"}, "number", 2))}, {1, 2, 2}, kOverload},
      {"different counts", {two(method("m", {"STATE"}, "number", 1), method("m", {"STATE", "STATE"}, "number", 2))}, {1, 2, 3}, kOverload},
  });
}

TEST(DescriptorSet, ClassesWithoutConstructor) {
  // Without init nothing sets the fields of a class, so each needs a default. With a constructor
  // an unset field is accepted, and a value type is not held to this rule.
  run_set_cases({
      {"constructor leaves fields unset", {descriptor("class", "std/a/C", fields({field("x")}), methods({init({}, 0)}))}, {1}, ""},
      {"no constructor, unset field", {descriptor("class", "std/a/C", fields({field("x")}))}, {}, "class without init has an unset field"},
      {"no constructor, defaults", {descriptor("class", "std/a/C", fields({field("x", "number", "public", false, 0)}))}, {0}, ""},
      {"value types need none", {descriptor("value", "std/a/V", fields({field("x")}))}, {}, ""},
  });
}

TEST(DescriptorSet, ImplementedInterfaces) {
  // The mask 0b0110 is the upper bound for the effects of an implementation, not a value it has to
  // equal.
  json iface = descriptor("interface", "std/a/I", json::array(),
                          methods({method("area", {"number"}, "number", nullptr, false, "public", 0b0110)}));
  auto cls = [](json impl, json implements) {
    return descriptor("class", "std/a/C", json::array(), methods({init({}, 0), impl}), implements);
  };
  auto area = [](uint32_t mask) { return method("area", {"number"}, "number", 1, false, "public", mask); };
  // init takes the receiver alone, hence 1; area takes the receiver and a number, hence 2. The
  // static case needs {1, 1}, so that its arity fits and only the missing receiver counts.
  const std::vector<uint32_t> ar = {1, 2};
  // An implementation may not add effects: 0b0100 lies within 0b0110, while 0b1110 adds 0b1000 and
  // exceeds it. A method that is private, static or differs in name, parameters or result does not
  // count as an implementation, hence the missing message. The second case puts the class before
  // its interface, so the order of descriptors does not matter.
  run_set_cases({
      {"equal effects", {iface, cls(area(0b0110), json::array({"std/a/I"}))}, ar, ""},
      {"fewer effects", {cls(area(0b0100), json::array({"std/a/I"})), iface}, ar, ""},
      {"more effects", {iface, cls(area(0b1110), json::array({"std/a/I"}))}, ar, "interface effect promise exceeded"},
      {"unknown interface", {iface, cls(area(0), json::array({"std/a/J"}))}, ar, "missing implemented interface"},
      {"repeated", {iface, cls(area(0), json::array({"std/a/I", "std/a/I"}))}, ar, "invalid implemented interface"},
      {"implements a value", {descriptor("value", "std/a/V"), cls(area(0), json::array({"std/a/V"}))}, ar, "invalid implemented interface"},
      {"private implementation", {iface, cls(method("area", {"number"}, "number", 1, false, "private"), json::array({"std/a/I"}))}, ar, "missing interface implementation"},
      {"static implementation", {iface, cls(method("area", {"number"}, "number", 1, true), json::array({"std/a/I"}))}, {1, 1}, "missing interface implementation"},
      {"other parameters", {iface, cls(method("area", {"string"}, "number", 1), json::array({"std/a/I"}))}, ar, "missing interface implementation"},
      {"other result", {iface, cls(method("area", {"number"}, "string", 1), json::array({"std/a/I"}))}, ar, "missing interface implementation"},
      {"other name", {iface, cls(method("size", {"number"}, "number", 1), json::array({"std/a/I"}))}, ar, "missing interface implementation"},
  });
}

}  // namespace
}  // namespace tuvo::bytecode::objects_test
