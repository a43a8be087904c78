// `Tagged`, the serialised form of information values, and the records stored beside it
// (`Real`, `JointRow`, `Evidence`, `Node`, `Row`): reading them from JSON, writing them as
// canonical compact JSON, and the helpers over a row's dependency and relationship tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/info/json_tree.hpp"

namespace tuvo::vm::information_codec {

// A float as read: the 16 hexadecimal digits of its bit pattern, or a JSON number. The text
// is checked only when the value is used (`real_value`).
struct Real {
  bool is_text = true;
  std::string text;
  double number = 0;

  static Real of_text(std::string t) { return Real{true, std::move(t), 0}; }
  static Real of_number(double d) { return Real{false, {}, d}; }
  bool operator==(const Real&) const = default;
};

struct Tagged;
struct TaggedEntry;  // a map entry: [key, value]
struct TaggedRow;    // a distribution row: [value, weight]

struct JointRow {
  std::vector<Tagged> values;  // one per variable, in name order
  Real weight;
};

enum class TaggedKind : uint8_t {
  Null = 0,
  Bool = 1,
  String = 2,
  Number = 3,
  Array = 4,
  Map = 5,
  State = 6,
  Definite = 7,
  Possibility = 8,
  Distribution = 9,
  FiniteJoint = 10,
};
inline constexpr uint32_t kTaggedKindCount = 11;

// The "tag" text of a variant.
std::string_view tagged_tag_name(TaggedKind kind) noexcept;

struct Tagged {
  TaggedKind kind = TaggedKind::Null;
  bool boolean = false;                                // Bool
  std::string text;                                    // String; the id of the information kinds
  Real bits;                                           // Number
  Real p, d_re, d_im;                                  // State
  std::vector<Tagged> items;                           // Array items, Possibility support,
                                                       // the one value of a Definite
  std::vector<TaggedEntry> entries;                    // Map
  std::vector<TaggedRow> rows;                         // Distribution
  std::vector<std::string> names;                      // FiniteJoint
  std::vector<std::string> domains;
  std::vector<JointRow> joint_rows;

  bool operator==(const Tagged&) const;
};

struct TaggedEntry {
  std::string first;
  Tagged second;
  bool operator==(const TaggedEntry&) const = default;
};

struct TaggedRow {
  Tagged first;
  Real second;
  bool operator==(const TaggedRow&) const = default;
};

struct Evidence {
  std::optional<uint64_t> node;  // index into the row's nodes
  std::vector<Evidence> children;
};

struct Node {
  std::string revision;
  uint32_t kind = 0;
  std::string operation;
  std::vector<uint64_t> inputs;
  std::string label;
  std::string function;
  uint32_t line = 0;
  uint32_t exactness = 0;
  std::string details;
  uint32_t outcome = 0;
  std::string reason;
};

// Id text to its description.
using RowTable = std::map<std::string, std::string>;

struct Row {
  std::string format;
  Tagged value;
  RowTable dependencies;
  RowTable relationships;
  Evidence evidence;
  std::vector<Node> nodes;
};

inline constexpr std::string_view kInformationRowFormat = "dataset_information_row_v1";

// ---- Reading (failures carry a message no user sees) ----------------------------------------

Expected<Tagged, std::string> read_tagged(std::string_view text);
// The whole input is one Tagged and trailing white space; strings must be valid UTF-8.
Expected<Tagged, std::string> read_tagged_bytes(std::string_view bytes);
Expected<Tagged, std::string> tagged_from_json(const JsonValue& json);
Expected<std::vector<Tagged>, std::string> read_tagged_array_bytes(std::string_view bytes);
Expected<Row, std::string> read_row_bytes(std::string_view bytes);
Expected<Evidence, std::string> evidence_from_json(const JsonValue& json);
Expected<Node, std::string> node_from_json(const JsonValue& json);
Expected<JointRow, std::string> joint_row_from_json(const JsonValue& json);
Expected<Row, std::string> row_from_json(const JsonValue& json);

// ---- Writing -------------------------------------------------------------------------------

JsonValue tagged_to_json(const Tagged& tagged);
// 36 when the text cannot be written (a non-finite number form).
Expected<std::string, ErrorCode> tagged_to_text(const Tagged& tagged);
JsonValue evidence_to_json(const Evidence& evidence);
JsonValue node_to_json(const Node& node);

// The position of a `Row` document's member in written order (dependencies, evidence,
// format, nodes, relationships, value), or none for any other name.
std::optional<uint32_t> document_field_id(std::string_view member);

// ---- Helpers ---------------------------------------------------------------------------------

// The float of a Real; 36 for a text that is not 16 lowercase hexadecimal digits or a value
// that is not finite. Negative zero becomes positive zero.
Expected<double, ErrorCode> real_value(const Real& real);
// 36 unless every Real is a finite JSON number or exactly 16 lowercase hexadecimal digits.
[[nodiscard]] ErrorCode check_real_sequence(const std::vector<Real>& reals);
// The weights of a distribution's rows in order; 36 at the first bad one.
Expected<std::vector<double>, ErrorCode> distribution_weights(
    const std::vector<TaggedRow>& rows);
// Copies the entries of the tables that the value refers to; 38 at the first missing id.
[[nodiscard]] ErrorCode collect_row_tables(const Tagged& value, const RowTable& dependencies,
                                           const RowTable& relationships,
                                           RowTable& out_dependencies,
                                           RowTable& out_relationships);
// [dependencies, relationships] as compact text.
Expected<std::string, ErrorCode> row_tables_to_text(const RowTable& dependencies,
                                                    const RowTable& relationships);

}  // namespace tuvo::vm::information_codec
