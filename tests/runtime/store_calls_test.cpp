// The store host calls through the runtime dispatcher, the in-process and cross-process
// lock rules, and the learned-task store steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "runtime/canonical_json.hpp"
#include "runtime/store_learned.hpp"
#include "store_test_support.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime::store_calls_test {
namespace {

using namespace store_testing;
using vm::Slot;
using vm::Value;
using vm::hostcall_testing::hc;
using vm::hostcall_testing::HostCall;

// Drives the store through the dispatcher that running programs use, so argument checks, store
// state and result values are tested together. A test opens the store on the fixture's directory,
// stages puts and deletes, commits them as one numbered revision, and reads the result from the
// shared slot, which the next call may overwrite. Assertions also look straight into the host's
// store for pending entries, history and revision. Replacing the host releases its journal, and
// that has to happen before another host in this process can open the same directory.
struct StoreCalls : StoreDir {
  Slot out;
  // The argument vector is taken by value, so its slots stay alive until the dispatcher returns.
  // The result lands in `out`, which a caller must read before making another call.
  ErrorCode call(HostCall which, std::vector<Slot> args = {}) {
    return runtime_host_call(*host, *machine, hc(which), args.data(), args.size(), out);
  }
  void open() { ASSERT_EQ(call(HostCall::store_open, {text(dir)}), ErrorCode::Ok); }
  ErrorCode put_call(std::string_view key, Slot value) { return call(HostCall::store_put, {text(key), std::move(value)}); }
  // Gives the new revision, or -1 when the result is no number. Commits here count up from 1, so
  // -1 can't pass for a real revision.
  double commit_call() {
    EXPECT_EQ(call(HostCall::store_commit), ErrorCode::Ok);
    return out.value.is_number() ? out.value.as_number() : -1;
  }
  // The value of `key` as store_get gives it, as canonical JSON text.
  std::string get_text(std::string_view key) {
    // The marker is not valid JSON, so a failed read can't match an expected value by chance.
    if (call(HostCall::store_get, {text(key)}) != ErrorCode::Ok) return "<error>";
    return *value_to_canonical_json(out.value);
  }
};

TEST_F(StoreCalls, NoStoreAndArgumentKinds) {
  EXPECT_EQ(call(HostCall::store_get, {text("k")}), ErrorCode::InvalidState);
  EXPECT_EQ(call(HostCall::store_commit), ErrorCode::InvalidState);
  // Type comes back although no store is open yet, so argument kinds are checked ahead of the
  // store state.
  EXPECT_EQ(call(HostCall::store_get, {number(1)}), ErrorCode::Type);
  EXPECT_EQ(call(HostCall::store_open, {text("")}), ErrorCode::InvalidState);
  open();
  EXPECT_EQ(call(HostCall::store_open, {text(dir)}), ErrorCode::Conflict);
  // Text holding digits is not converted to a revision; the same holds for commit_if below.
  EXPECT_EQ(call(HostCall::store_get_at, {text("1"), text("k")}), ErrorCode::Type);
  EXPECT_EQ(call(HostCall::store_commit_if, {text("0")}), ErrorCode::Type);
  EXPECT_EQ(put_call("", number(1)), ErrorCode::Key);
  EXPECT_EQ(call(HostCall::store_delete, {text("")}), ErrorCode::Key);
  // A key the journal could not hold back is refused before it is staged.
  EXPECT_EQ(put_call(std::string("a\0b", 3), number(1)), ErrorCode::Key);
  EXPECT_EQ(put_call("\xff", number(1)), ErrorCode::Key);
  EXPECT_EQ(put_call("f", Slot(Value::function(0))), ErrorCode::UnsupportedValue);
  // None of the refused puts and deletes above left an entry behind, so a later commit could not
  // pick one up.
  EXPECT_TRUE(host->store->pending.empty());
}

TEST_F(StoreCalls, PutGetCommitAndDelete) {
  open();
  ASSERT_EQ(put_call("k", number(1)), ErrorCode::Ok);
  EXPECT_EQ(call(HostCall::store_get, {text("k")}), ErrorCode::NotFound);  // committed state only
  ASSERT_EQ(put_call("k", number(2)), ErrorCode::Ok);
  // Both puts go into one revision and are applied in order, so the later value 2 wins.
  EXPECT_EQ(commit_call(), 1);
  EXPECT_EQ(get_text("k"), "2");
  ASSERT_EQ(host->store->history.back().entries.size(), 2u);  // both entries are in the record

  // With nothing staged there is no revision to make, so the call is refused and the number stays
  // at 1.
  EXPECT_EQ(call(HostCall::store_commit), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(call(HostCall::store_current_revision), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 1);

  // Deleting a key that does not exist is still a staged entry, enough for a commit to advance
  // from 1 to 2.
  ASSERT_EQ(call(HostCall::store_delete, {text("absent")}), ErrorCode::Ok);
  EXPECT_EQ(commit_call(), 2);
  // 1e16 is above 2^53 (9007199254740992), past which a double can't hold every integer. It is
  // read back as a string of its digits instead of a number.
  ASSERT_EQ(put_call("big", number(1e16)), ErrorCode::Ok);
  EXPECT_EQ(commit_call(), 3);
  ASSERT_EQ(call(HostCall::store_get, {text("big")}), ErrorCode::Ok);
  ASSERT_TRUE(out.value.is_string());
  EXPECT_EQ(out.value.string_view(), "10000000000000000");
}

// Four commits bring the store to revision 4. The expected revision must be a whole number in
// range and equal to the current one; a refusal keeps the staged put, so the final call with 4 can
// still commit it as revision 5.
TEST_F(StoreCalls, CommitIf) {
  open();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(put_call("k", number(i)), ErrorCode::Ok);
    commit_call();
  }
  ASSERT_EQ(put_call("k", number(9)), ErrorCode::Ok);
  EXPECT_EQ(call(HostCall::store_commit_if, {number(5)}), ErrorCode::Conflict);
  EXPECT_EQ(call(HostCall::store_commit_if, {number(-1)}), ErrorCode::InvalidParameters);
  EXPECT_EQ(call(HostCall::store_commit_if, {number(1.5)}), ErrorCode::InvalidParameters);
  // This double is exactly 2^64, one more than the largest uint64_t, so it has to be refused
  // before any conversion to an integer.
  EXPECT_EQ(call(HostCall::store_commit_if, {number(1.8446744073709552e19)}), ErrorCode::InvalidParameters);
  EXPECT_EQ(host->store->pending.size(), 1u);
  ASSERT_EQ(call(HostCall::store_commit_if, {number(4)}), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 5);
}

// Builds five revisions in which one key is absent, set, changed, deleted and set again, then asks
// for its value at each. A read takes the latest change at or before the revision asked for: at 4
// that is the delete, so the answer is NotFound, not the older 20.
TEST_F(StoreCalls, GetAtWalksTheHistory) {
  open();
  ASSERT_EQ(put_call("other", number(0)), ErrorCode::Ok);
  commit_call();                                   // 1: k absent
  ASSERT_EQ(put_call("k", number(10)), ErrorCode::Ok);
  commit_call();                                   // 2: k = 10
  ASSERT_EQ(put_call("k", number(20)), ErrorCode::Ok);
  commit_call();                                   // 3: k = 20
  ASSERT_EQ(call(HostCall::store_delete, {text("k")}), ErrorCode::Ok);
  commit_call();                                   // 4: k deleted
  ASSERT_EQ(put_call("k", number(40)), ErrorCode::Ok);
  commit_call();                                   // 5: k = 40
  struct Case {
    double revision;
    ErrorCode code;
    double value;
  };
  // Revision 0 is the state before the first commit, and -0.0 counts as 0. Revision 6 lies past
  // the current 5 and gives NotFound, while the fraction 2.5 is a bad parameter.
  const Case cases[] = {
      {0, ErrorCode::NotFound, 0},  {1, ErrorCode::NotFound, 0}, {2, ErrorCode::Ok, 10},
      {3, ErrorCode::Ok, 20},       {4, ErrorCode::NotFound, 0}, {5, ErrorCode::Ok, 40},
      {6, ErrorCode::NotFound, 0},  {-0.0, ErrorCode::NotFound, 0},
      {2.5, ErrorCode::InvalidParameters, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(HostCall::store_get_at, {number(c.revision), text("k")}), c.code) << c.revision;
    if (c.code == ErrorCode::Ok) {
      EXPECT_EQ(out.value.as_number(), c.value) << c.revision;
    }
  }
  // The walk survives a reopen, and the retention bounds it.
  host = new_runtime_host();
  // The journal still holds all five records, but a retention of 2 limits what may be read:
  // revision 3 = 5 - 2 still answers, revision 1 is reported as compacted.
  write_bytes(path("manifest"), "TUVO_STORE 1\ncurrent 5\nsnapshot 0\nretention 2\n");
  open();
  EXPECT_EQ(call(HostCall::store_get_at, {number(1), text("k")}), ErrorCode::CompactedHistory);
  ASSERT_EQ(call(HostCall::store_get_at, {number(3), text("k")}), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 20);
}

TEST_F(StoreCalls, ScanTakesThePrefixInKeyOrder) {
  open();
  // The keys are staged out of order, so the scan has to sort them. '0' directly follows '/' in
  // ASCII, which makes "a0" the nearest key that a scan for "a/" must leave out; "a" itself is too
  // short to match.
  for (const char* key : {"b", "a/2", "a", "a/1", "a0"}) ASSERT_EQ(put_call(key, text(key)), ErrorCode::Ok);
  commit_call();
  ASSERT_EQ(call(HostCall::store_scan, {text("a/")}), ErrorCode::Ok);
  EXPECT_EQ(*value_to_canonical_json(out.value),
            R"([{"key":"a/1","value":"a/1"},{"key":"a/2","value":"a/2"}])");
  ASSERT_EQ(call(HostCall::store_scan, {text("")}), ErrorCode::Ok);
  EXPECT_EQ(out.value.get<vm::Variant::Array>()->object.size(), 5u);
  // A prefix without matches gives an empty array, not NotFound.
  ASSERT_EQ(call(HostCall::store_scan, {text("zz")}), ErrorCode::Ok);
  EXPECT_EQ(*value_to_canonical_json(out.value), "[]");
}

TEST_F(StoreCalls, SnapshotReturnsTheWholeState) {
  open();
  ASSERT_EQ(put_call("b", number(2)), ErrorCode::Ok);
  ASSERT_EQ(put_call("a", text("x")), ErrorCode::Ok);
  commit_call();
  // The call returns the state as a map and also writes it to a file named after the current
  // revision, here 1. The map's text has "a" before "b" although "b" was staged first.
  ASSERT_EQ(call(HostCall::store_snapshot), ErrorCode::Ok);
  EXPECT_EQ(*value_to_canonical_json(out.value), R"({"a":"x","b":2})");
  EXPECT_TRUE(std::filesystem::exists(path("snapshot-1")));
}

// Returning true makes the store treat this point as failed, so the commit breaks off before the
// journal is synced.
bool fail_before_sync(StoreFaultPoint p) { return p == StoreFaultPoint::BeforeJournalSync; }

TEST_F(StoreCalls, FailedJournalWriteKeepsTheBatch) {
  open();
  ASSERT_EQ(put_call("k", number(1)), ErrorCode::Ok);
  set_store_fault_hook_for_testing(&fail_before_sync);
  EXPECT_EQ(call(HostCall::store_commit), ErrorCode::Io);
  // The hook is set outside the host and stays in force until cleared, so without this line the
  // retry below would fail too.
  set_store_fault_hook_for_testing(nullptr);
  EXPECT_EQ(host->store->pending.size(), 1u);
  EXPECT_EQ(host->store->current_revision, 0u);
  // The bytes of the failed attempt are cut off by the next commit.
  EXPECT_EQ(commit_call(), 1);
  // One record holds 108 bytes of header and trailer, 45 bytes of entry overhead, and one byte
  // each for key and value: 155 in all. Leftovers of the failed attempt would make the file
  // longer.
  EXPECT_EQ(read_bytes(path("journal")).size(), 108u + 45 + 1 + 1);
}

TEST_F(StoreCalls, FailedManifestRewriteStillCommits) {
  open();
  ASSERT_EQ(put_call("k", number(1)), ErrorCode::Ok);
  // A directory in the place of the temporary file keeps the manifest from being rewritten. The
  // journal record is written by then, so the commit counts: the call reports Io, yet the batch is
  // gone and the revision is 1. A caller must not stage the batch again after such an error.
  std::filesystem::create_directory(path("manifest.tmp"));
  EXPECT_EQ(call(HostCall::store_commit), ErrorCode::Io);
  EXPECT_TRUE(host->store->pending.empty());
  EXPECT_EQ(host->store->current_revision, 1u);
  EXPECT_EQ(get_text("k"), "1");
  // Opening rewrites the manifest as well, so the obstacle has to go first. The reopened store
  // takes revision 1 from the journal, which is ahead of the old manifest.
  std::filesystem::remove(path("manifest.tmp"));
  host = new_runtime_host();
  open();
  EXPECT_EQ(host->store->current_revision, 1u);
  EXPECT_EQ(get_text("k"), "1");
}

TEST_F(StoreCalls, RefusedHeapChargeStagesNothing) {
  open();
  // Both slots are made before the usage is measured, so the 100 bytes of room are left for what
  // the put itself charges. The 200-character value does not fit.
  Slot key = text("k");
  Slot value = text(std::string(200, 'x'));
  const uint64_t used = machine->heap->used;
  ASSERT_EQ(vm::heap_set_limit(*machine->heap, used + 100), ErrorCode::Ok);
  EXPECT_EQ(call(HostCall::store_put, {key, value}), ErrorCode::Oom);
  EXPECT_TRUE(host->store->pending.empty());
  ASSERT_EQ(vm::heap_set_limit(*machine->heap, vm::kDefaultHeapLimit), ErrorCode::Ok);
  ASSERT_EQ(put_call("k", number(1)), ErrorCode::Ok);
  EXPECT_EQ(commit_call(), 1);
  EXPECT_GT(machine->heap->used, used);  // the entries and history are charged

  // An open whose state the heap cannot hold opens nothing and leaves the journal free.
  host = new_runtime_host();
  // Sharing the machine's heap puts the new host under the limit set next.
  host->heap = machine->heap;
  ASSERT_EQ(vm::heap_set_limit(*machine->heap, machine->heap->used + 10), ErrorCode::Ok);
  EXPECT_EQ(store_open(*host, dir), ErrorCode::Oom);
  EXPECT_EQ(host->store, nullptr);
  ASSERT_EQ(vm::heap_set_limit(*machine->heap, vm::kDefaultHeapLimit), ErrorCode::Ok);
  // A lock left over from the refused open would turn this into Conflict.
  EXPECT_EQ(store_open(*host, dir), ErrorCode::Ok);
  EXPECT_EQ(host->store->current_revision, 1u);
}

TEST_F(StoreCalls, SecondOpenInOneProcessIsRefused) {
  open();
  ASSERT_EQ(put_call("k", number(1)), ErrorCode::Ok);
  commit_call();
  auto second = new_runtime_host();
  second->heap = machine->heap;
  EXPECT_EQ(store_open(*second, dir), ErrorCode::Conflict);
  // The added "/." changes the path text but not the directory, so comparing path strings would
  // not be enough to detect the second open.
  EXPECT_EQ(store_open(*second, dir + "/."), ErrorCode::Conflict);  // the same files by another name
  EXPECT_EQ(get_text("k"), "1");  // the first store is intact
  ASSERT_EQ(put_call("k", number(2)), ErrorCode::Ok);
  EXPECT_EQ(commit_call(), 2);
  host = new_runtime_host();  // released: the journal can be opened again
  EXPECT_EQ(store_open(*second, dir), ErrorCode::Ok);
  EXPECT_EQ(second->store->current_revision, 2u);
}

TEST_F(StoreCalls, OpenerInAnotherProcessWaitsForTheLock) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The fork comes before the open, so the child inherits neither the journal's descriptor nor its
  // lock. It then waits for a byte on `ready`, which the parent sends once it holds the lock and
  // has committed. The child leaves through _exit, so it does not run the test program's own
  // cleanup.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (::read(ready[0], &c, 1) != 1) ::_exit(2);
    auto h = new_runtime_host();
    const ErrorCode code = store_open(*h, dir);
    const char r = code == ErrorCode::Ok ? static_cast<char>(h->store->current_revision) : 'E';
    if (::write(done[1], &r, 1) != 1) ::_exit(3);
    ::_exit(0);
  }
  open();
  ASSERT_EQ(put_call("k", number(1)), ErrorCode::Ok);
  commit_call();
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  // The child blocks while this process holds the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  // Zero means the child is still running. Unlike a second open within one process, which gets
  // Conflict at once, an open from another process waits.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
  release_store(*host);
  char r = 0;
  EXPECT_EQ(::read(done[0], &r, 1), 1);
  // The child sends the revision it found, so 1 shows that it opened after the parent's commit;
  // 'E' would mean its open failed.
  EXPECT_EQ(r, 1);
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(StoreCalls, ClosedJournalRefusesEveryCall) {
  open();
  // This closes the journal but leaves the store attached to the host. Calls that need the journal
  // get InvalidState, while a new open still meets the attached store and gets Conflict.
  close_store_journal(*host);
  EXPECT_EQ(call(HostCall::store_get, {text("k")}), ErrorCode::InvalidState);
  EXPECT_EQ(put_call("k", number(1)), ErrorCode::InvalidState);
  EXPECT_EQ(call(HostCall::store_open, {text(dir)}), ErrorCode::Conflict);
}

