// The raw TCP host calls over the machine's socket table, and the two result shapes every
// network host call returns: [true, value] and the error value [false, stage]. Network
// failures are results (status 0); statuses are argument errors (4), a missing "net"
// capability (32, tested after the arguments), an index past the table (1) and budget
// failures (16). The socket calls wait at most 5000 ms per connect attempt, send or receive.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

// The time-out of every socket host call, in milliseconds.
inline constexpr uint64_t kSocketTimeoutMs = 5000;
// Bytes charged to the heap for each open socket of the table.
inline constexpr uint64_t kSocketEntryCharge = 64;

// Writes [false, stage] into `out` and returns 0, or the code of a failed allocation.
ErrorCode net_error_value(Vm& vm, std::string_view stage, Slot& out);
// Writes [true, value] into `out` and returns 0, or the code of a failed allocation.
ErrorCode net_ok_value(Vm& vm, Slot value, Slot& out);

// A number as an unsigned count: the fraction dropped, negatives and NaN 0, saturating.
uint64_t net_u64_from_number(double x);

// socket_connect (host, port) -> [true, index] | [false, "connect" | "timeout"].
ErrorCode socket_connect(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// socket_send (index, text) -> [true, byte count] | [false, "send"].
ErrorCode socket_send(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// socket_recv (index, maximum) -> [true, text] | [false, "recv" | "timeout"]; at most 65535
// bytes, ill-formed UTF-8 replaced by U+FFFD, "" at the end of the stream.
ErrorCode socket_recv(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// socket_close (index) -> null; later sockets move down one index.
ErrorCode socket_close(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm::builtins
