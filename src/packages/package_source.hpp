// A package source directory as `package pack` takes it: the manifest, src and optionally
// tests, collected under the package path rules. Anything else in the directory is ignored.
#pragma once

#include <string>

#include "packages/archive.hpp"
#include "packages/failure.hpp"

namespace tuvo::packages {

Result<PackageTree> check_package_source(const std::string& directory);

}  // namespace tuvo::packages