TEST_F(StoreCalls, LearnedTaskSteps) {
  EXPECT_EQ(learned_store_ready(*host), ErrorCode::InvalidState);
  open();
  EXPECT_EQ(learned_store_ready(*host), ErrorCode::Ok);
  EXPECT_EQ(learned_expected_revision(1.5).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(learned_expected_revision(-1).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(*learned_expected_revision(-0.0), 0u);
  EXPECT_EQ(learned_check_revision(*host, 1), ErrorCode::Conflict);
  EXPECT_EQ(learned_check_revision(*host, 0), ErrorCode::Ok);
  // The task name is written as the hex of its bytes: 't' is 74 and '1' is 31. A two-byte UTF-8
  // character therefore gives four digits.
  EXPECT_EQ(learned_task_key("t1"), "learned/task/7431");
  EXPECT_EQ(learned_task_key("\xc3\xa9"), "learned/task/c3a9");

  ASSERT_EQ(put_call("staged", number(1)), ErrorCode::Ok);
  // A commit takes the whole staged batch, so the learned steps don't start while unrelated
  // entries are pending.
  EXPECT_EQ(learned_store_ready(*host), ErrorCode::InvalidState);
  store_discard_pending(*host);

  EXPECT_EQ(learned_read_record(*host, "t1", std::nullopt).error(), ErrorCode::NotFound);
  ASSERT_EQ(learned_write_record(*host, "t1", "{\"format\":\"learned_task_v1\"}"), ErrorCode::Ok);
  EXPECT_EQ(host->store->current_revision, 1u);
  // The record is stored as one JSON string, with outer quotes and escaped inner ones; reading it
  // back below gives the plain text again.
  EXPECT_EQ(host->store->entries.at("learned/task/7431"), R"("{\"format\":\"learned_task_v1\"}")");
  auto got = learned_read_record(*host, "t1", 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value.string_view(), "{\"format\":\"learned_task_v1\"}");
  EXPECT_FALSE(host->commit_failed);

  // A failed commit drops the store through the dispatcher's store check.
  set_store_fault_hook_for_testing(&fail_before_sync);
  EXPECT_EQ(learned_write_record(*host, "t1", "x"), ErrorCode::Io);
  set_store_fault_hook_for_testing(nullptr);
  EXPECT_TRUE(host->commit_failed);
  (void)call(HostCall::rules_save, {Slot(), text("t1"), number(1), Slot()});
  // The failed write only set a flag. The store is dropped during the next host call, after which
  // calls answer as if none had been opened.
  EXPECT_EQ(host->store, nullptr);
  EXPECT_EQ(call(HostCall::store_current_revision), ErrorCode::InvalidState);
  open();
  EXPECT_EQ(host->store->current_revision, 1u);
}

}  // namespace
}  // namespace tuvo::runtime::store_calls_test
