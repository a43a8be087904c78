// The store's three files: encoding and reading journal records, the manifest text and
// snapshot files, and the flushed replacement of the manifest and snapshots.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "platform/utf8.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/runtime_json.hpp"
#include "runtime/store.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime {

using platform::Sha256Digest;

namespace {

// Largest revision a u64 can hold. It bounds the manifest's number parser and marks the revision
// that can have no successor.
constexpr uint64_t kMaxU64 = ~uint64_t{0};

// Shared by the whole process. Besides making steps fail, a non-null hook switches
// append_journal_record from one write per record to three.
StoreFaultHook g_fault_hook = nullptr;

// True when a test asks this step to fail.
bool fault(StoreFaultPoint point) { return g_fault_hook != nullptr && g_fault_hook(point); }

// Integers go out most significant byte first, whatever the machine's byte order: 258 becomes the
// bytes 00 00 01 02. get_u32 and get_u64 must keep the same order, or existing stores become
// unreadable.
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void put_u64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
// Each byte is widened to 32 bits before the shift; a plain uint8_t would be promoted to signed
// int, where a top byte of 0x80 or more shifted by 24 does not fit.
uint32_t get_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
void put_digest(std::string& out, const Sha256Digest& d) {
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string file_in(const std::string& directory, std::string_view name) {
  std::string path = directory;
  path += '/';
  path += name;
  return path;
}

std::string decimal(uint64_t v) { return std::to_string(v); }

// Writes all bytes at `offset`, retrying interrupted and short writes.
bool pwrite_all(int fd, const char* data, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

// Writes at the descriptor's current position, unlike pwrite_all, so it suits the freshly
// truncated file that write_flushed_file opens.
bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Creates or truncates `path`, writes the bytes, flushes and closes it.
// `after_write`, when given, is the fault point between the write and the flush.
bool write_flushed_file(const std::string& path, std::string_view bytes,
                        std::optional<StoreFaultPoint> after_write) {
  // O_TRUNC drops whatever an interrupted earlier attempt left under this name, so the new bytes
  // cannot end up followed by old ones.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The steps short-circuit: a failed write or fault skips the flush, while the descriptor is
  // closed on both paths. A failed close also counts as failure, so true means written, flushed
  // and closed.
  bool ok = write_all(fd, bytes.data(), bytes.size()) && !(after_write && fault(*after_write)) &&
            ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// A decimal u64 with an optional leading '+' and nothing else.
std::optional<uint64_t> parse_manifest_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, digit 5 gives a limit
    // equal to v and yields 2^64-1, while digit 6 lowers the limit by one and the number is
    // refused.
    if (v > (kMaxU64 - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads the whole file, or why not: ENOENT and other errno values are told apart.
struct WholeFile {
  std::string bytes;
  int error = 0;
};
// A non-zero `error` means `bytes` may hold just part of the file. The limit is checked after each
// chunk, so a file of exactly `limit` bytes passes, and an oversized one is abandoned with at most
// one 64 KiB buffer beyond the limit in memory.
WholeFile read_whole_file(const std::string& path, uint64_t limit) {
  WholeFile out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
    if (out.bytes.size() > limit) {
      // No system call failed here; EFBIG is borrowed so that the caller can tell an oversized
      // file from a read error.
      out.error = EFBIG;
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

void set_store_fault_hook_for_testing(StoreFaultHook hook) { g_fault_hook = hook; }

// The digest covers 20 bytes of revision, previous revision and count, then the payload. Writer
// and reader both call this, so a changed field order or width would make existing records fail
// their check. The payload length is not hashed as a field of its own.
Sha256Digest hash_store_record(uint64_t revision, uint64_t previous, uint32_t count,
                               std::string_view payload) {
  std::string head;
  head.reserve(20);
  put_u64(head, revision);
  put_u64(head, previous);
  put_u32(head, count);
  platform::Sha256State state;
  platform::sha256_update(state, head);
  platform::sha256_update(state, payload);
  return platform::sha256_finish(state);
}

std::string encode_journal_payload(const std::vector<PendingEntry>& entries) {
  size_t size = 0;
  // A delete takes 5 bytes plus its key: tag and key length. A put takes 45 plus key and value,
  // the extra 40 being a 32-byte digest and an 8-byte value length. Deleting "ab" thus takes 7
  // bytes, and putting "1" under it takes 48.
  for (const PendingEntry& e : entries) size += (e.is_delete ? 5 : 45 + e.value.size()) + e.key.size();
  std::string out;
  out.reserve(size);
  for (const PendingEntry& e : entries) {
    out += e.is_delete ? 'D' : 'P';
    put_u32(out, static_cast<uint32_t>(e.key.size()));
    out += e.key;
    if (e.is_delete) continue;
    put_digest(out, platform::sha256_digest(e.value));
    put_u64(out, e.value.size());
    out += e.value;
  }
  return out;
}

// `revision` must be at least 1, since the previous revision is derived as revision - 1. Header
// offsets are magic 0, revision 4, previous 12, count 20, payload length 24 and digest 32; trailer
// offsets are magic 0, revision 4 and digest 12. read_store_journal reads these fixed offsets, so
// both sides must change together.
std::string encode_journal_record(uint64_t revision, const std::vector<PendingEntry>& entries,
                                  Sha256Digest* digest_out) {
  const std::string payload = encode_journal_payload(entries);
  const auto count = static_cast<uint32_t>(entries.size());
  const Sha256Digest digest = hash_store_record(revision, revision - 1, count, payload);
  std::string out;
  out.reserve(kJournalRecordOverhead + payload.size());
  out += "TREV";
  put_u64(out, revision);
  put_u64(out, revision - 1);
  put_u32(out, count);
  put_u64(out, payload.size());
  put_digest(out, digest);
  out += payload;
  out += "TCMT";
  put_u64(out, revision);
  put_digest(out, digest);
  if (digest_out != nullptr) *digest_out = digest;
  return out;
}

std::string format_store_manifest(uint64_t current, uint64_t snapshot, uint64_t retention) {
  return "TUVO_STORE 1\ncurrent " + decimal(current) + "\nsnapshot " + decimal(snapshot) +
         "\nretention " + decimal(retention) + "\n";
}

// The header holds the magic at 0, the revision at 4, the payload length at 12 and the payload's
// digest at 20, 52 bytes in all. The digest covers the payload alone; the revision is checked
// against the file name when read.
std::string encode_store_snapshot(uint64_t revision, std::string_view payload) {
  std::string out;
  out.reserve(kSnapshotHeaderBytes + payload.size());
  out += "TSNP";
  put_u64(out, revision);
  put_u64(out, payload.size());
  put_digest(out, platform::sha256_digest(payload));
  out += payload;
  return out;
}

Expected<ManifestFields, ErrorCode> parse_store_manifest(std::string_view text) {
  const auto corrupt = unexpected(ErrorCode::Corruption);
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Stops after four lines, so later text is not examined. A fourth line without a final LF is
  // still accepted.
  while (start < text.size() && lines.size() < 4) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    // CR is dropped just where an LF followed it. A text ending in "retention 0\r" without LF
    // keeps the CR, which then fails as a digit and gives 38.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() < 4) return corrupt;

  // Line 1: "TUVO_STORE" and the version 1, split at whitespace; further words are ignored.
  std::vector<std::string_view> words;
  std::string_view first = lines[0];
  size_t i = 0;
  while (i < first.size() && words.size() < 2) {
    while (i < first.size() && is_space(first[i])) ++i;
    size_t j = i;
    while (j < first.size() && !is_space(first[j])) ++j;
    if (j > i) words.push_back(first.substr(i, j - i));
    i = j;
  }
  if (words.size() < 2 || words[0] != "TUVO_STORE") return corrupt;
  auto version = parse_manifest_number(words[1]);
  if (!version || *version != 1) return corrupt;

  static constexpr std::string_view kPrefixes[] = {"current ", "snapshot ", "retention "};
  uint64_t fields[3] = {};
  for (size_t k = 0; k < 3; ++k) {
    std::string_view line = lines[k + 1];
    // On a line shorter than the prefix, substr returns what there is and the comparison fails, so
    // the second substr below starts within the line. The prefix holds exactly one space; a second
    // one would reach the number parser and be refused.
    if (line.substr(0, kPrefixes[k].size()) != kPrefixes[k]) return corrupt;
    auto v = parse_manifest_number(line.substr(kPrefixes[k].size()));
    if (!v) return corrupt;
    fields[k] = *v;
  }
  ManifestFields m{fields[0], fields[1], fields[2]};
  // Neither the snapshot nor the retention may lie beyond the current revision. The two are not
  // ordered against each other.
  if (m.snapshot > m.current || m.retention > m.current) return corrupt;
  return m;
}

// With `n` of 0 it returns Complete without touching the file, which is how a record with an empty
// payload passes. On EndOfFile or an error the front of `out` may already be overwritten, so
// callers must not use the buffer.
Expected<ReadOutcome, ErrorCode> read_exact_or_eof(int fd, uint64_t offset, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(ErrorCode::Io);
    }
    if (r == 0) return ReadOutcome::EndOfFile;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return ReadOutcome::Complete;
}

ErrorCode sync_store_directory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrorCode::Io;
  int rc;
  do {
    // The result is kept in `rc` and errno is examined before close runs, because close may change
    // errno.
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0 ? ErrorCode::Ok : ErrorCode::Io;
}

ErrorCode stage_store_manifest(const std::string& directory, std::string_view text) {
  const std::string temp = file_in(directory, "manifest.tmp");
  if (!write_flushed_file(temp, text, StoreFaultPoint::AfterManifestTempWrite)) {
    ::unlink(temp.c_str());
    return ErrorCode::Io;
  }
  return ErrorCode::Ok;
}

void discard_store_manifest(const std::string& directory) {
  ::unlink(file_in(directory, "manifest.tmp").c_str());
}

ErrorCode publish_store_manifest(const std::string& directory) {
  const std::string temp = file_in(directory, "manifest.tmp");
  const std::string target = file_in(directory, "manifest");
  // The temporary file must already be flushed: renaming unflushed bytes could leave an empty or
  // partial manifest after a crash. If the rename does not happen, the old manifest stays in force
  // and the temporary file is removed.
  if (fault(StoreFaultPoint::BeforeManifestRename) || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return ErrorCode::Io;
  }
  // From here on the new manifest is already in place, so an Io result does not mean that the old
  // one is still there.
  if (fault(StoreFaultPoint::AfterManifestRename)) return ErrorCode::Io;
  return sync_store_directory(directory);
}

ErrorCode write_store_manifest(const Store& store) {
  const std::string text =
      format_store_manifest(store.current_revision, store.snapshot_revision, store.retention);
  if (ErrorCode e = stage_store_manifest(store.directory, text); e != ErrorCode::Ok) return e;
  return publish_store_manifest(store.directory);
}

// Changes the file but no field of the store, so a failed attempt can be repeated at the same
// revision and offset. The caller must advance `journal_end` after applying the record, or the
// next append would cut this record off.
Expected<Sha256Digest, ErrorCode> append_journal_record(Store& store,
                                                        const std::vector<PendingEntry>& entries) {
  if (store.journal < 0) return unexpected(ErrorCode::InvalidState);
  Sha256Digest digest{};
  const std::string record = encode_journal_record(store.current_revision + 1, entries, &digest);
  const int fd = store.journal;
  const uint64_t end = store.journal_end;
  const size_t payload = record.size() - kJournalRecordOverhead;
  // Cut a torn tail or a failed attempt; a journal already ending there is left alone, so
  // the common commit changes nothing but the appended bytes.
  struct stat st{};
  int rc = ::fstat(fd, &st);
  // Without the cut, a short record written over a longer torn tail would leave old bytes behind
  // it, and the next open would refuse them as a record without its magic. With `end` at 300 and a
  // file of 340 bytes, the file is first cut to 300.
  if (rc == 0 && static_cast<uint64_t>(st.st_size) != end) {
    do {
      rc = ::ftruncate(fd, static_cast<off_t>(end));
    } while (rc != 0 && errno == EINTR);
  }
  // The record goes out in one write; with a test's fault hook installed, in its three parts
  // so that the hook can stop between them.
  const bool written =
      g_fault_hook == nullptr
          ? pwrite_all(fd, record.data(), record.size(), end)
          : pwrite_all(fd, record.data(), kJournalHeaderBytes, end) &&
                !fault(StoreFaultPoint::AfterJournalHeader) &&
                pwrite_all(fd, record.data() + kJournalHeaderBytes, payload, end + kJournalHeaderBytes) &&
                !fault(StoreFaultPoint::AfterJournalPayload) &&
                pwrite_all(fd, record.data() + kJournalHeaderBytes + payload,
                           record.size() - kJournalHeaderBytes - payload, end + kJournalHeaderBytes + payload);
  // The record counts as committed once fdatasync succeeds; that call also flushes the new file
  // size, without which the appended bytes could not be read back. The `&&` order keeps the flush
  // from running after a failed write.
  const bool ok = rc == 0 && written && !fault(StoreFaultPoint::BeforeJournalSync) &&
                  ::fdatasync(fd) == 0 && !fault(StoreFaultPoint::AfterJournalSync);
  if (!ok) {
    // Best effort: a commit reported as failed must not reappear when the store is reopened
    // before the next append cuts it off.
    if (::ftruncate(fd, static_cast<off_t>(end)) == 0) (void)::fdatasync(fd);
    return unexpected(ErrorCode::Io);
  }
  return digest;
}

// Expects `directory` and `snapshot_revision` to be set. Everything is checked and decoded into a
// local map first, so an error leaves the store's entries and revision as they were.
ErrorCode read_store_snapshot(Store& store) {
  const uint64_t s = store.snapshot_revision;
  WholeFile file = read_whole_file(file_in(store.directory, "snapshot-" + decimal(s)),
                                   kSnapshotHeaderBytes + kStorePayloadLimit);
  // The manifest names this snapshot, so its absence is damage and not an empty store.
  if (file.error == ENOENT) return ErrorCode::Corruption;
  if (file.error == EFBIG) return ErrorCode::Corruption;
  if (file.error != 0) return ErrorCode::Io;
  const std::string& b = file.bytes;
  if (b.size() < kSnapshotHeaderBytes || b.compare(0, 4, "TSNP") != 0) return ErrorCode::Corruption;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  const uint64_t length = get_u64(p + 12);
  // The length is bounded before it is added to the header size, so the sum cannot overflow. The
  // file must end exactly with the payload: a length of 2 requires 54 bytes. A valid snapshot
  // copied under another revision's name is refused too.
  if (length > kStorePayloadLimit || b.size() != kSnapshotHeaderBytes + length ||
      get_u64(p + 4) != s) {
    return ErrorCode::Corruption;
  }
  std::string_view payload(b.data() + kSnapshotHeaderBytes, length);
  const Sha256Digest digest = platform::sha256_digest(payload);
  if (std::memcmp(digest.data(), p + 20, 32) != 0) return ErrorCode::Corruption;

  vm::Rc<vm::Heap> heap = vm::new_heap(kParsedValueHeapLimit);
  JsonCursor cursor{payload, 0};
  auto parsed = parse_snapshot_json(cursor, heap);
  if (!parsed) return parsed.error();
  // After the JSON value only whitespace may follow; anything else gives the parse code, although
  // the digest matched.
  for (size_t i = cursor.pos; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return ErrorCode::Parse;
  }
  if (!parsed->value.is(vm::Variant::Map)) return ErrorCode::Corruption;
  std::map<std::string, std::string, std::less<>> entries;
  {
    auto& shared = *parsed->value.get<vm::Variant::Map>();
    auto guard = shared.lock.lock();
    for (const vm::MapEntry& member : shared.object.entries) {
      // Each value is encoded again, so the state holds canonical bytes even if the snapshot
      // spelled a value differently, matching what journal records carry.
      auto text = value_to_canonical_json(member.value.value);
      if (!text) return text.error();
      entries[std::string(member.key->view())] = std::move(*text);
    }
  }
  store.entries = std::move(entries);
  // Journal replay continues from here: records up to `s` are already contained in these entries.
  store.current_revision = s;
  return ErrorCode::Ok;
}

namespace {

// Decodes exactly `count` entries that use up the payload, or fails with 38.
ErrorCode decode_entries(std::string_view payload, uint32_t count, std::vector<PendingEntry>& out) {
  const auto corrupt = ErrorCode::Corruption;
  if (count == 0) return payload.empty() ? ErrorCode::Ok : corrupt;
  out.reserve(count);
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  const size_t size = payload.size();
  size_t at = 0;
  for (uint32_t n = 0; n < count; ++n) {
    if (size - at < 5) return corrupt;
    const char tag = static_cast<char>(p[at]);
    if (tag != 'P' && tag != 'D') return corrupt;
    const uint32_t key_length = get_u32(p + at + 1);
    at += 5;
    if (key_length == 0 || key_length > size - at) return corrupt;
    std::string_view key = payload.substr(at, key_length);
    // Keys are checked for NUL and valid UTF-8, values below for NUL but not for UTF-8;
    // write_store_snapshot makes that check before it copies values out.
    if (key.find('\0') != std::string_view::npos || !platform::is_valid_utf8(key)) return corrupt;
    at += key_length;
    PendingEntry entry;
    entry.key = std::string(key);
    if (tag == 'D') {
      entry.is_delete = true;
    } else {
      // A put needs at least 40 more bytes here, the value's digest and its length, before either
      // is read.
      if (size - at < 40) return corrupt;
      const uint8_t* digest = p + at;
      const uint64_t value_length = get_u64(p + at + 32);
      at += 40;
      if (value_length > kStorePayloadLimit || value_length > size - at) return corrupt;
      std::string_view value = payload.substr(at, value_length);
      if (value.find('\0') != std::string_view::npos) return corrupt;
      const Sha256Digest actual = platform::sha256_digest(value);
      if (std::memcmp(actual.data(), digest, 32) != 0) return corrupt;
      entry.value = std::string(value);
      at += value_length;
    }
    out.push_back(std::move(entry));
  }
  // Bytes left after the last entry mean that count and payload disagree.
  return at == size ? ErrorCode::Ok : corrupt;
}

}  // namespace

// Order matters when a key occurs twice: put then delete leaves it absent, delete then put leaves
// the new value. Deleting an absent key does nothing. The revision and history are left to the
// caller.
void apply_store_entries(Store& store, const std::vector<PendingEntry>& entries) {
  for (const PendingEntry& e : entries) {
    if (e.is_delete) {
      auto it = store.entries.find(e.key);
      if (it != store.entries.end()) store.entries.erase(it);
    } else {
      store.entries.insert_or_assign(e.key, e.value);
    }
  }
}

// Runs after the snapshot's state is in place, with `journal` open and `journal_end` at 0. A torn
// tail is not an error: `journal_end` stays behind the last whole record, where the next append
// cuts. After an error, records read earlier remain applied and in the history.
ErrorCode read_store_journal(Store& store) {
  const auto corrupt = ErrorCode::Corruption;
  const int fd = store.journal;
  const uint64_t s = store.snapshot_revision;
  uint64_t offset = 0;
  uint64_t last = 0;
  bool any = false;
  std::string payload;
  for (;;) {
    uint8_t header[kJournalHeaderBytes];
    auto got = read_exact_or_eof(fd, offset, header, 4);
    if (!got) return got.error();
    // Reached at a clean end, and also when one to three stray bytes follow the last record. At
    // this exit, records that stop below the snapshot's revision are damage, while a journal with
    // no records is accepted.
    if (*got == ReadOutcome::EndOfFile) {
      if (any && last < s) return corrupt;
      break;
    }
    if (std::memcmp(header, "TREV", 4) != 0) return corrupt;
    got = read_exact_or_eof(fd, offset + 4, header + 4, kJournalHeaderBytes - 4);
    if (!got) return got.error();
    if (*got == ReadOutcome::EndOfFile) break;  // torn tail
    const uint64_t revision = get_u64(header + 4);
    const uint64_t previous = get_u64(header + 12);
    const uint32_t count = get_u32(header + 20);
    const uint64_t length = get_u64(header + 24);
    // Checked before the resize, so a damaged length cannot demand a huge allocation.
    if (length > kStorePayloadLimit) return corrupt;
    payload.resize(length);
    uint8_t trailer[44];
    got = read_exact_or_eof(fd, offset + kJournalHeaderBytes, payload.data(), length);
    if (!got) return got.error();
    if (*got == ReadOutcome::EndOfFile) break;  // torn tail
    got = read_exact_or_eof(fd, offset + kJournalHeaderBytes + length, trailer, sizeof trailer);
    if (!got) return got.error();
    if (*got == ReadOutcome::EndOfFile) break;  // torn tail

    // The first record must either start the whole chain with previous 0 or directly follow the
    // snapshot. With a snapshot at 5, a journal may begin at revision 1 or 6; beginning at 4 is
    // refused, because its previous revision 3 is neither 0 nor 5. Later records must follow the
    // one before.
    uint64_t expected_previous = 0;
    if (any) {
      expected_previous = last;
    } else if (s != 0 && s != kMaxU64 && previous == s && revision == s + 1) {
      expected_previous = s;
    }
    // Header and trailer must agree on revision and digest. Excluding the largest previous
    // revision keeps `previous + 1` from wrapping to 0.
    if (get_u64(trailer + 4) != revision || std::memcmp(trailer, "TCMT", 4) != 0 ||
        previous != expected_previous || previous == kMaxU64 || revision != previous + 1 ||
        std::memcmp(trailer + 12, header + 32, 32) != 0) {
      return corrupt;
    }
    const Sha256Digest digest = hash_store_record(revision, previous, count, payload);
    // The smallest entry is 6 bytes, a 5-byte delete prefix and a one-byte key, so a 12-byte
    // payload can hold at most 2. This bounds the count before decode_entries reserves room for
    // it.
    if (std::memcmp(digest.data(), header + 32, 32) != 0 || count > length / 6) return corrupt;
    HistoryRecord record;
    record.revision = revision;
    record.digest = digest;
    if (ErrorCode e = decode_entries(payload, count, record.entries); e != ErrorCode::Ok) return e;
    // With a snapshot at 5 and records 1 to 8, records 1 to 5 go into the history alone and 6 to 8
    // also change the state. Older records are kept so that earlier revisions can be answered.
    if (revision > s) {
      apply_store_entries(store, record.entries);
      store.current_revision = revision;
    }
    store.history.push_back(std::move(record));
    last = revision;
    any = true;
    // Moves past a record accepted in full: a 12-byte payload advances the offset by 120.
    offset += kJournalRecordOverhead + length;
    store.journal_end = offset;
  }
  return ErrorCode::Ok;
}

Expected<vm::Slot, ErrorCode> write_store_snapshot(Store& store) {
  if (store.journal < 0) return unexpected(ErrorCode::InvalidState);
  // The payload is the canonical JSON of the map of every key: the stored bytes of each
  // value are already canonical, so they are written as they are, in key order.
  std::string payload = "{";
  bool first = true;
  for (const auto& [key, value] : store.entries) {
    if (!platform::is_valid_utf8(value)) return unexpected(ErrorCode::Parse);
    // The key goes through the JSON encoder for its quotes and escapes, unlike the value, which is
    // JSON already.
    auto key_text = value_to_canonical_json(vm::Value::string(vm::arc_str_from(key)));
    if (!key_text) return unexpected(key_text.error());
    if (!first) payload += ',';
    first = false;
    payload += *key_text;
    payload += ':';
    payload += value;
    // Checked per entry so that an oversized state stops early; the closing brace can still tip
    // the total over, hence the second check.
    if (payload.size() > kStorePayloadLimit) return unexpected(ErrorCode::Limit);
  }
  payload += '}';
  if (payload.size() > kStorePayloadLimit) return unexpected(ErrorCode::Limit);
  // Parsed before any file is touched, so a state that cannot be read back leaves the disk
  // unchanged. An empty store gives "{}".
  auto map = parse_json_value(payload);
  if (!map) return unexpected(map.error());

  const uint64_t r = store.current_revision;
  const std::string file = encode_store_snapshot(r, payload);
  const std::string temp = file_in(store.directory, "snapshot-" + decimal(r) + ".tmp");
  const std::string target = file_in(store.directory, "snapshot-" + decimal(r));
  // The snapshot must be flushed, renamed and its directory entry flushed before the manifest
  // names it. In the other order a crash could leave a manifest pointing at a missing file, which
  // the next open refuses as damage.
  if (!write_flushed_file(temp, file, std::nullopt) ||
      ::rename(temp.c_str(), target.c_str()) != 0 || fault(StoreFaultPoint::AfterSnapshotRename) ||
      sync_store_directory(store.directory) != ErrorCode::Ok) {
    return unexpected(ErrorCode::Io);
  }
  // Set first because write_store_manifest takes its numbers from the store. It keeps this value
  // if the manifest write fails, and the snapshot file it names is in place by then.
  store.snapshot_revision = r;
  if (ErrorCode e = write_store_manifest(store); e != ErrorCode::Ok) return unexpected(e);
  return std::move(*map);
}

}  // namespace tuvo::runtime
