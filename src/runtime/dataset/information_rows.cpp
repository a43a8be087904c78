// Information rows: the bare and document forms of a row text, the binding maps, and the
// decoder that rebuilds a row's value and provenance in a machine.
#include "runtime/dataset/information_rows.hpp"

#include <algorithm>

#include "runtime/dataset/canonical_decimal.hpp"
#include "vm/info/information_codec.hpp"
#include "vm/info/json_tree.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation_import.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/runtime_entry.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::runtime {

namespace {

namespace codec = vm::information_codec;
using codec::TaggedKind;
using vm::Derivation;
using vm::JsonValue;
using vm::Rc;
using vm::Slot;
using vm::SlotResult;
using vm::Variant;

// The third element of every binding text. `check_binding` compares it with the table the text
// stands in, so a joint binding placed among the dependencies is refused as Corruption.
constexpr std::string_view kDependencyWord = "dependency";
constexpr std::string_view kJointWord = "joint";
// Shared by `build_row_evidence` and `decode_row_value`. Both count the root as depth 0 and refuse
// only depths above this value, so the limit itself still passes.
constexpr uint64_t kMaxDepth = codec::kMaxInformationDepth;
// Open arrays and objects a row text may need: three per map level of a value 64 deep, the
// deepest leaf and the document around it.
constexpr uint64_t kRowTextMaxOpen = 3 * (kMaxDepth + 1) + 16;

Unexpected<ErrorCode> fail(ErrorCode e) { return unexpected(e); }

// A null string reads as empty, so stored nodes do not tell an absent label or reason from an
// empty one.
std::string_view text_of(const Rc<vm::StringObject>& s) {
  return s ? s->view() : std::string_view();
}

// The Tagged value of a whole text, when it is one.
std::optional<Tagged> read_bare(std::string_view text) {
  // A text that fails either step is not an error here: callers take the empty result to mean the
  // document form and go on to read it as such.
  auto json = vm::read_json(text, kRowTextMaxOpen);
  if (!json) return std::nullopt;
  auto tagged = codec::tagged_from_json(*json);
  if (!tagged) return std::nullopt;
  return std::move(*tagged);
}

// Looks at the slot's own value only, not at what an array or map holds. A distribution counts
// too, since it is a Possibility that has weights.
bool has_information_part(const Slot& s) {
  return s.value.is(Variant::Possibility) || s.value.is(Variant::JointState);
}

// The tape attachments a stored node has no member for.
bool has_tape_links(const Derivation& d) {
  // An operation code with all bits set stands for no tape operation, so a node passes only with
  // that code and all four links empty.
  return d.tape_lhs || d.tape_rhs || d.tape_lhs_node || d.tape_rhs_node ||
         d.tape_op != ~uint32_t{0};
}

// Copies the live node into its stored form. `inputs` must already be positions in the row's node
// list. The revision becomes decimal text, which `build_nodes` reads back with
// `parse_canonical_decimal`.
Node node_record(const Derivation& d, std::vector<uint64_t> inputs) {
  Node n;
  n.revision = std::to_string(d.revision);
  n.kind = d.kind;
  n.operation = std::string(text_of(d.operation));
  n.inputs = std::move(inputs);
  n.label = std::string(text_of(d.label));
  n.function = std::string(text_of(d.function));
  n.line = d.line;
  n.exactness = d.exactness;
  n.details = std::string(text_of(d.summary));
  n.outcome = d.outcome;
  n.reason = std::string(text_of(d.reason));
  return n;
}

// Lists `root` and every node below it not yet listed, inputs first.
ErrorCode add_nodes(RowNodeList& list, const Rc<Derivation>& root) {
  // Cells of one row can share provenance, and the list is common to the whole row, so a node
  // listed for an earlier cell keeps its position and is not walked again.
  if (list.index.count(root.get())) return ErrorCode::Ok;
  struct Entry {
    const Derivation* node;
    size_t next;
  };
  // Depth-first walk with an explicit stack, so a long provenance chain cannot exhaust the call
  // stack. For a root R with inputs A and B, A is listed as 0, B as 1, and R as 2 with inputs {0,
  // 1}.
  std::vector<Entry> stack{{root.get(), 0}};
  // The nodes now on the stack. A child found here but not yet in the index is an ancestor of the
  // node being read, which is how a cycle shows.
  std::unordered_map<const Derivation*, bool> open{{root.get(), true}};
  while (!stack.empty()) {
    Entry& top = stack.back();
    const Derivation& d = *top.node;
    // `next` is 0 only on the first visit, so each node is tested once, before anything below it
    // is listed.
    if (top.next == 0 && has_tape_links(d)) return ErrorCode::UnsupportedValue;
    if (top.next < d.inputs.size()) {
      // `next` moves on before the descent, so when the child is done the walk resumes at the
      // following input. The `push_back` below may move the entries, so `top` must not be used
      // after it.
      const Derivation* child = d.inputs[top.next++].get();
      // Null inputs are skipped here and again when the record is made, so a stored node may have
      // fewer inputs than the live one.
      if (!child || list.index.count(child)) continue;
      if (open.count(child)) return ErrorCode::UnsupportedValue;  // a cycle
      open.emplace(child, true);
      stack.push_back(Entry{child, 0});
      continue;
    }
    // Tested before the append, so a list of exactly `kRowNodeLimit` nodes is accepted and the
    // next node fails. The count covers the whole row, not one cell.
    if (list.nodes.size() >= kRowNodeLimit) return ErrorCode::Limit;
    std::vector<uint64_t> inputs;
    inputs.reserve(d.inputs.size());
    for (const Rc<Derivation>& input : d.inputs) {
      // The lookup cannot miss: a node gets here only after each of its non-null inputs was found
      // in the index or was itself listed.
      if (input) inputs.push_back(list.index.at(input.get()));
    }
    // The size before the append is the position the node is about to take, so this line must stay
    // ahead of the `push_back`.
    list.index.emplace(&d, list.nodes.size());
    list.nodes.push_back(node_record(d, std::move(inputs)));
    open.erase(&d);
    stack.pop_back();
  }
  return ErrorCode::Ok;
}

JsonValue table_json(const RowTable& table) {
  vm::JsonObject members;
  for (const auto& [key, text] : table) members.emplace_back(key, JsonValue::of_string(text));
  return JsonValue::of_object(std::move(members));
}

}  // namespace

