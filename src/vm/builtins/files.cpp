// The file host calls (read_text, write_text, write_text_atomic, directory_list,
// directory_create, path_exists).
#include "vm/builtins/files.hpp"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "vm/values/budget_buffer.hpp"
#include "vm/builtins/host_args.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::builtins {

namespace {

// Implements the file host calls by checking the arguments, calling the platform layer and turning
// its results into heap values or an ErrorCode. Most paths go through path_argument, which gives
// an owned string without NUL bytes; write_text_atomic checks its path itself because its failures
// must also be recorded on the machine by fail_atomic_write. Text and names that come from the
// system pass through new_string_value_lossy before the program sees them.
inline constexpr size_t kReadChunk = 8192;

Expected<Slot, ErrorCode> heap_string_slot(Vm& vm, std::string_view text) {
  auto s = new_string(*vm.heap, text);
  if (!s) return unexpected(s.error());
  return Slot(Value::string(std::move(*s)));
}

// Records a failed atomic write on the machine: the message the failing instruction takes,
// the path and whether the target had been replaced.
ErrorCode fail_atomic_write(Vm& vm, std::string_view path, bool replaced, std::string_view error) {
  // For path "out.txt" and error "disk full" with the target untouched, the message is "atomic
  // write failed before replacement; path: out.txt; disk full".
  std::string message(replaced ? kAtomicWriteUncertainPrefix : kAtomicWriteFailedPrefix);
  message += path;
  message += "; ";
  message += error;
  vm.assert_message = std::move(message);
  vm.last_written_path = std::string(path);
  vm.durability_uncertain = replaced;
  return ErrorCode::Io;
}

}  // namespace

// `out` is assigned only after both checks, so it keeps its old contents on failure.
ErrorCode path_argument(const Slot& arg, std::string* out) {
  std::string_view text;
  if (ErrorCode rc = string_argument(arg, &text); rc != ErrorCode::Ok) return rc;
  if (text.find('\0') != std::string_view::npos) return ErrorCode::Io;
  out->assign(text);
  return ErrorCode::Ok;
}

ErrorCode read_text(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode rc = check_arg_count(argc, 1); rc != ErrorCode::Ok) return rc;
  std::string path;
  if (ErrorCode rc = path_argument(args[0], &path); rc != ErrorCode::Ok) return rc;
  auto file = platform::FileReader::open(path);
  if (!file) return ErrorCode::Io;
  // The buffer grows against the heap budget, so a file too large for it stops the loop at a
  // failed append instead of being read whole first.
  auto opened = budget_buffer_with_capacity(vm.heap, 0);
  if (!opened) return opened.error();
  BudgetBuffer buffer = std::move(*opened);
  char chunk[kReadChunk];
  for (;;) {
    auto n = file->read(chunk, sizeof chunk);
    if (!n) return ErrorCode::Io;
    if (*n == 0) break;
    if (ErrorCode rc = budget_buffer_append(buffer, chunk, *n); rc != ErrorCode::Ok) return rc;
  }
  // Conversion waits until the whole file is in the buffer. A multi-byte character can straddle
  // two chunks, and converting chunk by chunk would replace both of its halves.
  auto text = new_string_value_lossy(vm.heap, buffer.view());
  if (!text) return text.error();
  out = Slot(Value::string(std::move(*text)));
  return ErrorCode::Ok;
}

ErrorCode write_text(Vm&, const Slot* args, uint64_t argc, Slot&) {
  if (ErrorCode rc = check_arg_count(argc, 2); rc != ErrorCode::Ok) return rc;
  std::string path;
  std::string_view text;
  // Both types are tested before path_argument looks for a NUL, so a non-string text gives Type
  // even when the path would give Io.
  if (!args[0].value.is_string()) return ErrorCode::Type;
  if (ErrorCode rc = string_argument(args[1], &text); rc != ErrorCode::Ok) return rc;
  if (ErrorCode rc = path_argument(args[0], &path); rc != ErrorCode::Ok) return rc;
  return platform::write_file_in_place(path, text) ? ErrorCode::Ok : ErrorCode::Io;
}

