// Live instances: the table and its names, evidence read from JSON, observations applied at
// once or queued while suspended, the queue's byte bound, fatal failures and the inspections
// cache.
#include "runtime/live_instances.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>

#include "bytecode/assembler.hpp"
#include "runtime/live_registry.hpp"
#include "vm/info/information_record.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::runtime::live_instances_test {
namespace {

using vm::JsonValue;

// "x": a source cell over the possibility of 1, 2 and 3; "y" = x + 10, a derived cell; the
// program prints "ready".
std::string cells_program() {
  // TUVO_SOURCE_DIR must be a string literal, as it is joined to the path by literal
  // concatenation. A file that cannot be opened gives an empty text here and no error.
  std::ifstream in(TUVO_SOURCE_DIR "/tests/fixtures/bridge/live_cells.tusm");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bad text is recorded as a failure, but the test goes on with a default value, so the empty
// result is never dereferenced. Deeply nested texts are read with vm::read_json and an explicit
// limit instead.
JsonValue json(std::string_view text) {
  auto v = vm::read_json(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : JsonValue();
}

// Tests compare documents by this exact text, so member order and number form count as well as the
// values.
std::string text_of(const JsonValue& v) {
  std::string out;
  EXPECT_TRUE(vm::write_json(v, out));
  return out;
}

// A table holding one instance "h" that ran `program` as a live machine. Its inspections
// start as current stand-ins, so only a changed revision makes the cache inspect again.
class LiveTable : public ::testing::Test {
 protected:
  // The program runs first, then each registration gets a cached document, and the instance enters
  // the table last. A failed ASSERT returns from this helper only, not from the test, and then the
  // table has no "h".
  void start() {
    auto chunk = bytecode::assemble(cells_program());
    ASSERT_TRUE(chunk) << chunk.error().message;
    LiveInstance instance;
    instance.vm = vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
    // Set before the run, together with the output capture, because the registrations are read as
    // soon as the run has ended.
    instance.vm->live = true;
    vm::capture_output(*instance.vm);
    ASSERT_EQ(vm::run_vm(*instance.vm), ErrorCode::Ok) << instance.vm->error.message;
    for (const std::string& name : live_registration_names(instance.vm->live_registry)) {
      auto revision = live_registration_revision(instance.vm->live_registry, name);
      ASSERT_TRUE(revision);
      // The revision is the registration's current one, which makes the document count as up to
      // date. "stand_in" is a marker that a real inspection does not write, so tests can see
      // whether the document was replaced.
      JsonValue doc = JsonValue::of_object({{"revision", JsonValue::of_unsigned(*revision)},
                                            {"stand_in", JsonValue::of_bool(true)}});
      // Stored through the function and not put into the map directly, so that the text is charged
      // to the heap; replacing it later gives that charge back.
      ASSERT_EQ(store_live_inspection(instance, name, std::move(doc)).code, ErrorCode::Ok);
    }
    table.instances.emplace("h", std::move(instance));
  }
  LiveInstance& h() { return table.instances.at("h"); }

  // The status object of a successful observation.
  std::string status(std::string_view name, uint64_t revision) {
    // The keys are in the order in which the reply is written, since the tests compare whole
    // texts. The state is fixed because an instance is quiescent after a successful observation.
    return "{\"inspection_error\":null,\"name\":\"" + std::string(name) +
           "\",\"revision\":" + std::to_string(revision) + ",\"state\":\"QUIESCENT\"}";
  }

  uint64_t revision(std::string_view name) {
    auto r = live_registration_revision(h().vm->live_registry, name);
    EXPECT_TRUE(r);
    // The 0 only keeps the test running after the recorded failure; it is no meaningful revision.
    return r ? *r : 0;
  }

  LiveInstances table = new_live_instances();
};

TEST(LiveNames, CodeNamesStatesAndFatalCodes) {
  const std::pair<uint32_t, std::string_view> names[] = {
      {0, "TUVO_OK"}, {4, "TUVO_ERR_TYPE"}, {35, "TUVO_ERR_COMPACTED_HISTORY"}, {47, "TUVO_ERR_NETWORK"}};
  for (const auto& [code, name] : names) {
    // The payload carries both the code and its name as the message. That is why failures without
    // a text of their own show up as "TUVO_ERR_TYPE" and the like in the tests below.
    ErrorPayload p = runtime_error_code_name(static_cast<ErrorCode>(code));
    EXPECT_EQ(p.message, name);
    EXPECT_EQ(static_cast<uint32_t>(p.code), code);
  }
  const std::pair<LiveState, std::string_view> states[] = {
      {LiveState::Live, "LIVE"}, {LiveState::Quiescent, "QUIESCENT"}, {LiveState::Suspended, "SUSPENDED"},
      {LiveState::Failed, "FAILED"}, {LiveState::Deleted, "DELETED"}};
  for (const auto& [state, name] : states) EXPECT_EQ(live_state_name(state), name);
  for (uint32_t c = 0; c < kErrorCodeCount; ++c) {
    // Six codes are fatal. The loop visits every code below kErrorCodeCount, so a newly added code
    // is expected to be non-fatal until it is listed here.
    const bool fatal = c == 16 || c == 17 || c == 18 || c == 19 || c == 25 || c == 38;
    EXPECT_EQ(is_fatal_live_code(static_cast<ErrorCode>(c)), fatal) << c;
  }
}

TEST(LiveNames, EveryTableHasItsOwnPrefix) {
  LiveInstances a = new_live_instances();
  LiveInstances b = new_live_instances();
  EXPECT_NE(a.prefix, b.prefix);
  EXPECT_EQ(a.next_handle, 0u);
  char pid[32];
  // The prefix opens with the process id in hexadecimal: a pid of 500 gives "1f4-". rfind with
  // position 0 below can only match at the start, so it works as a starts-with test.
  std::snprintf(pid, sizeof pid, "%x-", static_cast<unsigned>(::getpid()));
  EXPECT_EQ(a.prefix.rfind(pid, 0), 0u) << a.prefix;
  // Three lowercase hexadecimal parts without leading zeros; the counter parts differ by one.
  auto parts = [](const std::string& p) {
    // Starts with one empty part and adds another at each '-', so a leading, doubled or trailing
    // dash leaves an empty part, which the check for non-empty parts catches.
    std::vector<std::string> out(1);
    for (char c : p) {
      if (c == '-') out.emplace_back();
      else out.back() += c;
    }
    return out;
  };
  auto pa = parts(a.prefix), pb = parts(b.prefix);
  ASSERT_EQ(pa.size(), 3u);
  for (const std::string& part : pa) {
    ASSERT_FALSE(part.empty());
    EXPECT_TRUE(part == "0" || part[0] != '0') << part;
    EXPECT_EQ(part.find_first_not_of("0123456789abcdef"), std::string::npos) << part;
  }
  // Table b is made right after a, so its counter is one higher. The parts are parsed as base 16
  // because the step from "f" to "10" could not be seen by comparing texts.
  EXPECT_EQ(std::stoull(pb[2], nullptr, 16), std::stoull(pa[2], nullptr, 16) + 1);
}

TEST(LiveJson, DocumentsCompareAsTheJsonLibraryDoes) {
  // Numbers compare by value whatever their written form, arrays by order, and objects by members
  // without order. With a repeated key the last value counts. An absent member differs from a null
  // one, and true differs from 1.
  const std::tuple<std::string_view, std::string_view, bool> rows[] = {
      {"1", "1.0", true},
      {"-1", "-1.0", true},
      {"1", "-1", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"true", "1", false},
      {"null", "null", true},
      {R"("x")", R"("x")", true},
  };
  for (const auto& [a, b, equal] : rows) {
    EXPECT_EQ(json_documents_equal(json(a), json(b)), equal) << a << " vs " << b;
  }
}

TEST_F(LiveTable, WireJsonIsPlainJsonOrTheTaggedForm) {
  start();
  // A map as its plain JSON.
  auto map = vm::new_map(h().vm->heap, 1);
  ASSERT_TRUE(map);
  ASSERT_EQ(vm::map_insert(*map, "a", vm::Slot(vm::Value::number(1)), false), ErrorCode::Ok);
  // The map is moved into the shared object, so it must not be used after this line.
  auto wire = value_to_wire_json(vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map))));
  ASSERT_TRUE(wire);
  EXPECT_EQ(text_of(*wire), R"({"a":1})");
  // A possibility has no plain JSON: its tagged form, which reads back as the same value.
  const vm::Slot x = vm::resolve_slot(h().vm->live_registry.at("x").value);
  auto tagged = value_to_wire_json(x);
  ASSERT_TRUE(tagged) << tagged.error().message << " " << vm::type_of_value(x.value) << " " << x.has_links();
  // Each number is written as the bits of its double, so no digits are lost: 1 is
  // 3ff0000000000000, 2 is 4000000000000000 and 3 is 4008000000000000.
  EXPECT_EQ(text_of(*tagged),
            R"({"dependency_id":"1","support":[{"bits":"3ff0000000000000","tag":"number"},)"
            R"({"bits":"4000000000000000","tag":"number"},{"bits":"4008000000000000","tag":"number"}],)"
            R"("tag":"possibility"})");
  ErrorPayload error;
  vm::SlotResult back = live_evidence_value(h(), "x", *tagged, error);
  ASSERT_TRUE(back.ok()) << error.message;
  ASSERT_TRUE(back.slot.value.is(vm::Variant::Possibility));
  // All three alternatives survive the way out and back, so the tagged form can be sent in again
  // as evidence.
  EXPECT_EQ(back.slot.value.get<vm::Variant::Possibility>()->alternatives.size(), 3u);
}

