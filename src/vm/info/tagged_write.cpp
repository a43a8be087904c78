// Writing Tagged as JSON, the float of a Real, and the helpers over a row's tables.
#include <bit>
#include <cmath>

#include "vm/info/tagged.hpp"

namespace tuvo::vm::information_codec {

namespace {

// A Real that carries text goes out as a JSON string with its characters unchanged, otherwise its
// number goes out as a float. Nothing is checked here; real_value is the function that decodes and
// validates either form.
JsonValue real_json(const Real& r) {
  return r.is_text ? JsonValue::of_string(r.text) : JsonValue::of_float(r.number);
}

// Calls back into tagged_to_json for each item, so nested values are written depth first and the
// output keeps the order of the input.
JsonValue tagged_array(const std::vector<Tagged>& items) {
  JsonArray out;
  out.reserve(items.size());
  for (const Tagged& t : items) out.push_back(tagged_to_json(t));
  return JsonValue::of_array(std::move(out));
}

JsonValue string_array(const std::vector<std::string>& items) {
  JsonArray out;
  for (const std::string& s : items) out.push_back(JsonValue::of_string(s));
  return JsonValue::of_array(std::move(out));
}

// Turns a table of id to text into one JSON object with a string member per id, in the table's
// iteration order. An empty table gives an empty object.
JsonValue table_json(const RowTable& table) {
  JsonObject members;
  for (const auto& [key, text] : table) members.emplace_back(key, JsonValue::of_string(text));
  return JsonValue::of_object(std::move(members));
}

}  // namespace

// Compares the fields without regard to kind, so two values of the same kind still differ if a
// field that kind does not use holds something different. The size test on joint_rows has to come
// before std::equal, because the three-iterator form reads the second range for as long as the
// first one lasts.
bool Tagged::operator==(const Tagged& o) const {
  return kind == o.kind && boolean == o.boolean && text == o.text && bits == o.bits &&
         p == o.p && d_re == o.d_re && d_im == o.d_im && items == o.items &&
         entries == o.entries && rows == o.rows && names == o.names && domains == o.domains &&
         joint_rows.size() == o.joint_rows.size() &&
         std::equal(joint_rows.begin(), joint_rows.end(), o.joint_rows.begin(),
                    [](const JointRow& a, const JointRow& b) {
                      return a.values == b.values && a.weight == b.weight;
                    });
}

// Writes the "tag" member first and then the members that belong to the kind. The same C++ field
// serves several kinds under different names: text is the value of a String, the dependency id of
// a Possibility or Distribution, and the relationship id of a FiniteJoint.
JsonValue tagged_to_json(const Tagged& t) {
  JsonObject m;
  m.emplace_back("tag", JsonValue::of_string(std::string(tagged_tag_name(t.kind))));
  switch (t.kind) {
    case TaggedKind::Null: break;
    case TaggedKind::Bool: m.emplace_back("value", JsonValue::of_bool(t.boolean)); break;
    case TaggedKind::String: m.emplace_back("value", JsonValue::of_string(t.text)); break;
    case TaggedKind::Number: m.emplace_back("bits", real_json(t.bits)); break;
    case TaggedKind::Array: m.emplace_back("items", tagged_array(t.items)); break;
    case TaggedKind::Map: {
      JsonArray entries;
      for (const auto& [key, value] : t.entries) {
        // Entries become two-element arrays inside an array, not members of an object, so their
        // order is kept and the key stays an ordinary string value.
        entries.push_back(JsonValue::of_array({JsonValue::of_string(key), tagged_to_json(value)}));
      }
      m.emplace_back("entries", JsonValue::of_array(std::move(entries)));
      break;
    }
    case TaggedKind::State:
      m.emplace_back("p", real_json(t.p));
      m.emplace_back("d_re", real_json(t.d_re));
      m.emplace_back("d_im", real_json(t.d_im));
      break;
    case TaggedKind::Definite:
      // A Definite keeps its value in items[0]. When items is empty a default-constructed Tagged
      // is written in its place, so the "value" member is present either way.
      m.emplace_back("value", t.items.empty() ? tagged_to_json(Tagged{}) : tagged_to_json(t.items[0]));
      break;
    case TaggedKind::Possibility:
      m.emplace_back("dependency_id", JsonValue::of_string(t.text));
      m.emplace_back("support", tagged_array(t.items));
      break;
    case TaggedKind::Distribution: {
      m.emplace_back("dependency_id", JsonValue::of_string(t.text));
      JsonArray rows;
      for (const auto& [value, weight] : t.rows) {
        // A distribution row is a [value, weight] pair told apart by position, whereas a
        // FiniteJoint row below is an object with named members.
        rows.push_back(JsonValue::of_array({tagged_to_json(value), real_json(weight)}));
      }
      m.emplace_back("rows", JsonValue::of_array(std::move(rows)));
      break;
    }
    case TaggedKind::FiniteJoint: {
      m.emplace_back("relationship_id", JsonValue::of_string(t.text));
      m.emplace_back("names", string_array(t.names));
      m.emplace_back("domains", string_array(t.domains));
      JsonArray rows;
      for (const JointRow& r : t.joint_rows) {
        rows.push_back(JsonValue::of_object(
            {{"values", tagged_array(r.values)}, {"weight", real_json(r.weight)}}));
      }
      m.emplace_back("rows", JsonValue::of_array(std::move(rows)));
      break;
    }
  }
  return JsonValue::of_object(std::move(m));
}

Expected<std::string, ErrorCode> tagged_to_text(const Tagged& tagged) {
  std::string out;
  // When write_json reports failure, whatever it had put in out is dropped and the caller sees
  // Schema.
  if (!write_json(tagged_to_json(tagged), out)) return unexpected(ErrorCode::Schema);
  return out;
}

// Recurses through the children, so a whole evidence tree becomes nested objects. A piece of
// evidence without a node still writes the "node" member, as null.
JsonValue evidence_to_json(const Evidence& e) {
  JsonArray children;
  for (const Evidence& c : e.children) children.push_back(evidence_to_json(c));
  return JsonValue::of_object(
      {{"children", JsonValue::of_array(std::move(children))},
       {"node", e.node ? JsonValue::of_unsigned(*e.node) : JsonValue::null()}});
}

// Inputs are written as unsigned numbers in their stored order, next to the node's own text and
// numeric fields. The members are listed in alphabetical order.
JsonValue node_to_json(const Node& n) {
  JsonArray inputs;
  for (uint64_t i : n.inputs) inputs.push_back(JsonValue::of_unsigned(i));
  return JsonValue::of_object({{"details", JsonValue::of_string(n.details)},
                               {"exactness", JsonValue::of_unsigned(n.exactness)},
                               {"function", JsonValue::of_string(n.function)},
                               {"inputs", JsonValue::of_array(std::move(inputs))},
                               {"kind", JsonValue::of_unsigned(n.kind)},
                               {"label", JsonValue::of_string(n.label)},
                               {"line", JsonValue::of_unsigned(n.line)},
                               {"operation", JsonValue::of_string(n.operation)},
                               {"outcome", JsonValue::of_unsigned(n.outcome)},
                               {"reason", JsonValue::of_string(n.reason)},
                               {"revision", JsonValue::of_string(n.revision)}});
}

// The id is the position in kMembers, so "format" gives 2 and an unknown name gives nullopt.
// Reordering the names changes the ids, and the loop bound must match the array's length.
std::optional<uint32_t> document_field_id(std::string_view member) {
  static constexpr std::string_view kMembers[] = {"dependencies",  "evidence", "format",
                                                  "nodes", "relationships", "value"};
  for (uint32_t k = 0; k < 6; ++k) {
    if (kMembers[k] == member) return k;
  }
  return std::nullopt;
}

// Decodes each entry with real_value and throws the number away, stopping at the first one that
// fails. An empty sequence is Ok.
ErrorCode check_real_sequence(const std::vector<Real>& reals) {
  for (const Real& r : reals) {
    if (!real_value(r)) return ErrorCode::Schema;
  }
  return ErrorCode::Ok;
}

// Yields a finite double from either form of a Real. Text is read as the bit pattern of the double
// in hexadecimal, so "3ff0000000000000" decodes to 1.0; it is not parsed as a decimal number.
Expected<double, ErrorCode> real_value(const Real& real) {
  double d = real.number;
  if (real.is_text) {
    // Sixteen digits of four bits fill the 64 bits exactly, so the shifts below lose no digit and
    // no short form is accepted.
    if (real.text.size() != 16) return unexpected(ErrorCode::Schema);
    uint64_t bits = 0;
    for (char c : real.text) {
      uint64_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint64_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        // Lowercase letters alone are accepted, which leaves one spelling per bit pattern. For 'c'
        // the digit is 12.
        digit = static_cast<uint64_t>(c - 'a' + 10);
      } else {
        return unexpected(ErrorCode::Schema);
      }
      // The first character ends up in the highest four bits. Reading "3f" gives 3, then 3 << 4 |
      // 15, which is 63.
      bits = bits << 4 | digit;
    }
    d = std::bit_cast<double>(bits);
  }
  // Applies to both forms: NaN and the infinities are refused, for example the text
  // "7ff0000000000000".
  if (!std::isfinite(d)) return unexpected(ErrorCode::Schema);
  // Negative zero compares equal to 0, so "8000000000000000" comes back as plain 0.0 and the sign
  // of a zero does not reach callers.
  return d == 0 ? 0.0 : d;
}

