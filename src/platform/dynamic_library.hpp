// A dynamic library loaded into the process, and the lookup of its exported names. The
// library stays loaded for as long as the handle lives; dropping or replacing the handle
// unloads it.
#pragma once

#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace tuvo::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& o) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& o) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Loads the library at `path` with every symbol bound now and none made visible to other
  // libraries; the system's error text when it cannot (an empty path or one holding a NUL
  // byte is refused before the system is asked).
  static Expected<DynamicLibrary, std::string> open(std::string_view path);

  bool loaded() const { return handle_ != nullptr; }
  // The address of the exported name, or null when the library does not export it (a name
  // holding a NUL byte is never found).
  void* symbol(std::string_view name) const;
  // Unloads the library, if one is loaded.
  void reset();

 private:
  void* handle_ = nullptr;
};

}  // namespace tuvo::platform