// Registers "dup", a source cell whose value is a possibility of two alternatives that both
// write as 1.
void register_duplicate_alternatives(vm::Vm& machine) {
  // The two alternatives are separate entries with the same JSON text, so a plain 1 as evidence
  // matches both and cannot pick one.
  vm::Possibility p;
  p.alternatives.push_back(vm::Slot(vm::Value::number(1)));
  p.alternatives.push_back(vm::Slot(vm::Value::number(1)));
  vm::ManagedContext ctx = vm::managed_context(machine);
  auto made = vm::alloc_possibility(ctx, std::move(p));
  ASSERT_TRUE(made);
  vm::Slot value(vm::Value::shared<vm::Variant::Possibility>(std::move(*made)));
  vm::LiveRegistration entry;
  entry.value = value;
  entry.value.information = vm::make_rc<vm::InformationRecord>();
  // `current` gets `value`, which has no information attached, and not entry.value. With
  // entry.value the record would hold a reference to itself.
  entry.value.information->state.current = value;
  machine.live_registry.emplace("dup", std::move(entry));
}

TEST_F(LiveTable, EvidenceFromJson) {
  start();
  // 130 nested arrays go past the depth that evidence may have. The text is kept in a local
  // because the rows only hold views of it.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::string_view kDeep = deep;
  register_duplicate_alternatives(*h().vm);
  // On "dup" a 1 is ambiguous both alone and inside a "possibility" list. An empty list gives
  // Format, a "possibility" that is no list gives Schema, and so does an unknown tag. An object
  // with neither key is taken as an ordinary map.
  struct Row {
    std::string_view name;
    std::string_view observation;
    ErrorCode code;
    std::string_view message;
    std::string_view kind;  // the evidence's type when it was made
  } rows[] = {
      {"x", "2", ErrorCode::Ok, "", "number"},
      {"x", "2.0", ErrorCode::Ok, "", "number"},
      {"dup", "1", ErrorCode::InvalidConditioning, "ambiguous JSON evidence", ""},
      {"dup", R"({"possibility":[1]})", ErrorCode::InvalidConditioning, "ambiguous JSON evidence", ""},
      {"x", R"({"possibility":[]})", ErrorCode::Format, "TUVO_ERR_FORMAT", ""},
      {"x", R"({"possibility":5})", ErrorCode::Schema, "TUVO_ERR_SCHEMA", ""},
      {"x", R"({"possibility":[1,3,3]})", ErrorCode::Ok, "", "possibility"},
      {"x", R"({"tag":"no such tag"})", ErrorCode::Schema, "TUVO_ERR_SCHEMA", ""},
      {"x", R"({"a":[true,null]})", ErrorCode::Ok, "", "map"},
      {"x", R"("text")", ErrorCode::Ok, "", "string"},
      {"x", kDeep,
       ErrorCode::Limit, "TUVO_ERR_LIMIT", ""},
  };
  for (const Row& row : rows) {
    // Cut to 40 characters because the nested row is 260 characters long.
    SCOPED_TRACE(row.observation.substr(0, 40));
    // The limit of 1000 lets the nested row through the parser, so its Limit failure has to come
    // from live_evidence_value.
    auto doc = vm::read_json(row.observation, 1000);
    ASSERT_TRUE(doc);
    ErrorPayload error;
    vm::SlotResult evidence = live_evidence_value(h(), row.name, *doc, error);
    if (row.code == ErrorCode::Ok) {
      ASSERT_TRUE(evidence.ok()) << error.message;
      EXPECT_EQ(vm::type_of_value(evidence.slot.value), row.kind);
    } else {
      ASSERT_FALSE(evidence.ok());
      // A failed result carries no details itself; the code and the message are in `error`.
      EXPECT_EQ(error.code, row.code);
      EXPECT_EQ(error.message, row.message);
    }
  }
  // A possibility made from alternatives keeps each once, in order; a matching element is the
  // candidate itself.
  ErrorPayload error;
  vm::SlotResult built = live_evidence_value(h(), "x", json(R"({"possibility":[3,1,3]})"), error);
  ASSERT_TRUE(built.ok());
  const auto& alternatives = built.slot.value.get<vm::Variant::Possibility>()->alternatives;
  // The list [3,1,3] gives 3 and then 1: the second 3 is dropped, and the order is that of the
  // evidence, not the cell's own 1, 2, 3.
  ASSERT_EQ(alternatives.size(), 2u);
  EXPECT_EQ(alternatives[0].value.as_number(), 3);
  EXPECT_EQ(alternatives[1].value.as_number(), 1);
}

