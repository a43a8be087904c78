/*
 * Checks the host calls that read, write, list, create and look up files, against real files in
 * the fixture's directory. Status codes separate wrong argument kinds (Type) from what the file
 * system refuses (Io) and from an exhausted heap budget (Oom). The atomic write also leaves a
 * message, the path and a durability flag in the machine, and its tests read these after the call.
 * Some tests change state outside the machine, such as the working directory, a forced flush
 * failure, file modes or the thread's file-system user, and put it back before they check results.
 */
#include "vm/builtins/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/files.hpp"
#include "vm/values/budget_buffer.hpp"
#include "vm/values/heap.hpp"
#include "vm/builtins/builtin_call.hpp"

namespace tuvo::vm::builtins::files_test {
namespace {

namespace fs = std::filesystem;
using testing::BuiltinCallTest;

using FilesTest = BuiltinCallTest;

// Names of files in the directory whose name contains ".tuvo-" (left-over temporaries).
std::vector<std::string> temporaries_in(const std::string& dir) {
  std::vector<std::string> out;
  // Looks only at direct entries of the directory, not below them.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tuvo-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST_F(FilesTest, ReadTextReplacesIllFormedBytesAndReadsLargeFilesWhole) {
  Slot out;
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD. The literal is
  // split because the hex escape would otherwise take in the b.
  ASSERT_EQ(call("read_text", {str(write_file("bad", "a\xFF" "b"))}, &out), ErrorCode::Ok);
  EXPECT_EQ(out.value.string_view(), "a\xEF\xBF\xBD" "b");

  ASSERT_EQ(call("read_text", {str(write_file("empty", ""))}, &out), ErrorCode::Ok);
  EXPECT_EQ(out.value.string_view(), "");

  // More than one 8 KiB chunk, with a multi-byte character across a chunk boundary.
  std::string big(8191, 'x');
  // After 8191 single bytes, C3 is the last byte of the first 8192 and A9 the first of the next.
  // Decoding each chunk alone would turn this character into replacement characters.
  big += "\xC3\xA9";
  big += std::string(20000, 'y');
  ASSERT_EQ(call("read_text", {str(write_file("big", big))}, &out), ErrorCode::Ok);
  EXPECT_EQ(out.value.string_view(), big);
}

TEST_F(FilesTest, ReadTextFailures) {
  EXPECT_EQ(call("read_text", {str(at("missing"))}), ErrorCode::Io);
  EXPECT_EQ(call("read_text", {str(dir)}), ErrorCode::Io);
  EXPECT_EQ(call("read_text", {num(1)}), ErrorCode::Type);
  EXPECT_EQ(call("read_text", {}), ErrorCode::Type);
  // A file larger than the remaining budget.
  const std::string path = write_file("large", std::string(64 * 1024, 'z'));
  // Leaves 16 KiB for a 64 KiB file, so the read has to stop partway with Oom.
  ASSERT_EQ(heap_set_limit(*vm->heap, heap_used(*vm->heap) + 16 * 1024), ErrorCode::Ok);
  const uint64_t before = heap_used(*vm->heap);
  EXPECT_EQ(call("read_text", {str(path)}), ErrorCode::Oom);
  // Sweeping first means that only memory still held is counted, so a buffer kept by the failed
  // read would show.
  heap_sweep(*vm->heap);
  EXPECT_LE(heap_used(*vm->heap), before + 64);  // the path string at most
}

// Opens the FIFO for writing after a while and closes it, which ends a read that waits for a
// writer: a call that blocks on the FIFO then fails its check instead of hanging the test.
struct FifoRelease {
  // The destructor ends the wait, so an object must live exactly as long as the call it watches.
  std::string path;
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};  // a call had to be let go
  std::thread thread;
  explicit FifoRelease(std::string p) : path(std::move(p)) {
    thread = std::thread([this] {
      // Waits at most 200 * 50 ms = 10 seconds, and looks at done after each step so that a quick
      // call does not hold up the test.
      for (int i = 0; i < 200 && !done.load(); ++i) ::usleep(50'000);
      if (done.load()) return;
      // Set before the FIFO is opened: the blocked call can return as soon as that happens, and
      // the test then reads this flag.
      released.store(true);
      // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading, so this
      // thread cannot get stuck itself.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    });
  }
  ~FifoRelease() {
    done.store(true);
    // The thread uses this object's members and must end before they go. Destroying a thread that
    // was not joined would also end the process.
    thread.join();
  }
};

// A FIFO with no writer, a link to it and a device are not read: 15 before any byte, as for
// a directory. A link to a regular file is followed.
TEST_F(FilesTest, WholeFileReadsRefuseWhatIsNotARegularFile) {
  const std::string fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_link = at("fifo_link");
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  const std::string file_link = at("file_link");
  ASSERT_EQ(::symlink(write_file("plain.csv", "a\n1\n").c_str(), file_link.c_str()), 0);
  for (const char* name : {"read_text", "csv_read"}) {
    SCOPED_TRACE(name);
    for (const std::string& path : {fifo, fifo_link}) {
      // Opens the FIFO itself even when the call is given the link, since both lead to the same
      // pipe.
      FifoRelease release(fifo);
      EXPECT_EQ(call(name, {str(path)}), ErrorCode::Io);
      // An Io status alone is not enough: the call must also have returned without the helper
      // thread's aid.
      EXPECT_FALSE(release.released.load());
    }
    // Reading this device would give an empty text and succeed, so Io shows that the kind of file
    // was checked.
    EXPECT_EQ(call(name, {str("/dev/null")}), ErrorCode::Io);
    EXPECT_EQ(call(name, {str(file_link)}), ErrorCode::Ok);
  }
  // /dev/zero never ends: refused before reading, not read up to the memory limit.
  EXPECT_EQ(call("read_text", {str("/dev/zero")}), ErrorCode::Io);
}

TEST_F(FilesTest, WriteTextCreatesTruncatesAndFails) {
  const std::string path = at("out.txt");
  ASSERT_EQ(call("write_text", {str(path), str("first, longer text")}), ErrorCode::Ok);
  EXPECT_EQ(read_file(path), "first, longer text");
  // Writing an empty text over a longer one shows that the old content is cut off and not just
  // overwritten from the start.
  ASSERT_EQ(call("write_text", {str(path), str("")}), ErrorCode::Ok);
  EXPECT_EQ(read_file(path), "");
  // Missing parent directories are not created by the write.
  EXPECT_EQ(call("write_text", {str(at("no/such/dir.txt")), str("x")}), ErrorCode::Io);
  EXPECT_EQ(call("write_text", {str(path), num(2)}), ErrorCode::Type);
}

// Every file call refuses a path holding a NUL byte with 15, even when the part before the
// NUL names something that exists.
TEST_F(FilesTest, PathWithNulIsAnIoErrorInEveryCall) {
  write_file("real", "text");
  fs::create_directory(at("d"));
  // The NUL is added as a counted string, because a plain literal would end there. Up to the NUL
  // the path names the existing file.
  const std::string nul_file = at("real") + std::string(1, '\0') + "tail";
  const std::string nul_dir = at("d") + std::string(1, '\0');
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"read_text", {nul_file}},
      {"write_text", {nul_file, "x"}},
      {"write_text_atomic", {nul_file, "x"}},
      {"directory_list", {nul_dir}},
      {"directory_create", {nul_dir}},
      {"path_exists", {nul_file}},
      {"path_resolve", {nul_file, "x"}},
      {"path_resolve", {at("real"), std::string("re\0al", 5)}},
  };
  // The table gives path_resolve two rows, so that a NUL is tried in each of its two arguments.
  for (const Case& c : cases) {
    std::vector<Slot> args;
    for (const std::string& a : c.args) args.push_back(str(a));
    EXPECT_EQ(call(c.name, std::move(args)), ErrorCode::Io) << c.name;
  }
  // A write that stopped at the NUL would have replaced this content with x.
  EXPECT_EQ(read_file(at("real")), "text");
}

TEST_F(FilesTest, AtomicWriteReplacesTargetAndLeavesNoTemporary) {
  // The old content is longer than the new, so any rest of it would show in the comparison.
  const std::string path = write_file("data.txt", "old content, longer than the new");
  ASSERT_EQ(call("write_text_atomic", {str(path), str("new")}), ErrorCode::Ok);
  EXPECT_EQ(read_file(path), "new");
  EXPECT_TRUE(temporaries_in(dir).empty());
  // A successful write sets neither the message nor the path; both belong to failures.
  EXPECT_FALSE(vm->assert_message.has_value());
  EXPECT_FALSE(vm->last_written_path.has_value());

  // Trailing separators and "." components after the first do not count.
  ASSERT_EQ(call("write_text_atomic", {str(dir + "/./data.txt/."), str("again")}), ErrorCode::Ok);
  EXPECT_EQ(read_file(path), "again");
  EXPECT_TRUE(temporaries_in(dir).empty());
}

TEST_F(FilesTest, AtomicWriteIntoMissingDirectoryFailsBeforeReplacement) {
  // A relative target, as a program would write it.
  std::error_code ec;
  // The working directory belongs to the whole process, so it is put back right after the call and
  // before any check can end the test.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  ErrorCode rc = call("write_text_atomic", {str("out/data.txt"), str("x")});
  fs::current_path(cwd, ec);
  EXPECT_EQ(rc, ErrorCode::Io);
  ASSERT_TRUE(vm->assert_message.has_value());
  EXPECT_EQ(*vm->assert_message,
            "atomic write failed before replacement; path: out/data.txt; "
            "No such file or directory");
  // Path and message carry the target as the program wrote it, not an absolute form.
  EXPECT_EQ(vm->last_written_path, std::optional<std::string>("out/data.txt"));
  // Nothing was replaced, so there is no doubt about what is on disk.
  EXPECT_FALSE(vm->durability_uncertain);
}

TEST_F(FilesTest, AtomicWriteWithoutFileNameSaysSo) {
  // None of these paths ends in a name a file could have: the last part is "..", "." or nothing at
  // all.
  for (std::string path : {at("sub/.."), std::string(""), std::string("/"), std::string("."),
                           std::string("./.")}) {
    // Clears the message of the previous round, so that the check below can only see one from this
    // call.
    vm->assert_message.reset();
    EXPECT_EQ(call("write_text_atomic", {str(path), str("x")}), ErrorCode::Io) << path;
    ASSERT_TRUE(vm->assert_message.has_value()) << path;
    EXPECT_EQ(*vm->assert_message,
              "atomic write failed before replacement; path: " + path + "; missing file name");
    EXPECT_FALSE(vm->durability_uncertain);
  }
}

TEST_F(FilesTest, AtomicWriteWhoseDirectoryFlushFailsReportsReplacement) {
  const std::string path = write_file("data.txt", "old");
  // Starts from a known false, so the true expected at the end must come from this call.
  vm->durability_uncertain = false;
  platform::set_directory_flush_failure_for_testing(EIO);
  ErrorCode rc = call("write_text_atomic", {str(path), str("new")});
  // Switched off before any check, because a failing ASSERT would leave the test and the forced
  // error would hit later atomic writes.
  platform::set_directory_flush_failure_for_testing(0);
  EXPECT_EQ(rc, ErrorCode::Io);
  // The status is Io although the new content is in place: the directory flush comes after the
  // replacement. The message therefore says that the file was replaced and only its durability is
  // uncertain.
  EXPECT_EQ(read_file(path), "new");
  EXPECT_TRUE(temporaries_in(dir).empty());
  ASSERT_TRUE(vm->assert_message.has_value());
  EXPECT_EQ(*vm->assert_message,
            "file replaced; durability: uncertain; path: " + path + "; Input/output error");
  EXPECT_EQ(vm->last_written_path, std::optional<std::string>(path));
  EXPECT_TRUE(vm->durability_uncertain);
}

// A file cannot be renamed onto a directory, so the write fails late, when a temporary may already
// exist and has to be removed.
TEST_F(FilesTest, AtomicWriteFailureOnDirectoryTargetRemovesTemporary) {
  fs::create_directory(at("target"));
  write_file("target/inside", "keep");
  EXPECT_EQ(call("write_text_atomic", {str(at("target")), str("x")}), ErrorCode::Io);
  EXPECT_TRUE(temporaries_in(dir).empty());
  ASSERT_TRUE(vm->assert_message.has_value());
  // rfind from position 0 finds the prefix only at the very start. The system's reason after it is
  // left unchecked.
  EXPECT_EQ(vm->assert_message->rfind(kAtomicWriteFailedPrefix, 0), 0u);
  EXPECT_FALSE(vm->durability_uncertain);
}

TEST_F(FilesTest, DirectoryListSortsByBytesAndFollowsLinks) {
  // The files are created out of order on purpose. By byte value A (0x41) comes before a (0x61)
  // and b, whatever the locale.
  write_file("b", "");
  write_file("A", "");
  write_file("a", "");
  fs::create_directory(at("c"));
  // The listing gives the kind of what a link points to, so this entry appears as a directory.
  fs::create_directory_symlink(at("c"), at("link"));
  EXPECT_EQ(shown("directory_list", {str(dir)}),
            "[{\"name\": A, \"kind\": file}, {\"name\": a, \"kind\": file}, "
            "{\"name\": b, \"kind\": file}, {\"name\": c, \"kind\": directory}, "
            "{\"name\": link, \"kind\": directory}]");
  EXPECT_EQ(shown("directory_list", {str(at("c"))}), "[]");
}

TEST_F(FilesTest, DirectoryListFailures) {
  fs::create_directory(at("d"));
  write_file("d/file", "");
  fs::create_symlink(at("nowhere"), at("d/dangling"));
  // One link without a target makes the whole listing fail, even though the regular file beside it
  // could be listed.
  EXPECT_EQ(call("directory_list", {str(at("d"))}), ErrorCode::Io);
  EXPECT_EQ(call("directory_list", {str(at("missing"))}), ErrorCode::Io);
  EXPECT_EQ(call("directory_list", {str(at("d/file"))}), ErrorCode::Io);
  EXPECT_EQ(call("directory_list", {num(0)}), ErrorCode::Type);
}

TEST_F(FilesTest, DirectoryListNamesIllFormedUtf8Lossily) {
  // The name on disk keeps the byte FF; only the text handed to the program has the replacement
  // character.
  write_file("n\xFF", "");
  EXPECT_EQ(shown("directory_list", {str(dir)}), "[{\"name\": n\xEF\xBF\xBD, \"kind\": file}]");
}

TEST_F(FilesTest, DirectoryCreate) {
  ASSERT_EQ(call("directory_create", {str(at("new"))}), ErrorCode::Ok);
  EXPECT_TRUE(fs::is_directory(at("new")));
  // Creating a directory that exists succeeds, and so does a link to one. A regular file of that
  // name is an Io error.
  EXPECT_EQ(call("directory_create", {str(at("new"))}), ErrorCode::Ok);
  fs::create_directory_symlink(at("new"), at("link"));
  EXPECT_EQ(call("directory_create", {str(at("link"))}), ErrorCode::Ok);
  EXPECT_EQ(call("directory_create", {str(write_file("file", "x"))}), ErrorCode::Io);
  EXPECT_EQ(call("directory_create", {str(at("x/y"))}), ErrorCode::Io);
  // Only the last component is ever created, so a failed call leaves no parent behind.
  EXPECT_FALSE(fs::exists(at("x")));
}

TEST_F(FilesTest, PathExists) {
  struct Case {
    std::string path;
    bool exists;
  };
  write_file("file", "");
  fs::create_symlink(at("nowhere"), at("dangling"));
  // Links are followed, so a dangling one counts as missing. A path that goes on below a regular
  // file is also answered with false and not with an error.
  const Case cases[] = {
      {at("file"), true},     {dir, true},           {at("missing"), false},
      {at("dangling"), false}, {at("a/b/c"), false}, {at("file/below"), false},
  };
  for (const Case& c : cases) {
    Slot out;
    ASSERT_EQ(call("path_exists", {str(c.path)}, &out), ErrorCode::Ok) << c.path;
    EXPECT_EQ(out.value.as_bool(), c.exists) << c.path;
  }
  // A name of 5000 bytes is over the system's length limit. The lookup fails without an answer, so
  // the result is Io and not false.
  EXPECT_EQ(call("path_exists", {str(std::string(5000, 'n'))}), ErrorCode::Io);
}

// As root, this thread checks files as an unprivileged user while the call runs: leaving
// file-system user 0 drops the capabilities that would let root read any directory.
class UnprivilegedFiles {
 public:
  UnprivilegedFiles() {
    // setfsuid returns the previous user, which is kept for the destructor. It affects only the
    // calling thread, so the call under test has to run on this one.
    if (::geteuid() == 0) previous_ = ::setfsuid(65534);
  }
  ~UnprivilegedFiles() {
    // The value stays -1 when the test does not run as root, and then there is nothing to restore.
    // Root itself is 0, hence the comparison with >=.
    if (previous_ >= 0) ::setfsuid(uid_t(previous_));
  }