// The result has one weight per row in row order. The first weight that real_value refuses fails
// the whole call; signs and the total are not examined.
Expected<std::vector<double>, ErrorCode> distribution_weights(
    const std::vector<TaggedRow>& rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto w = real_value(row.second);
    if (!w) return unexpected(w.error());
    out.push_back(*w);
  }
  return out;
}

// Gathers the table entries that the value refers to by id, going down through arrays and map
// values. An error stops the walk at once, and entries copied before it stay in the output tables.
ErrorCode collect_row_tables(const Tagged& value, const RowTable& dependencies,
                             const RowTable& relationships, RowTable& out_dependencies,
                             RowTable& out_relationships) {
  auto copy = [](const RowTable& from, const std::string& id, RowTable& to) {
    auto it = from.find(id);
    // An id with no entry in the source table means the value and its tables do not belong
    // together, hence Corruption.
    if (it == from.end()) return ErrorCode::Corruption;
    // Assignment makes a repeated id harmless: the second visit stores the same text again under
    // the same key.
    to[it->first] = it->second;
    return ErrorCode::Ok;
  };
  switch (value.kind) {
    case TaggedKind::Possibility:
    case TaggedKind::Distribution:
      return copy(dependencies, value.text, out_dependencies);
    case TaggedKind::FiniteJoint:
      return copy(relationships, value.text, out_relationships);
    case TaggedKind::Array:
      for (const Tagged& item : value.items) {
        if (ErrorCode e = collect_row_tables(item, dependencies, relationships, out_dependencies,
                                             out_relationships);
            e != ErrorCode::Ok) {
          return e;
        }
      }
      return ErrorCode::Ok;
    case TaggedKind::Map:
      for (const auto& entry : value.entries) {
        if (ErrorCode e = collect_row_tables(entry.second, dependencies, relationships,
                                             out_dependencies, out_relationships);
            e != ErrorCode::Ok) {
          return e;
        }
      }
      return ErrorCode::Ok;
    default:
      return ErrorCode::Ok;
  }
}

// The two tables are told apart by position, dependencies first. Two empty tables still produce an
// array of two empty objects.
Expected<std::string, ErrorCode> row_tables_to_text(const RowTable& dependencies,
                                                    const RowTable& relationships) {
  std::string out;
  if (!write_json(JsonValue::of_array({table_json(dependencies), table_json(relationships)}), out)) {
    return unexpected(ErrorCode::Schema);
  }
  return out;
}

}  // namespace tuvo::vm::information_codec
