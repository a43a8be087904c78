// Information rows: bare and document row texts, binding maps, and decoding rows with their
// provenance and shared dependencies.
#include "runtime/dataset/information_rows.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../fuzz/information_row_fuzz_checks.hpp"

#include "row_values_fixture.hpp"
#include "vm/info/information_codec.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::runtime::information_rows_test {
namespace {

namespace ic = vm::information_codec;
using testing_rows::RowValues;
using vm::Slot;

// Takes row values through writing, binding and decoding, and checks the exact text or error code
// at each stage. A test builds a Slot, encodes it into a RowEncodingContext, turns the ids
// collected there into binding maps, attaches these to the text and decodes the result on the
// fixture's machine. Encoding has to come before maps_for(), which reads the ids that encoding
// left in the context. decode() starts from a new RowDecodeContext, so tests about dependencies
// shared between rows hold a context of their own. The later tests parse binding maps by
// themselves, run random rows and replay the fuzz seeds.
struct InformationRows : RowValues {
  RowEncodingContext enc;

  // The binding maps that batch `batch` of source "s" gives to the context's local ids.
  std::string maps_for(const RowEncodingContext& ctx, std::string_view batch = "b1") {
    RowTable deps, joints;
    for (const auto& [payload, key] : ctx.dependency_ids) {
      // The local id serves as the map key and as the last part of the binding, so id "1" in batch
      // "b1" maps to ["s","b1","dependency","1"]. Two contexts that both number from "1" therefore
      // get equal bindings when the batch is the same.
      deps[key] = binding_text("s", batch, "dependency", key);
    }
    for (const auto& [joint, rel] : ctx.relationship_ids) {
      joints[rel.id] = binding_text("s", batch, "joint", rel.id);
    }
    auto text = ic::row_tables_to_text(deps, joints);
    EXPECT_TRUE(text.has_value());
    return text ? *text : "";
  }
  // A complete row text: written and given its bindings.
  std::string stored(const Slot& value, std::string_view batch = "b1") {
    // Encoding fills enc with the ids that maps_for() reads below, so these two steps cannot be
    // swapped. enc lasts for the whole test, and a second call goes on with the ids of the first.
    auto text = encode_information_row(enc, value);
    EXPECT_TRUE(text.has_value()) << (text ? "" : error_code_name(text.error()));
    if (!text) return "";
    auto attached = attach_row_bindings(*text, maps_for(enc, batch));
    EXPECT_TRUE(attached.has_value());
    return attached ? *attached : "";
  }
  vm::SlotResult decode(std::string_view text) {
    // A new context for each call means that two decode() calls do not share dependency
    // identities.
    RowDecodeContext ctx(machine->heap);
    return decode_information_row(ctx, text, *machine);
  }
  ErrorCode decode_code(std::string_view text) {
    vm::SlotResult r = decode(text);
    return r.ok() ? ErrorCode::Ok : r.error();
  }
  // The document with one change made and written back canonically.
  template <class Change>
  std::string changed(const std::string& text, Change change) {
    // Parsing the text anew gives the change its own copy, and writing it back canonically means a
    // refusal comes from the changed content, not from spacing or member order.
    auto row = read_information_document(text);
    EXPECT_TRUE(row.has_value());
    if (!row) return "";
    change(*row);
    auto out = encode_information_document(*row);
    return out ? *out : "";
  }
  std::string again(const Slot& decoded, std::string_view maps) {
    // A new context numbers ids from the start, so they match the ids in maps when the original
    // was also written with a new context. Errors come back as "<name>", which shows up readably
    // in a failed text comparison.
    RowEncodingContext fresh;
    auto text = encode_information_row(fresh, decoded);
    if (!text) return "<" + std::string(error_code_name(text.error())) + ">";
    auto attached = attach_row_bindings(*text, maps);
    return attached ? *attached : "<" + std::string(error_code_name(attached.error())) + ">";
  }
};

TEST_F(InformationRows, PlainRowsAreBare) {
  Slot row = map({{"a", num(1)}});
  const std::string text = stored(row);
  // A number is stored as the hex bits of its double, so 1 becomes 3ff0000000000000. With no
  // uncertain value in the row there is no document around the map, and no dependencies or nodes.
  EXPECT_EQ(text, R"({"entries":[["a",{"bits":"3ff0000000000000","tag":"number"}]],"tag":"map"})");
  vm::SlotResult back = decode(text);
  ASSERT_TRUE(back.ok());
  // Writes the decoded slot with the general information encoder instead of the row encoder, so
  // the check does not rest on the row encoder agreeing with itself.
  auto tagged = ic::encode_information(back.slot, 0);
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(text_of(*tagged), text);
  // One trailing blank leaves the JSON meaning unchanged but is still refused: the text must match
  // the written form byte for byte.
  EXPECT_EQ(decode_code(text + " "), ErrorCode::Corruption);
  // Keys "b" then "a" are out of order. The decoder refuses them instead of sorting them.
  EXPECT_EQ(decode_code(R"({"entries":[["b",{"tag":"null"}],["a",{"tag":"null"}]],"tag":"map"})"),
            ErrorCode::Corruption);
  // A row is a map, so an array is refused even though it is a well-formed tagged value.
  EXPECT_EQ(decode_code(R"({"items":[],"tag":"array"})"), ErrorCode::Corruption);
  EXPECT_EQ(decode_code(R"({"entries":[],"tag":"map"} )"), ErrorCode::Corruption);
  // One byte over the limit. The text is nothing but blanks, yet the answer is Limit and not
  // Corruption, so the size decides before the content does.
  EXPECT_EQ(decode_code(std::string(kRowTextLimit + 1, ' ')), ErrorCode::Limit);
  // The encoder has the same rule about the outermost value, but reports a number there as Type.
  auto refused = encode_information_row(enc, num(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Type);
}

TEST_F(InformationRows, DocumentRowRoundTrip) {
  Slot p = snapshot(possibility({str("x"), str("y")}));
  // Replaces the derivation from snapshot() with a known two-node chain, so that the node list in
  // the expected text is fully determined.
  p.derivation = node("snapshot", {node("load", {}, "l", "file")});
  Slot row = map({{"v", p}, {"n", num(2)}});
  const std::string text = stored(row);
  // Nodes are listed with inputs before their users: "load" is node 0 and "snapshot" is node 1
  // with inputs [0]. The evidence tree has the shape of the value, with children in sorted key
  // order, so "n" comes first with node null and "v" second with node 1, although the row was
  // built with "v" first.
  EXPECT_EQ(text,
            R"({"dependencies":{"1":"[\"s\",\"b1\",\"dependency\",\"1\"]"},)"
            R"("evidence":{"children":[{"children":[],"node":null},{"children":[],"node":1}],"node":null},)"
            R"("format":"dataset_information_row_v1","nodes":[)"
            R"({"details":"file","exactness":0,"function":"<main>","inputs":[],"kind":2,"label":"l",)"
            R"("line":3,"operation":"load","outcome":0,"reason":"none","revision":"0"},)"
            R"({"details":"","exactness":0,"function":"<main>","inputs":[0],"kind":2,"label":"",)"
            R"("line":3,"operation":"snapshot","outcome":0,"reason":"none","revision":"0"}],)"
            R"("relationships":{},"value":{"entries":[["n",{"bits":"4000000000000000","tag":"number"}],)"
            R"(["v",{"dependency_id":"1","support":[{"tag":"string","value":"x"},)"
            R"({"tag":"string","value":"y"}],"tag":"possibility"}]],"tag":"map"}})");
  vm::SlotResult back = decode(text);
  ASSERT_TRUE(back.ok()) << error_code_name(back.error());
  // m refers into the map held by back.slot, so back has to stay alive while m and v are in use.
  vm::SharedMap& m = *back.slot.value.get<vm::Variant::Map>();
  const Slot* v = vm::map_lookup(m.object.entries, "v");
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->derivation);
  EXPECT_EQ(v->derivation->operation->view(), "snapshot");
  ASSERT_EQ(v->derivation->inputs.size(), 1u);
  EXPECT_EQ(v->derivation->inputs[0]->label->view(), "l");
  // Writing the decoded slot again must give the same bytes, which covers the parts of the
  // provenance not looked at above, such as line, revision and details.
  EXPECT_EQ(again(back.slot, maps_for(enc)), text);

