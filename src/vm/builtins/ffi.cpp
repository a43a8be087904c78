// The foreign-function host calls (ffi_declare, ffi_load, ffi_call).
#include "vm/builtins/ffi.hpp"

#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include "platform/dynamic_library.hpp"
#include "vm/builtins/capability_check.hpp"
#include "vm/builtins/host_args.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::builtins {

namespace {

// Turns a signature text into an FfiSignature and makes native calls from it through function
// pointers whose type is picked at run time from a fixed set of template instances. ffi_declare
// parses only to validate and keeps the text in vm.ffi_strings; ffi_call parses that text again,
// copies and checks the arguments, and hands both to ffi_invoke. The call goes into
// vm.ffi_library, so ffi_load must have succeeded first. Arguments that do not fit, unsupported
// signatures and missing symbols come back as an error record in `out`, while other failures are
// returned as an ErrorCode.
inline constexpr size_t kMaxParameters = 4;

// The spelling is matched byte for byte, so "const char *" needs its one space before the star and
// "const char*" matches no entry.
struct TypeWord {
  std::string_view word;
  FfiType type;
};
// In the order they are tried.
constexpr std::array<TypeWord, 5> kTypeWords{{
    {"void", FfiType::Void},
    {"int", FfiType::Int},
    {"double", FfiType::Double},
    {"const char *", FfiType::ConstCharPtr},
    {"array", FfiType::Array},
}};

// Stops at text.size() at the latest, so a position that starts inside the text or at its end
// stays valid for substr.
void skip_blanks(std::string_view text, size_t* position) {
  while (*position < text.size() && (text[*position] == ' ' || text[*position] == '\t')) {
    ++*position;
  }
}

// The length of the White_Space character at the start (or, with `at_end`, at the end) of
// the text, 0 when there is none there.
size_t white_space_length(std::string_view text, bool at_end) {
  // The White_Space characters of Unicode, as UTF-8.
  static constexpr std::string_view kWhiteSpace[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  // The order of the list does not matter, because no UTF-8 encoding is a prefix or a suffix of
  // another one.
  for (std::string_view ws : kWhiteSpace) {
    if (at_end ? text.ends_with(ws) : text.starts_with(ws)) return ws.size();
  }
  return 0;
}

// Used for function names, which may have wider white space around them than skip_blanks passes:
// in "int \nadd(int)" the newline is removed here. The result is a view into the caller's text, so
// it must not outlive it.
std::string_view trim_white_space(std::string_view text) {
  while (size_t n = white_space_length(text, false)) text.remove_prefix(n);
  while (size_t n = white_space_length(text, true)) text.remove_suffix(n);
  return text;
}

// T, whatever the index: spells one parameter per index of a pack.
template <size_t, class T>
using Parameter = T;

// Calls `symbol` as R(T, ..., T) with the first sizeof...(I) arguments.
template <class R, class T, size_t... I>
double call_exact(void* symbol, const T* args, std::index_sequence<I...>) {
  using Function = R (*)(Parameter<I, T>...);
  // The pointer type must match the real C function, since arguments and result travel as that
  // type dictates. Nothing at run time can check this; the declaration's word is taken for it.
  const auto function = reinterpret_cast<Function>(symbol);
  if constexpr (std::is_void_v<R>) {
    function(args[I]...);
    return 0;
  } else {
    return static_cast<double>(function(args[I]...));
  }
}

// Turns the run-time count into a compile-time index sequence, because a function pointer type
// needs its parameter count fixed. The default case stands for exactly four, so the caller must
// have refused larger counts, as ffi_invoke does with kMaxParameters.
template <class R, class T>
double call_with(void* symbol, const T* args, size_t count) {
  switch (count) {
    case 0: return call_exact<R, T>(symbol, args, std::make_index_sequence<0>{});
    case 1: return call_exact<R, T>(symbol, args, std::make_index_sequence<1>{});
    case 2: return call_exact<R, T>(symbol, args, std::make_index_sequence<2>{});
    case 3: return call_exact<R, T>(symbol, args, std::make_index_sequence<3>{});
    default: return call_exact<R, T>(symbol, args, std::make_index_sequence<4>{});
  }
}

template <class T>
double call_returning(FfiType result, void* symbol, const T* args, size_t count) {
  switch (result) {
    case FfiType::Void: return call_with<void, T>(symbol, args, count);
    case FfiType::Int: return call_with<int, T>(symbol, args, count);
    // Only Double is left here, because ffi_invoke turns away ConstCharPtr and Array results
    // before it calls this.
    default: return call_with<double, T>(symbol, args, count);
  }
}

// The declaration index: the number with its fraction dropped, negatives and NaN as 0.
uint64_t declaration_index(double x) {
  // Written as a negated comparison so that NaN, for which x > 0 is false, also gives 0. A value
  // such as 2.9 passes on and becomes 2.
  if (!(x > 0)) return 0;
  // The bound is 2 to the 64th; converting a double that large to uint64_t would be undefined. The
  // saturated index then fails the range check in ffi_call.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// Builds a map with one entry and assigns `out` only at the end, so a failed allocation or
// insertion leaves `out` as it was.
ErrorCode result_record(Vm& vm, std::string_view key, Slot value, Slot& out) {
  auto map = new_map(vm.heap, 1);
  if (!map) return map.error();
  if (ErrorCode rc = map_insert(*map, key, std::move(value), false); rc != ErrorCode::Ok) return rc;
  out = map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
  return ErrorCode::Ok;
}

ErrorCode error_record(Vm& vm, std::string_view reason, Slot& out) {
  auto text = new_string(*vm.heap, reason);
  if (!text) return text.error();
  return result_record(vm, "error", Slot(Value::string(std::move(*text))), out);
}

}  // namespace

// Works on a copy of the position, so a failed parse leaves the caller's position where it was.
std::optional<FfiType> ffi_parse_type(std::string_view text, size_t* position) {
  size_t pos = *position;
  skip_blanks(text, &pos);
  if (pos >= text.size()) return std::nullopt;
  const std::string_view rest = text.substr(pos);
  for (const TypeWord& w : kTypeWords) {
    if (!rest.starts_with(w.word)) continue;
    const size_t end = pos + w.word.size();
    if (end < text.size()) {
      const char next = text[end];
      // The byte after the word keeps "integer" from being read as "int". It also means "const
      // char *f()" is no match, while "const char * f()" is.
      if (next != '\0' && next != '\t' && next != ' ' && next != ')' && next != ',') continue;
    }
    *position = end;
    return w.type;
  }
  return std::nullopt;
}

// For "int add(int, int)" the result word ends at 3, the name is the trimmed text from 4 up to the
// parenthesis at 7, and the loop then reads one type per turn until it meets the closing
// parenthesis. Text after that parenthesis is not looked at.
std::optional<FfiSignature> ffi_parse_signature(std::string_view text) {
  FfiSignature sig;
  size_t pos = 0;
  const auto result = ffi_parse_type(text, &pos);
  if (!result) return std::nullopt;
  sig.result = *result;
  skip_blanks(text, &pos);
  if (pos >= text.size()) return std::nullopt;
  const size_t open = text.find('(', pos);
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim_white_space(text.substr(pos, open - pos));
  if (name.empty()) return std::nullopt;
  sig.name = std::string(name);
  pos = open + 1;
  for (;;) {
    skip_blanks(text, &pos);
    if (pos < text.size() && text[pos] == ')') break;
    // C's way of writing an empty parameter list: "int f(void)" ends here with no parameters
    // instead of storing a Void one.
    if (text.substr(pos, 5) == "void)") break;
    const auto type = ffi_parse_type(text, &pos);
    if (!type) return std::nullopt;
    sig.parameters.push_back(*type);
    skip_blanks(text, &pos);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ')') break;
    if (text[pos] != ',') return std::nullopt;
    ++pos;
  }
  return sig;
}

bool ffi_check_arguments(const std::vector<FfiType>& parameters, const std::vector<Slot>& args) {
  if (parameters.size() != args.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i].value;
    switch (parameters[i]) {
      case FfiType::Int:
      case FfiType::Double:
        if (!v.is_number()) return false;
        break;
      case FfiType::ConstCharPtr:
        if (!v.is_string()) return false;
        break;
      case FfiType::Array:
        if (!v.is(Variant::Array)) return false;
        break;
      // A Void parameter can be declared, as in "int f(void, int)", but no argument list passes
      // for it.
      case FfiType::Void:
        return false;
    }
  }
  return true;
}

