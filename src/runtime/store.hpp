// The durable key-value store: one directory holding a text `manifest`, an append-only
// `journal` of commit records and `snapshot-{revision}` files of whole states.
//
// Why a journal and not a database file: a commit must be durable before it is visible, and
// it must never damage what was committed before. Appending one self-checking record and
// flushing it gives both with one write position and one flush; nothing that was committed
// is ever rewritten. Each record carries its revision twice, the previous revision and a
// SHA-256 digest in front of and behind its payload, so a reader can tell a torn tail (the
// file ends inside a record: the crash came before the flush, the commit never happened)
// from damage (bytes that are there but do not match: refused with 38, never repaired).
// The next commit cuts a torn tail off before it appends, so a torn record's revision is
// simply reused.
//
// The manifest and snapshots are replaced, never edited: a flushed temporary file is
// renamed over the old one and the directory is flushed, so every reader sees either the
// old file or the new one. The manifest is a hint that the journal must reach (a journal
// ending below its current revision is damage); the journal itself is the truth.
//
// In memory a store keeps the current state (key to canonical JSON bytes, ordered by key
// bytes) and every commit record since it was opened, so `store_get_at` can answer any
// revision from the retention up by walking the history. Reads see only committed state;
// writes are staged in one pending batch that the next commit turns into one record.
//
// An open store holds an exclusive lock on its journal's open file description (flock), so
// another process opening the same directory waits until it is closed. Within one process a
// registry of open journals refuses a second open of the same files at once (33): two
// stores on one thread would otherwise wait on each other for ever, or both append.
//
// Byte layouts are in docs/formats/store.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "platform/sha256.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

struct RuntimeHost;

// Payloads of a journal record, of one value and of a snapshot: at most 256 MiB.
inline constexpr uint64_t kStorePayloadLimit = 268435456;
inline constexpr uint64_t kJournalHeaderBytes = 64;
inline constexpr uint64_t kJournalRecordOverhead = 108;  // header and trailer
inline constexpr uint64_t kSnapshotHeaderBytes = 52;

struct PendingEntry {
  std::string key;    // 1 byte or more, UTF-8 without NUL
  std::string value;  // canonical JSON of the value; empty for a delete
  bool is_delete = false;
};

struct HistoryRecord {
  std::vector<PendingEntry> entries;  // in record order
  uint64_t revision = 0;
  platform::Sha256Digest digest{};
};

struct Store {
  std::string directory;
  int journal = -1;  // -1: closed; every operation then fails with 1
  uint64_t journal_end = 0;
  uint64_t current_revision = 0;
  uint64_t snapshot_revision = 0;
  uint64_t retention = 0;
  std::map<std::string, std::string, std::less<>> entries;
  std::vector<HistoryRecord> history;
  std::vector<PendingEntry> pending;

  // The journal's identity in the process-wide registry of open journals.
  uint64_t device = 0;
  uint64_t inode = 0;
  bool registered = false;

  // What the pending batch, the entries and the history hold, charged to the host's heap.
  vm::HeapCharge charge;
  uint64_t pending_bytes = 0;
  uint64_t state_bytes = 0;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();
};

// ---- File procedures ----

platform::Sha256Digest hash_store_record(uint64_t revision, uint64_t previous, uint32_t count,
                                         std::string_view payload);
// The payload of a record: the entries one after another (a put carries its value's digest).
std::string encode_journal_payload(const std::vector<PendingEntry>& entries);
// A whole record: header, payload, trailer.
std::string encode_journal_record(uint64_t revision, const std::vector<PendingEntry>& entries,
                                  platform::Sha256Digest* digest_out = nullptr);
// The four lines of the manifest.
std::string format_store_manifest(uint64_t current, uint64_t snapshot, uint64_t retention);
// A snapshot file: header and payload.
std::string encode_store_snapshot(uint64_t revision, std::string_view payload);

struct ManifestFields {
  uint64_t current = 0;
  uint64_t snapshot = 0;
  uint64_t retention = 0;
};
// The lenient manifest reader: CR before LF, '+' signs and lines after the fourth are
// accepted; anything else out of place gives 38.
Expected<ManifestFields, ErrorCode> parse_store_manifest(std::string_view text);

enum class ReadOutcome { Complete, EndOfFile };
// Reads exactly `n` bytes at `offset` (retrying interrupted reads): Complete, EndOfFile when
// the file ends first, or 15.
Expected<ReadOutcome, ErrorCode> read_exact_or_eof(int fd, uint64_t offset, void* out, size_t n);
// Opens the directory and flushes it to stable storage; 15 on failure.
ErrorCode sync_store_directory(const std::string& directory);

