// How the learned-model host calls use the store: the preconditions they share, the
// expected-revision check, the key of a learned task and the write of one record as one
// revision. The calls take these steps separately, each in its own order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::runtime {

struct RuntimeHost;

// An open store whose journal is usable and with nothing staged, else 1.
ErrorCode learned_store_ready(RuntimeHost& host);
// The expected revision a program handed in: a whole number below 2^64, else 39.
Expected<uint64_t, ErrorCode> learned_expected_revision(double number);
// 33 unless the store stands at `expected` (1 without a usable store).
ErrorCode learned_check_revision(RuntimeHost& host, uint64_t expected);
// "learned/task/" and two lowercase hexadecimal digits per byte of the task id.
std::string learned_task_key(std::string_view task_id);
// The stored value of the task's key: now (no revision) or as of a revision.
Expected<vm::Slot, ErrorCode> learned_read_record(RuntimeHost& host, std::string_view task_id,
                                                  std::optional<uint64_t> revision);
// Stages the record text as a string value under the task's key and commits it as one
// revision. A failed put discards every staged change; a failed commit marks the host so
// that the dispatcher releases its store.
ErrorCode learned_write_record(RuntimeHost& host, std::string_view task_id, std::string_view text);

}  // namespace tuvo::runtime
