// FNV-1a state texts and the hash_update host call.
#include "vm/builtins/hashing.hpp"

#include "vm/builtins/host_args.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::builtins {

namespace {

// Keeps a 64-bit hash state as 16 hex digits between calls, so a program can hash a long text
// piece by piece. hash_update parses the state, folds in the bytes and writes the new state; with
// three arguments it hands over to the merge, which combines two states by xor.
constexpr char kLowerHex[] = "0123456789abcdef";

// Both letter cases are read, but kLowerHex writes only lower case, so a state given in capitals
// comes back in small letters.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A state argument: a string of exactly 16 bytes (4 otherwise).
ErrorCode state_argument(const Slot& arg, std::string_view* out) {
  if (ErrorCode rc = string_argument(arg, out); rc != ErrorCode::Ok) return rc;
  return out->size() == 16 ? ErrorCode::Ok : ErrorCode::Type;
}

ErrorCode store_state(Vm& vm, uint64_t h, Slot& out) {
  const FnvStateText text = fnv_state_text(h);
  return new_string_value(vm, text.view(), out);
}

}  // namespace

uint64_t fnv1a64_update(uint64_t h, std::string_view bytes) {
  // The unsigned type matters: a signed byte of 0x80 or more would be sign-extended and flip the
  // upper bits of h. The multiplication wraps modulo 2 to the 64th.
  for (unsigned char b : bytes) {
    h ^= b;
    h *= kFnvPrime;
  }
  return h;
}

ErrorCode parse_fnv_state(std::string_view text, uint64_t* out) {
  if (text.size() != 16) return ErrorCode::Type;
  uint64_t h = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return ErrorCode::Format;
    // Sixteen digits of four bits fill h exactly, first digit highest. A text ending in "1f" after
    // zeros gives 1, then 16 + 15 = 31.
    h = (h << 4) | uint64_t(d);
  }
  *out = h;
  return ErrorCode::Ok;
}

FnvStateText fnv_state_text(uint64_t h) {
  FnvStateText t;
  // Filling from the last digit backwards keeps leading zeros, so the text has the 16 bytes that
  // parse_fnv_state demands.
  for (int i = 15; i >= 0; --i, h >>= 4) t.digits[i] = kLowerHex[h & 0xf];
  return t;
}

ErrorCode hash_update(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc == 3) return hash_update_merge_states(vm, args, argc, out);
  if (ErrorCode rc = check_arg_count(argc, 2); rc != ErrorCode::Ok) return rc;
  std::string_view state, text;
  if (ErrorCode rc = state_argument(args[0], &state); rc != ErrorCode::Ok) return rc;
  if (ErrorCode rc = string_argument(args[1], &text); rc != ErrorCode::Ok) return rc;
  uint64_t h = 0;
  if (ErrorCode rc = parse_fnv_state(state, &h); rc != ErrorCode::Ok) return rc;
  return store_state(vm, fnv1a64_update(h, text), out);
}

ErrorCode hash_update_merge_states(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode rc = check_arg_count(argc, 3); rc != ErrorCode::Ok) return rc;
  std::string_view op;
  if (string_argument(args[2], &op) != ErrorCode::Ok || op != "xor") return ErrorCode::Type;
  std::string_view a, b;
  if (ErrorCode rc = state_argument(args[0], &a); rc != ErrorCode::Ok) return rc;
  // Both lengths are checked before either state is parsed, so a short second state gives Type
  // even when the first holds a bad digit.
  if (ErrorCode rc = state_argument(args[1], &b); rc != ErrorCode::Ok) return rc;
  uint64_t ha = 0, hb = 0;
  if (ErrorCode rc = parse_fnv_state(a, &ha); rc != ErrorCode::Ok) return rc;
  if (ErrorCode rc = parse_fnv_state(b, &hb); rc != ErrorCode::Ok) return rc;
  // Xor makes the order of the two states irrelevant, and equal states cancel to zero.
  return store_state(vm, ha ^ hb, out);
}

}  // namespace tuvo::vm::builtins