int32_t ffi_int_argument(double x) {
  // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);  // truncates toward zero
}

// Reads args[i] for each parameter without checking count or type, so ffi_check_arguments must
// have passed for the same signature. The signature is judged before the symbol is looked up, so
// an unsupported one gives TypeError even if the library lacks the name.
FfiOutcome ffi_invoke(const platform::DynamicLibrary& library, const FfiSignature& signature,
                      const std::vector<Slot>& args) {
  const FfiOutcome type_error{FfiOutcome::Kind::TypeError, 0};
  const std::vector<FfiType>& params = signature.parameters;
  // With no parameters both flags stay true, and the call takes the int branch with a count of 0.
  // With (int, double) both end up false and the call is refused.
  bool all_int = true, all_double = true;
  for (FfiType t : params) {
    all_int = all_int && t == FfiType::Int;
    all_double = all_double && t == FfiType::Double;
  }
  if (!all_int && !all_double) return type_error;
  if (params.size() > kMaxParameters) return type_error;
  if (signature.result != FfiType::Void && signature.result != FfiType::Int &&
      signature.result != FfiType::Double) {
    return type_error;
  }
  void* symbol = library.symbol(signature.name);
  if (!symbol) return {FfiOutcome::Kind::NotFound, 0};
  const size_t n = params.size();
  if (all_int) {
    int ints[kMaxParameters] = {};
    for (size_t i = 0; i < n; ++i) ints[i] = ffi_int_argument(args[i].value.as_number());
    return {FfiOutcome::Kind::Ok, call_returning<int>(signature.result, symbol, ints, n)};
  }
  double doubles[kMaxParameters] = {};
  for (size_t i = 0; i < n; ++i) doubles[i] = args[i].value.as_number();
  return {FfiOutcome::Kind::Ok, call_returning<double>(signature.result, symbol, doubles, n)};
}