 private:
  int previous_ = -1;
};

TEST_F(FilesTest, PathExistsBehindUnreadableDirectoryIsAnError) {
  fs::create_directory(at("locked"));
  // Only the inner directory may refuse the lookup.
  const std::string parent = fs::path(at("locked")).parent_path().string();
  // Keeps the parent's mode so that it can be restored. Mode 0711 lets any user pass through the
  // parent, while mode 0 on the inner directory blocks every lookup inside it.
  struct stat before {};
  ASSERT_EQ(::stat(parent.c_str(), &before), 0);
  ::chmod(parent.c_str(), 0711);
  ::chmod(at("locked").c_str(), 0);
  ErrorCode locked, open;
  {
    // The block ends before the modes are restored, because changing them again needs the original
    // user.
    UnprivilegedFiles unprivileged;
    locked = call("path_exists", {str(at("locked/x"))});
    // The same user asks for a missing name in the parent, which can be searched. This call
    // succeeds, so the error above comes from the locked directory alone.
    open = call("path_exists", {str(at("x"))});
  }
  ::chmod(at("locked").c_str(), 0755);
  ::chmod(parent.c_str(), before.st_mode & 07777);
  EXPECT_EQ(locked, ErrorCode::Io);
  EXPECT_EQ(open, ErrorCode::Ok);
}

}  // namespace
}  // namespace tuvo::vm::builtins::files_test
