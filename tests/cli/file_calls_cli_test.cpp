// The file host calls seen from the command line: a program that writes, reads and lists
// files, and the error report of a failed atomic write, before and after replacement.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "bytecode/assembler.hpp"
#include "cli/cli_run.hpp"
#include "cli/error_report.hpp"
#include "platform/files.hpp"
#include "vm/vm.hpp"

namespace tuvo::testing {
namespace {

// Runs bytecode programs inside a temporary directory that is made before a test and removed after
// it, and compares the reports they give word for word. Two tests go through the command line:
// program() assembles a fixture into dir_, then the tool runs the result with dir_ as its working
// directory, so the program's relative paths land there. The third builds the chunk and the
// machine in this process, because the flush failure it needs is switched on by a plain function
// call.
class FileCallsCli : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("files"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string program(const std::string& name) {
    std::string source = std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/run/" + name + ".tusm";
    std::string out = dir_ + "/" + name + ".tubc";
    CliResult r = run_tuvo({"asm", source, "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  std::string dir_;
};

TEST_F(FileCallsCli, WritesReadsAndListsFiles) {
  const std::string prog = program("files_round_trip");
  CliResult r = run_tuvo({"run", prog}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  // The .tubc shows up in the listing because program() writes its output into the directory that
  // the program lists, so renaming that output changes this text.
  EXPECT_EQ(r.out,
            "hello\n"
            "[{\"name\": data.txt, \"kind\": file}, {\"name\": files_round_trip.tubc, \"kind\": file}]\n"
            "false\n");
}

TEST_F(FileCallsCli, FailedAtomicWriteReportsThePathWithoutDurability) {
  const std::string prog = program("atomic_write_missing_dir");
  CliResult r = run_tuvo({"run", prog}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "<bytecode>:4:1-4:1: error[io/TUVO_ERR_IO]: atomic write failed before replacement; "
            "path: out/data.txt; No such file or directory (operation HOST_CALL) (instruction 2, "
            "opcode HOST_CALL)\n"
            "  path: out/data.txt\n");
}

TEST_F(FileCallsCli, ReplacedButNotDurableReportsDurabilityAndPath) {
  const std::string target = dir_ + "/data.txt";
  std::string text = "LOAD_CONST R1 " + target + "\nLOAD_CONST R2 new\n" +
                     "HOST_CALL write_text_atomic R1 2 R0\nHALT\n";
  auto chunk = bytecode::assemble(text);
  ASSERT_TRUE(chunk) << chunk.error().message;
  auto machine = vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  machine->workers_enabled = false;
  platform::set_directory_flush_failure_for_testing(EIO);
  ErrorCode rc = vm::run_vm(*machine);
  // Cleared before the expectations, so the forced failure does not stay on for later code in this
  // process.
  platform::set_directory_flush_failure_for_testing(0);
  EXPECT_EQ(rc, ErrorCode::Io);
  EXPECT_EQ(cli::format_runtime_error(machine->error),
            "<bytecode>:3:1-3:1: error[io/TUVO_ERR_IO]: file replaced; durability: uncertain; "
            "path: " + target + "; Input/output error (operation HOST_CALL) (instruction 2, "
            "opcode HOST_CALL)\n"
            "  durability: uncertain\n"
            "  path: " + target + "\n");
  // The run failed with Io, yet the new text is in place: the failure came after the replacement
  // and puts only its durability in doubt.
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

}  // namespace
}  // namespace tuvo::testing