Expected<std::string, ErrorCode> document_json_text(const JsonValue& json) {
  std::string out;
  if (!vm::write_json(json, out)) return fail(ErrorCode::Schema);
  return out;
}

// ---- Writing ---------------------------------------------------------------------------------

Expected<Evidence, ErrorCode> build_row_evidence(RowEncodingContext& ctx, const Slot& value,
                                                 bool snapshot, RowNodeList& list,
                                                 uint64_t depth) {
  if (depth > kMaxDepth) return fail(ErrorCode::Limit);
  // Nothing below copies these three into the evidence, so a value that has one is refused rather
  // than written without it.
  if (value.information || value.claim || value.planned_effect) {
    return fail(ErrorCode::UnsupportedValue);
  }
  // The flag passes down to all children and is also raised by the value's own node. Only that
  // node's operation counts: a "snapshot" found among its inputs does not raise the flag.
  const bool flag =
      snapshot || (value.derivation && text_of(value.derivation->operation) == "snapshot");
  Evidence e;
  const vm::Value& v = value.value;
  if (v.is(Variant::Map)) {
    std::vector<std::pair<std::string, Slot>> entries;
    {
      // The entries are copied under the lock and the recursion starts after it is released, so no
      // container lock is held while a child takes its own.
      vm::SharedMap& map = *v.get<Variant::Map>();
      auto guard = map.lock.lock("map lock poisoned");
      for (const vm::MapEntry& entry : map.object.entries) {
        entries.emplace_back(std::string(entry.key->view()), entry.value);
      }
    }
    // Evidence children have no keys and are matched to map entries by position. Sorting by key
    // bytes gives the strictly ascending order that `decode_row_value` demands, so child k belongs
    // to entry k.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, item] : entries) {
      auto child = build_row_evidence(ctx, item, flag, list, depth + 1);
      if (!child) return child;
      e.children.push_back(std::move(*child));
    }
  } else if (v.is(Variant::Array)) {
    std::vector<Slot> items;
    {
      vm::SharedArray& array = *v.get<Variant::Array>();
      auto guard = array.lock.lock("array lock poisoned");
      items.assign(array.object.slots().begin(), array.object.slots().end());
    }
    for (const Slot& item : items) {
      auto child = build_row_evidence(ctx, item, flag, list, depth + 1);
      if (!child) return child;
      e.children.push_back(std::move(*child));
    }
  } else if (has_information_part(value)) {
    if (!flag) return fail(ErrorCode::UnsupportedValue);
    // Joint states are recorded in the order of this walk: map entries by sorted key, array items
    // by position. Only the value is handed to the handle's slot, not the derivation of the slot
    // it came from.
    if (v.is(Variant::JointState)) ctx.joint_handles.push_back(Slot(v));
  }
  if (value.derivation) {
    // The children's nodes were added first, so nodes they share with this value already have
    // their positions and only the rest is appended.
    if (ErrorCode c = add_nodes(list, value.derivation); c != ErrorCode::Ok) return fail(c);
    e.node = list.index.at(value.derivation.get());
  }
  return e;
}

