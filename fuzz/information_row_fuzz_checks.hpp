// The check of the information-row fuzz target, shared with the test that replays its seed
// corpus: the bytes go to the row decoder and to the binding-map reader. A pair of maps that
// is read must be the exact text the maps write again. Empty when the input behaved.
#pragma once

#include <string>
#include <string_view>

#include "runtime/dataset/information_rows.hpp"
#include "text_fuzz_checks.hpp"

namespace tuvo::fuzz {

inline std::string check_information_row_input(std::string_view bytes) {
  vm::Vm& m = fuzz_machine();
  {
    runtime::RowDecodeContext ctx(m.heap);
    vm::SlotResult row = runtime::decode_information_row(ctx, bytes, m);
    if (row.ok() && !row.slot.value.is(vm::Variant::Map)) return "a decoded row is not a map";
  }
  auto maps = runtime::parse_binding_maps(bytes);
  if (maps) {
    auto text = vm::information_codec::row_tables_to_text(maps->dependencies, maps->joints);
    if (!text || *text != bytes) return "binding maps read from text they do not write";
  }
  return {};
}

}  // namespace tuvo::fuzz
