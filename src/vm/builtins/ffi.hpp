// Foreign-function calls: a program declares C functions by signature text, loads one
// dynamic library and calls the declared functions of that library with numbers.
//
// The signature language has five type words ("void", "int", "double", "const char *",
// "array") and no parameter names: "int add(int, int)". A declaration is only checked for
// its shape when it is made; its text is kept and parsed again at every call, and the name
// is looked up in whatever library is loaded at the moment of the call. Calls are made for
// up to four parameters that are all int or all double, returning void, int or double, each
// through a function pointer of exactly that C type; any other declaration can be made but
// calling it answers the record {"error": "type"}.
//
// ffi_load and ffi_call need the capability "ffi" (46 without it); ffi_declare does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::platform {
class DynamicLibrary;
}
namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

enum class FfiType : uint8_t { Void = 0, Int = 1, Double = 2, ConstCharPtr = 3, Array = 4 };

struct FfiSignature {
  std::string name;
  std::vector<FfiType> parameters;
  FfiType result = FfiType::Void;
};

// Bytes charged to the heap for each kept declaration, on top of its text.
inline constexpr uint64_t kFfiDeclarationEntryBytes = 32;

// The type word at `*position` (after spaces and tabs); on success `*position` moves past
// it. A word counts only when the text ends after it or the next byte is NUL, a tab, a
// space, ')' or ','.
std::optional<FfiType> ffi_parse_type(std::string_view text, size_t* position);
// The signature, or none when the text is not one.
std::optional<FfiSignature> ffi_parse_signature(std::string_view text);
// Whether the arguments fit the parameters: the same count, a number for int and double, a
// string for "const char *", an array for "array" (void fits nothing).
bool ffi_check_arguments(const std::vector<FfiType>& parameters, const std::vector<Slot>& args);

// The outcome of one call: the result as a number, or the reason it was not made.
struct FfiOutcome {
  enum class Kind { Ok, TypeError, NotFound } kind = Kind::Ok;
  double value = 0;
};
// Calls the declared function of the library with arguments that passed ffi_check_arguments.
FfiOutcome ffi_invoke(const platform::DynamicLibrary& library, const FfiSignature& signature,
                      const std::vector<Slot>& args);

// An int argument: the number truncated toward zero, saturated to 32 bits, NaN as 0.
int32_t ffi_int_argument(double x);

// ffi_declare (157): signature text -> its index in the machine's declaration list.
ErrorCode ffi_declare(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// ffi_load (158): library path -> null; replaces the loaded library only once the new one
// has loaded.
ErrorCode ffi_load(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// ffi_call (159): number (unused), declaration index, argument array -> {"ok": result} or
// {"error": "type" | "external"}; 46 for an unknown declaration, 1 when no library is loaded.
ErrorCode ffi_call(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm::builtins
