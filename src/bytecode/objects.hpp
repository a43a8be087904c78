// Object descriptors: how version-6 bytecode declares its classes, value types and
// interfaces.
//
// A type has no section of its own in the file. It is described by a JSON text held in an
// ordinary String constant, written in the system's canonical JSON (compact, keys in byte
// order, minimal escapes), so that one type has exactly one spelling. Reading a chunk's
// descriptors recognises such texts among its string constants, insists on the canonical
// spelling and a fixed schema, and yields a DescriptorMap keyed by constant index; the
// descriptor-set rules then check the descriptors together with the function table and
// decide which functions are object members (the owner table). Descriptors are immutable
// once read and shared by reference count with whatever is built from them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bytecode/chunk.hpp"

namespace tuvo::bytecode {

// One field of a type. A field's position in `fields` is its field index.
struct Field {
  std::string name;        // an identifier, unique among the type's fields
  std::string type;        // declared type name of the field's values
  std::string visibility;  // "public" or "private"
  bool is_mutable = false; // "mutable": may still be written once constructed
  std::optional<uint32_t> default_function;  // arity-0 function giving the initial value

  bool operator==(const Field&) const = default;
};

// One method of a type. A method's position in `methods` is its method index.
struct Method {
  std::string name;        // an identifier; "init" exactly for the constructor
  std::string visibility;  // "public" or "private"
  bool is_static = false;  // "static": no receiver
  std::vector<std::string> parameter_types;  // receiver not counted
  std::optional<std::string> result_type;    // null exactly for the constructor
  uint32_t effect_mask = 0;                  // effect bits the body may use, below 64
  std::optional<uint32_t> function_index;    // the body; null exactly in interfaces
  bool is_init = false;                      // the type's constructor

  bool operator==(const Method&) const = default;
};

// One object type.
struct Descriptor {
  uint32_t schema_version = 1;
  std::string kind;            // "class", "interface" or "value"
  std::string qualified_name;  // the type's identity, unique within the chunk
  std::vector<Field> fields;
  std::vector<Method> methods;
  std::vector<std::string> implements;  // qualified names of implemented interfaces

  bool operator==(const Descriptor&) const = default;
};

// The descriptors of a chunk, keyed by the index of the String constant holding each text,
// iterated in ascending constant index.
using DescriptorMap = std::map<uint32_t, std::shared_ptr<const Descriptor>>;

// Per function of a chunk: the constant index of the descriptor that owns it as a member
// function (a field's default_function or a method's body), or none.
using OwnerTable = std::vector<std::optional<uint32_t>>;

// The qualified names of a chunk's descriptors.
using DeclaredNames = std::set<std::string, std::less<>>;

// Reads the descriptors among `constants` (String constants only, in ascending index).
// A string that is not a descriptor text is ordinary and ignored; the first descriptor text
// that is not canonical or breaks the schema or identity rules is the error (code 13,
// instruction 0) and no map results.
Expected<DescriptorMap, BytecodeError> parse_object_descriptor(
    const std::vector<Constant>& constants);

// The descriptors of a chunk: those of its constants for version 6, none (an empty map) for
// versions 1 to 5, whose strings are never inspected.
Expected<DescriptorMap, BytecodeError> descriptor_map(const Chunk& chunk);

// Applies the descriptor-set rules to a chunk's map and function table; on success gives the
// owner table (one entry per function).
Expected<OwnerTable, BytecodeError> check_descriptor_set(
    const DescriptorMap& descriptors, const std::vector<FunctionInfo>& functions);

// A path std|pkg|project|file / middle segments / identifier (see objects.cpp).
bool is_valid_qualified_name(std::string_view name);

// Non-empty; ASCII letter or "_" first, then ASCII letters, digits or "_".
bool is_object_identifier(std::string_view text);

// Whether a declared type name is known: a built-in name (possibly wrapped in up to 32
// Information<...>), a declared qualified name, or a short name declared beside `owner`.
bool is_known_type_name(std::string_view type, std::string_view owner,
                        const DeclaredNames& declared);

// True when every field's visibility is exactly "public".
bool all_fields_public(const Descriptor& descriptor);

}  // namespace tuvo::bytecode
