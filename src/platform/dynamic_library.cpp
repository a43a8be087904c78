// POSIX implementation of dynamic libraries (dlopen, dlsym, dlclose).
#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace tuvo::platform {

// Owns one dlopen handle, where null means nothing is loaded. Moving passes the handle on and
// leaves the source null, so a single object closes it, and both the destructor and move
// assignment release through reset.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& o) noexcept {
  if (this != &o) {
    reset();
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { reset(); }

Expected<DynamicLibrary, std::string> DynamicLibrary::open(std::string_view path) {
  // dlopen of an empty name would hand back the program itself.
  if (path.empty()) return unexpected(std::string("empty library path"));
  // c_str() would end at the NUL and load a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) {
    return unexpected(std::string("library path holds a NUL byte"));
  }
  const std::string name(path);
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, which std::string must not be built from.
    const char* why = ::dlerror();
    return unexpected(std::string(why ? why : "cannot load library"));
  }
  DynamicLibrary lib;
  lib.handle_ = handle;
  return lib;
}

void* DynamicLibrary::symbol(std::string_view name) const {
  if (!handle_ || name.find('\0') != std::string_view::npos) return nullptr;
  const std::string text(name);
  return ::dlsym(handle_, text.c_str());
}

void DynamicLibrary::reset() {
  // The member is cleared before dlclose runs, so a repeated reset does nothing.
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace tuvo::platform
