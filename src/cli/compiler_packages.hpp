// The lock step of every compiler run: the package map of the project above the source
// argument goes into the compiler's Vm, so module resolution reaches locked packages only
// through verified cache directories.
#pragma once

#include <string>
#include <vector>

#include "packages/failure.hpp"
namespace tuvo::vm {
struct Vm;
}

namespace tuvo::cli {

// Reads the lock of the project the compiler arguments point into and installs its package
// map as the Vm's package roots (an empty map without a project or lock). A failure is the
// lock's text; the run then fails with TUVO_ERR_SCHEMA and that text.
packages::Status install_compiler_packages(vm::Vm& vm, const std::vector<std::string>& compiler_args);

}  // namespace tuvo::cli
