// The path_resolve host call.
#include "vm/builtins/paths.hpp"

#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "vm/builtins/files.hpp"
#include "vm/builtins/host_args.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::builtins {

namespace {

// Turns an import target into a canonical path string on the machine's heap. path_resolve checks
// its two arguments, then hands targets with the package prefix to resolve_package, which finds
// the directory in vm.package_roots; other targets are joined to the importer's directory and
// tested against the same roots. Both routes canonicalise first and test containment on the
// result, and both finish in store_path, so out is written only on success.
inline constexpr std::string_view kPackagePrefix = "pkg/";

// Whether the path holds a ".tuvo" component directly followed by "packages".
bool inside_package_cache(std::string_view path) {
  const std::vector<std::string_view> parts = platform::path_components(path);
  // Written as i + 1 < size() because size() - 1 would wrap around for a path without components.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == ".tuvo" && parts[i + 1] == "packages") return true;
  }
  return false;
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and a trailing slash gives a final "", which
// is_valid_package_part then refuses. The parts are views into text, so text must outlive them.
std::vector<std::string_view> split_at_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

ErrorCode store_path(Vm& vm, std::string_view path, Slot& out) {
  auto text = new_string_value_lossy(vm.heap, path);
  if (!text) return text.error();
  out = Slot(Value::string(std::move(*text)));
  return ErrorCode::Ok;
}

ErrorCode resolve_package(Vm& vm, std::string_view target, Slot& out) {
  const std::vector<std::string_view> parts = split_at_slashes(target.substr(kPackagePrefix.size()));
  // The size test comes first so that parts[2] exists. Four parts are the least that name
  // something below "src": "pkg/ann/lib/src" has three and is refused.
  if (parts.size() < 4 || parts[2] != "src") return ErrorCode::Schema;
  for (std::string_view part : parts) {
    if (!is_valid_package_part(part)) return ErrorCode::Schema;
  }
  std::string name(parts[0]);
  name += '/';
  name += parts[1];
  const auto root = vm.package_roots.find(name);
  if (root == vm.package_roots.end()) return ErrorCode::UnsupportedValue;
  const std::string& directory = root->second;
  // Everything from "src" on, as the specifier wrote it.
  const size_t rest = kPackagePrefix.size() + parts[0].size() + 1 + parts[1].size() + 1;
  // For "pkg/ann/lib/src/a", rest is 4 + 3 + 1 + 3 + 1 = 12, so the candidate is the root
  // directory followed by "/src/a".
  std::string candidate = directory;
  candidate += '/';
  candidate += target.substr(rest);
  auto canonical = platform::canonical_path(candidate);
  if (!canonical) return ErrorCode::Schema;
  if (!platform::path_starts_with(*canonical, directory + "/src")) return ErrorCode::Schema;
  auto kind = platform::inspect_path(*canonical);
  if (!kind || *kind != platform::PathKind::Regular) return ErrorCode::Schema;
  return store_path(vm, *canonical, out);
}

}  // namespace

bool is_valid_package_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (size_t i = 0; i < part.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, refusing
    // every non-ASCII name.
    const auto b = static_cast<unsigned char>(part[i]);
    if (b == ':' || b == '\\' || b < 0x20 || b == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < part.size()) {
      const auto next = static_cast<unsigned char>(part[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

ErrorCode path_resolve(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode rc = check_arg_count(argc, 2); rc != ErrorCode::Ok) return rc;
  if (!args[0].value.is_string() || !args[1].value.is_string()) return ErrorCode::Type;
  std::string from, target;
  if (ErrorCode rc = path_argument(args[0], &from); rc != ErrorCode::Ok) return rc;
  if (ErrorCode rc = path_argument(args[1], &target); rc != ErrorCode::Ok) return rc;
  if (target.starts_with(kPackagePrefix)) return resolve_package(vm, target, out);

  std::string candidate;
  // An empty target resolves to the importing file itself.
  if (target.empty()) {
    candidate = from;
  } else if (const size_t slash = from.rfind('/'); slash != std::string::npos) {
    // The slash is kept: from "a/b" with target "c" gives "a/c".
    candidate = from.substr(0, slash + 1) + target;
  } else {
    candidate = "./" + target;
  }
  auto canonical = platform::canonical_path(candidate);
  if (!canonical) return ErrorCode::Io;
  const std::string& p = *canonical;

  if (inside_package_cache(p)) {
    // One enclosing root is enough here.
    bool under_root = false;
    for (const auto& [name, directory] : vm.package_roots) {
      if (platform::path_starts_with(p, directory)) under_root = true;
    }
    if (!under_root) return ErrorCode::UnsupportedValue;
  }
  if (!target.empty()) {
    // Where roots nest, each root that holds the importer must also hold the result, so the
    // innermost one decides.
    for (const auto& [name, directory] : vm.package_roots) {
      if (platform::path_starts_with(from, directory) && !platform::path_starts_with(p, directory)) {
        return ErrorCode::Schema;
      }
    }
  }
  return store_path(vm, p, out);
}

}  // namespace tuvo::vm::builtins
