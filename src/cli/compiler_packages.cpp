// Installing the locked packages of a project in the compiler's Vm.
#include "cli/compiler_packages.hpp"

#include "packages/read_lock.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::cli {

packages::Status install_compiler_packages(vm::Vm& vm, const std::vector<std::string>& compiler_args) {
  auto map = packages::compiler_package_map(compiler_args);
  if (!map) return unexpected(map.error());
  vm.package_roots.clear();
  for (auto& [name, dir] : *map) vm.package_roots.emplace(name, std::move(dir));
  return packages::Done{};
}

}  // namespace tuvo::cli
