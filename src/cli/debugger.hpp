// `tuvo debug program.tuvo [--break N]`: compiles one source file and runs it under a line
// prompt on standard input and output (stop at one source line, step one instruction,
// continue to the end, or quit), a thin driver over the instruction loop's breakpoint and
// single-step mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytecode/objects.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::cli {

// `words` begin with `debug` itself. Returns the exit status.
int cmd_debug(const std::vector<std::string>& words);

// The breakpoint value: a decimal unsigned 32-bit number with an optional leading "+";
// anything else means no breakpoint.
std::optional<uint32_t> parse_breakpoint_line(std::string_view text);

// The name of the function the machine stands in: "<entry>" for the entry frame, the
// function's name otherwise, and for a member frame whose descriptor `object_types` holds
// "{short type name}.{method}" or "{short type name}.<default:{field}>".
std::string debug_function_name(const vm::Vm& vm, const bytecode::DescriptorMap& object_types);

}  // namespace tuvo::cli
