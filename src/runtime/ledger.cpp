// The ledger host calls: the journal line, the event entry and its commit, and the query.
#include "runtime/ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/policy.hpp"
#include "runtime/record_map.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/runtime_json.hpp"
#include "runtime/store.hpp"

namespace tuvo::runtime {

using vm::AccountedVec;
using vm::MapEntry;
using vm::Slot;
using vm::Value;
using vm::Variant;

namespace {

// Equals the number of entries `event_value` writes, 11 common record fields and 8 of the event
// itself. Adding or removing a field there means changing this too.
constexpr uint64_t kEventValueEntries = 19;

// `ledger.journal`, open for the length of one host call.
class LedgerJournal {
 public:
  LedgerJournal() = default;
  // The object owns the descriptor and closes it in its destructor; a copy would close the same
  // descriptor a second time.
  LedgerJournal(const LedgerJournal&) = delete;
  LedgerJournal& operator=(const LedgerJournal&) = delete;
  ~LedgerJournal() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens (creating) the file for appending; 15 on failure.
  ErrorCode open(const Store& store) {
    const std::string path = store.directory + "/ledger.journal";
    // An open interrupted by a signal is tried again; any other failure ends as Io. O_APPEND puts
    // each write at the current end of the file, and O_CLOEXEC keeps the descriptor from passing
    // to a program started with exec.
    do {
      fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    return fd_ >= 0 ? ErrorCode::Ok : ErrorCode::Io;
  }
  // Appends the whole line with one write; 15 when it does not land whole.
  ErrorCode append(std::string_view line) {
    ssize_t n;
    // Only a write that was interrupted before it wrote anything is repeated. A short count is not
    // continued with a second write, it is reported as Io.
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size()) ? ErrorCode::Ok : ErrorCode::Io;
  }

 private:
  int fd_ = -1;
};

// A timestamp or correction number handed in by a program: 4 when missing or not a number,
// 39 when not a whole number from 0 below 2^64.
ErrorCode read_whole(const AccountedVec<MapEntry>& m, std::string_view name, uint64_t& out) {
  auto got = require_u64_field(m, name);
  if (!got) return got.error();
  out = *got;
  return ErrorCode::Ok;
}

ErrorCode read_text(const AccountedVec<MapEntry>& m, std::string_view name, std::string& out) {
  auto got = require_string_field(m, name);
  if (!got) return got.error();
  out = std::move(*got);
  return ErrorCode::Ok;
}

// Unlike `read_text`, an absent field is no failure here: `out` just holds no value, which the
// query takes as no condition and the append turns into an empty reason.
ErrorCode read_optional_text(const AccountedVec<MapEntry>& m, std::string_view name,
                             std::optional<std::string>& out) {
  auto got = optional_string_field(m, name);
  if (!got) return got.error();
  out = std::move(*got);
  return ErrorCode::Ok;
}

// Builds the record that both host calls hand to the program, so an event looks the same when
// appended and when queried.
Expected<Slot, ErrorCode> event_value(const vm::Rc<vm::Heap>& heap, const LedgerEvent& e) {
  auto made = vm::new_map(heap, kEventValueEntries);
  if (!made) return unexpected(made.error());
  RecordBuilder b(*made, *heap);
  b.number("record_schema", 1);
  b.text("id", "ledger/" + std::to_string(e.event_id));
  b.text("kind", "ledger_event");
  b.text("transport_status", "ok");
  b.text("domain_status", "recorded");
  b.null("payload");
  b.null("error");
  b.null("evidence");
  b.null("assumptions");
  b.text("exactness", "exact");
  b.null("metadata");
  b.number("event_id", static_cast<double>(e.event_id));
  b.text("entity", e.entity);
  b.text("actor", e.actor);
  b.text("action", e.action);
  b.text("reason", e.reason);
  b.number("timestamp", static_cast<double>(e.timestamp));
  b.number("revision", static_cast<double>(e.revision));
  b.number("correction_of", static_cast<double>(e.correction_of));
  // The entries above are added without looking at each result; the builder's code is read once
  // here, before the map is wrapped and handed out.
  if (b.code() != ErrorCode::Ok) return unexpected(b.code());
  return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*made)));
}

// Reads back what the store holds, so a missing or mistyped field is Corruption, whereas
// `read_text` passes on the code for a program's bad argument.
ErrorCode stored_text(const AccountedVec<MapEntry>& m, std::string_view name, std::string& out) {
  const Slot* s = vm::map_lookup(m, name);
  if (s == nullptr || !s->value.is_string()) return ErrorCode::Corruption;
  out = std::string(s->value.string_view());
  return ErrorCode::Ok;
}

ErrorCode stored_number(const AccountedVec<MapEntry>& m, std::string_view name, uint64_t& out) {
  const Slot* s = vm::map_lookup(m, name);
  if (s == nullptr) return ErrorCode::Corruption;
  auto got = read_stored_number(s->value);
  if (!got) return got.error();
  out = *got;
  return ErrorCode::Ok;
}

