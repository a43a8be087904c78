// The language server runs the bundled compiler through the compile pipeline's runner.
#include "cli/lsp_command.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/compile_pipeline.hpp"
#include "cli/temp_files.hpp"
#include "lsp/server.hpp"

namespace tuvo::cli {

int cmd_lsp() {
  // Stays empty when no compiler bytecode is found; the server is started all the same and
  // receives the empty host.
  std::optional<lsp::CompilerHost> host;
  if (std::optional<std::string> compiler = find_compiler_bytecode()) {
    host = lsp::CompilerHost{
        *compiler,
        [](const std::string& path, const std::vector<std::string>& args) {
          // An empty optional from the runner means the compiler finished. Of the failures, only a
          // runtime error carries its message on to the server; the other kinds are reported as
          // failed with no text.
          std::optional<CompileError> err = run_compiler(path, args);
          if (!err) return lsp::CompilerRun{lsp::CompilerRun::Outcome::Finished, {}};
          if (auto* runtime = std::get_if<CompileError::Runtime>(&err->variant)) {
            return lsp::CompilerRun{lsp::CompilerRun::Outcome::RuntimeError, runtime->error.message};
          }
          return lsp::CompilerRun{lsp::CompilerRun::Outcome::Failed, {}};
        },
        [](std::string_view prefix) { return temp_path(prefix); }};
  }
  return lsp::run_language_server(host);
}

}  // namespace tuvo::cli
