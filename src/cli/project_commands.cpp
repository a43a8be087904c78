// The project commands: skeleton, cached build, run, tests, format and documentation.
#include "cli/project_commands.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "bytecode/chunk.hpp"
#include "cli/command_io.hpp"
#include "cli/compile_pipeline.hpp"
#include "cli/run_command.hpp"
#include "cli/temp_files.hpp"
#include "packages/lock.hpp"
#include "packages/read_lock.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tuvo::cli {
namespace {

// These paths are relative, so the build commands work on the project in the current directory.
constexpr std::string_view kCacheDir = ".tuvo/cache";
constexpr std::string_view kBuildDir = "build";
// The same file name that package add writes its lock to. The build writes its stamp there only
// when read_lock found no package lock, so a real lock is not replaced.
constexpr std::string_view kStampFile = "tuvo.lock";

struct StarterFile {
  std::string_view name;
  std::string_view text;
};

// The names contain "src/" and "tests/", so cmd_new must create both directories before it writes
// these files. The test imports the module in src/, which lets a new project pass its own test
// run.
constexpr StarterFile kStarterFiles[] = {
    {"tuvo.toml",
     "schema = 1\nname = \"hello-tuvo\"\nversion = \"0.1.0\"\nentry = \"src/main.tuvo\"\n\n[dependencies]\n"},
    {"src/belief.tuvo", "fn label() { return \"confirmed\"; }\n"},
    {"src/main.tuvo", "import \"./belief.tuvo\" as belief;\n\nprint(belief.label());\n"},
    {"tests/main_test.tuvo",
     "import \"../src/belief.tuvo\" as belief;\n\nassert(belief.label() == \"confirmed\", \"belief label\");\n"},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Creates `path` and its missing parents; an existing directory is fine.
bool make_directories(const std::string& path) {
  if (path.empty()) return false;
  // The search starts at index 1 so that a leading slash does not yield an empty prefix. For
  // ".tuvo/cache" the loop creates ".tuvo" and then the full path, where no further slash is found
  // and it ends.
  for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
    std::string prefix = at == std::string::npos ? path : path.substr(0, at);
    if (!prefix.empty() && prefix != "." && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  // EEXIST is also what mkdir reports for an ordinary file of that name, so the final path is
  // checked to be a directory.
  return platform::is_directory(path);
}

// Returns an empty string both for a name without a slash and for an entry directly below the
// root; in either case the caller has no parent to create.
std::string parent_directory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "";
  return path.substr(0, slash);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

int write_new_failure(std::string_view prefix, const std::string& dir, std::string_view name = {}) {
  std::string line(prefix);
  line += dir;
  if (!name.empty()) {
    line += '/';
    line += name;
  }
  line += '\n';
  write_err(line);
  return 1;
}

// Prints the message itself when the lookup fails, so callers only have to return their failure
// status.
std::optional<std::string> require_compiler() {
  std::optional<std::string> compiler = find_compiler_bytecode();
  if (!compiler) write_err(kCompilerNotFound);
  return compiler;
}

// Whether a test directory entry names a test: its extension is exactly "tuvo"; a name whose
// only dot is its first character has none.
bool is_test_file(std::string_view name) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "tuvo";
}

// Runs `program` with `args` (standard streams inherited) and waits; its exit status, or
// none when it could not be started or did not exit normally. The child is this tool again,
// so it gets the variables withheld from this process's environment back in its own.
std::optional<int> run_child(const std::string& program, bool search, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The argument array holds plain pointers into `program` and `args`, both of which outlive the
  // spawn call. The casts only satisfy the signature of the spawn functions.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = platform::environment_with_withheld();
  std::vector<char*> envp;
  // The pointers refer to the strings in `environment`, so that vector must stay alive and
  // unchanged until the child has been started.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Buffered text of this process has to go out first, or it would appear after the output of the
  // child, which writes to the same streams.
  flush_out();
  std::fflush(stderr);
  pid_t pid = 0;
  // The search variant looks the program up in PATH; cmd_test asks for it when the path of the
  // running executable is unknown.
  int rc = search ? ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return std::nullopt;
  int status = 0;
  // A signal may interrupt the wait while the child is still running, so only errors other than
  // EINTR give up.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// The refusal of a build output that is one of the project's inputs: the manifest, the entry,
// or a file below src/ or tests/ (a link in build/ to a source would otherwise be overwritten
// through).
std::optional<CompileError> refuse_project_input_as_output(const std::string& entry, const std::string& output) {
  // With no file at the output path there is nothing to overwrite, and the walk through the source
  // trees is saved.
  if (!platform::file_exists(output)) return std::nullopt;
  for (const std::string& input : {std::string("tuvo.toml"), join(".", entry)}) {
    if (auto refused = refuse_input_as_output(input, output)) return refused;
  }
  for (const char* tree : {"src", "tests"}) {
    // The error-code form makes a project without one of these directories skip it quietly instead
    // of throwing.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      if (auto refused = refuse_input_as_output(it->path().string(), output)) return refused;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> parse_plan_content(std::string_view text) {
  // Sixteen hexadecimal digits fill 64 bits exactly, so the shifts below cannot lose a digit. A
  // leading plus sign takes one of the sixteen places and leaves fifteen digits.
  if (text.size() != 16) return std::nullopt;
  size_t start = text.front() == '+' ? 1 : 0;
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    int d = hex_value(text[i]);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return value;
}

std::string cache_file_name(uint64_t key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(16, '0');
  // Fills the name from the right, one lowest hexadecimal digit at a time; the zeros set before
  // remain as padding. Key 0x1f gives "000000000000001f.tubc".
  for (int i = 15; i >= 0; --i, key >>= 4) name[static_cast<size_t>(i)] = kDigits[key & 15];
  return name + ".tubc";
}

// The name becomes part of the output path in build/, so a slash would move the file elsewhere,
// and a zero byte would cut the path short in system calls.
bool is_usable_project_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

int cmd_new(const std::string& dir) {
  if (dir.empty()) return write_new_failure("new: cannot create ", dir);
  // The parents may exist already; DIR itself is made exclusively, so a path that exists
  // (or appears meanwhile) is never written into.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Taken from the trimmed path, since with "a/b/" the last slash would otherwise make the parent
  // "a/b", and the exclusive mkdir of DIR would then find it already there.
  std::string parent = parent_directory(trimmed);
  if (!parent.empty() && !make_directories(parent)) return write_new_failure("new: cannot create ", dir);
  // mkdir fails on any existing path, even an empty directory, and this is what keeps the command
  // from writing into something already present.
  if (::mkdir(dir.c_str(), 0777) != 0) return write_new_failure("new: cannot create ", dir);
  if (::mkdir(join(dir, "src").c_str(), 0777) != 0 || ::mkdir(join(dir, "tests").c_str(), 0777) != 0) {
    return write_new_failure("new: cannot create ", dir);
  }
  for (const StarterFile& file : kStarterFiles) {
    if (!platform::write_file_in_place(join(dir, file.name), file.text)) {
      return write_new_failure("new: cannot write ", dir, file.name);
    }
  }
  write_out("created " + dir + "\n");
  return 0;
}

// Builds the project in the current directory: reads the manifest, has the compiler write a plan
// to a temporary file, takes the cache key from that plan, mixes in the package lock and passes
// everything to build_project_cached. `built` may be null and is assigned only on success.
int cmd_project(const std::string& compiler, std::string* built) {
  auto manifest = platform::read_text_file("tuvo.toml");
  if (!manifest) {
    write_err("tuvo.toml not found\n");
    return 1;
  }
  std::optional<std::string> name = string_value_after_key(*manifest, "name");
  std::optional<std::string> version = string_value_after_key(*manifest, "version");
  std::optional<std::string> entry = string_value_after_key(*manifest, "entry");
  // The schema test is a plain text search, so the spacing must match exactly; "schema=1" is
  // refused.
  if (manifest->find("schema = 1") == std::string::npos || !name || !version || !entry ||
      !is_usable_project_name(*name)) {
    write_err("invalid tuvo.toml schema\n");
    return 1;
  }

  const std::string plan_path = temp_path("tuvo-project-plan");
  // The compiler leaves its plan in a file, so the temporary path is removed on the failure path
  // here as well as after reading.
  if (std::optional<CompileError> err = run_compiler(compiler, {"--project-plan", ".", plan_path})) {
    print_compile_diagnostics(*err);
    ::unlink(plan_path.c_str());
    return 1;
  }
  auto plan = platform::read_text_file(plan_path);
  ::unlink(plan_path.c_str());
  if (!plan) return 1;
  std::optional<std::string> content = string_value_after_key(*plan, "content");
  std::optional<uint64_t> key = content ? parse_plan_content(*content) : std::nullopt;
  if (!key) return 1;
  size_t newline = plan->find('\n');
  // Everything after the plan's first line is carried unchanged into the stamp. The view points
  // into `plan`, which must therefore live until the build call has returned.
  std::string_view rest = newline == std::string::npos ? std::string_view{} : std::string_view(*plan).substr(newline + 1);

  auto lock = packages::read_lock(".");
  if (!lock) {
    write_err(lock.error() + "\n");
    return 1;
  }
  const bool has_lock = lock->lock.has_value();
  // Mixing the canonical lock text into the key ties the cached bytecode to the locked packages as
  // well as to the plan, so a changed lock leads to a different cache file name.
  if (has_lock) *key = packages::fold_lock_into_key(*key, packages::lock_to_canonical_json(*lock->lock));

  BuildResult result = build_project_cached(*name, *entry, *key, rest, has_lock, compiler);
  if (result.status == 0 && built) *built = result.built;
  return result.status;
}

// Every early return hands back the result as first constructed; the status becomes 0 and the path
// is filled in only after the last write. The order is refusal, directories, cache, check, output
// and stamp, so a failed compilation leaves the previous file in build/ in place.
BuildResult build_project_cached(const std::string& name, const std::string& entry, uint64_t key,
                                 std::string_view plan_rest, bool has_lock, const std::string& compiler) {
  BuildResult result;
  const std::string built = join(std::string(kBuildDir), name + ".tubc");
  if (std::optional<CompileError> refused = refuse_project_input_as_output(entry, built)) {
    print_compile_diagnostics(*refused);
    return result;
  }
  if (!make_directories(std::string(kCacheDir)) || !make_directories(std::string(kBuildDir))) return result;
  const std::string cache_file = join(std::string(kCacheDir), cache_file_name(key));
  // The file name is the key, so an existing file counts as the result for the same inputs and the
  // compiler is not run.
  if (!platform::file_exists(cache_file)) {
    if (std::optional<CompileError> err = compile_source(compiler, join(".", entry), cache_file)) {
      print_compile_diagnostics(*err);
      return result;
    }
  }
  // Cached and freshly compiled bytecode take the same route from here: read back within the size
  // limit, decoded as a check, then copied to build/. Bytes that do not decode never reach the
  // output.
  platform::ReadResult bytes = platform::read_file_limited(cache_file, bytecode::kMaxChunkFileBytes);
  if (bytes.status != platform::ReadStatus::Ok) return result;
  if (!bytecode::decode_chunk(bytes.bytes)) return result;
  if (!platform::atomic_write_file(built, bytes.bytes.data(), bytes.bytes.size())) return result;
  if (!has_lock) {
    // The first sixteen characters of the cache file name are the key in hexadecimal without the
    // ".tubc" ending.
    std::string stamp = "schema = 1\nproject = \"" + name + "\"\ncontent = \"" +
                        cache_file_name(key).substr(0, 16) + "\"\n";
    stamp += plan_rest;
    if (!platform::atomic_write_file(std::string(kStampFile), stamp)) return result;
  }
  write_out("built " + built + "\n");
  result.status = 0;
  result.built = built;
  return result;
}

int cmd_build() {
  std::optional<std::string> compiler = require_compiler();
  if (!compiler) return 1;
  return cmd_project(*compiler);
}

int cmd_project_run() {
  std::optional<std::string> compiler = require_compiler();
  if (!compiler) return 1;
  std::string built;
  if (cmd_project(*compiler, &built) != 0) return 1;
  // Sends the "built" line out before the program starts to produce its own output.
  flush_out();
  return run_bytecode_command({built});
}

int cmd_test() {
  auto names = platform::list_directory("tests");
  if (!names) return 1;
  std::string program = platform::executable_path();
  const bool search = program.empty();
  if (search) program = "tuvo";
  uint64_t passed = 0;
  for (const std::string& name : *names) {
    if (!is_test_file(name)) continue;
    // Each test runs in a process of its own, so no state passes from one to the next. The first
    // one that fails, or cannot be started, ends the command with status 1, and the summary line
    // is not printed.
    std::optional<int> status = run_child(program, search, {"run", "tests/" + name});
    if (!status || *status != 0) return 1;
    ++passed;
  }
  write_out(std::to_string(passed) + " project tests passed\n");
  return 0;
}

int cmd_project_tool(const std::string& mode, const std::string& argument) {
  std::optional<std::string> compiler = require_compiler();
  if (!compiler) return 1;
  if (std::optional<CompileError> err = run_compiler(*compiler, {mode, argument})) {
    // The compiler program stops with a message that names the source file and place it
    // was working on; its own instruction is no use to the user.
    if (auto* runtime = std::get_if<CompileError::Runtime>(&err->variant)) {
      const vm::VmError& failure = runtime->error;
      // When a file can be taken from the message, the failure is reshaped into a compile
      // diagnostic for that file, so it prints like any other compile error.
      if (std::optional<std::string> file = message_file(failure.message)) {
        print_compile_diagnostics(CompileError{CompileError::Diagnostic{*file, failure}});
      } else {
        std::string line = mode == "--project-fmt" ? "fmt: " : "doc: ";
        if (failure.path) line += *failure.path + ": ";
        // An assertion failure shows its message without a code; other errors put their code name
        // in front. With a path present the line reads "fmt: ", path, code, message.
        if (failure.code != ErrorCode::Assertion) line += "error[" + std::string(error_code_name(failure.code)) + "]: ";
        line += failure.message + "\n";
        write_err(line);
      }
      return 1;
    }
    print_compile_diagnostics(*err);
    return 1;
  }
  return 0;
}

}  // namespace tuvo::cli
