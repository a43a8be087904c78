// What the runtime relies on of the value model, the machine and SHA-256, stated as tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "platform/sha256.hpp"
#include "runtime/vm_services.hpp"
#include "vm/exec/runtime_entry.hpp"

namespace tuvo::runtime::vm_services_test {
namespace {

using vm::Slot;
using vm::Value;
using vm::Variant;
using vm::hostcall_testing::make_vm;
using vm::hostcall_testing::num;

// Pins down behaviour the runtime depends on in three separate areas: maps and arrays, the
// machine's row budget, and SHA-256. The container test works on the objects directly, setting the
// frozen flag by hand and checking the code and size after a refusal. The budget test calls a
// small assembled function from the host side, and the hash test compares two ways of digesting
// the same bytes. No state passes between the tests.
TEST(ValueServices, MapInsertReplacesInPlaceAndFrozenRefuses) {
  auto machine = make_vm();
  auto map = vm::new_map(machine->heap, 2);
  ASSERT_TRUE(map);
  ASSERT_EQ(vm::map_insert(*map, "a", num(1), false), ErrorCode::Ok);
  ASSERT_EQ(vm::map_insert(*map, "b", num(2), false), ErrorCode::Ok);
  ASSERT_EQ(vm::map_insert(*map, "a", num(3), false), ErrorCode::Ok);
  ASSERT_EQ(map->entries.size(), 2u);
  EXPECT_EQ(map->entries[0].key->view(), "a");
  EXPECT_EQ(map->entries[0].value.value.as_number(), 3);
  EXPECT_EQ(vm::map_insert(*map, "a", num(4), true), ErrorCode::Key);
  map->frozen = true;
  EXPECT_EQ(vm::map_insert(*map, "c", num(5), false), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(map->entries.size(), 2u);

  auto array = vm::new_array_with_capacity(machine->heap, 0);
  ASSERT_TRUE(array);
  EXPECT_EQ(array_push_value(*array, num(1)), ErrorCode::Ok);
  array->frozen = true;
  EXPECT_EQ(array_push_value(*array, num(2)), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(array->size(), 1u);
}

// The budget is set only inside the call (plan functions run restricted, so a test cannot
// look in); around it the caller's value is kept, absent or not.
TEST(MachineServices, CallFunctionForHostRestoresTheRowBudget) {
  auto machine = make_vm(
      ".function main 0 2\n"
      "HALT\n"
      ".function plan 0 2\n"
      "ARRAY_NEW R0 R1 0\n"
      "RETURN R0\n");
  ASSERT_EQ(vm::run_vm(*machine), ErrorCode::Ok);
  for (std::optional<uint64_t> before : {std::optional<uint64_t>(), std::optional<uint64_t>(7)}) {
    machine->dataset_row_budget = before;
    Slot out;
    // The call's own outcome is not checked, so only the budget left afterwards decides the test.
    vm::call_function_for_host(out, *machine, "plan", nullptr, 0);
    EXPECT_EQ(dataset_row_budget(*machine), before);
  }
}

TEST(Sha256Services, IncrementalStateEqualsOneShotDigest) {
  std::string data(1000, '\0');
  // The cast keeps the low byte, so i = 37 gives 262, stored as 6; the pattern repeats after 256
  // bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  // SHA-256 works on 64-byte blocks: 63, 64 and 65 end the first update just short of, on and just
  // past a block, while 0 makes it empty.
  for (size_t split : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{999}}) {
    platform::Sha256State state;
    platform::sha256_update(state, std::string_view(data).substr(0, split));
    platform::sha256_update(state, std::string_view(data).substr(split));
    EXPECT_EQ(platform::digest_to_hex(platform::sha256_finish(state)),
              platform::digest_to_hex(platform::sha256_digest(data)))
        << split;
  }
  // The comparison above shows only that both ways agree; this published digest ties them to real
  // SHA-256.
  EXPECT_EQ(platform::digest_to_hex(platform::sha256_digest(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tuvo::runtime::vm_services_test
