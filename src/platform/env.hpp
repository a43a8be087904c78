// Environment variables of the process.
#pragma once

#include <optional>
#include <string>

namespace tuvo::platform {

std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);

}  // namespace tuvo::platform