TEST_F(LiveTable, SubmissionChecksComeInOrderAndLeaveTheStateAlone) {
  start();
  // The handle is looked up first, then the name, then the kind of registration. "y" exists but is
  // derived, so it cannot be observed and gives Type.
  struct Row {
    std::string_view handle;
    std::string_view name;
    ErrorCode code;
    std::string_view message;
  } rows[] = {
      {"nope", "x", ErrorCode::NotFound, "TUVO_ERR_NOT_FOUND"},
      {"h", "absent", ErrorCode::NotFound, "TUVO_ERR_NOT_FOUND"},
      {"h", "y", ErrorCode::Type, "TUVO_ERR_TYPE"},
  };
  // A suspended instance makes the same checks at once and does not put them off until the queue
  // is worked through, so the queue is still empty after the loop.
  for (LiveState state : {LiveState::Quiescent, LiveState::Suspended}) {
    h().state = state;
    for (const Row& row : rows) {
      auto r = live_submit_observation(table, row.handle, row.name, json("2"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, row.code);
      EXPECT_EQ(r.error().message, row.message);
      EXPECT_EQ(h().state, state);
    }
  }
  EXPECT_TRUE(h().queue.empty());
  // A failed instance refuses before its registrations are looked at.
  h().state = LiveState::Failed;
  auto r = live_submit_observation(table, "h", "absent", json("2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Task);
  EXPECT_EQ(r.error().message, "live instance failed");
}

TEST_F(LiveTable, ObservationsUpdateTheCellAndOrdinaryFailuresKeepItUsable) {
  start();
  const uint64_t before = revision("x");
  // 7 is none of the alternatives: an ordinary failure, after which the instance goes on.
  auto refused = live_submit_observation(table, "h", "x", json("7"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidConditioning);
  EXPECT_EQ(h().state, LiveState::Quiescent);
  // An unchanged revision also means that a cached inspection of "x" stays current after the
  // refusal.
  EXPECT_EQ(revision("x"), before);

  auto applied = live_submit_observation(table, "h", "x", json("2"));
  ASSERT_TRUE(applied) << applied.error().message;
  // Only growth is checked, not a step of one, so the test does not depend on how many revisions
  // an observation takes.
  EXPECT_GT(revision("x"), before);
  // The reply names the revision after the update, not the one the observation started from.
  EXPECT_EQ(text_of(*applied), status("x", revision("x")));
  EXPECT_EQ(h().state, LiveState::Quiescent);
  // The cell now holds what the evidence left of its alternatives.
  const vm::Slot x = vm::resolve_slot(h().vm->live_registry.at("x").value);
  auto wire = value_to_wire_json(x);
  ASSERT_TRUE(wire);
  // One alternative is left, 4000000000000000 for the number 2, yet the cell still holds a
  // possibility with the same dependency id and not a plain number.
  EXPECT_EQ(text_of(*wire),
            R"({"dependency_id":"1","support":[{"bits":"4000000000000000","tag":"number"}],"tag":"possibility"})");
}

TEST_F(LiveTable, AFatalEvidenceFailureFailsTheInstance) {
  start();
  std::string deep(130, '[');
  deep += std::string(130, ']');
  // Needs the raised limit, or the parser could refuse the text before the instance saw it.
  auto doc = vm::read_json(deep, 1000);
  ASSERT_TRUE(doc);
  // Called on the instance itself, without the table. Limit is one of the fatal codes, so the
  // state becomes Failed; InvalidConditioning in the test above is not, and leaves the instance
  // usable.
  auto r = live_observe(h(), "x", *doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Limit);
  EXPECT_EQ(h().state, LiveState::Failed);
  // "2" would be good evidence for "x", so the refusal can only come from the failed state, which
  // lasts beyond the call that caused it.
  auto next = live_submit_observation(table, "h", "x", json("2"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, ErrorCode::Task);
  EXPECT_EQ(next.error().message, "live instance failed");
}

TEST_F(LiveTable, TheQueueIsBoundByBytesAndARefusedEntryChangesNothing) {
  start();
  // Set by hand so that observations are queued and not applied.
  h().state = LiveState::Suspended;
  const uint64_t used_before = vm::heap_used(*h().vm->heap);
  // "2" and "x" written as JSON: 1 + 3 bytes, and the entry itself.
  for (uint64_t n = 1; n <= 2; ++n) {
    auto r = live_submit_observation(table, "h", "x", json("2"));
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), "{\"queued\":" + std::to_string(n) + ",\"state\":\"SUSPENDED\"}");
  }
  // Each entry counts 1 byte for the text 2, 3 for the quoted name and 432 for the entry, so 436.
  // The same sum is charged to the heap, and the two must move together.
  EXPECT_EQ(h().queued_bytes, 2 * 436u);
  EXPECT_EQ(vm::heap_used(*h().vm->heap), used_before + 2 * 436);
  // A string that fills the queue to exactly its limit is taken ...
  const uint64_t room = kLiveQueueLimitBytes - h().queued_bytes - 3 - 432 - 2;
  auto fill = live_submit_observation(table, "h", "x", JsonValue::of_string(std::string(room, 'a')));
  ASSERT_TRUE(fill) << fill.error().message;
  EXPECT_EQ(h().queued_bytes, kLiveQueueLimitBytes);
  // ... and the next entry is refused with nothing changed.
  const uint64_t used_full = vm::heap_used(*h().vm->heap);
  auto over = live_submit_observation(table, "h", "x", json("2"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, ErrorCode::Limit);
  EXPECT_EQ(over.error().message, "live observation queue limit exceeded");
  // The two small entries and the filling one; the refused entry is not among them.
  EXPECT_EQ(h().queue.size(), 3u);
  EXPECT_EQ(h().queued_bytes, kLiveQueueLimitBytes);
  EXPECT_EQ(vm::heap_used(*h().vm->heap), used_full);
  // Limit is fatal when evidence is read, but a refused queue entry does not fail the instance.
  EXPECT_EQ(h().state, LiveState::Suspended);

  // Taking entries gives their bytes and charges back, oldest first.
  QueuedObservation first = take_queued_observation(h());
  EXPECT_EQ(first.name, "x");
  // The queue keeps the observation as JSON text, which is why its size can be counted in bytes.
  EXPECT_EQ(first.observation, "2");
  EXPECT_EQ(h().queued_bytes, kLiveQueueLimitBytes - 436);
  EXPECT_EQ(vm::heap_used(*h().vm->heap), used_full - 436);
}

TEST_F(LiveTable, TheQueueChargeIsBoundByTheHeapToo) {
  start();
  h().state = LiveState::Suspended;
  // The first entry takes 436 of the 500 spare bytes. The second finds only 64 and is refused,
  // although the queue's own limit is far off.
  ASSERT_EQ(vm::heap_set_limit(*h().vm->heap, vm::heap_used(*h().vm->heap) + 500), ErrorCode::Ok);
  ASSERT_TRUE(live_submit_observation(table, "h", "x", json("2")));
  auto refused = live_submit_observation(table, "h", "x", json("2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Limit);
  // The same code and message as for a full queue, so the caller sees no difference between the
  // two bounds, and no out-of-memory code appears.
  EXPECT_EQ(refused.error().message, "live observation queue limit exceeded");
  EXPECT_EQ(h().queue.size(), 1u);
  // The refused entry must not be counted even in part, or the queue's sum and the heap's charge
  // would drift apart.
  EXPECT_EQ(h().queued_bytes, 436u);
}

TEST_F(LiveTable, CachedInspectionsStayWhileCurrentAndPartialOnesAreRedone) {
  start();
  const std::string stand_in = text_of(h().inspections.at("x").document);
  // Current stand-ins need no inspection at all.
  EXPECT_EQ(live_inspection_value(h()).code, ErrorCode::Ok);
  EXPECT_EQ(text_of(h().inspections.at("x").document), stand_in);

  // A partial document at the current revision is inspected again.
  ASSERT_EQ(store_live_inspection(h(), "x", partial_inspection(revision("x"))).code, ErrorCode::Ok);
  // The revision has not changed, so the "partial" mark alone makes the cache inspect "x" again.
  ASSERT_EQ(live_inspection_value(h()).code, ErrorCode::Ok);
  const JsonValue& redone = h().inspections.at("x").document;
  EXPECT_EQ(json_member(redone, "partial"), nullptr) << text_of(redone);
  EXPECT_EQ(text_of(*json_member(redone, "support")), R"([{"value":1},{"value":2},{"value":3}])");
  // "y" kept its stand-in all along.
  EXPECT_NE(json_member(h().inspections.at("y").document, "stand_in"), nullptr);

  // After an observation both registrations have new revisions and are inspected again.
  ASSERT_TRUE(live_submit_observation(table, "h", "x", json("2")));
  // "y" is computed from "x", so observing "x" moves both revisions. No call to
  // live_inspection_value stands between: the observation itself has already refreshed the cache.
  for (const char* name : {"x", "y"}) {
    const JsonValue& doc = h().inspections.at(name).document;
    EXPECT_EQ(json_member(doc, "stand_in"), nullptr) << name;
    ASSERT_NE(json_member(doc, "revision"), nullptr) << name;
    EXPECT_EQ(json_member(doc, "revision")->u, revision(name)) << name;
  }
  // The evidence left "x" at 2, and "y" adds 10.
  EXPECT_EQ(text_of(*json_member(h().inspections.at("y").document, "support")), R"([{"value":12}])");
}

TEST_F(LiveTable, ACacheDocumentIsChargedByItsText) {
  start();
  const uint64_t used = vm::heap_used(*h().vm->heap);
  JsonValue doc = json(R"({"revision":0,"text":"abcdef"})");
  // Taken before the store call, because the old text is gone once the document has been replaced.
  const uint64_t old_size = text_of(h().inspections.at("x").document).size();
  ASSERT_EQ(store_live_inspection(h(), "x", doc).code, ErrorCode::Ok);
  // Replacing gives back the old text's bytes and charges the new ones, so the sum does not grow
  // with each replacement.
  EXPECT_EQ(vm::heap_used(*h().vm->heap), used - old_size + text_of(doc).size());
  // A refused charge fails with 16 and leaves the cached document.
  ASSERT_EQ(vm::heap_set_limit(*h().vm->heap, vm::heap_used(*h().vm->heap)), ErrorCode::Ok);
  ErrorPayload refused = store_live_inspection(h(), "y", json(R"({"revision":0})"));
  EXPECT_EQ(refused.code, ErrorCode::Oom);
  EXPECT_NE(text_of(h().inspections.at("y").document), R"({"revision":0})");
}

}  // namespace
}  // namespace tuvo::runtime::live_instances_test
