// The store of a runtime host: opening with its lock, the pending batch, commits, lookups,
// the walk through the history, and the heap charge that follows the store's memory.
#include "runtime/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/utf8.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/runtime_json.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime {

using vm::Slot;
using vm::Value;

namespace {

// What one key with its value costs in memory, beyond its bytes.
constexpr uint64_t kEntryOverhead = 64;
// What one history record costs beyond its entries.
constexpr uint64_t kRecordOverhead = 64;

// Puts, deletes, live entries and history records are all priced by this one formula, so amounts
// added at staging can be subtracted again at commit. Key "a" with value "10" costs 64 + 1 + 2 =
// 67 bytes.
uint64_t entry_bytes(std::string_view key, std::string_view value) {
  return kEntryOverhead + key.size() + value.size();
}

// The journals open in this process, by device and inode.
std::mutex g_registry_mutex;
// The set is built on first use. Callers must hold `g_registry_mutex` for as long as they use the
// reference.
std::set<std::pair<uint64_t, uint64_t>>& open_journals() {
  static std::set<std::pair<uint64_t, uint64_t>> journals;
  return journals;
}

// `registered` is true only for the store that inserted the pair. A second open refused for the
// same journal therefore cannot erase the first store's registration when it is destroyed.
void unregister_journal(Store& store) {
  if (!store.registered) return;
  std::lock_guard lock(g_registry_mutex);
  open_journals().erase({store.device, store.inode});
  store.registered = false;
}

// May be called repeatedly: -1 marks the journal closed and is what `usable_store` tests. The
// entries and history stay in memory. The file lock goes before the registration, so a later open
// in this process that passes the registry does not wait on this store.
void close_journal(Store& store) {
  if (store.journal >= 0) {
    ::close(store.journal);  // drops the lock held on this open file description
    store.journal = -1;
  }
  unregister_journal(store);
}

// Moves the store's charge to `total` bytes on `heap` (the host's current heap).
ErrorCode charge_store(Store& store, const vm::Rc<vm::Heap>& heap, uint64_t total) {
  if (store.charge && store.charge.heap.get() == heap.get()) {
    return vm::heap_recharge(store.charge, total);
  }
  // The charge on the new heap is taken before the old one is replaced, so a refusal leaves the
  // store with the charge it had.
  auto charge = vm::heap_charge(heap, total);
  if (!charge) return charge.error();
  store.charge = std::move(*charge);
  return ErrorCode::Ok;
}

// Counts the whole state afresh after an open; `store_commit` keeps the same sum step by step, so
// the two must change together. A store whose only commit put "a" = "10" counts 67 for the live
// entry and 64 + 67 for its history record, 198 in all.
uint64_t state_bytes_of(const Store& store) {
  uint64_t total = 0;
  for (const auto& [key, value] : store.entries) total += entry_bytes(key, value);
  for (const HistoryRecord& record : store.history) {
    total += kRecordOverhead;
    for (const PendingEntry& e : record.entries) total += entry_bytes(e.key, e.value);
  }
  return total;
}

// Creates the directory and its missing parents; each directory made is flushed into its
// parent, so a store acknowledged in a new directory cannot vanish with it.
ErrorCode create_store_directories(const std::string& directory) {
  struct stat st{};
  if (::stat(directory.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ErrorCode::Ok : ErrorCode::Io;
  size_t at = 0;
  while (at != std::string::npos) {
    // Searching from `at + 1` skips a leading slash: "/x/y" gives "/x" and then "/x/y". When no
    // slash is left, the prefix is the whole path and the loop ends after it.
    at = directory.find('/', at + 1);
    const std::string prefix = directory.substr(0, at);
    // A doubled or trailing slash yields a prefix such as "a/", whose directory was already
    // handled as "a".
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      const size_t slash = prefix.find_last_of('/');
      const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : prefix.substr(0, slash);
      if (sync_store_directory(parent) != ErrorCode::Ok) return ErrorCode::Io;
      continue;
    }
    // An existing parent is the normal case, but a regular file of that name also gives EEXIST, so
    // the type is checked before going on.
    if (errno != EEXIST) return ErrorCode::Io;
    if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ErrorCode::Io;
  }
  return ErrorCode::Ok;
}

// The manifest's fields, nothing for a store without one, or 15 / 38.
Expected<std::optional<ManifestFields>, ErrorCode> read_manifest(const std::string& directory) {
  const std::string path = directory + "/manifest";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as a store without a manifest; any other failure to open it must
    // not be taken for a new store.
    if (errno == ENOENT) return std::optional<ManifestFields>{};
    return unexpected(ErrorCode::Io);
  }
  std::string text;
  char buf[4096];
  uint64_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // This check stands before the end-of-file test, so a text that passed 1 MiB is refused even
    // if the read that took it over was the last one.
    if (n < 0 || text.size() > (1u << 20)) {
      ::close(fd);
      return unexpected(ErrorCode::Io);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (!platform::is_valid_utf8(text)) return unexpected(ErrorCode::Io);
  auto fields = parse_store_manifest(text);
  if (!fields) return unexpected(fields.error());
  return std::optional<ManifestFields>(*fields);
}

// Fills `store` step by step and returns at the first failure without undoing anything: the caller
// then destroys the store, and its destructor closes the journal and removes the registration.
// Manifest, snapshot and journal are read only once the lock is held, so no other holder of the
// lock can be changing them meanwhile.
ErrorCode open_into(Store& store, const vm::Rc<vm::Heap>& heap) {
  if (ErrorCode e = create_store_directories(store.directory); e != ErrorCode::Ok) return e;
  const std::string journal = store.directory + "/journal";
  store.journal = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (store.journal < 0) return ErrorCode::Io;
  struct stat st{};
  // The identity comes from the opened descriptor, not the path, so two spellings of one directory
  // or a symbolic link to it lead to the same pair.
  if (::fstat(store.journal, &st) != 0) return ErrorCode::Io;
  store.device = static_cast<uint64_t>(st.st_dev);
  store.inode = static_cast<uint64_t>(st.st_ino);
  {
    std::lock_guard lock(g_registry_mutex);
    // The lock belongs to the open file description, so a second open in the same process would
    // wait for the first one's lock, possibly forever. The registry turns that case into an
    // immediate Conflict.
    if (!open_journals().insert({store.device, store.inode}).second) return ErrorCode::Conflict;
    store.registered = true;
  }
  int rc;
  do {
    // Waits without a time limit while another process holds the journal. The registry mutex is
    // already released, so other stores in this process can open and close during the wait.
    rc = ::flock(store.journal, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrorCode::Io;

  auto manifest = read_manifest(store.directory);
  if (!manifest) return manifest.error();
  const ManifestFields fields = manifest->value_or(ManifestFields{});
  store.snapshot_revision = fields.snapshot;
  store.retention = fields.retention;
  if (store.snapshot_revision != 0) {
    if (ErrorCode e = read_store_snapshot(store); e != ErrorCode::Ok) return e;
  }
  if (ErrorCode e = read_store_journal(store); e != ErrorCode::Ok) return e;
  // A commit publishes its manifest only after its journal record is durable. The journal may thus
  // be ahead after an interruption, but never behind: with a manifest at 7, a journal ending at 8
  // opens, while one ending at 6 has lost a record.
  if (store.current_revision < fields.current) return ErrorCode::Corruption;
  store.state_bytes = state_bytes_of(store);
  if (ErrorCode e = charge_store(store, heap, store.state_bytes); e != ErrorCode::Ok) return e;
  return write_store_manifest(store);
}

// An empty key passes here; the callers refuse it themselves.
bool valid_key(std::string_view key) {
  return key.find('\0') == std::string_view::npos && platform::is_valid_utf8(key);
}

ErrorCode stage(RuntimeHost& host, PendingEntry entry) {
  Store* store = usable_store(host);
  if (store == nullptr) return ErrorCode::InvalidState;
  const uint64_t bytes = entry_bytes(entry.key, entry.value);
  // The charge covers the committed state, the batch so far and the new entry, and is taken before
  // the batch changes, so a refused entry leaves the batch as it was. A staged delete is charged
  // too, for its key and the overhead.
  if (ErrorCode e = charge_store(*store, host.heap, store->state_bytes + store->pending_bytes + bytes);
      e != ErrorCode::Ok) {
    return e;
  }
  store->pending_bytes += bytes;
  store->pending.push_back(std::move(entry));
  return ErrorCode::Ok;
}

// Values are kept as JSON text and parsed anew on each read, so what a caller does to the returned
// value cannot reach the store.
Expected<Slot, ErrorCode> read_value(std::string_view bytes) {
  if (!platform::is_valid_utf8(bytes)) return unexpected(ErrorCode::Parse);
  return parse_json_value(bytes);
}

}  // namespace

// Dropping the owning pointer is therefore enough to free the lock and the registration, both in
// `release_store` and after a failed open.
Store::~Store() { close_journal(*this); }

StoreAvailability store_availability(const RuntimeHost& host) {
  if (!host.store) return StoreAvailability::None;
  return host.store->journal >= 0 ? StoreAvailability::Open : StoreAvailability::JournalClosed;
}

Store* usable_store(RuntimeHost& host) {
  return host.store && host.store->journal >= 0 ? host.store.get() : nullptr;
}

// The store is built aside and handed to the host only when fully open, so a failure leaves the
// host without one. A store whose journal is closed still gives Conflict here until it is
// released.
ErrorCode store_open(RuntimeHost& host, std::string_view directory) {
  if (host.store) return ErrorCode::Conflict;
  if (directory.empty()) return ErrorCode::InvalidState;
  auto store = std::make_unique<Store>();
  store->directory = std::string(directory);
  if (ErrorCode e = open_into(*store, host.heap); e != ErrorCode::Ok) return e;
  host.store = std::move(store);
  reset_binding_registry(host.bindings);
  return ErrorCode::Ok;
}

void release_store(RuntimeHost& host) { host.store.reset(); }

void close_store_journal(RuntimeHost& host) {
  if (host.store) close_journal(*host.store);
}

// `staged` is the outcome of the caller's puts and deletes; if it is already an error, no commit
// is tried. On any failure the batch is dropped and the journal closed, so no later call can build
// on a store whose last write is in doubt.
ErrorCode commit_or_close_journal(RuntimeHost& host, ErrorCode staged) {
  ErrorCode e = staged;
  if (e == ErrorCode::Ok) {
    auto committed = store_commit(host);
    if (!committed) e = committed.error();
  }
  if (e != ErrorCode::Ok) {
    store_discard_pending(host);
    close_store_journal(host);
  }
  return e;
}

ErrorCode store_put(RuntimeHost& host, std::string_view key, const Value& value) {
  if (usable_store(host) == nullptr) return ErrorCode::InvalidState;
  // A key the journal reader would refuse must never reach the journal.
  if (key.empty() || !valid_key(key)) return ErrorCode::Key;
  // The value becomes text at staging time, so changes the program makes to it before the commit
  // do not enter the batch.
  auto text = value_to_canonical_json(value, *host.heap);
  if (!text) return text.error();
  return stage(host, PendingEntry{std::string(key), std::move(*text), false});
}

// The key need not exist: the delete is still staged and recorded in the history, and the commit
// skips it when updating the live entries.
ErrorCode store_delete(RuntimeHost& host, std::string_view key) {
  if (usable_store(host) == nullptr) return ErrorCode::InvalidState;
  if (key.empty() || !valid_key(key)) return ErrorCode::Key;
  return stage(host, PendingEntry{std::string(key), {}, true});
}

// Tests for a store rather than a usable one, so it also works once the journal is closed. The
// charge falls back to the committed state alone.
void store_discard_pending(RuntimeHost& host) {
  if (!host.store) return;
  Store& store = *host.store;
  store.pending.clear();
  store.pending_bytes = 0;
  if (store.charge) (void)vm::heap_recharge(store.charge, store.state_bytes);
}

// Sees committed entries only; staged puts and deletes stay invisible until `store_commit` applies
// them.
Expected<Slot, ErrorCode> store_get(RuntimeHost& host, std::string_view key) {
  Store* store = usable_store(host);
  if (store == nullptr) return unexpected(ErrorCode::InvalidState);
  auto it = store->entries.find(key);
  if (it == store->entries.end()) return unexpected(ErrorCode::NotFound);
  return read_value(it->second);
}

Expected<Slot, ErrorCode> store_get_at(RuntimeHost& host, uint64_t revision, std::string_view key) {
  Store* store = usable_store(host);
  if (store == nullptr) return unexpected(ErrorCode::InvalidState);
  // With current revision 9 and retention 4, revision 10 is NotFound, 3 is CompactedHistory, 9 is
  // answered from the live entries, and 6 needs the walk below.
  if (revision > store->current_revision) return unexpected(ErrorCode::NotFound);
  if (revision < store->retention) return unexpected(ErrorCode::CompactedHistory);
  if (revision == store->current_revision) return store_get(host, key);
  const PendingEntry* last = nullptr;
  // Relies on the history being in ascending revision order. The last match wins, also within one
  // record, so a batch that puts a key and then deletes it reads as deleted.
  for (const HistoryRecord& record : store->history) {
    if (record.revision > revision) break;
    for (const PendingEntry& e : record.entries) {
      if (e.key == key) last = &e;
    }
  }
  if (last == nullptr || last->is_delete) return unexpected(ErrorCode::NotFound);
  return read_value(last->value);
}

// Everything that can refuse for size or memory happens before the journal append; afterwards only
// the manifest can fail. An error with `*manifest_failed` set therefore means that the revision is
// durable and already applied in memory, and the batch is gone. Other errors leave the batch
// staged.
Expected<StoreCommit, ErrorCode> store_commit(RuntimeHost& host, bool* manifest_failed) {
  if (manifest_failed != nullptr) *manifest_failed = false;
  Store* found = usable_store(host);
  if (found == nullptr) return unexpected(ErrorCode::InvalidState);
  Store& store = *found;
  if (store.pending.empty()) return unexpected(ErrorCode::UnsupportedOperation);
  uint64_t payload = 0;
  uint64_t put_bytes = 0;
  for (const PendingEntry& e : store.pending) {
    if (e.key.size() >= (uint64_t{1} << 32)) return unexpected(ErrorCode::Limit);
    // The sum is also what `journal_end` advances by after the append, so it must agree with the
    // bytes written for each entry. Putting "a" = "10" counts 45 + 2 + 1 = 48 and deleting "a"
    // counts 5 + 1 = 6.
    payload += (e.is_delete ? 5 : 45 + e.value.size()) + e.key.size();
    if (payload > kStorePayloadLimit) return unexpected(ErrorCode::Limit);
    if (!e.is_delete) put_bytes += entry_bytes(e.key, e.value);
  }
  // The next revision would wrap to 0.
  if (store.current_revision == ~uint64_t{0}) return unexpected(ErrorCode::Limit);
  // What delivering the result of the host call will charge is taken now, with the rest.
  if (ErrorCode e = hold_commit_delivery(host); e != ErrorCode::Ok) return unexpected(e);
  // The record moves the batch into the history and may add every put to the entries.
  const uint64_t most = store.state_bytes + store.pending_bytes + kRecordOverhead + put_bytes;
  // Charges the worst case, in which every put adds a new key. With a state of 198 bytes, putting
  // "a" = "10" again charges 198 + 67 + 64 + 67 = 396; the final state is only 329, since the live
  // entry is replaced.
  if (ErrorCode e = charge_store(store, host.heap, most); e != ErrorCode::Ok) return unexpected(e);

  // The manifest that names the new revision is written and flushed as "manifest.tmp" on a
  // second thread while the journal record is flushed: the two flushes overlap, and the
  // rename that publishes the manifest still waits for both, so the manifest never names a
  // revision the journal does not hold durably.
  const std::string manifest_text =
      format_store_manifest(store.current_revision + 1, store.snapshot_revision, store.retention);
  // Starts as a failure, so that if no thread ran and the append failed, the code below does not
  // try to discard a temporary manifest that was never staged.
  ErrorCode staged = ErrorCode::Io;
  std::thread stager;
  try {
    stager = std::thread([&] { staged = stage_store_manifest(store.directory, manifest_text); });
  } catch (const std::system_error&) {
    // No thread to spare: the manifest is staged after the journal flush instead.
  }
  auto digest = append_journal_record(store, store.pending);
  // The thread writes `staged`, so it must be joined before that is read, and before any return,
  // since destroying a joinable thread ends the process.
  if (stager.joinable()) {
    stager.join();
  } else if (digest) {
    staged = stage_store_manifest(store.directory, manifest_text);
  }
  if (!digest) {
    if (staged == ErrorCode::Ok) discard_store_manifest(store.directory);
    (void)vm::heap_recharge(store.charge, store.state_bytes + store.pending_bytes);
    return unexpected(digest.error());
  }
  commit_became_durable(host);
  const uint64_t r = store.current_revision + 1;
  uint64_t state = store.state_bytes + store.pending_bytes + kRecordOverhead;
  // Applied in batch order, so the last entry for a key decides its value. Entries are copied here
  // because the batch itself moves into the history afterwards.
  for (const PendingEntry& e : store.pending) {
    auto it = store.entries.find(e.key);
    if (e.is_delete) {
      if (it == store.entries.end()) continue;
      // The cost is taken off before the erase, while the iterator still refers to the entry.
      state -= entry_bytes(it->first, it->second);
      store.entries.erase(it);
    } else if (it == store.entries.end()) {
      state += entry_bytes(e.key, e.value);
      store.entries.emplace(e.key, e.value);
    } else {
      // Key and overhead are already counted for a live entry, so only the value's length changes.
      state = state - it->second.size() + e.value.size();
      it->second = e.value;
    }
  }
  store.history.push_back(HistoryRecord{std::move(store.pending), r, *digest});
  // Moving from the vector does not promise to leave it empty, so it is cleared for the next
  // batch.
  store.pending.clear();
  store.pending_bytes = 0;
  store.state_bytes = state;
  (void)vm::heap_recharge(store.charge, state);  // never above what was charged
  store.current_revision = r;
  store.journal_end += kJournalRecordOverhead + payload;
  // The rename comes last. If staging failed, its code is returned instead and the earlier
  // manifest stays, which the next open accepts because the journal may be ahead.
  if (ErrorCode e = staged == ErrorCode::Ok ? publish_store_manifest(store.directory) : staged;
      e != ErrorCode::Ok) {
    if (manifest_failed != nullptr) *manifest_failed = true;
    return unexpected(e);
  }
  return StoreCommit{r, *digest};
}

std::optional<uint64_t> revision_from_number(double x) {
  // The upper bound is 2^64, from which on the cast would be undefined. 3.0 gives 3 and -0.0 gives
  // 0, while 2.5, -1 and NaN give nothing.
  if (!std::isfinite(x) || x < 0 || x != std::floor(x) || x >= 18446744073709551616.0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(x);
}

// ---- Host-call bodies ----

namespace {

bool is_string(const Slot& s) { return s.value.is_string(); }
bool is_number(const Slot& s) { return s.value.is_number(); }

ErrorCode give(Expected<Slot, ErrorCode> got, Slot& result) {
  if (!got) return got.error();
  result = std::move(*got);
  return ErrorCode::Ok;
}

// The number is a double, so revisions are exact only up to 2^53. On an error `result` is left
// untouched.
ErrorCode give_revision(Expected<StoreCommit, ErrorCode> got, Slot& result) {
  if (!got) return got.error();
  result = Slot(Value::number(static_cast<double>(got->revision)));
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode store_open_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot&) {
  if (!is_string(args[0])) return ErrorCode::Type;
  return store_open(host, args[0].value.string_view());
}

ErrorCode store_put_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot&) {
  if (!is_string(args[0])) return ErrorCode::Type;
  return store_put(host, args[0].value.string_view(), args[1].value);
}

ErrorCode store_get_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot& result) {
  if (!is_string(args[0])) return ErrorCode::Type;
  return give(store_get(host, args[0].value.string_view()), result);
}

ErrorCode store_delete_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot&) {
  if (!is_string(args[0])) return ErrorCode::Type;
  return store_delete(host, args[0].value.string_view());
}

ErrorCode store_commit_call(RuntimeHost& host, vm::Vm&, const Slot*, uint64_t, Slot& result) {
  return give_revision(store_commit(host), result);
}

// Commits only if the store is still at the revision the program expects. A mismatch returns
// Conflict before anything is written and leaves the batch staged, so the program can still commit
// it.
ErrorCode store_commit_if_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot& result) {
  if (!is_number(args[0])) return ErrorCode::Type;
  Store* store = usable_store(host);
  if (store == nullptr) return ErrorCode::InvalidState;
  auto expected = revision_from_number(args[0].value.as_number());
  if (!expected) return ErrorCode::InvalidParameters;
  if (*expected != store->current_revision) return ErrorCode::Conflict;
  return give_revision(store_commit(host), result);
}

ErrorCode store_current_revision_call(RuntimeHost& host, vm::Vm&, const Slot*, uint64_t, Slot& result) {
  Store* store = usable_store(host);
  if (store == nullptr) return ErrorCode::InvalidState;
  result = Slot(Value::number(static_cast<double>(store->current_revision)));
  return ErrorCode::Ok;
}

ErrorCode store_get_at_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot& result) {
  if (!is_number(args[0]) || !is_string(args[1])) return ErrorCode::Type;
  // Checked before the number is converted, so a closed store reports InvalidState even for a
  // revision such as 2.5.
  if (usable_store(host) == nullptr) return ErrorCode::InvalidState;
  auto revision = revision_from_number(args[0].value.as_number());
  if (!revision) return ErrorCode::InvalidParameters;
  return give(store_get_at(host, *revision, args[1].value.string_view()), result);
}