// An unset text matches every event. The bounds are inclusive: start 10 and end 20 keep events
// stamped 10 and 20.
struct QueryFilter {
  std::optional<std::string> entity;
  std::optional<std::string> actor;
  std::optional<std::string> action;
  uint64_t start = 0;
  uint64_t end = 0;  // 0: no upper bound
};

// Reads the event stored as revision `n` and keeps it when it passes the filter. 34 for an
// absent entry is passed on for the caller to skip.
ErrorCode scan_event(RuntimeHost& host, uint64_t n, const QueryFilter& f, std::vector<LedgerEvent>& kept) {
  // The key is the one `ledger_append_call` writes, and the value is the journal line's JSON text
  // without its newline.
  auto stored = store_get(host, "event/" + std::to_string(n));
  if (!stored) return stored.error();
  if (!stored->value.is_string()) return ErrorCode::Corruption;
  auto parsed = parse_json_value(stored->value.string_view());
  if (!parsed) return parsed.error();
  if (!parsed->value.is(Variant::Map)) return ErrorCode::Corruption;
  LedgerEvent e;
  bool matches = false;
  ErrorCode code = with_map_members(parsed->value, [&](const AccountedVec<MapEntry>& m) {
    // All four texts are required, including the reason, which no filter uses. An event lacking
    // one fails the query even if the filter would have dropped it.
    for (auto [name, field] : {std::pair{"entity", &e.entity}, std::pair{"actor", &e.actor},
                               std::pair{"action", &e.action}, std::pair{"reason", &e.reason}}) {
      if (ErrorCode c = stored_text(m, name, *field); c != ErrorCode::Ok) return c;
    }
    if (ErrorCode c = stored_number(m, "timestamp", e.timestamp); c != ErrorCode::Ok) return c;
    matches = (!f.entity || e.entity == *f.entity) && (!f.actor || e.actor == *f.actor) &&
              (!f.action || e.action == *f.action) && e.timestamp >= f.start &&
              (f.end == 0 || e.timestamp <= f.end);
    // An event that fails the filter ends here, so its `correction_of` is neither read nor
    // checked.
    if (!matches) return ErrorCode::Ok;
    return stored_number(m, "correction_of", e.correction_of);
  });
  if (code != ErrorCode::Ok) return code;
  if (matches) {
    // The stored text carries no number of its own; id and revision both come from the key.
    e.event_id = e.revision = n;
    kept.push_back(std::move(e));
  }
  return ErrorCode::Ok;
}

}  // namespace

// Gives one JSON object with its keys in alphabetical order and no spaces, for example
// {"action":"c","actor":"b","correction_of":0,"entity":"a","reason":"","timestamp":5}. Event id
// and revision are absent because the line is written before the commit that yields them. The
// whole numbers are printed as integers, so they keep all 64 bits.
Expected<std::string, ErrorCode> ledger_journal_line(const LedgerEvent& event) {
  std::string texts[4];
  const std::string* fields[4] = {&event.action, &event.actor, &event.entity, &event.reason};
  for (int i = 0; i < 4; ++i) {
    auto text = canonical_text_json(*fields[i]);
    if (!text) return unexpected(text.error());
    texts[i] = std::move(*text);
  }
  std::string line = "{\"action\":" + texts[0] + ",\"actor\":" + texts[1] +
                     ",\"correction_of\":" + std::to_string(event.correction_of) + ",\"entity\":" + texts[2] +
                     ",\"reason\":" + texts[3] + ",\"timestamp\":" + std::to_string(event.timestamp) + "}";
  return line;
}

// Accepts a JSON number or a string of decimal digits. An empty string, a sign or any other
// character is Corruption; leading zeros pass, so "007" reads as 7.
Expected<uint64_t, ErrorCode> read_stored_number(const Value& value) {
  if (value.is_number()) {
    auto whole = revision_from_number(value.as_number());
    if (!whole) return unexpected(ErrorCode::Corruption);
    return *whole;
  }
  if (!value.is_string() || value.string_view().empty()) return unexpected(ErrorCode::Corruption);
  uint64_t out = 0;
  for (char c : value.string_view()) {
    if (c < '0' || c > '9') return unexpected(ErrorCode::Corruption);
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With `out` at 1844674407370955161, the digit 5 still
    // fits and gives 2^64 − 1, while the digit 6 lowers the quotient to 1844674407370955160 and is
    // refused.
    if (out > (~uint64_t{0} - digit) / 10) return unexpected(ErrorCode::Corruption);
    out = out * 10 + digit;
  }
  return out;
}