// The members are given in byte order of their keys, as the row text has them. `decode_document`
// compares this output byte for byte with the stored text, so a change to the members or their
// order makes rows already stored unreadable.
Expected<std::string, ErrorCode> encode_information_document(const Row& row) {
  vm::JsonArray nodes;
  nodes.reserve(row.nodes.size());
  for (const Node& n : row.nodes) nodes.push_back(codec::node_to_json(n));
  return document_json_text(JsonValue::of_object(
      {{"dependencies", table_json(row.dependencies)},
       {"evidence", codec::evidence_to_json(row.evidence)},
       {"format", JsonValue::of_string(row.format)},
       {"nodes", JsonValue::of_array(std::move(nodes))},
       {"relationships", table_json(row.relationships)},
       {"value", codec::tagged_to_json(row.value)}}));
}

Expected<Row, ErrorCode> read_information_document(std::string_view bytes) {
  // Syntax errors and a wrong record shape both come back as Corruption. The format word and the
  // exact spelling of the text are not checked here; `decode_document` does both.
  auto json = vm::read_json(bytes, kRowTextMaxOpen);
  if (!json) return fail(ErrorCode::Corruption);
  auto row = codec::row_from_json(*json);
  if (!row) return fail(ErrorCode::Corruption);
  return std::move(*row);
}

Expected<std::string, ErrorCode> encode_information_row(RowEncodingContext& ctx,
                                                        const Slot& value) {
  if (!value.value.is(Variant::Map)) return fail(ErrorCode::Type);
  // If either step fails, for whatever reason, the row is written as a document instead, and any
  // error the caller sees comes from that second attempt.
  if (auto plain = codec::encode_information(value, 0)) {
    if (auto text = codec::tagged_to_text(*plain)) return std::move(*text);
  }
  auto tagged = encode_row_value(ctx, value, 0);
  if (!tagged) return fail(tagged.error());
  RowNodeList list;
  // The root has nothing above it, so the flag starts false and a "snapshot" node on the root or
  // further down must raise it.
  auto evidence = build_row_evidence(ctx, value, false, list, 0);
  if (!evidence) return fail(evidence.error());
  Row row;
  row.format = std::string(codec::kInformationRowFormat);
  row.value = std::move(*tagged);
  row.evidence = std::move(*evidence);
  row.nodes = std::move(list.nodes);
  return encode_information_document(row);
}

// ---- Bindings ----------------------------------------------------------------------------------