  // Decoded containers are frozen.
  auto guard = m.lock.lock("map lock poisoned");
  EXPECT_EQ(vm::map_insert(m.object, "z", Slot(), false), ErrorCode::UnsupportedOperation);
}

TEST_F(InformationRows, InformationNeedsASnapshotNode) {
  // Neither the possibility nor the map around it has a derivation, so nothing records where the
  // uncertain value was fixed, and the encoder refuses the row.
  Slot bare_p = map({{"v", possibility({num(1), num(2)})}});
  auto refused = encode_information_row(enc, bare_p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::UnsupportedValue);
  // Above the row works too; a tape node cannot be stored.
  Slot row = map({{"v", possibility({num(1), num(2)})}});
  // The node sits on the map while the possibility below still has none: one snapshot node covers
  // what is nested under it.
  row.derivation = node("snapshot");
  EXPECT_TRUE(encode_information_row(enc, row).has_value());
  Slot taped = snapshot(possibility({num(3)}));
  vm::Derivation* d = taped.derivation.get();
  // Apart from this field the value is one the encoder accepts, as the stored() call below shows,
  // so the refusal is due to the tape mark.
  d->tape_op = 1;
  auto tape = encode_information_row(enc, map({{"v", taped}}));
  ASSERT_FALSE(tape.has_value());
  EXPECT_EQ(tape.error(), ErrorCode::UnsupportedValue);

  const std::string text = stored(map({{"v", snapshot(possibility({num(1), num(2)}))}}));
  // The decoder applies the snapshot rule too. Renaming the node leaves the document well formed,
  // but nothing covers the possibility any more, and that is reported as Corruption where the
  // encoder says UnsupportedValue.
  EXPECT_EQ(decode_code(changed(text, [](Row& r) { r.nodes[0].operation = "load"; })),
            ErrorCode::Corruption);
}

