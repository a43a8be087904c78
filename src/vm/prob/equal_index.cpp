// The hash behind the builders' index of taken values.
#include "vm/prob/equal_index.hpp"

#include <cstring>

namespace tuvo::vm {

namespace {

uint64_t mix(uint64_t h, uint64_t x) {
  // The shifts make the result depend on order: mixing a then b generally differs from b then a.
  h ^= x + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t number_bits(double d) {
  if (d == 0) d = 0;  // negative zero equals zero
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

}  // namespace

uint64_t value_eq_hash(const Slot& s) {
  const Value& v = s.value;
  // The kind goes in first, so the number 1 and the boolean true start from different hashes.
  const uint64_t h = mix(0x2545F4914F6CDD1DULL, static_cast<uint64_t>(v.variant()));
  switch (v.variant()) {
    case Variant::Number: return mix(h, number_bits(v.as_number()));
    case Variant::Bool: return mix(h, v.as_bool() ? 1 : 0);
    case Variant::String: {
      const StringObject* t = v.as_string();
      uint64_t f = 0xCBF29CE484222325ULL;  // FNV-1a over the bytes
      for (uint64_t i = 0; i < t->length; ++i) {
        // Unsigned, so a byte such as 0xE9 is not sign-extended into the upper bits of `f`.
        f = (f ^ static_cast<unsigned char>(t->data()[i])) * 0x100000001B3ULL;
      }
      return mix(h, f);
    }
    case Variant::State: {
      const BinaryState b = v.as_state();
      return mix(mix(mix(h, number_bits(b.p)), number_bits(b.d_re)), number_bits(b.d_im));
    }
    case Variant::Sample: return mix(h, static_cast<uint32_t>(v.as_sample()));
    case Variant::Array:
    case Variant::Map:
    case Variant::SharedCapability:
    case Variant::JointState:
    case Variant::StateDist:
    case Variant::Possibility:
    // Identity, not contents: two arrays with the same elements generally hash apart, while one
    // object reached through two slots hashes the same.
    case Variant::Paths: return mix(h, reinterpret_cast<uintptr_t>(v.shared_header()));
    // Values of one such kind all share a hash, so a match must still be settled by comparing.
    default: return h;  // null, value objects, class instances, and kinds equal to nothing
  }
}

uint64_t row_eq_hash(std::span<const Slot> row) {
  // An empty row hashes to this start value itself.
  uint64_t h = 0x9E3779B97F4A7C15ULL;
  for (const Slot& s : row) h = mix(h, value_eq_hash(s));
  return h;
}

}  // namespace tuvo::vm