std::string binding_text(std::string_view source_id, std::string_view batch_id,
                         std::string_view kind_word, std::string_view key) {
  // For source "s1", batch "b1", the dependency word and key "3" the result is
  // ["s1","b1","dependency","3"]. Rows decoded with the same context share identities by this
  // text, so equal parts must give equal bytes.
  std::string out;
  vm::JsonArray parts;
  for (std::string_view s : {source_id, batch_id, kind_word, key}) {
    parts.push_back(JsonValue::of_string(std::string(s)));
  }
  vm::write_json(JsonValue::of_array(std::move(parts)), out);  // strings always write
  return out;
}

namespace {

ErrorCode check_binding(const std::string& key, const std::string& text,
                        std::string_view kind_word) {
  // The local key and the fourth element must both be canonical decimals and give Schema when they
  // are not; every other defect of a binding gives Corruption.
  if (!parse_canonical_decimal(key)) return ErrorCode::Schema;
  auto json = vm::read_json(text);
  if (!json || json->type != JsonValue::Type::Array || json->array.size() != 4) {
    return ErrorCode::Corruption;
  }
  for (const JsonValue& part : json->array) {
    if (part.type != JsonValue::Type::String) return ErrorCode::Corruption;
  }
  const auto& p = json->array;
  // The source id and the batch id must each have 1 to 128 bytes.
  for (int k = 0; k < 2; ++k) {
    if (p[k].text.empty() || p[k].text.size() > 128) return ErrorCode::Corruption;
  }
  if (p[2].text != kind_word) return ErrorCode::Corruption;
  if (!parse_canonical_decimal(p[3].text)) return ErrorCode::Schema;
  // Writing the four parts again refuses other spellings of the same array. A space after a comma,
  // for example, parses well but does not come back, so one binding cannot appear under two
  // different map keys.
  if (binding_text(p[0].text, p[1].text, p[2].text, p[3].text) != text) {
    return ErrorCode::Corruption;
  }
  return ErrorCode::Ok;
}

}  // namespace

Expected<BindingMaps, ErrorCode> parse_binding_maps(std::string_view text) {
  auto json = vm::read_json(text);
  if (!json || json->type != JsonValue::Type::Array || json->array.size() != 2) {
    return fail(ErrorCode::Corruption);
  }
  BindingMaps maps;
  // The position in the outer array decides the meaning: element 0 holds the dependencies, element
  // 1 the joints.
  RowTable* tables[2] = {&maps.dependencies, &maps.joints};
  for (int k = 0; k < 2; ++k) {
    const JsonValue& object = json->array[k];
    if (object.type != JsonValue::Type::Object) return fail(ErrorCode::Corruption);
    for (const auto& [key, value] : object.object) {
      if (value.type != JsonValue::Type::String) return fail(ErrorCode::Corruption);
      (*tables[k])[key] = value.text;
    }
  }
  // The maps must write back to exactly the text read. A key given twice leaves one entry in its
  // map, so the text written again would differ and be refused.
  auto again = codec::row_tables_to_text(maps.dependencies, maps.joints);
  if (!again || *again != text) return fail(ErrorCode::Corruption);
  for (const auto& [key, binding] : maps.dependencies) {
    if (ErrorCode e = check_binding(key, binding, kDependencyWord); e != ErrorCode::Ok) {
      return fail(e);
    }
  }
  for (const auto& [key, binding] : maps.joints) {
    if (ErrorCode e = check_binding(key, binding, kJointWord); e != ErrorCode::Ok) return fail(e);
  }
  return maps;
}

Expected<std::string, ErrorCode> attach_row_bindings(std::string_view row_text,
                                                     std::string_view maps_text) {
  // A bare row has no ids to bind, so `maps_text` is not looked at in this case.
  if (read_bare(row_text)) return std::string(row_text);
  auto row = read_information_document(row_text);
  if (!row) return fail(ErrorCode::Corruption);
  auto maps = parse_binding_maps(maps_text);
  if (!maps) return fail(maps.error());
  // Only the bindings of ids the value uses are copied, not the whole maps. `decode_document`
  // relies on this to detect surplus entries in a stored row.
  if (ErrorCode e = codec::collect_row_tables(row->value, maps->dependencies, maps->joints,
                                              row->dependencies, row->relationships);
      e != ErrorCode::Ok) {
    return fail(e);
  }
  return encode_information_document(*row);
}