ErrorCode store_snapshot_call(RuntimeHost& host, vm::Vm&, const Slot*, uint64_t, Slot& result) {
  Store* store = usable_store(host);
  if (store == nullptr) return ErrorCode::InvalidState;
  return give(write_store_snapshot(*store), result);
}

ErrorCode store_scan_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot& result) {
  if (!is_string(args[0])) return ErrorCode::Type;
  Store* store = usable_store(host);
  if (store == nullptr) return ErrorCode::InvalidState;
  const std::string_view prefix = args[0].value.string_view();
  std::vector<Slot> items;
  // Keys with a common prefix lie next to each other in the ordered map, so the scan starts at the
  // first candidate and stops at the first key that differs. Prefix "a/" takes "a/1" and "a/2" and
  // stops at "b"; an empty prefix takes every key.
  for (auto it = store->entries.lower_bound(prefix);
       it != store->entries.end() && std::string_view(it->first).substr(0, prefix.size()) == prefix; ++it) {
    // One unreadable value fails the whole scan; `result` is set only at the end, so no partial
    // list is returned.
    auto value = read_value(it->second);
    if (!value) return value.error();
    auto map = vm::new_map(host.heap, 2);
    if (!map) return map.error();
    auto key = vm::new_string(*host.heap, it->first);
    if (!key) return key.error();
    if (ErrorCode e = vm::map_insert(*map, "key", Slot(Value::string(std::move(*key))), false);
        e != ErrorCode::Ok) {
      return e;
    }
    if (ErrorCode e = vm::map_insert(*map, "value", std::move(*value), false); e != ErrorCode::Ok) {
      return e;
    }
    items.push_back(vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map))));
  }
  vm::SlotResult array = vm::array_value_from_vec(host.heap, std::move(items));
  if (!array.ok()) return array.error();
  result = std::move(array.slot);
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime
