// information_inspect: the record of a value (keys in their fixed order, replaced keys kept
// in place), its support, its derivation's evidence and assumptions, and the record of a
// shared capability.
#include <cstdio>

#include "vm/info/claim_record.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "shared_cell_fixture.hpp"

namespace tuvo::vm::testing::information_inspect_test {
namespace {

// Builds slots with chosen links, calls information_inspect and compares the resulting record as
// text. The text comes from a small renderer that keeps map order, so a moved or re-added key
// shows up as a difference. Some tests compare the whole record and others look for fragments of
// it. Fields such as exactness and derivation kind are set straight on the objects, to reach
// combinations that the host calls used here do not set up.
class InspectTest : public SharedCellTest {
 protected:
  std::string inspect(const Slot& s) {
    Slot out;
    EXPECT_EQ(call("information_inspect", {s}, &out), ErrorCode::Ok);
    return ordered_json(out);
  }
  // Compact JSON with map keys in their insertion order (json_stringify sorts them).
  static std::string ordered_json(const Slot& s) {
    const Value& v = s.value;
    if (v.is_null()) return "null";
    if (v.is_bool()) return v.as_bool() ? "true" : "false";
    if (v.is_number()) {
      char buf[32];
      // Whole numbers print without a decimal point, so 4 gives "4", and 17 significant digits are
      // enough to tell any two doubles apart.
      std::snprintf(buf, sizeof buf, "%.17g", v.as_number());
      return buf;
    }
    // Nothing is escaped, so strings under test should hold no quotes or backslashes if the text
    // is to stay valid JSON.
    if (v.is_string()) return "\"" + std::string(v.string_view()) + "\"";
    std::string r;
    if (v.is(Variant::Array)) {
      // Every rendered element has at least one character, so an empty r marks the first element
      // and skips the comma.
      for (const Slot& e : elements(s)) r += (r.empty() ? "" : ",") + ordered_json(e);
      return "[" + r + "]";
    }
    if (v.is(Variant::Map)) {
      SharedMap& m = *v.get<Variant::Map>();
      std::vector<std::pair<std::string, Slot>> entries;
      {
        // The entries are copied under the lock, which is released at the end of this block.
        // Nested values are then rendered with no map lock held by this function.
        auto g = m.lock.lock();
        for (const MapEntry& e : m.object.entries) {
          entries.emplace_back(std::string(e.key->view()), e.value);
        }
      }
      for (const auto& [k, e] : entries) {
        r += (r.empty() ? "\"" : ",\"") + k + "\":" + ordered_json(e);
      }
      return "{" + r + "}";
    }
    // Other variants render as a question mark, so one turning up in a record would break the
    // comparison.
    return "?";
  }
  Slot possibility(std::vector<Slot> alternatives, std::optional<std::vector<double>> weights) {
    Possibility p;
    p.alternatives = std::move(alternatives);
    // Whether weights are present decides the reported form: none gives "possibility", a list
    // gives "distribution".
    p.weights = std::move(weights);
    p.id = vm().next_dependency_id++;
    SlotResult r = possibility_slot(vm(), std::move(p));
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  static Rc<Derivation> node(uint32_t kind, uint64_t serial, std::vector<Rc<Derivation>> inputs) {
    Rc<Derivation> d = make_rc<Derivation>();
    d->kind = kind;
    // With the lineage fixed at 1, each node shows up in the record as [1, serial].
    d->lineage = 1;
    d->serial = serial;
    d->inputs = std::move(inputs);
    return d;
  }
};

TEST_F(InspectTest, APlainNumber) {
  // The whole text is compared, which pins the key order as well as the values. A plain number has
  // a null id and counts as one alternative.
  EXPECT_EQ(inspect(num(4)),
            "{\"record_schema\":1,\"id\":null,\"transport_status\":\"ok\","
            "\"domain_status\":\"available\",\"payload\":null,\"error\":null,\"evidence\":[],"
            "\"assumptions\":[],\"metadata\":{},\"form\":\"definite\",\"finite_support\":true,"
            "\"kind\":\"information_snapshot\",\"type\":\"number\",\"revision\":0,"
            "\"remaining_alternatives\":1,\"reactive\":false,\"sample\":false,"
            "\"approximate\":false,\"exactness\":\"exact\",\"planned_effect\":false}");
  EXPECT_EQ(call("information_inspect", {}), ErrorCode::Type);
}

TEST_F(InspectTest, SupportMergesEqualAlternatives) {
  Slot p = possibility({str("a"), str("b"), str("a")}, std::nullopt);
  Slot info = ok("information_new", {p});
  const std::string r = inspect(info);
  EXPECT_NE(r.find("\"form\":\"possibility\",\"finite_support\":true"), std::string::npos) << r;
  EXPECT_NE(r.find("\"type\":\"possibility\""), std::string::npos) << r;
  // The count covers all three alternatives as stored, while the support below lists the equal
  // ones once, in order of first appearance.
  EXPECT_NE(r.find("\"remaining_alternatives\":3,\"reactive\":true"), std::string::npos) << r;
  EXPECT_NE(r.find("\"support\":[{\"value\":\"a\"},{\"value\":\"b\"}]"), std::string::npos) << r;

  Slot d = possibility({str("x"), str("y"), str("x")}, std::vector<double>{0.25, 0.5, 0.25});
  const std::string r2 = inspect(d);
  EXPECT_NE(r2.find("\"form\":\"distribution\""), std::string::npos) << r2;
  // The weights of equal alternatives are added: x has 0.25 + 0.25 = 0.5. These fractions are
  // exact in binary, so they print without rounding digits.
  EXPECT_NE(r2.find("\"support\":[{\"value\":\"x\",\"weight\":0.5},"
                    "{\"value\":\"y\",\"weight\":0.5}]"),
            std::string::npos)
      << r2;
}

TEST_F(InspectTest, RecordAndClaimFieldsReplaceTheExactnessInPlace) {
  Slot info = ok("information_new", {num(2)});
  info.information->state.exactness = 2;
  info.information->state.relationship = 1;
  info.information->state.history.emplace_back(0, num(1));
  Slot claimed = ok("claim_new", {info, str("small")});
  // Differs from the record's exactness of 2 on purpose, to show which one wins. The result reads
  // "sample", from the claim, at the position the key already had, and the sample and approximate
  // flags stay false.
  claimed.claim->exactness = 1;
  const std::string id = std::to_string(info.information->state.information_id);
  const std::string source = std::to_string(info.information->state.source_id);
  const std::string r = inspect(claimed);
  // The source id is expected twice, once inside metadata and once at the top level, along with
  // the relationship and history count.
  const std::string expected =
      "{\"record_schema\":1,\"id\":\"information/" + id +
      "\",\"transport_status\":\"ok\",\"domain_status\":\"available\",\"payload\":null,"
      "\"error\":null,\"evidence\":[],\"assumptions\":[],\"metadata\":{\"dependency_identity\":" +
      source +
      ",\"relationship\":\"same_dependency\",\"revision\":0,\"history_count\":1},"
      "\"form\":\"definite\",\"finite_support\":true,\"kind\":\"information_snapshot\","
      "\"type\":\"number\",\"revision\":0,\"remaining_alternatives\":1,\"reactive\":true,"
      "\"sample\":false,\"approximate\":false,\"exactness\":\"sample\","
      "\"dependency_identity\":" +
      source +
      ",\"relationship\":\"same_dependency\",\"history_count\":1,\"planned_effect\":false,"
      "\"claim\":{\"proposition\":\"small\",\"exactness\":\"sample\",\"tolerance\":0,"
      "\"source_valid\":true}}";
  EXPECT_EQ(r, expected);
}

TEST_F(InspectTest, ADerivationReachedTwiceIsListedOnce) {
  Rc<Derivation> evidence = node(0, 4, {});
  Rc<Derivation> second_evidence = node(0, 2, {});
  Rc<Derivation> assumption = node(1, 3, {});
  Rc<Derivation> middle = node(2, 5, {evidence, assumption});
  // The evidence node with serial 4 is reached both directly and through middle. Walking the
  // inputs without remembering visited nodes would list it twice.
  Rc<Derivation> top = node(2, 6, {evidence, middle, second_evidence});
  top->exactness = 2;
  Slot value = num(1);
  value.derivation = top;
  const std::string r = inspect(value);
  EXPECT_NE(r.find("\"id\":\"derivation/1/6\""), std::string::npos) << r;
  // The lists are ordered by serial, not by visit: 2 comes before 4 although 4 is the first input
  // of top. Kind 0 nodes are listed as evidence and kind 1 as assumptions, while the kind 2 nodes
  // appear in neither.
  EXPECT_NE(r.find("\"evidence\":[[1,2],[1,4]],\"assumptions\":[[1,3]],"
                   "\"metadata\":{\"derivation_id\":[1,6]}"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("\"approximate\":true,\"exactness\":\"approximate\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"derivation\":{\"id\":[1,6]"), std::string::npos) << r;

  // A snapshot node gives its revision.
  Rc<Derivation> snap = node(2, 7, {});
  snap->operation = arc_str_from("snapshot");
  snap->revision = 9;
  value.derivation = snap;
  // The trailing comma keeps a longer number such as 90 from matching.
  EXPECT_NE(inspect(value).find("\"revision\":9,"), std::string::npos);
}

TEST_F(InspectTest, ACapabilityShowsItsCellAndRights) {
  Slot cap = root(num(1));
  const std::string id = std::to_string(capability(cap).cell->cell_id);
  // These fields describe the cell, not the capability, so the same prefix holds for the root and
  // for the reader granted from it. Here kind comes first, unlike in the record of a plain value.
  const std::string prefix = "{\"kind\":\"shared_information\",\"record_schema\":1,"
                             "\"id\":\"shared/" +
                             id +
                             "\",\"transport_status\":\"ok\",\"domain_status\":\"available\","
                             "\"payload\":null,\"error\":null,\"evidence\":[],\"assumptions\":[],"
                             "\"exactness\":\"exact\",\"metadata\":{\"identity\":" +
                             id + ",\"revision\":0},\"identity\":" + id + ",\"revision\":0,";
  // The root capability has the admin right alone; reading takes a grant.
  EXPECT_EQ(inspect(cap), prefix + "\"can_read\":false,\"can_observe\":false,\"can_admin\":true}");
  Slot reader = granted(cap, "read");
  EXPECT_EQ(inspect(reader),
            prefix + "\"can_read\":true,\"can_observe\":false,\"can_admin\":false}");
  ok("revoke", {cap});
  // Inspecting a revoked capability still succeeds. The cell's identity and revision stay visible
  // and all three rights turn false.
  EXPECT_EQ(inspect(cap), prefix + "\"can_read\":false,\"can_observe\":false,\"can_admin\":false}");
}

}  // namespace
}  // namespace tuvo::vm::testing::information_inspect_test