// ---- Decoding -----------------------------------------------------------------------------------

ErrorCode check_row_evidence(const Tagged& value, const Evidence& evidence,
                             const std::vector<Node>& nodes, bool snapshot,
                             std::vector<bool>& reached) {
  // Value and evidence are walked side by side, and the flag follows the same rule as in
  // `build_row_evidence`, so what that function accepts also passes here.
  bool flag = snapshot;
  if (evidence.node) {
    const uint64_t at = *evidence.node;
    if (at >= nodes.size()) return ErrorCode::Corruption;
    flag = flag || nodes[at].operation == "snapshot";
    // Lets a caller pass an empty vector. Flags already set are kept, since the whole tree adds to
    // the same vector.
    if (reached.size() < nodes.size()) reached.resize(nodes.size(), false);
    std::vector<uint64_t> stack;
    if (!reached[at]) {
      // A node is marked when it is pushed, so it enters a stack once for the whole row, however
      // many cells share it, and a loop among stored inputs still ends.
      reached[at] = true;
      stack.push_back(at);
    }
    while (!stack.empty()) {
      const uint64_t n = stack.back();
      stack.pop_back();
      for (uint64_t input : nodes[n].inputs) {
        if (input >= nodes.size()) return ErrorCode::Corruption;
        if (!reached[input]) {
          reached[input] = true;
          stack.push_back(input);
        }
      }
    }
  }
  // These three kinds need a snapshot above them or on their own node; other kinds are accepted
  // with or without one.
  switch (value.kind) {
    case TaggedKind::Possibility:
    case TaggedKind::Distribution:
    case TaggedKind::FiniteJoint:
      if (!flag) return ErrorCode::Corruption;
      break;
    default: break;
  }
  if (value.kind == TaggedKind::Array) {
    if (evidence.children.size() != value.items.size()) return ErrorCode::Corruption;
    for (size_t k = 0; k < value.items.size(); ++k) {
      if (ErrorCode e = check_row_evidence(value.items[k], evidence.children[k], nodes, flag,
                                           reached);
          e != ErrorCode::Ok) {
        return e;
      }
    }
    return ErrorCode::Ok;
  }
  if (value.kind == TaggedKind::Map) {
    if (evidence.children.size() != value.entries.size()) return ErrorCode::Corruption;
    for (size_t k = 0; k < value.entries.size(); ++k) {
      if (ErrorCode e = check_row_evidence(value.entries[k].second, evidence.children[k], nodes,
                                           flag, reached);
          e != ErrorCode::Ok) {
        return e;
      }
    }
    return ErrorCode::Ok;
  }
  // A leaf has nothing for child evidence to describe, so any children mean that the two trees
  // differ in shape.
  return evidence.children.empty() ? ErrorCode::Ok : ErrorCode::Corruption;
}

