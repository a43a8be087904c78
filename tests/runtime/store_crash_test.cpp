// Crash recovery: a child process commits seeded batches and is killed with SIGKILL, at
// random moments and at named points inside a commit or a snapshot; the store must then
// open at a revision between the last acknowledged and the last attempted one, with the
// state and history of a model replayed to that revision.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "store_test_support.hpp"

namespace tuvo::runtime::store_crash_test {
namespace {

using namespace store_testing;

constexpr int kKeys = 6;
constexpr uint64_t kSnapshotEvery = 4;
constexpr int kCommitsPerChild = 24;

// The batch that revision `r` commits: one to three puts and deletes, fixed by r.
std::vector<PendingEntry> batch_of(uint64_t r) {
  std::mt19937_64 gen(r * 0x9E3779B97F4A7C15ull + 7);
  std::vector<PendingEntry> out;
  const int n = 1 + static_cast<int>(gen() % 3);
  for (int i = 0; i < n; ++i) {
    std::string key = "k" + std::to_string(gen() % kKeys);
    if (gen() % 4 == 0) {
      out.push_back({key, "", true});
    } else {
      out.push_back({key, std::to_string(r * 10 + static_cast<uint64_t>(i)), false});
    }
  }
  return out;
}

// The state after revision r.
std::map<std::string, std::string> model_at(uint64_t r) {
  std::map<std::string, std::string> state;
  for (uint64_t rev = 1; rev <= r; ++rev) {
    for (const PendingEntry& e : batch_of(rev)) {
      if (e.is_delete) {
        state.erase(e.key);
      } else {
        state[e.key] = e.value;
      }
    }
  }
  return state;
}

ErrorCode stage_batch(RuntimeHost& host, uint64_t r) {
  for (const PendingEntry& e : batch_of(r)) {
    const ErrorCode code = e.is_delete
                               ? store_delete(host, e.key)
                               : store_put(host, e.key, vm::Value::number(std::stod(e.value)));
    if (code != ErrorCode::Ok) return code;
  }
  return ErrorCode::Ok;
}

// The named point the child dies at, and after how many passes.
StoreFaultPoint g_kill_point;
int g_kill_countdown = -1;

bool kill_at_point(StoreFaultPoint p) {
  if (p == g_kill_point && --g_kill_countdown == 0) ::raise(SIGKILL);
  return false;
}

[[noreturn]] void child_commits(const std::string& dir, int ack_fd) {
  auto host = new_runtime_host();
  if (store_open(*host, dir) != ErrorCode::Ok) ::_exit(2);
  for (int i = 0; i < kCommitsPerChild; ++i) {
    const uint64_t r = host->store->current_revision + 1;
    if (stage_batch(*host, r) != ErrorCode::Ok) ::_exit(3);
    auto c = store_commit(*host);
    if (!c || c->revision != r) ::_exit(4);
    if (::write(ack_fd, &r, sizeof r) != sizeof r) ::_exit(5);
    if (r % kSnapshotEvery == 0 && !write_store_snapshot(*host->store)) ::_exit(6);
  }
  ::_exit(0);
}

struct CrashRecovery : StoreDir {
  uint64_t last_acked = 0;

  // Runs one child; `kill_after_ms` < 0 leaves the killing to a fault point.
  void round(int kill_after_ms, std::optional<StoreFaultPoint> point, int countdown) {
    host.reset();  // the child must be the only opener
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (point) {
      g_kill_point = *point;
      g_kill_countdown = countdown;
      set_store_fault_hook_for_testing(&kill_at_point);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      child_commits(dir, fds[1]);
    }
    set_store_fault_hook_for_testing(nullptr);
    ::close(fds[1]);
    if (kill_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    uint64_t r = 0;
    while (::read(fds[0], &r, sizeof r) == sizeof r) last_acked = r;
    ::close(fds[0]);
    check_recovered();
  }

  void check_recovered() {
    const uint64_t acked = last_acked;
    ASSERT_EQ(reopen(), ErrorCode::Ok);
    const uint64_t rev = revision();
    EXPECT_GE(rev, acked);
    EXPECT_LE(rev, acked + 1);
    const auto model = model_at(rev);
    const std::map<std::string, std::string> state(host->store->entries.begin(), host->store->entries.end());
    EXPECT_EQ(state, model);
    for (uint64_t at = 1; at < rev; ++at) {
      const auto then = model_at(at);
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "k" + std::to_string(k);
        auto got = store_get_at(*host, at, key);
        auto it = then.find(key);
        if (it == then.end()) {
          EXPECT_EQ(got.error(), ErrorCode::NotFound) << at << " " << key;
        } else {
          ASSERT_TRUE(got) << at << " " << key;
          EXPECT_EQ(std::to_string(static_cast<uint64_t>(got->value.as_number())), it->second);
        }
      }
    }
    ASSERT_EQ(stage_batch(*host, rev + 1), ErrorCode::Ok);
    auto c = store_commit(*host);
    ASSERT_TRUE(c);
    last_acked = c->revision;
  }
};

TEST_F(CrashRecovery, KilledAtRandomMoments) {
  std::mt19937 gen(20261215);
  for (int i = 0; i < 8; ++i) {
    round(static_cast<int>(gen() % 25), std::nullopt, 0);
    if (HasFatalFailure()) return;
  }
}

TEST_F(CrashRecovery, KilledAtEveryNamedPoint) {
  const StoreFaultPoint points[] = {
      StoreFaultPoint::AfterJournalHeader,    StoreFaultPoint::AfterJournalPayload,
      StoreFaultPoint::BeforeJournalSync,     StoreFaultPoint::AfterJournalSync,
      StoreFaultPoint::AfterManifestTempWrite, StoreFaultPoint::BeforeManifestRename,
      StoreFaultPoint::AfterManifestRename,   StoreFaultPoint::AfterSnapshotRename,
  };
  for (StoreFaultPoint p : points) {
    for (int countdown : {1, 3}) {
      round(-1, p, countdown);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tuvo::runtime::store_crash_test
