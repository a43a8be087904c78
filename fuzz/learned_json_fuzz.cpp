// The learned-model tree reader on any bytes, then the version walks back to plain form: a
// tree read must write and read back equal, and no walk may crash on any structure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fatal.hpp"
#include "runtime/learned/exact_scalars.hpp"
#include "runtime/learned/learned_json.hpp"

using namespace tuvo::runtime::learned;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tree = read_json_tree({reinterpret_cast<const char*>(data), size});
  if (!tree) return 0;
  auto text = json_tree_to_text(*tree);
  if (text) {
    auto again = read_json_tree(*text);
    if (!again || !json_tree_equal(*again, *tree)) tuvo::fatal("learned tree text does not read back");
  }
  JsonTree a = *tree, b = *tree, c = *tree, d = *tree;
  (void)trees_convert_version_scalars(a, ScalarDirection::ToPlain);
  (void)rules_convert_version_scalars(b, ScalarDirection::ToPlain);
  (void)convert_example_scalars(c, ScalarDirection::ToPlain);
  (void)convert_tagged_scalar(d, ScalarDirection::ToPlain);
  return 0;
}
