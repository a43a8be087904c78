// Builds .tubc file bytes field by field, so that tests can write exactly the bytes a case
// is about (including broken ones) without checked-in binaries.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tuvo::bytecode::test {

// Calls append in order and return the builder for chaining. Nothing checks that the header's
// counts match the records that follow, so a test can make them disagree.
class TubcBuilder {
 public:
  TubcBuilder& raw(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  TubcBuilder& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  TubcBuilder& u8s(std::initializer_list<uint8_t> vs) {
    bytes_.insert(bytes_.end(), vs);
    return *this;
  }
  TubcBuilder& u32(uint32_t v) {
    // Shifting writes the lowest byte first on any host: 0x1234 becomes 34 12 00 00.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  TubcBuilder& u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    return u32(static_cast<uint32_t>(v >> 32));
  }
  TubcBuilder& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }

  // The 24-byte header.
  TubcBuilder& header(uint32_t version, uint32_t constants, uint32_t functions,
                      uint32_t instructions, uint32_t entry = 0) {
    // Four magic bytes and five 4-byte fields make 24.
    return raw("TUBC").u32(version).u32(constants).u32(functions).u32(instructions).u32(entry);
  }

  TubcBuilder& null_constant() { return u8(0); }
  TubcBuilder& number_constant(double v) { return u8(1).u64(std::bit_cast<uint64_t>(v)); }
  // Takes a raw byte instead of a bool so that invalid values such as 2 can be written.
  TubcBuilder& bool_constant(uint8_t byte) { return u8(2).u8(byte); }
  TubcBuilder& string_constant(std::string_view s) {
    return u8(3).u32(static_cast<uint32_t>(s.size())).raw(s);
  }

  TubcBuilder& function(std::string_view name, uint32_t entry, uint32_t registers,
                        uint32_t arity) {
    // 16 bytes plus the name.
    return u32(static_cast<uint32_t>(name.size())).raw(name).u32(entry).u32(registers).u32(arity);
  }

  TubcBuilder& instruction(uint8_t opcode, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
                           uint32_t imm = 0, uint32_t line = 0) {
    // One opcode byte and five 4-byte fields make 21.
    return u8(opcode).u32(a).u32(b).u32(c).u32(imm).u32(line);
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Moves the bytes out, so this must be the last use of the builder's contents.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tuvo::bytecode::test