namespace {

// The array is frozen once its items are in place, as `decode_row_value` does with maps.
SlotResult frozen_array(vm::Vm& vm, std::vector<Slot> items) {
  SlotResult r = vm::array_value_from_slots(vm.heap, std::move(items));
  if (r.ok()) r.slot.value.get<Variant::Array>()->object.frozen = true;
  return r;
}

// The decoded possibility or distribution joined to the dependency of its binding.
SlotResult bind_dependency(RowDecodeContext& ctx, const std::string& binding, Slot built,
                           vm::Vm& vm) {
  // The first use of a binding in this context sets the dependency's identity, and later uses take
  // it over. If the first possibility was made with id 7 and a later one under the same binding
  // with id 8, the later one is returned with id 7 and both refer to one dependency.
  const vm::Possibility& p = *built.value.get<Variant::Possibility>();
  auto it = ctx.dependencies.find(binding);
  if (it == ctx.dependencies.end()) {
    RowDecodeContext::Dependency d{p.id, p.alternatives.size(), p.weights};
    // An estimate of the entry's size: a 40-byte binding with three weights is charged 40 + 96 +
    // 24 = 160 bytes. The charge comes before the insert, so a refusal leaves no entry behind.
    const uint64_t bytes = binding.size() + 96 + 8 * (p.weights ? p.weights->size() : 0);
    if (ErrorCode e = ctx.meter.add(bytes); e != ErrorCode::Ok) return e;
    ctx.dependencies.emplace(binding, std::move(d));
    return built;
  }
  const RowDecodeContext::Dependency& d = it->second;
  // Sharing an identity requires the same number of alternatives, and weights on both sides or on
  // neither. The alternatives' values are not compared and may differ.
  if (d.alternatives != p.alternatives.size() || d.weights.has_value() != p.weights.has_value()) {
    return ErrorCode::UnsupportedOperation;
  }
  // Weights must be equal exactly, with no tolerance.
  if (d.weights && !std::equal(d.weights->begin(), d.weights->end(), p.weights->begin())) {
    return ErrorCode::UnsupportedOperation;
  }
  // The identity is changed on a copy, because `p` refers to the object `built` still holds.
  vm::Possibility shared = p;
  shared.id = d.identity;
  return vm::possibility_slot(vm, std::move(shared));
}

SlotResult bind_relationship(RowDecodeContext& ctx, const std::string& binding,
                             const Tagged& leaf, Slot built) {
  // The leaf's text is an id local to its row, so one relationship may be "2" in one row and "5"
  // in another. With both set to "1", the comparison below covers only the content of the joint.
  Tagged normalised = leaf;
  normalised.text.assign(1, '1');  // (assigning a literal trips a false -Wrestrict)
  auto it = ctx.relationships.find(binding);
  if (it == ctx.relationships.end()) {
    // Charged before the insert, as for dependencies: a 40-byte binding and ten joint rows cost 40
    // + 256 + 640 = 936.
    if (ErrorCode e = ctx.meter.add(binding.size() + 256 + 64 * leaf.joint_rows.size());
        e != ErrorCode::Ok) {
      return e;
    }
    ctx.relationships.emplace(binding, RowDecodeContext::Relationship{std::move(normalised), built});
    return built;
  }
  if (!tagged_equal(it->second.normalised, normalised)) return ErrorCode::Corruption;
  // The joint built for this leaf is dropped and the first one returned, so all uses of the
  // relationship hold the same joint state.
  return it->second.joint;
}

SlotResult decode_leaf(RowDecodeContext& ctx, const Row& row, const Tagged& leaf, vm::Vm& vm) {
  // Tested before the rebuild, so an oversized joint costs no work in the machine.
  if (leaf.kind == TaggedKind::FiniteJoint && leaf.joint_rows.size() > kRowLeafEntryLimit) {
    return ErrorCode::Limit;
  }
  SlotResult built = rebuild_information_leaf(leaf, vm);
  if (!built.ok()) return built;
  // The rebuilt leaf is turned back into its Tagged form and must equal the stored one, so a leaf
  // that the machine would hold differently is refused.
  auto again = leaf_to_tagged(built.slot, leaf);
  if (!again) return again.error();
  if (!tagged_equal(*again, leaf)) return ErrorCode::Corruption;
  switch (leaf.kind) {
    case TaggedKind::Possibility:
    case TaggedKind::Distribution: {
      // The leaf's text is the local id; this row's own table turns it into the binding text under
      // which the context shares identities across rows.
      auto member = row.dependencies.find(leaf.text);
      if (member == row.dependencies.end()) return ErrorCode::Corruption;
      return bind_dependency(ctx, member->second, std::move(built.slot), vm);
    }
    case TaggedKind::FiniteJoint: {
      auto member = row.relationships.find(leaf.text);
      if (member == row.relationships.end()) return ErrorCode::Corruption;
      return bind_relationship(ctx, member->second, leaf, std::move(built.slot));
    }
    default: return built;
  }
}

}  // namespace