TEST_F(InformationRows, MalformedDocuments) {
  Slot inner = snapshot(possibility({num(1), num(2)}));
  // Two inputs give a list of three nodes, the inputs at 0 and 1 and the snapshot at 2, which
  // leaves room for the index changes in the cases below.
  inner.derivation = node("snapshot", {node("a"), node("b")});
  const std::string text = stored(map({{"v", inner}}));
  // The unchanged text has to decode first. Otherwise the refusals below could have a cause other
  // than their change.
  ASSERT_EQ(decode_code(text), ErrorCode::Ok);
  // Corruption stands for content that does not fit together, such as an unused dependency, a node
  // nobody reaches or an input index that is not below the node's own. Schema stands for a wrong
  // format name or a number not in its plain decimal spelling, such as "01" or "+1".
  const struct {
    const char* what;
    void (*change)(Row&);
    ErrorCode code;
  } cases[] = {
      {"extra dependency", [](Row& r) { r.dependencies["2"] = r.dependencies["1"]; },
       ErrorCode::Corruption},
      {"missing dependency", [](Row& r) { r.dependencies.clear(); }, ErrorCode::Corruption},
      {"format", [](Row& r) { r.format.back() = '2'; }, ErrorCode::Schema},
      {"array value",
       [](Row& r) {
         r.value.kind = ic::TaggedKind::Array;
         // Moves the one entry's value into the array, so the value still has one child and fits
         // the evidence tree. What is left to refuse is the outer kind. The copy must be taken
         // before entries is cleared.
         r.value.items = {r.value.entries[0].second};
         r.value.entries.clear();
       },
       ErrorCode::Corruption},
      {"own input", [](Row& r) { r.nodes[0].inputs = {0}; }, ErrorCode::Corruption},
      {"later input", [](Row& r) { r.nodes[0].inputs = {1}; }, ErrorCode::Corruption},
      {"kind 8", [](Row& r) { r.nodes[1].kind = 8; }, ErrorCode::Corruption},
      {"exactness 3", [](Row& r) { r.nodes[1].exactness = 3; }, ErrorCode::Corruption},
      {"outcome 4", [](Row& r) { r.nodes[1].outcome = 4; }, ErrorCode::Corruption},
      {"unreached node", [](Row& r) { r.nodes.push_back(r.nodes[0]); }, ErrorCode::Corruption},
      {"evidence past nodes", [](Row& r) { r.evidence.children[0].node = 9; },
       ErrorCode::Corruption},
      {"evidence shape", [](Row& r) { r.evidence.children.clear(); }, ErrorCode::Corruption},
      {"revision 01", [](Row& r) { r.nodes[0].revision = "01"; }, ErrorCode::Schema},
      {"revision +1", [](Row& r) { r.nodes[0].revision = "+1"; }, ErrorCode::Schema},
      {"dependency id 01", [](Row& r) {
         r.value.entries[0].second.text = "01";
         // The key changes together with the id in the value, so the two still agree and the
         // spelling "01" is what gets refused. The right-hand side reads the old "1" binding
         // before the assignment replaces the map.
         r.dependencies = {{"01", r.dependencies["1"]}};
       },
       ErrorCode::Schema},
      {"binding kind", [](Row& r) {
         // The binding is well formed by itself, but its kind says "joint" while it stands among
         // the dependencies.
         r.dependencies["1"] = binding_text("s", "b1", "joint", "1");
       },
       ErrorCode::Corruption},
      {"entries out of order",
       [](Row& r) {
         // Doubles the entry and renames the second copy, which gives the keys "v", "a".
         r.value.entries.insert(r.value.entries.begin(), r.value.entries[0]);
         r.value.entries[1].first = "a";
         // Adds the matching evidence child, so that the shapes agree and the key order is the one
         // thing wrong.
         r.evidence.children.push_back(r.evidence.children[0]);
       },
       ErrorCode::Corruption},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_code(changed(text, c.change)), c.code) << c.what;
  // Texts that are not exactly the written form.
  std::string spaced = text;
  // Puts a blank after the opening brace, which is valid JSON with the same meaning.
  spaced.insert(1, " ");
  EXPECT_EQ(decode_code(spaced), ErrorCode::Corruption);
  EXPECT_EQ(decode_code("{}"), ErrorCode::Corruption);

  // Comes last because the raised flag would affect later decodes on this machine. The same text
  // decoded with Ok at the start of the test, so the flag alone changes the answer.
  machine->cancel_flag->raise();
  EXPECT_EQ(decode_code(text), ErrorCode::Cancelled);
}

