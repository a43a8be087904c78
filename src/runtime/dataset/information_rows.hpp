// Information rows: the stored text of one dataset source row. Plain data is stored bare, as
// the canonical text of its Tagged form; a row holding possibilities, distributions or joint
// states is a `Row` document that carries its value, the evidence tree and provenance nodes
// of that value, and the bindings that name the shared dependencies and relationships it
// uses. Every reader writes what it read again and refuses text that differs in any byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/dataset/heap_meter.hpp"
#include "runtime/dataset/row_tagged.hpp"
#include "vm/info/tagged.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/values/value.hpp"

namespace tuvo::platform {
struct JsonValue;
}  // namespace tuvo::platform

namespace tuvo::vm {
struct Vm;
using platform::JsonValue;
}  // namespace tuvo::vm

namespace tuvo::runtime {

using vm::information_codec::Evidence;
using vm::information_codec::Node;
using vm::information_codec::Row;
using vm::information_codec::RowTable;

// The longest row text, and the most provenance nodes one row document holds.
inline constexpr uint64_t kRowTextLimit = uint64_t{1} << 26;  // 64 MiB
inline constexpr uint64_t kRowNodeLimit = 100'000;

// Compact JSON, members in byte order of their keys, minimal escapes; 36 when it cannot be
// written.
Expected<std::string, ErrorCode> document_json_text(const vm::JsonValue& json);

// ---- Writing ---------------------------------------------------------------------------------

// The row text of a map value: bare for plain data, else a `Row` document with empty binding
// maps (filled later by `attach_row_bindings`). 4 for a value that is not a map.
Expected<std::string, ErrorCode> encode_information_row(RowEncodingContext& ctx,
                                                        const vm::Slot& value);

// The provenance nodes of one row being written, and where each live node went.
struct RowNodeList {
  std::vector<Node> nodes;
  std::unordered_map<const vm::Derivation*, uint64_t> index;
};
// The evidence of a value shaped like its Tagged form, adding provenance nodes (inputs
// first): 17 beyond depth 64 or 100,000 nodes; 37 for side data, an information part with no
// "snapshot" node above it, a provenance cycle or a tape node.
Expected<Evidence, ErrorCode> build_row_evidence(RowEncodingContext& ctx, const vm::Slot& value,
                                                 bool snapshot, RowNodeList& list,
                                                 uint64_t depth);

Expected<std::string, ErrorCode> encode_information_document(const Row& row);
// A `Row` by the record mapping (every member once, nothing else); 38 when refused.
Expected<Row, ErrorCode> read_information_document(std::string_view bytes);

// ---- Bindings ----------------------------------------------------------------------------------

// The dependency bindings and the joint bindings: local key to binding text.
struct BindingMaps {
  RowTable dependencies;
  RowTable joints;
};
// The compact array [source id, batch id, kind word, key].
std::string binding_text(std::string_view source_id, std::string_view batch_id,
                         std::string_view kind_word, std::string_view key);
// The pair's text is `row_tables_to_text` of the two maps. Reading it: 38 for anything but
// the exact written form of two maps of well-formed binding texts, 36 for a key that is not
// a canonical decimal.
Expected<BindingMaps, ErrorCode> parse_binding_maps(std::string_view text);
// A document row text with the bindings of the ids its value uses copied in; a bare text
// comes back unchanged. 38 for an unreadable row or an id the pair lacks.
Expected<std::string, ErrorCode> attach_row_bindings(std::string_view row_text,
                                                     std::string_view maps_text);

// ---- Decoding -----------------------------------------------------------------------------------

// What the rows decoded in one host call share, keyed by binding text. Charged to the
// receiving machine's heap while it lives.
struct RowDecodeContext {
  explicit RowDecodeContext(vm::Rc<vm::Heap> heap) : meter(std::move(heap)) {}

  struct Dependency {
    uint64_t identity = 0;
    uint64_t alternatives = 0;
    std::optional<std::vector<double>> weights;  // absent for a possibility
  };
  struct Relationship {
    Tagged normalised;  // the first joint's Tagged with relationship id "1"
    vm::Slot joint;
  };
  std::map<std::string, Dependency> dependencies;
  std::map<std::string, Relationship> relationships;
  HeapMeter meter;
};

// The map value of a row text, made in `vm`, with its provenance nodes created there.
vm::SlotResult decode_information_row(RowDecodeContext& ctx, std::string_view text, vm::Vm& vm);

// The evidence must match the value's shape and put every information part below a
// "snapshot" node; `reached` (one flag per node) is set for every node it reaches. 38 when not.
[[nodiscard]] ErrorCode check_row_evidence(const Tagged& value, const Evidence& evidence,
                                           const std::vector<Node>& nodes, bool snapshot,
                                           std::vector<bool>& reached);

// The value of a document's Tagged value with its evidence, given the built nodes.
vm::SlotResult decode_row_value(RowDecodeContext& ctx, const Row& row, const Tagged& value,
                                const Evidence& evidence,
                                const std::vector<vm::Rc<vm::Derivation>>& nodes, vm::Vm& vm,
                                uint64_t depth);

}  // namespace tuvo::runtime
