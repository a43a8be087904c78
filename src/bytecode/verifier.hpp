// The bytecode verifier: the single gate between a Chunk and the virtual machine.
//
// It checks the entry point and version, every function's metadata, every opcode against
// the version's limit, every operand against the kind of thing it names, and, for version 6,
// that functions own disjoint instruction ranges and that object-model instructions respect
// the chunk's object descriptors. It stops at the first failure and reports exactly one
// BytecodeError. The verdict is a pure function of the chunk.
#pragma once

#include <memory>
#include <optional>

#include "bytecode/chunk.hpp"
#include "bytecode/objects.hpp"

namespace tuvo::bytecode {

// Verifies `chunk`: nullopt when it may run, else the first failure.
std::optional<BytecodeError> verify_chunk(const Chunk& chunk);

// The same verdict for a shared, built chunk, computed once per chunk and then kept beside
// it for as long as the chunk lives (machines re-verify before every run and every forked
// task). Safe to call from several threads at once.
std::optional<BytecodeError> verify_chunk(const ChunkPtr& chunk);

// The descriptor map of a shared chunk (read with parse_object_descriptor), computed once
// per chunk like the verdict above. Versions 1 to 5 have no descriptors: an empty map.
Expected<std::shared_ptr<const DescriptorMap>, BytecodeError> chunk_descriptors(
    const ChunkPtr& chunk);

}  // namespace tuvo::bytecode