TEST_F(InformationRows, RowsOfOneCallShareDependencies) {
  // Two batches bind the same dependency: decoded in one call, rows share its identity.
  RowEncodingContext first, second;
  // A context that starts empty gives its first dependency the id "1", so with the batch name
  // "shared" the texts written here all carry the binding ["s","shared","dependency","1"],
  // whatever value they hold.
  auto write = [&](RowEncodingContext& ctx, Slot value) {
    auto text = encode_information_row(ctx, map({{"v", snapshot(std::move(value))}}));
    EXPECT_TRUE(text.has_value());
    auto attached = attach_row_bindings(*text, maps_for(ctx, "shared"));
    EXPECT_TRUE(attached.has_value());
    return *attached;
  };
  const std::string two = write(first, distribution({{num(1), 0.5}, {num(2), 0.5}}));
  const std::string two_again = write(second, distribution({{num(3), 0.5}, {num(4), 0.5}}));
  RowEncodingContext third;
  const std::string three = write(third, possibility({num(1), num(2), num(3)}));

  auto id_of = [](const Slot& row) {
    const Slot* v = vm::map_lookup(row.value.get<vm::Variant::Map>()->object.entries, "v");
    return v->value.get<vm::Variant::Possibility>()->id;
  };
  // This context remembers bindings across the calls that use it, which is what lets the second
  // row find the identity made for the first.
  RowDecodeContext ctx(machine->heap);
  vm::SlotResult a = decode_information_row(ctx, two, *machine);
  vm::SlotResult b = decode_information_row(ctx, two_again, *machine);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // The outcomes differ, 1 and 2 against 3 and 4, but the weights are 0.5 and 0.5 in both. Rows
  // under one binding may hold different values and still share the identity.
  EXPECT_EQ(id_of(a.slot), id_of(b.slot));
  // Three equal choices do not fit a binding already known in this context as two weighted ones.
  EXPECT_EQ(decode_information_row(ctx, three, *machine).error(),
            ErrorCode::UnsupportedOperation);
  // Apart, in two calls, they do not.
  RowDecodeContext other(machine->heap);
  vm::SlotResult c = decode_information_row(other, two_again, *machine);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(id_of(c.slot), id_of(a.slot));
  // Different weights under one binding.
  RowEncodingContext fourth;
  // The number of outcomes matches this time, and 0.25 and 0.75 against 0.5 and 0.5 is enough for
  // a refusal. The weights belong to what a binding fixes.
  const std::string skewed = write(fourth, distribution({{num(1), 0.25}, {num(2), 0.75}}));
  EXPECT_EQ(decode_information_row(ctx, skewed, *machine).error(),
            ErrorCode::UnsupportedOperation);
}

