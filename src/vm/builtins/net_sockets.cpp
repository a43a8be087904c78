// The raw TCP host calls and the network result pairs.
#include "vm/builtins/net_sockets.hpp"

#include <cmath>
#include <vector>

#include "platform/net.hpp"
#include "vm/builtins/capability_check.hpp"
#include "vm/builtins/host_args.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::builtins {

namespace {

// Each socket call runs this after its argument checks and before it looks at the table, so a call
// with bad arguments gives Type even when the capability is absent, and a call without it learns
// nothing about which indexes exist.
ErrorCode require_net(const Vm& vm) {
  return builtin_has_capability(vm, "net") ? ErrorCode::Ok : ErrorCode::Capability;
}

// The table index named by a number argument; 1 when past the table.
ErrorCode socket_index(const Vm& vm, const Slot& arg, size_t* out) {
  // The fraction is dropped, so 2.7 names entry 2. A huge number saturates to UINT64_MAX and fails
  // the bound below instead of wrapping onto a live index.
  uint64_t i = net_u64_from_number(arg.value.as_number());
  if (i >= vm.sockets.size()) return ErrorCode::InvalidState;
  *out = static_cast<size_t>(i);
  return ErrorCode::Ok;
}

}  // namespace

uint64_t net_u64_from_number(double x) {
  // Written as a negated comparison because every comparison with NaN is false; `x <= 0` would let
  // NaN through to the cast.
  if (!(x > 0)) return 0;  // NaN and negatives
  // The constant is 2^64, which a double holds exactly. Converting a value this large to uint64_t
  // is undefined, so it must be caught before the cast; the largest double below it still fits.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

ErrorCode net_ok_value(Vm& vm, Slot value, Slot& out) {
  SlotResult pair = ok_value_pair(vm, true, std::move(value));
  // `out` is assigned only once the pair exists, so a failed allocation leaves it as it was.
  if (!pair.ok()) return pair.error();
  out = std::move(pair.slot);
  return ErrorCode::Ok;
}

// Takes two allocations, the stage text and then the pair. If either fails, the call ends with
// that status and the network failure itself goes unreported.
ErrorCode net_error_value(Vm& vm, std::string_view stage, Slot& out) {
  auto text = new_string(*vm.heap, stage);
  if (!text) return text.error();
  SlotResult pair = ok_value_pair(vm, false, Slot(Value::string(std::move(*text))));
  if (!pair.ok()) return pair.error();
  out = std::move(pair.slot);
  return ErrorCode::Ok;
}

ErrorCode socket_connect(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2 || !args[0].value.is_string() || !args[1].value.is_number()) {
    return ErrorCode::Type;
  }
  if (ErrorCode rc = require_net(vm); rc != ErrorCode::Ok) return rc;
  uint64_t port = net_u64_from_number(args[1].value.as_number());
  // Clamped before the narrowing cast, which would otherwise wrap: 70000 would become port 4464.
  if (port > 65535) port = 65535;
  auto fd = platform::tcp_connect_with_timeout(args[0].value.string_view(),
                                               static_cast<uint16_t>(port), kSocketTimeoutMs);
  if (!fd) return net_error_value(vm, fd.error().flag ? "connect" : "timeout", out);
  SocketEntry entry;
  entry.connection.fd = *fd;  // closed by the entry on every failure below
  auto charge = heap_charge(vm.heap, kSocketEntryCharge);
  if (!charge) return charge.error();
  entry.charge = std::move(*charge);
  // Read before the push, when the table size equals the position the new entry will take.
  const double index = static_cast<double>(vm.sockets.size());
  vm.sockets.push_back(std::move(entry));
  if (ErrorCode rc = net_ok_value(vm, Slot(Value::number(index)), out); rc != ErrorCode::Ok) {
    // Without its result the program would never learn the index, so the entry is taken off again
    // and the table is as it was before the call.
    vm.sockets.pop_back();
    return rc;
  }
  return ErrorCode::Ok;
}

ErrorCode socket_send(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2 || !args[0].value.is_number() || !args[1].value.is_string()) {
    return ErrorCode::Type;
  }
  if (ErrorCode rc = require_net(vm); rc != ErrorCode::Ok) return rc;
  size_t index = 0;
  if (ErrorCode rc = socket_index(vm, args[0], &index); rc != ErrorCode::Ok) return rc;
  std::string_view bytes = args[1].value.string_view();
  auto sent = platform::net_write_all(vm.sockets[index].connection, bytes);
  if (!sent) return net_error_value(vm, "send", out);
  // A successful write covers the whole text, so its size in bytes is the count; a failed one
  // gives only "send", with no count of what went out.
  return net_ok_value(vm, Slot(Value::number(static_cast<double>(bytes.size()))), out);
}

ErrorCode socket_recv(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2 || !args[0].value.is_number() || !args[1].value.is_number()) {
    return ErrorCode::Type;
  }
  if (ErrorCode rc = require_net(vm); rc != ErrorCode::Ok) return rc;
  size_t index = 0;
  if (ErrorCode rc = socket_index(vm, args[0], &index); rc != ErrorCode::Ok) return rc;
  uint64_t n = net_u64_from_number(args[1].value.as_number());
  // Bounds both the charge and the buffer: a request for 1000000 bytes is handled as 65535.
  if (n > 65535) n = 65535;
  // The temporary buffer is charged before it is allocated, so a request over budget fails without
  // reading from the socket.
  auto charge = heap_charge(vm.heap, n);
  if (!charge) return charge.error();
  HeapCharge held = std::move(*charge);
  size_t got = 0;
  std::vector<char> buffer(static_cast<size_t>(n));
  // A maximum of 0 skips the read and gives "" at once, the same result as the end of the stream.
  if (n > 0) {
    auto r = platform::net_read_with_deadline(vm.sockets[index].connection, buffer.data(),
                                              buffer.size(), kSocketTimeoutMs);
    if (!r) {
      drop_heap_charge(std::move(held));
      return net_error_value(vm, r.error().flag ? "recv" : "timeout", out);
    }
    got = *r;
  }
  // Only the `got` bytes read are converted, which may be fewer than n. The buffer's charge is
  // still held here, so the budget has to cover buffer and text together. The text can outgrow the
  // bytes read, as U+FFFD takes three bytes in UTF-8.
  auto text = new_string_value_lossy(vm.heap, std::string_view(buffer.data(), got));
  drop_heap_charge(std::move(held));
  if (!text) return text.error();
  return net_ok_value(vm, Slot(Value::string(std::move(*text))), out);
}

ErrorCode socket_close(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !args[0].value.is_number()) return ErrorCode::Type;
  if (ErrorCode rc = require_net(vm); rc != ErrorCode::Ok) return rc;
  size_t index = 0;
  if (ErrorCode rc = socket_index(vm, args[0], &index); rc != ErrorCode::Ok) return rc;
  SocketEntry gone = std::move(vm.sockets[index]);
  // Closing index 1 of three sockets turns index 2 into 1, so indexes above the closed one that a
  // program has kept must be lowered by one.
  vm.sockets.erase(vm.sockets.begin() + static_cast<std::ptrdiff_t>(index));
  (void)gone;  // closed here
  out = Slot();
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm::builtins
