// The information bindings recorded since the store was opened: which binding text names
// each shared dependency and each correlated joint state that a stored batch used. Lookups
// go by identity (a dependency's identity number, a joint state's address kept valid by a
// handle), never by content, so only the values of the current run can be found. The
// tables live in memory only; opening a store empties them and draws fresh hashing keys.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "vm/values/identity_table.hpp"
#include "vm/values/value.hpp"

namespace tuvo::runtime {

// Hashes a dependency's identity number under a key of its own.
struct KeyedIdentityHash {
  vm::KeyedAddressHash mix;
  size_t operator()(uint64_t identity) const noexcept {
    return mix(reinterpret_cast<const void*>(static_cast<uintptr_t>(identity)));
  }
};

struct BindingRegistry {
  struct Joint {
    vm::Slot handle;  // keeps the key's address from being reused
    std::string text;
  };
  std::unordered_map<uint64_t, std::string, KeyedIdentityHash> dependencies;
  vm::AddressMap<Joint> joints;
};

// Empties both tables and gives them fresh hashing keys.
inline void reset_binding_registry(BindingRegistry& registry) {
  registry = BindingRegistry{};
}

}  // namespace tuvo::runtime