SlotResult decode_row_value(RowDecodeContext& ctx, const Row& row, const Tagged& value,
                            const Evidence& evidence, const std::vector<Rc<Derivation>>& nodes,
                            vm::Vm& vm, uint64_t depth) {
  if (depth > kMaxDepth) return ErrorCode::Limit;
  SlotResult out = ErrorCode::Ok;
  if (value.kind == TaggedKind::Array) {
    // Children are read by index below, so the sizes must agree even when `check_row_evidence` was
    // not called first.
    if (evidence.children.size() != value.items.size()) return ErrorCode::Corruption;
    std::vector<Slot> items;
    items.reserve(value.items.size());
    for (size_t k = 0; k < value.items.size(); ++k) {
      SlotResult item =
          decode_row_value(ctx, row, value.items[k], evidence.children[k], nodes, vm, depth + 1);
      if (!item.ok()) return item;
      items.push_back(std::move(item.slot));
    }
    out = frozen_array(vm, std::move(items));
  } else if (value.kind == TaggedKind::Map) {
    if (evidence.children.size() != value.entries.size()) return ErrorCode::Corruption;
    // Keys must be strictly ascending, which also refuses duplicates: "a" followed by "a" fails
    // because neither is less than the other.
    for (size_t k = 1; k < value.entries.size(); ++k) {
      if (!(value.entries[k - 1].first < value.entries[k].first)) return ErrorCode::Corruption;
    }
    auto map = vm::new_map(vm.heap, value.entries.size());
    if (!map) return map.error();
    for (size_t k = 0; k < value.entries.size(); ++k) {
      SlotResult entry = decode_row_value(ctx, row, value.entries[k].second,
                                          evidence.children[k], nodes, vm, depth + 1);
      if (!entry.ok()) return entry;
      if (ErrorCode e = vm::map_insert(*map, value.entries[k].first, std::move(entry.slot), false);
          e != ErrorCode::Ok) {
        return e;
      }
    }
    // Frozen only after the last insert and before the map is moved into its shared object.
    map->frozen = true;
    out = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
  } else {
    if (!evidence.children.empty()) return ErrorCode::Corruption;
    out = decode_leaf(ctx, row, value, vm);
  }
  if (!out.ok()) return out;
  if (evidence.node) {
    if (*evidence.node >= nodes.size()) return ErrorCode::Corruption;
    // The node is set on the returned slot, not on the joint kept in the context, so two uses of
    // one relationship can each have their own provenance.
    out.slot.derivation = nodes[*evidence.node];
  }
  return out;
}

