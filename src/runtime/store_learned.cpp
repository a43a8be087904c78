// The learned-model calls' use of the store, over the store's internal API.
#include "runtime/store_learned.hpp"

#include "platform/hex.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/store.hpp"

namespace tuvo::runtime {

ErrorCode learned_store_ready(RuntimeHost& host) {
  const Store* store = usable_store(host);
  // A failed put in learned_write_record discards everything staged, so earlier staged changes
  // must be ruled out here.
  return store != nullptr && store->pending.empty() ? ErrorCode::Ok : ErrorCode::InvalidState;
}

Expected<uint64_t, ErrorCode> learned_expected_revision(double number) {
  auto revision = revision_from_number(number);
  if (!revision) return unexpected(ErrorCode::InvalidParameters);
  return *revision;
}

ErrorCode learned_check_revision(RuntimeHost& host, uint64_t expected) {
  const Store* store = usable_store(host);
  if (store == nullptr) return ErrorCode::InvalidState;
  // Only equality passes: with the store at 7, both 6 and 8 give Conflict.
  return store->current_revision == expected ? ErrorCode::Ok : ErrorCode::Conflict;
}

std::string learned_task_key(std::string_view task_id) {
  // Task id "a/b" becomes "learned/task/612f62"; the hex keeps a slash in the id from adding a key
  // segment.
  return "learned/task/" + platform::bytes_to_hex(task_id);
}

Expected<vm::Slot, ErrorCode> learned_read_record(RuntimeHost& host, std::string_view task_id,
                                                  std::optional<uint64_t> revision) {
  const std::string key = learned_task_key(task_id);
  // Tests whether a revision was given, not its value, so revision 0 still reads through
  // store_get_at.
  return revision ? store_get_at(host, *revision, key) : store_get(host, key);
}

ErrorCode learned_write_record(RuntimeHost& host, std::string_view task_id, std::string_view text) {
  auto string = vm::new_string(*host.heap, text);
  // A string that cannot be made skips the put but shares its failure path below, discard
  // included.
  ErrorCode put = string ? store_put(host, learned_task_key(task_id), vm::Value::string(std::move(*string)))
                         : string.error();
  if (put != ErrorCode::Ok) {
    store_discard_pending(host);
    return put;
  }
  auto committed = store_commit(host);
  if (!committed) {
    // Set before returning, since the error code alone does not tell a failed commit from a failed
    // put.
    host.commit_failed = true;
    return committed.error();
  }
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime
