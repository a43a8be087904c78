// The ledger: an append-only record of who did what to which entity. Every event is one
// JSON line appended to `ledger.journal` in the store directory (never read back) and one
// store entry "event/{n}", committed as revision n together with whatever the program left
// pending; queries scan the store entries from revision 1 to the current one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

struct RuntimeHost;

struct LedgerEvent {
  std::string entity;
  std::string actor;
  std::string action;
  std::string reason;
  uint64_t event_id = 0;
  uint64_t timestamp = 0;
  uint64_t revision = 0;  // always equal to event_id
  uint64_t correction_of = 0;
};

// The journal line of an event without its line feed: six members in a fixed order, texts
// as canonical JSON strings (36 for a NUL byte), numbers in plain decimal.
Expected<std::string, ErrorCode> ledger_journal_line(const LedgerEvent& event);

// A stored number of an event: a whole number from 0 below 2^64, or a non-empty string of
// ASCII digits whose value fits 64 bits; anything else gives 38.
Expected<uint64_t, ErrorCode> read_stored_number(const vm::Value& value);

// Host-call bodies (the dispatcher has checked the argument count).
ErrorCode ledger_append_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode ledger_query_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);

}  // namespace tuvo::runtime
