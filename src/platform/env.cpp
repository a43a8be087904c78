#include "platform/env.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

extern char** environ;

namespace tuvo::platform {
namespace {

struct Withheld {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> variables;  // name, value; first one wins
};

Withheld& withheld() {
  static Withheld* table = new Withheld();  // never destroyed: usable during exit
  return *table;
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void withhold_env(std::string_view prefix) {
  // The entries first, as unsetenv moves the pointers of the ones after.
  std::vector<char*> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(prefix)) entries.push_back(*e);
  }
  Withheld& table = withheld();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (char* entry : entries) {
    std::string_view text(entry);
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;  // no value to hide
    std::string name(text.substr(0, eq));
    bool known = false;
    for (const auto& [n, v] : table.variables) known = known || n == name;
    if (!known) table.variables.emplace_back(name, std::string(text.substr(eq + 1)));
    ::unsetenv(name.c_str());
    // The bytes stay where the kernel shows them until they are overwritten.
    ::explicit_bzero(entry + eq + 1, text.size() - eq - 1);
  }
}

std::optional<std::string> get_withheld_env(const std::string& name) {
  {
    Withheld& table = withheld();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const auto& [n, v] : table.variables) {
      if (n == name) return v;
    }
  }
  return get_env(name);
}

std::vector<std::string> environment_with_withheld() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  Withheld& table = withheld();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const auto& [n, v] : table.variables) out.push_back(n + "=" + v);
  return out;
}

}  // namespace tuvo::platform
