// Reading Tagged and the records stored beside it from a JSON tree. Every record takes an
// object form (each declared key exactly once, nothing else) or an array of its field values
// in declared order; a Tagged also names its variant with "tag".
#include <array>

#include "vm/info/tagged.hpp"

namespace tuvo::vm::information_codec {

namespace {

using Member = std::pair<std::string, JsonValue>;
// The result of a reading step: the value, or the message of the first refusal met. The error type
// is the same for each T, so a refusal from one step can be handed on by a step that returns
// something else.
template <class T>
using Read = Expected<T, std::string>;

// The position of a name is the numeric value of its TaggedKind: "definite" stands at position 7
// and TaggedKind::Definite is 7. `tag_of` searches from text to position and `tagged_tag_name`
// indexes the other way, so a reordering here without the same change in the enum would swap
// variants in both directions.
constexpr std::array<std::string_view, kTaggedKindCount> kTagNames = {
    "null", "bool", "string", "number", "array", "map", "state",
    "definite", "possibility", "distribution", "finite_joint"};

// Wraps a message so that one return statement fits any Read<T>; callers pass on an inner failure
// as `refuse(x.error())`, which keeps the innermost message unchanged.
Unexpected<std::string> refuse(std::string why) { return unexpected(std::move(why)); }

// The declared fields of a record, bound to their JSON values in declared order; an optional
// field that is absent is bound to null.
Read<std::vector<const JsonValue*>> bind_members(const std::vector<const Member*>& members,
                                                 const std::vector<std::string_view>& names,
                                                 const std::vector<bool>& optional = {}) {
  // A null pointer means "not seen yet". The pointers lead into the caller's JSON tree, so the
  // tree must outlive the result.
  std::vector<const JsonValue*> bound(names.size(), nullptr);
  for (const Member* m : members) {
    size_t k = 0;
    while (k < names.size() && names[k] != m->first) ++k;
    if (k == names.size()) return refuse("undeclared key \"" + m->first + "\"");
    // A member whose value is JSON null still leaves a non-null pointer here, so writing a key
    // twice is refused even if its first value was null.
    if (bound[k]) return refuse("repeated key \"" + m->first + "\"");
    bound[k] = &m->second;
  }
  for (size_t k = 0; k < names.size(); ++k) {
    // `optional` may be shorter than `names`; positions beyond its end count as required. The
    // default empty list therefore makes each field required, and a successful result then holds
    // no null pointer.
    if (!bound[k] && !(k < optional.size() && optional[k])) {
      return refuse("missing key \"" + std::string(names[k]) + "\"");
    }
  }
  return bound;
}

Read<std::vector<const JsonValue*>> bind_fields(const JsonValue& j,
                                                const std::vector<std::string_view>& names,
                                                const std::vector<bool>& optional = {}) {
  if (j.type == JsonValue::Type::Array) {
    // The array form has no way to leave a field out: an optional one must be written as null to
    // hold its place. An Evidence without a node is thus [null, []], while the object form may
    // drop "node" altogether.
    if (j.array.size() != names.size()) return refuse("wrong number of fields");
    std::vector<const JsonValue*> bound;
    for (const JsonValue& v : j.array) bound.push_back(&v);
    return bound;
  }
  if (j.type != JsonValue::Type::Object) return refuse("a record must be an object or an array");
  std::vector<const Member*> members;
  // Member has to be the exact element type of the object's container. With another type the loop
  // reference would bind to a converted temporary, and the address stored here would dangle.
  for (const Member& m : j.object) members.push_back(&m);
  return bind_members(members, names, optional);
}

// The null check covers an optional field that was absent, which is then refused like a value of
// the wrong type. The text is copied, so the result does not depend on the tree.
Read<std::string> as_string(const JsonValue* j) {
  if (!j || j->type != JsonValue::Type::String) return refuse("a string was expected");
  return j->text;
}
Read<uint64_t> as_u64(const JsonValue* j) {
  // Only the parser's Unsigned type passes. A number held as Signed or Float is refused even if
  // its value is whole.
  if (!j || j->type != JsonValue::Type::Unsigned) return refuse("an unsigned integer was expected");
  return j->u;
}
Read<uint32_t> as_u32(const JsonValue* j) {
  auto n = as_u64(j);
  if (!n) return refuse(n.error());
  // Checked before the cast, which would otherwise wrap: 4294967295 passes, while 4294967296 is
  // refused instead of becoming 0.
  if (*n > 0xFFFFFFFFu) return refuse("an unsigned 32-bit integer was expected");
  return static_cast<uint32_t>(*n);
}
// Lends the tree's own array instead of copying it. Callers write `**arr`: the first star opens
// the Expected, the second follows the pointer.
Read<const JsonArray*> as_array(const JsonValue* j) {
  if (!j || j->type != JsonValue::Type::Array) return refuse("an array was expected");
  return &j->array;
}
Read<Real> as_real(const JsonValue* j) {
  if (!j) return refuse("a number was expected");
  switch (j->type) {
    // Any string passes at this stage, so a successful read does not mean that the text is a
    // usable float.
    case JsonValue::Type::String: return Real::of_text(j->text);
    // Integers above 2^53 may be rounded by the conversion: 9007199254740993 becomes
    // 9007199254740992.
    case JsonValue::Type::Unsigned: return Real::of_number(static_cast<double>(j->u));
    case JsonValue::Type::Signed: return Real::of_number(static_cast<double>(j->i));
    case JsonValue::Type::Float: return Real::of_number(j->f);
    default: return refuse("a number was expected");
  }
}
Read<std::vector<std::string>> as_strings(const JsonValue* j) {
  auto arr = as_array(j);
  if (!arr) return refuse(arr.error());
  std::vector<std::string> out;
  for (const JsonValue& v : **arr) {
    auto s = as_string(&v);
    if (!s) return refuse(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// A variant named by its tag text, or, inside a Tagged, by its index.
Read<TaggedKind> tag_of(const JsonValue& j, bool nested) {
  if (j.type == JsonValue::Type::String) {
    for (uint32_t k = 0; k < kTaggedKindCount; ++k) {
      if (kTagNames[k] == j.text) return static_cast<TaggedKind>(k);
    }
    return refuse("unknown tag \"" + j.text + "\"");
  }
  // The range check keeps the cast within the declared variants. With `nested` set, 7 selects
  // Definite; on an outermost Tagged the same 7 falls through to "bad tag".
  if (nested && j.type == JsonValue::Type::Unsigned && j.u < kTaggedKindCount) {
    return static_cast<TaggedKind>(j.u);
  }
  return refuse("bad tag");
}

// The order given here is a contract with `fill_fields`, which reads f[k] as the k-th name, and it
// also fixes the length of the array form. A field added or moved here needs the matching change
// there.
std::vector<std::string_view> field_names(TaggedKind kind) {
  switch (kind) {
    case TaggedKind::Null: return {};
    case TaggedKind::Bool:
    case TaggedKind::String:
    case TaggedKind::Definite: return {"value"};
    case TaggedKind::Number: return {"bits"};
    case TaggedKind::Array: return {"items"};
    case TaggedKind::Map: return {"entries"};
    case TaggedKind::State: return {"p", "d_re", "d_im"};
    case TaggedKind::Possibility: return {"dependency_id", "support"};
    case TaggedKind::Distribution: return {"dependency_id", "rows"};
    case TaggedKind::FiniteJoint: return {"relationship_id", "names", "domains", "rows"};
  }
  return {};
}

// Declared ahead because the reading is mutually recursive: `tagged_list` and `fill_fields` call
// it for inner values, and it calls `fill_fields`.
Read<Tagged> read_tagged_json(const JsonValue& j, bool nested);

Read<std::vector<Tagged>> tagged_list(const JsonValue* j) {
  auto arr = as_array(j);
  if (!arr) return refuse(arr.error());
  std::vector<Tagged> out;
  out.reserve((*arr)->size());
  for (const JsonValue& v : **arr) {
    // Elements count as nested, so they may name their variant by index. This holds for Array
    // items, a Possibility's support and the values of a joint row.
    auto t = read_tagged_json(v, true);
    if (!t) return refuse(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// A two-element array.
Read<const JsonArray*> pair_of(const JsonValue& j) {
  if (j.type != JsonValue::Type::Array || j.array.size() != 2) {
    return refuse("a pair must be an array of two elements");
  }
  return &j.array;
}

// Requires exactly as many non-null pointers as `field_names(kind)` has names, which is why f[0]
// to f[3] are used without a check. `read_tagged_json` ensures it by comparing sizes for the array
// form and by binding without optional fields for the object form.
Read<Tagged> fill_fields(TaggedKind kind, const std::vector<const JsonValue*>& f) {
  Tagged t;
  t.kind = kind;
  switch (kind) {
    case TaggedKind::Null: break;
    case TaggedKind::Bool:
      if (f[0]->type != JsonValue::Type::Bool) return refuse("a boolean was expected");
      t.boolean = f[0]->boolean;
      break;
    case TaggedKind::String: {
      auto s = as_string(f[0]);
      if (!s) return refuse(s.error());
      t.text = std::move(*s);
      break;
    }
    case TaggedKind::Number: {
      auto r = as_real(f[0]);
      if (!r) return refuse(r.error());
      t.bits = std::move(*r);
      break;
    }
    case TaggedKind::Array: {
      auto items = tagged_list(f[0]);
      if (!items) return refuse(items.error());
      t.items = std::move(*items);
      break;
    }
    case TaggedKind::Map: {
      auto arr = as_array(f[0]);
      if (!arr) return refuse(arr.error());
      for (const JsonValue& e : **arr) {
        auto pair = pair_of(e);
        if (!pair) return refuse(pair.error());
        auto key = as_string(&(**pair)[0]);
        if (!key) return refuse(key.error());
        auto value = read_tagged_json((**pair)[1], true);
        if (!value) return refuse(value.error());
        // Entries keep their written order and a repeated key is kept as a second entry, unlike in
        // the tables read by `table_from_json`, where a repeat is refused.
        t.entries.push_back(TaggedEntry{std::move(*key), std::move(*value)});
      }
      break;
    }
    case TaggedKind::State: {
      // The targets stand in the order of the State names in `field_names`, so f[0] goes to p,
      // f[1] to d_re and f[2] to d_im.
      Real* parts[3] = {&t.p, &t.d_re, &t.d_im};
      for (int k = 0; k < 3; ++k) {
        auto r = as_real(f[k]);
        if (!r) return refuse(r.error());
        *parts[k] = std::move(*r);
      }
      break;
    }
    case TaggedKind::Definite: {
      auto inner = read_tagged_json(*f[0], true);
      if (!inner) return refuse(inner.error());
      // A Definite shares `items` with Array and Possibility; after a successful read it holds
      // exactly one element.
      t.items.push_back(std::move(*inner));
      break;
    }
    case TaggedKind::Possibility: {
      auto id = as_string(f[0]);
      if (!id) return refuse(id.error());
      t.text = std::move(*id);
      auto support = tagged_list(f[1]);
      if (!support) return refuse(support.error());
      t.items = std::move(*support);
      break;
    }
    case TaggedKind::Distribution: {
      auto id = as_string(f[0]);
      if (!id) return refuse(id.error());
      t.text = std::move(*id);
      auto arr = as_array(f[1]);
      if (!arr) return refuse(arr.error());
      for (const JsonValue& row : **arr) {
        // A distribution row has only the pair form [value, weight]. Joint rows go through
        // `bind_fields` instead and may also be objects.
        auto pair = pair_of(row);
        if (!pair) return refuse(pair.error());
        auto value = read_tagged_json((**pair)[0], true);
        if (!value) return refuse(value.error());
        auto weight = as_real(&(**pair)[1]);
        if (!weight) return refuse(weight.error());
        t.rows.push_back(TaggedRow{std::move(*value), std::move(*weight)});
      }
      break;
    }
    case TaggedKind::FiniteJoint: {
      auto id = as_string(f[0]);
      if (!id) return refuse(id.error());
      t.text = std::move(*id);
      auto names = as_strings(f[1]);
      if (!names) return refuse(names.error());
      t.names = std::move(*names);
      auto domains = as_strings(f[2]);
      if (!domains) return refuse(domains.error());
      t.domains = std::move(*domains);
      auto arr = as_array(f[3]);
      if (!arr) return refuse(arr.error());
      // Names, domains and rows are each read on their own; their lengths are not compared with
      // one another here.
      for (const JsonValue& row : **arr) {
        auto r = joint_row_from_json(row);
        if (!r) return refuse(r.error());
        t.joint_rows.push_back(std::move(*r));
      }
      break;
    }
  }
  return t;
}

// `nested` affects only how this value's own tag may be written; the values inside it are read as
// nested whatever was passed.
Read<Tagged> read_tagged_json(const JsonValue& j, bool nested) {
  if (j.type == JsonValue::Type::Array) {
    // Needed before array[0] is touched below.
    if (j.array.empty()) return refuse("an empty array is no Tagged");
    auto kind = tag_of(j.array[0], nested);
    if (!kind) return refuse(kind.error());
    const auto names = field_names(*kind);
    // One more than the fields, for the tag in front: a State takes 4 elements, a Null only 1.
    if (j.array.size() != names.size() + 1) return refuse("wrong number of fields");
    std::vector<const JsonValue*> fields;
    for (size_t k = 1; k < j.array.size(); ++k) fields.push_back(&j.array[k]);
    return fill_fields(*kind, fields);
  }
  if (j.type != JsonValue::Type::Object) return refuse("a Tagged must be an object or an array");
  const JsonValue* tag = nullptr;
  std::vector<const Member*> others;
  // The tag may stand anywhere among the keys, so the other members are set aside until the
  // variant, and with it the declared names, is known.
  for (const Member& m : j.object) {
    if (m.first == "tag") {
      if (tag) return refuse("a second \"tag\"");
      tag = &m.second;
    } else {
      others.push_back(&m);
    }
  }
  if (!tag) return refuse("missing \"tag\"");
  auto kind = tag_of(*tag, nested);
  if (!kind) return refuse(kind.error());
  // Thus {"tag": "null", "x": 1} reads as Null, while the array form ["null", 1] is refused by the
  // length check above. A second "tag" is still refused, since the loop has already run.
  if (*kind == TaggedKind::Null) return Tagged{};  // further keys are ignored
  auto fields = bind_members(others, field_names(*kind));
  if (!fields) return refuse(fields.error());
  return fill_fields(*kind, *fields);
}

Read<RowTable> table_from_json(const JsonValue* j) {
  if (!j || j->type != JsonValue::Type::Object) return refuse("a table must be an object");
  RowTable table;
  for (const Member& m : j->object) {
    if (m.second.type != JsonValue::Type::String) return refuse("a table value must be a string");
    // `emplace` leaves an existing entry alone and reports false, so without this test a repeated
    // id would silently keep its first description.
    if (!table.emplace(m.first, m.second.text).second) return refuse("repeated key in a table");
  }
  return table;
}

}  // namespace

// Gives an empty view for a value outside the enum. The views refer to string literals, so they
// stay valid for the whole run.
std::string_view tagged_tag_name(TaggedKind kind) noexcept {
  const auto k = static_cast<uint32_t>(kind);
  return k < kTaggedKindCount ? kTagNames[k] : std::string_view();
}

Expected<Tagged, std::string> tagged_from_json(const JsonValue& json) {
  // The outermost value must name its variant by text; an index is accepted only further in.
  return read_tagged_json(json, false);
}

Expected<Tagged, std::string> read_tagged_bytes(std::string_view bytes) {
  auto json = read_json(bytes);
  if (!json) return refuse(json.error().message);
  // The parsed tree ends with this function. That is fine for the result, which holds copies of
  // the strings and numbers and no pointer into the tree.
  return tagged_from_json(*json);
}

Expected<Tagged, std::string> read_tagged(std::string_view text) { return read_tagged_bytes(text); }

Expected<std::vector<Tagged>, std::string> read_tagged_array_bytes(std::string_view bytes) {
  auto json = read_json(bytes);
  if (!json) return refuse(json.error().message);
  if (json->type != JsonValue::Type::Array) return refuse("an array was expected");
  std::vector<Tagged> out;
  for (const JsonValue& v : json->array) {
    // Each element is read as an outermost Tagged, not as the item of an Array variant: [["null"]]
    // gives one Null, whereas [[0]] is refused although 0 is the index of Null.
    auto t = tagged_from_json(v);
    if (!t) return refuse(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Expected<JointRow, std::string> joint_row_from_json(const JsonValue& json) {
  auto f = bind_fields(json, {"values", "weight"});
  if (!f) return refuse(f.error());
  JointRow row;
  // The values are read as nested even when a joint row is read on its own, so index tags are
  // accepted in them.
  auto values = tagged_list((*f)[0]);
  if (!values) return refuse(values.error());
  row.values = std::move(*values);
  auto weight = as_real((*f)[1]);
  if (!weight) return refuse(weight.error());
  row.weight = std::move(*weight);
  return row;
}

Expected<Evidence, std::string> evidence_from_json(const JsonValue& json) {
  // The flags follow the names: "node" may be absent, "children" may not. A leaf therefore still
  // writes an empty list, as in {"children": []}.
  auto f = bind_fields(json, {"node", "children"}, {true, false});
  if (!f) return refuse(f.error());
  Evidence e;
  // Both ways of having no node end here: a null pointer for an absent key and a JSON null, the
  // latter being the only way in the array form. Either leaves `e.node` empty.
  if ((*f)[0] && (*f)[0]->type != JsonValue::Type::Null) {
    auto n = as_u64((*f)[0]);
    if (!n) return refuse(n.error());
    e.node = *n;
  }
  auto children = as_array((*f)[1]);
  if (!children) return refuse(children.error());
  for (const JsonValue& c : **children) {
    auto child = evidence_from_json(c);
    if (!child) return refuse(child.error());
    e.children.push_back(std::move(*child));
  }
  return e;
}

Expected<Node, std::string> node_from_json(const JsonValue& json) {
  auto f = bind_fields(json, {"revision", "kind", "operation", "inputs", "label", "function",
                              "line", "exactness", "details", "outcome", "reason"});
  if (!f) return refuse(f.error());
  const auto& v = *f;
  Node n;
  // Parallel lists: texts[k] is filled from v[text_at[k]], where the positions count through the
  // names bound above, so `details`, the fifth text, comes from position 8. Together with the word
  // positions and the inputs at 3 they cover all 11 fields; a name inserted above shifts the
  // positions after it in both lists.
  std::string* texts[] = {&n.revision, &n.operation, &n.label, &n.function, &n.details, &n.reason};
  const size_t text_at[] = {0, 2, 4, 5, 8, 10};
  for (size_t k = 0; k < 6; ++k) {
    auto s = as_string(v[text_at[k]]);
    if (!s) return refuse(s.error());
    *texts[k] = std::move(*s);
  }
  uint32_t* words[] = {&n.kind, &n.line, &n.exactness, &n.outcome};
  const size_t word_at[] = {1, 6, 7, 9};
  for (size_t k = 0; k < 4; ++k) {
    // These four go through the 32-bit check, while the inputs below keep the full 64 bits.
    auto w = as_u32(v[word_at[k]]);
    if (!w) return refuse(w.error());
    *words[k] = *w;
  }
  auto inputs = as_array(v[3]);
  if (!inputs) return refuse(inputs.error());
  for (const JsonValue& i : **inputs) {
    auto x = as_u64(&i);
    if (!x) return refuse(x.error());
    n.inputs.push_back(*x);
  }
  return n;
}

Expected<Row, std::string> row_from_json(const JsonValue& json) {
  auto f = bind_fields(json, {"format", "value", "dependencies", "relationships", "evidence",
                              "nodes"});
  if (!f) return refuse(f.error());
  const auto& v = *f;
  Row row;
  auto format = as_string(v[0]);
  if (!format) return refuse(format.error());
  // Stored as read; it is not compared with `kInformationRowFormat` here.
  row.format = std::move(*format);
  // No field of a row is optional, so v[1] and v[4] can be dereferenced directly. The row's value
  // counts as outermost and needs a text tag.
  auto value = read_tagged_json(*v[1], false);
  if (!value) return refuse(value.error());
  row.value = std::move(*value);
  auto deps = table_from_json(v[2]);
  if (!deps) return refuse(deps.error());
  row.dependencies = std::move(*deps);
  auto rels = table_from_json(v[3]);
  if (!rels) return refuse(rels.error());
  row.relationships = std::move(*rels);
  auto evidence = evidence_from_json(*v[4]);
  if (!evidence) return refuse(evidence.error());
  row.evidence = std::move(*evidence);
  auto nodes = as_array(v[5]);
  if (!nodes) return refuse(nodes.error());
  // One bad node refuses the whole row; the parts already read are dropped with it.
  for (const JsonValue& n : **nodes) {
    auto node = node_from_json(n);
    if (!node) return refuse(node.error());
    row.nodes.push_back(std::move(*node));
  }
  return row;
}

Expected<Row, std::string> read_row_bytes(std::string_view bytes) {
  auto json = read_json(bytes);
  if (!json) return refuse(json.error().message);
  return row_from_json(*json);
}

}  // namespace tuvo::vm::information_codec
