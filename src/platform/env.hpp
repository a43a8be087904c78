// Environment variables of the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tuvo::platform {

std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);

// Moves every variable whose name begins with `prefix` out of the process environment into
// a table private to the process: each is unset, and its value bytes in the environment
// block the process started with (what /proc/PID/environ shows) are overwritten with zeros.
// Meant for the start of main, before any other thread runs; later calls add to the table.
void withhold_env(std::string_view prefix);

// A withheld variable's value, else the environment's.
std::optional<std::string> get_withheld_env(const std::string& name);

// "NAME=value" for every variable of the environment, then for every withheld one: the
// environment of a child that runs as this process would.
std::vector<std::string> environment_with_withheld();

}  // namespace tuvo::platform
