// The lock step of a compiler run: the Vm's package roots come from the verified lock of
// the project above the source, and a refused lock fails the run with the lock's text.
#include "cli/compiler_packages.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "packages/fake_curl.hpp"
#include "packages/read_lock.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::cli::compiler_packages_test {
namespace {

using packages::testing::TempDir;
using packages::testing::write_file;
namespace fs = std::filesystem;

TEST(CompilerPackages, InstallsTheVerifiedMapAndRefusesDamage) {
  TempDir project;
  write_file(project / "tuvo.toml", "schema = 1\n");
  write_file(project / "src/main.tuvo", "");
  auto pkg = packages::testing::make_package("stats", "1.2.3");
  packages::Locked locked{"acme/stats", "1.2.3", "tuvo-v1.2.3", "stats-1.2.3-tuvo.tar.gz", pkg.sha256, true, {}};
  ASSERT_TRUE(packages::install_cached_package(project.path(), locked, pkg.archive, pkg.tree));
  packages::Lock lock{1, {"acme/stats@1.2.3"}, {locked}};

  vm::Vm vm;
  EXPECT_TRUE(vm.package_roots.empty());  // empty when the Vm is made
  // No lock yet: the map stays empty.
  ASSERT_TRUE(install_compiler_packages(vm, {project / "src/main.tuvo", "/tmp/out.tusm"}));
  EXPECT_TRUE(vm.package_roots.empty());

  write_file(project / "tuvo.lock", packages::lock_to_canonical_json(lock));
  ASSERT_TRUE(install_compiler_packages(vm, {"--symbols", "a", "b", project / "src/main.tuvo"}));
  ASSERT_EQ(vm.package_roots.size(), 1u);
  EXPECT_EQ(vm.package_roots.at("acme/stats"),
            fs::canonical(project / (".tuvo/packages/" + pkg.sha256 + "/stats-1.2.3")).native());

  write_file(project / (".tuvo/packages/" + pkg.sha256 + "/stats-1.2.3/src/extra.tuvo"), "");
  auto refused = install_compiler_packages(vm, {project / "src/main.tuvo"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TUVO_ERR_SCHEMA: extracted source differs from locked archive");
}

}  // namespace
}  // namespace tuvo::cli::compiler_packages_test