ErrorCode write_text_atomic(Vm& vm, const Slot* args, uint64_t argc, Slot&) {
  if (ErrorCode rc = check_arg_count(argc, 2); rc != ErrorCode::Ok) return rc;
  std::string_view path, text;
  if (ErrorCode rc = string_argument(args[0], &path); rc != ErrorCode::Ok) return rc;
  if (ErrorCode rc = string_argument(args[1], &text); rc != ErrorCode::Ok) return rc;
  // path_argument would return Io without leaving a message, so the NUL is found here and reported
  // as EINVAL through fail_atomic_write.
  if (path.find('\0') != std::string_view::npos) {
    return fail_atomic_write(vm, path, false, platform::system_error_text(EINVAL));
  }
  const auto last = platform::split_last_component(path);
  if (!last) return fail_atomic_write(vm, path, false, "missing file name");
  // The writer splits at the last "/", so it is given the directory and the name alone.
  std::string target = last->directory;
  // The root directory already ends in a slash: "/" and "x" give "/x", while "/tmp" and "x" give
  // "/tmp/x".
  if (target != "/") target += '/';
  target += last->name;
  auto written = platform::atomic_write_file(target, text);
  // The failure names the path as the program wrote it, not the rebuilt target.
  if (!written) return fail_atomic_write(vm, path, written.error().replaced, written.error().message);
  return ErrorCode::Ok;
}

ErrorCode directory_list(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode rc = check_arg_count(argc, 1); rc != ErrorCode::Ok) return rc;
  std::string path;
  if (ErrorCode rc = path_argument(args[0], &path); rc != ErrorCode::Ok) return rc;
  auto names = platform::list_directory(path);
  if (!names) return ErrorCode::Io;

  // Names as the program sees them (ill-formed UTF-8 replaced), sorted by their bytes; the
  // system's own bytes are kept for inspecting the entry.
  std::vector<Rc<StringObject>> shown;
  // shown, names and is_directory share one index per entry. Only `order` is sorted, so each shown
  // name stays paired with its raw bytes.
  shown.reserve(names->size());
  for (const std::string& raw : *names) {
    auto text = new_string_value_lossy(vm.heap, raw);
    if (!text) return text.error();
    shown.push_back(std::move(*text));
  }
  std::vector<size_t> order(names->size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::string_view x = shown[a]->view(), y = shown[b]->view();
    // Two different ill-formed names can look the same once replaced; comparing the raw bytes then
    // still gives them a fixed order.
    return x != y ? x < y : (*names)[a] < (*names)[b];
  });
  std::vector<bool> is_directory(names->size());
  for (size_t i : order) {
    // The raw name is used because a name with replaced bytes would not lead to the entry. One
    // failed inspection, such as for an entry removed since the listing, fails the whole call.
    auto kind = platform::inspect_path(path + "/" + (*names)[i]);
    if (!kind) return ErrorCode::Io;
    // Whatever is not a directory is later shown as "file".
    is_directory[i] = *kind == platform::PathKind::Directory;
  }

  std::vector<Slot> entries;
  entries.reserve(order.size());
  for (size_t i : order) {
    auto record = new_map(vm.heap, 2);
    if (!record) return record.error();
    auto kind = heap_string_slot(vm, is_directory[i] ? "directory" : "file");
    if (!kind) return kind.error();
    if (ErrorCode rc = map_insert(*record, "name", Slot(Value::string(shown[i])), false);
        rc != ErrorCode::Ok) {
      return rc;
    }
    if (ErrorCode rc = map_insert(*record, "kind", std::move(*kind), false); rc != ErrorCode::Ok) {
      return rc;
    }
    entries.push_back(map_slot_from_object(make_rc<SharedMap>(std::move(*record))));
  }
  SlotResult array = new_array_value(vm, std::move(entries));
  if (!array.ok()) return array.error();
  out = std::move(array.slot);
  return ErrorCode::Ok;
}

ErrorCode directory_create(Vm&, const Slot* args, uint64_t argc, Slot&) {
  if (ErrorCode rc = check_arg_count(argc, 1); rc != ErrorCode::Ok) return rc;
  std::string path;
  if (ErrorCode rc = path_argument(args[0], &path); rc != ErrorCode::Ok) return rc;
  // Creating first and inspecting only after EEXIST leaves no gap in which another process could
  // make the directory between a check and the creation.
  auto created = platform::create_directory(path);
  if (created) return ErrorCode::Ok;
  if (created.error().number != EEXIST) return ErrorCode::Io;
  // EEXIST is also reported when a plain file has the name, so the kind decides between success
  // and Io.
  auto kind = platform::inspect_path(path);
  return kind && *kind == platform::PathKind::Directory ? ErrorCode::Ok : ErrorCode::Io;
}

ErrorCode path_exists(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode rc = check_arg_count(argc, 1); rc != ErrorCode::Ok) return rc;
  std::string path;
  if (ErrorCode rc = path_argument(args[0], &path); rc != ErrorCode::Ok) return rc;
  auto kind = platform::inspect_path(path);
  // Only a not-found error means false. A failure such as denied access says nothing about
  // existence and becomes Io.
  if (!kind && !platform::is_not_found_error(kind.error().number)) return ErrorCode::Io;
  out = Slot(Value::boolean(static_cast<bool>(kind)));
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm::builtins