ErrorCode ffi_declare(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode rc = check_arg_count(argc, 1); rc != ErrorCode::Ok) return rc;
  std::string_view text;
  if (ErrorCode rc = string_argument(args[0], &text); rc != ErrorCode::Ok) return rc;
  if (!ffi_parse_signature(text)) return ErrorCode::External;
  // The charge is taken before the list grows, so a refused charge leaves the list unchanged. It
  // is then stored in the entry beside the text it pays for.
  auto charge = heap_charge(vm.heap, saturating_add(text.size(), kFfiDeclarationEntryBytes));
  if (!charge) return charge.error();
  vm.ffi_strings.push_back(FfiDeclaration{std::string(text), std::move(*charge)});
  out = Slot(Value::number(static_cast<double>(vm.ffi_strings.size() - 1)));
  return ErrorCode::Ok;
}

ErrorCode ffi_load(Vm& vm, const Slot* args, uint64_t argc, Slot&) {
  if (ErrorCode rc = check_arg_count(argc, 1); rc != ErrorCode::Ok) return rc;
  std::string_view path;
  if (ErrorCode rc = string_argument(args[0], &path); rc != ErrorCode::Ok) return rc;
  // Checked before the open, because loading a library can already run its initialisation code.
  if (!builtin_has_capability(vm, "ffi")) return ErrorCode::External;
  auto library = platform::DynamicLibrary::open(path);
  if (!library) return ErrorCode::External;
  vm.ffi_library = std::move(*library);  // the previous library is unloaded here
  return ErrorCode::Ok;
}

ErrorCode ffi_call(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode rc = check_arg_count(argc, 3); rc != ErrorCode::Ok) return rc;
  if (!args[0].value.is_number() || !args[1].value.is_number() ||
      !args[2].value.is(Variant::Array)) {
    return ErrorCode::Type;
  }
  if (!builtin_has_capability(vm, "ffi")) return ErrorCode::External;
  const uint64_t index = declaration_index(args[1].value.as_number());
  if (index >= vm.ffi_strings.size()) return ErrorCode::External;
  const auto signature = ffi_parse_signature(vm.ffi_strings[index].text);
  if (!signature) return ErrorCode::External;
  std::vector<Slot> arguments;
  {
    // The elements are copied under the lock and the lock is released before the native call.
    // Foreign code therefore never runs while the array is locked, and the arguments checked below
    // are the ones passed on.
    SharedArray* array = args[2].value.get<Variant::Array>();
    auto guard = array->lock.lock("array lock poisoned");
    arguments.assign(array->object.slots().begin(), array->object.slots().end());
  }
  // This comes before the library check, so arguments that do not fit give the "type" record even
  // when no library is loaded.
  if (!ffi_check_arguments(signature->parameters, arguments)) return error_record(vm, "type", out);
  if (!vm.ffi_library.loaded()) return ErrorCode::InvalidState;
  const FfiOutcome outcome = ffi_invoke(vm.ffi_library, *signature, arguments);
  switch (outcome.kind) {
    case FfiOutcome::Kind::Ok:
      return result_record(vm, "ok", Slot(Value::number(outcome.value)), out);
    case FfiOutcome::Kind::TypeError:
      return error_record(vm, "type", out);
    case FfiOutcome::Kind::NotFound:
      break;
  }
  return error_record(vm, "external", out);
}

}  // namespace tuvo::vm::builtins