// Works in a fixed order: read the arguments, find the store, open the journal, check the values,
// append the line, put the event, commit. `result` is assigned only at the end, so a failure
// leaves it untouched.
ErrorCode ledger_append_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot& result) {
  if (!args[0].value.is(Variant::Map)) return ErrorCode::Type;
  LedgerEvent e;
  // Each read runs only while `c` is still Ok, so the first failing field decides the code.
  ErrorCode code = with_map_members(args[0].value, [&e](const AccountedVec<MapEntry>& m) {
    ErrorCode c = read_text(m, "entity", e.entity);
    if (c == ErrorCode::Ok) c = read_text(m, "actor", e.actor);
    if (c == ErrorCode::Ok) c = read_text(m, "action", e.action);
    std::optional<std::string> reason;
    if (c == ErrorCode::Ok) c = read_optional_text(m, "reason", reason);
    e.reason = reason.value_or("");
    if (c == ErrorCode::Ok) c = read_whole(m, "timestamp", e.timestamp);
    if (c == ErrorCode::Ok) c = read_whole(m, "correction_of", e.correction_of);
    return c;
  });
  if (code != ErrorCode::Ok) return code;
  Store* store = usable_store(host);
  if (store == nullptr) return ErrorCode::InvalidState;
  LedgerJournal journal;
  if (ErrorCode c = journal.open(*store); c != ErrorCode::Ok) return c;
  // A missing text was already refused by `read_text`; this catches one that is present but empty.
  // The reason may be empty.
  if (e.entity.empty() || e.actor.empty() || e.action.empty()) return ErrorCode::Schema;
  // At the largest revision the + 1 below would wrap to 0 and produce the key event/0, which the
  // query never visits, as it starts at 1.
  if (store->current_revision == ~uint64_t{0}) return ErrorCode::Io;
  // With the store at revision 4 the key is event/5. The number matters beyond being unique,
  // because `scan_event` takes the event's id and revision from it.
  const std::string key = "event/" + std::to_string(store->current_revision + 1);
  auto line = ledger_journal_line(e);
  if (!line) return line.error();
  *line += '\n';
  // The journal comes before the store, so when the line cannot be written the call returns with
  // nothing put or committed.
  if (ErrorCode c = journal.append(*line); c != ErrorCode::Ok) return c;
  // The newline only separates lines in the journal; the stored value is the bare JSON text.
  line->pop_back();
  auto text = vm::new_string(*host.heap, *line);
  if (!text) return text.error();
  if (ErrorCode c = store_put(host, key, Value::string(std::move(*text))); c != ErrorCode::Ok) return c;
  auto commit = store_commit(host);
  if (!commit) return commit.error();
  e.event_id = e.revision = commit->revision;
  auto value = event_value(host.heap, e);
  if (!value) return value.error();
  result = std::move(*value);
  return ErrorCode::Ok;
}

ErrorCode ledger_query_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot& result) {
  if (!args[0].value.is(Variant::Map)) return ErrorCode::Type;
  QueryFilter f;
  // The three texts may be left out, but both timestamps are required. A program wanting no limits
  // passes 0 for each.
  ErrorCode code = with_map_members(args[0].value, [&f](const AccountedVec<MapEntry>& m) {
    ErrorCode c = read_optional_text(m, "entity", f.entity);
    if (c == ErrorCode::Ok) c = read_optional_text(m, "actor", f.actor);
    if (c == ErrorCode::Ok) c = read_optional_text(m, "action", f.action);
    if (c == ErrorCode::Ok) c = read_whole(m, "start_timestamp", f.start);
    if (c == ErrorCode::Ok) c = read_whole(m, "end_timestamp", f.end);
    return c;
  });
  if (code != ErrorCode::Ok) return code;
  Store* store = usable_store(host);
  if (store == nullptr) return ErrorCode::InvalidState;
  {
    LedgerJournal journal;  // created when missing; the query never reads it
    // The inner block closes the descriptor before the scan starts. A journal that cannot be
    // opened still fails the query.
    if (ErrorCode c = journal.open(*store); c != ErrorCode::Ok) return c;
  }
  // An end of 0 means no upper bound, so it is exempt: start 50 with end 0 is a valid range.
  if (f.end != 0 && f.start > f.end) return ErrorCode::InvalidState;
  std::vector<LedgerEvent> kept;
  const uint64_t last = store->current_revision;
  // The `n != 0` test matters when `last` is the largest 64-bit value: `++n` then wraps to 0, and
  // `n <= last` alone would never end the loop.
  for (uint64_t n = 1; n <= last && n != 0; ++n) {
    ErrorCode c = scan_event(host, n, f, kept);
    // A revision without an event entry is a gap, not an error. Any other failure ends the query
    // with no partial result.
    if (c == ErrorCode::NotFound) continue;
    if (c != ErrorCode::Ok) return c;
  }
  std::vector<Slot> items;
  items.reserve(kept.size());
  // Events were kept in rising revision order, and the array keeps that order whatever their
  // timestamps are.
  for (const LedgerEvent& e : kept) {
    auto value = event_value(host.heap, e);
    if (!value) return value.error();
    items.push_back(std::move(*value));
  }
  vm::SlotResult array = vm::array_value_from_vec(host.heap, std::move(items));
  if (!array.ok()) return array.error();
  result = std::move(array.slot);
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime
