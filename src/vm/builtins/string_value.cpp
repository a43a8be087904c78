// String values from bytes.
#include "vm/builtins/string_value.hpp"

#include "platform/fatal.hpp"
#include "vm/values/budget_buffer.hpp"
#include "platform/utf8.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::builtins {

// Turns bytes into heap strings for the host calls, either taking them as UTF-8 or repairing them
// first. The new string is made before the slot is overwritten, so the bytes may view the value
// being replaced. finish_text_result checks a built buffer and then goes through new_string_value.
ErrorCode new_string_value(Heap& heap, std::string_view bytes, Slot& result) {
  auto s = new_string(heap, bytes);
  if (!s) {
    result.value = Value::null();
    return s.error();
  }
  result.value = Value::string(std::move(*s));
  return ErrorCode::Ok;
}

ErrorCode new_string_value(Vm& vm, std::string_view bytes, Slot& result) {
  return new_string_value(*vm.heap, bytes, result);
}

Expected<Rc<StringObject>, ErrorCode> new_string_value_lossy(const Rc<Heap>& heap,
                                                             std::string_view bytes) {
  size_t good = platform::utf8_valid_prefix(bytes);
  if (good == bytes.size()) return new_string(*heap, bytes);

  // Reached for ill-formed input alone; the buffer starts at capacity 0 because the final size is
  // not yet known. For the bytes 61 FF 62 the loop appends 61, then EF BF BD for FF, then 62, and
  // stops with five bytes.
  auto opened = budget_buffer_with_capacity(heap, 0);
  if (!opened) return unexpected(opened.error());
  BudgetBuffer buffer = std::move(*opened);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  for (;;) {
    if (ErrorCode rc = budget_buffer_append(buffer, bytes.data(), good); rc != ErrorCode::Ok)
      return unexpected(rc);
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    if (ErrorCode rc = budget_buffer_append(buffer, kReplacement, 3); rc != ErrorCode::Ok)
      return unexpected(rc);
    // A sequence cut off by the end is one subpart that reaches the end: the walk stops.
    bytes.remove_prefix(platform::utf8_maximal_subpart(bytes));
    good = platform::utf8_valid_prefix(bytes);
  }
  return new_string(*heap, buffer.view());
}

ErrorCode finish_text_result(Heap& heap, BudgetBuffer& buffer, Slot& result) {
  if (!platform::is_valid_utf8(buffer.view())) fatal("host call built text that is not UTF-8");
  ErrorCode rc = new_string_value(heap, buffer.view(), result);
  // Released after the string is made, since the view passed above points into this buffer.
  budget_buffer_release(buffer);
  return rc;
}

ErrorCode finish_text_result(Vm& vm, BudgetBuffer& buffer, Slot& result) {
  return finish_text_result(*vm.heap, buffer, result);
}

}  // namespace tuvo::vm::builtins
