// The project commands: `new` writes the starter project, `build` and project `run` turn the
// project in the current directory into build/{name}.tubc through a content-addressed cache,
// `test` runs every test file in a child process of the tool, and `fmt` and `doc` hand the
// project to the compiler's formatting and documentation modes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tuvo::cli {

// `tuvo new DIR`: the four starter files; exit status.
int cmd_new(const std::string& dir);

// `tuvo build` (no place) and the build step of project `run` (the built file's path is
// left in `built`); exit status 0 or 1.
int cmd_project(const std::string& compiler, std::string* built = nullptr);

// Compiles the entry into the cache file of `key` unless it is there, copies it to
// build/{name}.tubc and writes the build stamp when there is no lock.
struct BuildResult {
  int status = 1;
  std::string built;
};
BuildResult build_project_cached(const std::string& name, const std::string& entry, uint64_t key,
                                 std::string_view plan_rest, bool has_lock, const std::string& compiler);

// Project `run`: build, then run the built file with no options; exit status.
int cmd_project_run();
// `tuvo build`: find the compiler, then build; exit status.
int cmd_build();

// `tuvo test`: every .tuvo file of `tests`, in listing order, one child process each.
int cmd_test();

// `tuvo fmt [--check]` and `tuvo doc`: the compiler in `mode` with `argument`.
int cmd_project_tool(const std::string& mode, const std::string& argument);

// The plan's content value: 16 hexadecimal digits (either case), or "+" and 15.
std::optional<uint64_t> parse_plan_content(std::string_view text);
// The cache file name of a key: 16 lowercase hexadecimal digits and ".tubc".
std::string cache_file_name(uint64_t key);
// Whether a manifest name can be used as one file name.
bool is_usable_project_name(std::string_view name);

}  // namespace tuvo::cli