namespace {

SlotResult decode_bare(const Tagged& tagged, std::string_view text, vm::Vm& vm) {
  if (tagged.kind != TaggedKind::Map) return ErrorCode::Corruption;
  SlotResult value = codec::decode_information(tagged, vm, false, 0);
  if (!value.ok()) {
    const ErrorCode e = value.error();
    // Lack of memory and an exceeded limit are passed on as they are, so that they are not
    // mistaken for bad data; other failures are reported as Corruption.
    return e == ErrorCode::Oom || e == ErrorCode::Limit ? e : ErrorCode::Corruption;
  }
  if (!value.slot.value.is(Variant::Map)) return ErrorCode::Corruption;
  // The check goes through the live value: it is encoded again and must give the stored bytes, so
  // a text that decodes but is not the form the encoder writes is refused.
  auto again = codec::encode_information(value.slot, 0);
  if (!again) return ErrorCode::Corruption;
  auto again_text = codec::tagged_to_text(*again);
  if (!again_text || *again_text != text) return ErrorCode::Corruption;
  return value;
}

// The row's provenance nodes, made in the machine in list order.
Expected<std::vector<Rc<Derivation>>, ErrorCode> build_nodes(const std::vector<Node>& list,
                                                             vm::Vm& vm) {
  std::vector<Rc<Derivation>> built;
  built.reserve(list.size());
  for (const Node& n : list) {
    if (n.kind >= 8 || n.exactness >= 3 || n.outcome >= 4) return fail(ErrorCode::Corruption);
    Derivation d;
    for (uint64_t input : n.inputs) {
      // An input may name only a node already built. With two nodes built, 0 and 1 are valid and
      // 2, the node itself, is not. This rules out cycles and relies on the inputs-first order of
      // `add_nodes`.
      if (input >= built.size()) return fail(ErrorCode::Corruption);
      d.inputs.push_back(built[input]);
    }
    const auto revision = parse_canonical_decimal(n.revision);
    if (!revision) return fail(ErrorCode::Schema);
    d.revision = *revision;
    d.kind = n.kind;
    d.exactness = n.exactness;
    d.outcome = n.outcome;
    d.line = n.line;
    d.operation = vm::arc_str_from(n.operation);
    d.label = vm::arc_str_from(n.label);
    d.function = vm::arc_str_from(n.function);
    d.summary = vm::arc_str_from(n.details);
    d.reason = vm::arc_str_from(n.reason);
    auto node = vm::import_derivation(vm, std::move(d));
    if (!node) return fail(node.error());
    built.push_back(std::move(*node));
  }
  return built;
}

// The checks on text, bindings and evidence all come before `build_nodes`, so a document they
// refuse creates nothing in the machine.
SlotResult decode_document(RowDecodeContext& ctx, std::string_view text, vm::Vm& vm) {
  auto row = read_information_document(text);
  if (!row) return ErrorCode::Corruption;
  if (row->format != codec::kInformationRowFormat) return ErrorCode::Schema;
  if (row->value.kind != TaggedKind::Map || row->nodes.size() > kRowNodeLimit) {
    return ErrorCode::Corruption;
  }
  auto again = encode_information_document(*row);
  if (!again) return again.error();
  if (*again != text) return ErrorCode::Corruption;

  // The row's own two tables are written as a pair, so `parse_binding_maps` can apply to them the
  // same rules as to a pair supplied from outside.
  auto pair = codec::row_tables_to_text(row->dependencies, row->relationships);
  if (!pair) return pair.error();
  if (auto maps = parse_binding_maps(*pair); !maps) return maps.error();
  // The bindings are removed and then attached again from that pair. Only ids the value uses are
  // copied back, so a table entry that nothing uses is missing from the result and the comparison
  // fails.
  Row emptied = *row;
  emptied.dependencies.clear();
  emptied.relationships.clear();
  auto emptied_text = encode_information_document(emptied);
  if (!emptied_text) return emptied_text.error();
  auto attached = attach_row_bindings(*emptied_text, *pair);
  if (!attached) return attached.error();
  if (*attached != text) return ErrorCode::Corruption;

  std::vector<bool> reached(row->nodes.size(), false);
  if (ErrorCode e = check_row_evidence(row->value, row->evidence, row->nodes, false, reached);
      e != ErrorCode::Ok) {
    return e;
  }
  // Each stored node must be reachable from some evidence entry; a single unused node makes the
  // whole row Corruption.
  if (std::find(reached.begin(), reached.end(), false) != reached.end()) {
    return ErrorCode::Corruption;
  }
  auto nodes = build_nodes(row->nodes, vm);
  if (!nodes) return nodes.error();
  return decode_row_value(ctx, *row, row->value, row->evidence, *nodes, vm, 0);
}

}  // namespace

SlotResult decode_information_row(RowDecodeContext& ctx, std::string_view text, vm::Vm& vm) {
  if (text.size() > kRowTextLimit) return ErrorCode::Limit;
  // Once the text reads as a Tagged value, the bare form is settled: a failure in `decode_bare` is
  // final and the document form is not tried.
  if (auto bare = read_bare(text)) return decode_bare(*bare, text, vm);
  return decode_document(ctx, text, vm);
}

}  // namespace tuvo::runtime