TEST(BindingMaps, ParseCases) {
  // The text is an array of exactly two objects, dependencies first and joints second. Both may be
  // empty.
  auto empty = parse_binding_maps("[{},{}]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->dependencies.empty());
  EXPECT_TRUE(empty->joints.empty());
  const std::string dep = binding_text("s", "b1", "dependency", "1");
  EXPECT_EQ(dep, R"(["s","b1","dependency","1"])");
  auto pair = [](const std::string& deps, const std::string& joints) {
    return "[{" + deps + "},{" + joints + "}]";
  };
  // A binding is itself JSON text stored inside a JSON string, so its quotes need a backslash:
  // ["s", becomes [\"s\", in the map. The bindings used here hold no other character that needs
  // escaping.
  auto quoted = [](const std::string& key, const std::string& binding) {
    std::string out = "\"" + key + "\":\"";
    for (char c : binding) {
      if (c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  const std::string good = pair(quoted("1", dep), quoted("2", binding_text("s", "b", "joint", "2")));
  auto parsed = parse_binding_maps(good);
  ASSERT_TRUE(parsed.has_value());
  // The parsed map holds the binding with its escapes undone, equal to what binding_text() gave.
  EXPECT_EQ(parsed->dependencies.at("1"), dep);
  // Covers the outer form, then single bindings, then key order. An id spelled "01" is Schema both
  // as a key and inside the binding, while an empty source, one of 129 characters, inner blanks, a
  // missing part, a repeated key or descending keys are Corruption.
  const struct {
    std::string text;
    ErrorCode code;
  } cases[] = {
      {"[{}, {}]", ErrorCode::Corruption},
      {"[{},{}] ", ErrorCode::Corruption},
      {"[{}]", ErrorCode::Corruption},
      {"[{},{},{}]", ErrorCode::Corruption},
      {"[[],{}]", ErrorCode::Corruption},
      {R"([{"1":1},{}])", ErrorCode::Corruption},
      {pair(quoted("1", binding_text("s", "b1", "joint", "1")), ""), ErrorCode::Corruption},
      {pair("", quoted("1", dep)), ErrorCode::Corruption},
      {pair(quoted("01", dep), ""), ErrorCode::Schema},
      {pair(quoted("1", binding_text("s", "b1", "dependency", "01")), ""), ErrorCode::Schema},
      {pair(quoted("1", binding_text("", "b1", "dependency", "1")), ""), ErrorCode::Corruption},
      {pair(quoted("1", binding_text(std::string(129, 's'), "b1", "dependency", "1")), ""),
       ErrorCode::Corruption},
      {pair(quoted("1", R"(["s", "b1","dependency","1"])"), ""), ErrorCode::Corruption},
      {pair(quoted("1", R"(["s","b1","dependency"])"), ""), ErrorCode::Corruption},
      {pair(quoted("1", dep) + "," + quoted("1", dep), ""), ErrorCode::Corruption},
      {pair(quoted("2", dep) + "," + quoted("1", dep), ""), ErrorCode::Corruption},
  };
  for (const auto& c : cases) {
    auto r = parse_binding_maps(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.code) << c.text;
  }
  // A bare row ignores the maps; a document needs every id it uses.
  const std::string bare = R"({"entries":[],"tag":"map"})";
  auto kept = attach_row_bindings(bare, "not json");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, bare);
  // The maps are valid here, so the refusal is about "{}", which is neither a bare row nor a
  // document.
  EXPECT_EQ(attach_row_bindings("{}", "[{},{}]").error(), ErrorCode::Corruption);
}

TEST(RowDocumentMembers, FieldIds) {
  // The ids follow the sorted order of a document's six members: dependencies 0, evidence 1,
  // format 2, nodes 3, relationships 4, value 5. "tag" belongs to tagged values and has no id.
  EXPECT_EQ(ic::document_field_id("dependencies"), 0u);
  EXPECT_EQ(ic::document_field_id("value"), 5u);
  EXPECT_FALSE(ic::document_field_id("tag").has_value());
  // A sequence may mix bits written as text with plain numbers. The two refusals below are an
  // upper-case digit and the bits of infinity.
  EXPECT_EQ(ic::check_real_sequence({ic::Real::of_text("3ff0000000000000"), ic::Real::of_number(2)}),
            ErrorCode::Ok);
  EXPECT_EQ(ic::check_real_sequence({ic::Real::of_text("3FF0000000000000")}), ErrorCode::Schema);
  EXPECT_EQ(ic::check_real_sequence({ic::Real::of_text("7ff0000000000000")}), ErrorCode::Schema);
}

// Random rows through writing, binding and decoding: writing the result again with the same
// bindings gives the same text.
TEST_F(InformationRows, RandomRowsAreFixedPoints) {
  // The fixed seed gives the same rows on every run, so the round number printed on failure is
  // enough to find the row again.
  std::mt19937_64 rng(20261215);
  auto rnd = [&](uint64_t n) { return rng() % n; };
  // Leaves drawn more than once let a row hold the same dependency or relationship in several
  // places. The draw below uses rnd(3), which must match the number of entries here.
  std::vector<Slot> shared = {possibility({num(1), num(2)}),
                              distribution({{str("a"), 0.25}, {str("b"), 0.75}}),
                              joint("x,y", {{num(1), str("p"), num(0.5)}, {num(2), str("q"), num(0.5)}})};
  std::function<Slot(int, bool)> gen = [&](int depth, bool under) -> Slot {
    // Below depth 2 the draw stops at 4, which leaves out arrays and maps and so ends the
    // recursion.
    const uint64_t pick = rnd(depth > 2 ? 5 : 7);
    switch (pick) {
      case 0: return Slot();
      case 1: return num(static_cast<double>(rnd(100)) / 8);
      case 2: return str(rnd(2) ? "t\n\"" : "\xc3\xa9");
      case 3:
      case 4: {
        Slot s = rnd(2) ? shared[rnd(3)] : possibility({num(static_cast<double>(rnd(9)))});
        // s is a separate Slot, so the shared leaf keeps no derivation. With a snapshot node
        // already on the row, under is true and the leaf goes without its own.
        if (!under) s.derivation = node("snapshot", {node("src", {}, "1:s2:r1", "source_row")});
        return s;
      }
      case 5: {
        std::vector<Slot> items;
        for (uint64_t k = rnd(3); k > 0; --k) items.push_back(gen(depth + 1, under));
        return array(std::move(items));
      }
      default: {
        std::vector<std::pair<std::string, Slot>> entries;
        // The keys are offered out of order, and "a" is a prefix of "ab", so the sorting of
        // entries is exercised too.
        const char* keys[] = {"b", "a", "ab"};
        for (const char* k : keys) {
          if (rnd(2)) entries.emplace_back(k, gen(depth + 1, under));
        }
        return map(std::move(entries));
      }
    }
  };
  for (int round = 0; round < 60; ++round) {
    // Starts the ids over for this row. again() also writes with a new context, and the same maps
    // fit both texts only if the numbering agrees.
    enc = RowEncodingContext{};
    std::vector<std::pair<std::string, Slot>> cells;
    // About a third of the rows carry one snapshot node at the top. In the others each uncertain
    // leaf brings its own.
    const bool whole = rnd(3) == 0;
    cells.emplace_back("c", gen(0, whole));
    cells.emplace_back("d", gen(1, whole));
    Slot row = map(std::move(cells));
    if (whole) row.derivation = node("snapshot");
    auto text = encode_information_row(enc, row);
    ASSERT_TRUE(text.has_value()) << round << " " << error_code_name(text.error());
    const std::string maps = maps_for(enc);
    auto attached = attach_row_bindings(*text, maps);
    ASSERT_TRUE(attached.has_value());
    RowDecodeContext ctx(machine->heap);
    vm::SlotResult back = decode_information_row(ctx, *attached, *machine);
    ASSERT_TRUE(back.ok()) << round << " " << error_code_name(back.error()) << "\n" << *attached;
    EXPECT_EQ(again(back.slot, maps), *attached) << round;
  }
}

// The fuzz target's seeds behave, and the row seeds are rows that decode.
TEST(InformationRowFuzzSeeds, Replay) {
  const auto dir = std::filesystem::path(TUVO_SOURCE_DIR) / "fuzz" / "corpus" / "information_row";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The checker answers with a text, and an empty one means it has nothing to report.
    EXPECT_EQ(fuzz::check_information_row_input(bytes.str()), "") << entry.path();
    const std::string name = entry.path().filename().string();
    // Seeds with "map" in their name are not taken as rows, with bare_map as the exception. A new
    // row seed whose name contains "map" would skip the decode below.
    if (name.find("map") == std::string::npos || name == "bare_map") {
      auto vm = vm::hostcall_testing::make_vm();
      RowDecodeContext ctx(vm->heap);
      vm::SlotResult row = decode_information_row(ctx, bytes.str(), *vm);
      EXPECT_TRUE(row.ok()) << name << " " << error_code_name(row.error());
    }
    ++seen;
  }
  // An empty directory would otherwise pass without checking anything.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace tuvo::runtime::information_rows_test
