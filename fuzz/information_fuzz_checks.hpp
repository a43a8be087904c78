// The check of the information fuzz target, shared with the test that replays its seed
// corpus: what reads as a Tagged is decoded; a decoded plain value must encode, and its text
// must read, decode and encode to the same text. Empty when the input behaved.
#pragma once

#include <string>
#include <string_view>

#include "text_fuzz_checks.hpp"
#include "vm/info/information_codec.hpp"

namespace tuvo::fuzz {

inline std::string check_information_input(std::string_view bytes) {
  auto tagged = vm::information_codec::read_tagged_bytes(bytes);
  if (!tagged) return {};
  vm::Vm& m = fuzz_machine();
  vm::SlotResult value = vm::information_codec::decode_information(*tagged, m, true, 0);
  if (!value.ok()) return {};
  auto encoded = vm::information_codec::encode_information(value.slot, 0);
  if (!encoded) return {};  // the information kinds have no encoded form
  auto text = vm::information_codec::tagged_to_text(*encoded);
  if (!text) return "a decoded value has no text";
  auto again = vm::information_codec::read_tagged_bytes(*text);
  if (!again) return "written text does not read: " + *text;
  vm::SlotResult second = vm::information_codec::decode_information(*again, m, true, 0);
  if (!second.ok()) return "written text does not decode: " + *text;
  auto reencoded = vm::information_codec::encode_information(second.slot, 0);
  if (!reencoded) return "a decoded value does not encode again";
  auto text2 = vm::information_codec::tagged_to_text(*reencoded);
  if (!text2 || *text2 != *text) return "text is not a fixed point: " + *text;
  return {};
}

}  // namespace tuvo::fuzz