// Replaces the manifest with the store's revisions through "manifest.tmp"; 15 on failure.
// The same in its two steps: writing and flushing "manifest.tmp" (removed again when that
// fails), then renaming it over the manifest and flushing the directory.
ErrorCode write_store_manifest(const Store& store);
ErrorCode stage_store_manifest(const std::string& directory, std::string_view text);
ErrorCode publish_store_manifest(const std::string& directory);
// Removes a staged "manifest.tmp" that will not be published.
void discard_store_manifest(const std::string& directory);
// Appends one record of revision `current_revision + 1` at `journal_end` and flushes it.
// Returns the digest or 15; `journal_end` is not moved (the caller does that once the
// record is applied).
Expected<platform::Sha256Digest, ErrorCode> append_journal_record(Store& store,
                                                                  const std::vector<PendingEntry>& entries);
// Loads the snapshot the manifest names into `entries` and sets `current_revision`.
ErrorCode read_store_snapshot(Store& store);
// Replays the journal into `history`, `entries` and `current_revision`; sets `journal_end`.
ErrorCode read_store_journal(Store& store);
// Applies entries in order to `entries`: a put sets the key's bytes, a delete removes it.
void apply_store_entries(Store& store, const std::vector<PendingEntry>& entries);
// Writes the snapshot of the current revision and the manifest; returns the map value of the
// whole state, read in a fresh heap.
Expected<vm::Slot, ErrorCode> write_store_snapshot(Store& store);

// Points of a commit and a snapshot where a test may stop the process or fail the step.
enum class StoreFaultPoint : uint8_t {
  AfterJournalHeader,
  AfterJournalPayload,
  BeforeJournalSync,
  AfterJournalSync,
  AfterManifestTempWrite,
  BeforeManifestRename,
  AfterManifestRename,
  AfterSnapshotRename,
};
// Called at every fault point; answering true fails the step as an I/O error (15). Null
// (the default) removes the hook. For the fault-injection tests only.
using StoreFaultHook = bool (*)(StoreFaultPoint);
void set_store_fault_hook_for_testing(StoreFaultHook hook);

// ---- The store of a runtime host ----

enum class StoreAvailability : uint8_t { None, Open, JournalClosed };
StoreAvailability store_availability(const RuntimeHost& host);
// The open store with its journal, or null.
Store* usable_store(RuntimeHost& host);

// Opens the store in `directory` and installs it in the host (the host-call rules: 1 for an
// empty directory text, 33 with a store already installed or the same journal open in this
// process, 15, 16, 38).
ErrorCode store_open(RuntimeHost& host, std::string_view directory);
// Releases the host's store: its journal is closed and its lock dropped; nothing is written.
void release_store(RuntimeHost& host);
// Closes the journal of the host's store and keeps the store attached: every store call then
// fails with 1 and `store_open` with 33.
void close_store_journal(RuntimeHost& host);
// Commits what a runtime record's writer staged (`staged` is the code of its staging). Any
// failure drops the pending batch and closes the journal (as `close_store_journal`), since
// the record's revision can no longer be predicted; the failure's code is returned.
ErrorCode commit_or_close_journal(RuntimeHost& host, ErrorCode staged);

// The internal API other runtime services use; the same rules and codes as the host calls.
ErrorCode store_put(RuntimeHost& host, std::string_view key, const vm::Value& value);
ErrorCode store_delete(RuntimeHost& host, std::string_view key);
// Drops every staged change.
void store_discard_pending(RuntimeHost& host);
Expected<vm::Slot, ErrorCode> store_get(RuntimeHost& host, std::string_view key);
Expected<vm::Slot, ErrorCode> store_get_at(RuntimeHost& host, uint64_t revision,
                                           std::string_view key);

struct StoreCommit {
  uint64_t revision = 0;
  platform::Sha256Digest digest{};
};
// Commits the pending batch as one record. A failure before the record is durable (1, 15,
// 16, 17, 22) leaves `pending` and the state unchanged; a failed manifest rewrite returns 15
// with the commit applied. `manifest_failed` (when given) tells the two apart.
Expected<StoreCommit, ErrorCode> store_commit(RuntimeHost& host, bool* manifest_failed = nullptr);

// A revision handed in by a program: a finite, whole, non-negative number below 2^64
// (negative zero is 0), else nothing.
std::optional<uint64_t> revision_from_number(double x);

// ---- Host-call bodies (the dispatcher has checked the argument count) ----

ErrorCode store_open_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode store_put_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode store_get_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode store_delete_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode store_commit_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode store_scan_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode store_current_revision_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode store_get_at_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode store_snapshot_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode store_commit_if_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);

}  // namespace tuvo::runtime
