// `tuvo execution-config init`, and programs that use the execution calls under `tuvo run`,
// up to a real delivery through curl to an HTTPS receiver on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_run.hpp"
#include "fixtures/scoped_variable.hpp"
#include "runtime/execution_config.hpp"

extern char** environ;

namespace tuvo::testing::execution_cli_test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;


// A scratch directory that lives as long as the object. Tests declare it first, so it is destroyed
// last, after the objects that use files in it.
struct Dir {
  std::string path = make_temp_dir("execution");
  ~Dir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The credential key id is fixed to k1; Configured relies on that when it names the credential
// variable.
Args init_args(const std::string& m, const std::string& k, const std::string& origin, const std::string& cap = "cap1") {
  return {"execution-config", "init", "--metadata", m, "--key", k, "--capability-id", cap, "--origin", origin,
          "--credential-key-id", "k1"};
}

// Gives the permission bits only. A file that cannot be examined gives 0, which can't be mistaken
// for the expected 0600.
unsigned mode_of(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ExecutionConfigCommand, InitWritesTheSealedFilesOnce) {
  Dir d;
  const std::string m = d.path + "/M", k = d.path + "/K";
  CliResult r = run_tuvo(init_args(m, k, "https://127.0.0.1:8443"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string file = slurp(m), key = slurp(k);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(file.substr(0, 4), "TXE1");
  // The text part is 31 bytes here, so the file has 4 + 12 + 31 + 16 = 63. The text ends with a
  // tab and nothing after it, as no CA file was given.
  EXPECT_EQ(file.size(), 4 + 12 + std::string("cap1\thttps://127.0.0.1:8443\tk1\t").size() + 16);
  EXPECT_EQ(mode_of(m), 0600u);
  EXPECT_EQ(mode_of(k), 0600u);
  // Reads the files back through the runtime's own reader, so the command and the runtime must
  // agree on the format.
  auto read = runtime::read_execution_config(m, k);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->capability_id, "cap1");
  EXPECT_EQ(read->origin, "https://127.0.0.1:8443");
  EXPECT_EQ(read->credential_key_id, "k1");
  EXPECT_FALSE(read->ca_file);

  // A second init with the same paths must fail and leave both files as they were, byte for byte;
  // replacing only one would leave a pair that does not belong together.
  r = run_tuvo(init_args(m, k, "https://127.0.0.1:8443"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "execution-config: initialization failed\n");
  EXPECT_EQ(slurp(m), file);
  EXPECT_EQ(slurp(k), key);
}

TEST(ExecutionConfigCommand, OptionsInAnyOrderWithCaFile) {
  Dir d;
  // The options come in a different order from init_args, and the origin is an IPv6 address, whose
  // brackets must survive the round trip.
  CliResult r = run_tuvo({"execution-config", "init", "--ca-file", "/ca.pem", "--credential-key-id", "k1", "--origin",
                          "https://[::1]:8443", "--capability-id", "c", "--key", d.path + "/K", "--metadata",
                          d.path + "/M"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto read = runtime::read_execution_config(d.path + "/M", d.path + "/K");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->origin, "https://[::1]:8443");
  EXPECT_EQ(read->ca_file, std::optional<std::string>("/ca.pem"));
}

TEST(ExecutionConfigCommand, RefusedFieldsAndPathsLeaveNoFile) {
  // The defaults let most cases give an origin alone.
  struct Case {
    std::string origin;
    std::string cap = "cap1";
    bool same_path = false;
  };
  // Among the origins are a path (even a lone slash), a user name, an empty port, ports 0 and
  // 65536 just outside the range, empty host labels, a leading hyphen and a wrong scheme. The last
  // two cases have a good origin: one puts a tab, the separator of the sealed text, into the
  // capability id, the other gives both files the same path.
  const Case cases[] = {
      {"https://h/"},     {"https://h/x"},      {"https://u@h"},   {"https://h:"},     {"https://h:0"},
      {"https://h:65536"}, {"https://a..b"},    {"https://a."},    {"https://-a"},     {"http://h"},
      {"https://[zz]"},   {"o"},                {"https://h", "ca\tp"}, {"https://h", "cap", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.cap);
    Dir d;
    // Made beforehand so that the same-path case is not refused merely for a missing directory.
    fs::create_directories(d.path + "/a");
    // "/a//x" and "/a/x" differ as strings but name one file, so comparing the two arguments as
    // text would not notice.
    const std::string m = c.same_path ? d.path + "/a//x" : d.path + "/M";
    const std::string k = c.same_path ? d.path + "/a/x" : d.path + "/K";
    CliResult r = run_tuvo(init_args(m, k, c.origin, c.cap));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "execution-config: initialization failed\n");
    // A refusal must come before anything is left on disk, so neither half of the pair may exist.
    EXPECT_FALSE(fs::exists(m));
    EXPECT_FALSE(fs::exists(k));
  }
  // The accepted neighbours of the cases above, among them an origin without a port and a port
  // with a leading zero.
  for (const char* origin : {"https://h:8443", "https://[::1]", "https://[::1]:8443", "https://127.0.0.1:08443"}) {
    Dir d;
    CliResult r = run_tuvo(init_args(d.path + "/M", d.path + "/K", origin));
    EXPECT_EQ(r.status, 0) << origin << r.err;
  }
}

// ---- Programs ----

// A store (when `store` is not empty), the execution capability in R10, an issued decision
// in R40 (authorising for a score of 0.9, not for 0.1) and a webhook record posting {"a":1}
// to /hook in R42, then `tail`.
std::string program(const std::string& store, const std::string& tail, double score = 0.9) {
  // HOST_CALL takes the first argument register, the number of arguments and the result register.
  // map_new reads its arguments as key and value in turn, so `map_new R1 10 R30` builds five
  // entries from R1 to R10.
  std::string p;
  // Without a store the program still gets its capability and decision, but executing is refused;
  // the "no store" case below depends on that.
  if (!store.empty()) p += "LOAD_CONST R1 " + store + "\nHOST_CALL store_open R1 1 R0\n";
  p += "HOST_CALL execution_capability R0 0 R10\n";
  // The rule allows at a threshold of 0.5, which is why a score of 0.9 authorises and 0.1 does
  // not. Its last value overwrites R10, where the capability was.
  p += "LOAD_CONST R1 rule_kind\nLOAD_CONST R2 0\nLOAD_CONST R3 policy_id\nLOAD_CONST R4 p\n"
       "LOAD_CONST R5 rule_field\nLOAD_CONST R6 score\nLOAD_CONST R7 rule_threshold\nLOAD_CONST R8 0.5\n"
       "LOAD_CONST R9 rule_effect\nLOAD_CONST R10 allow\nHOST_CALL map_new R1 10 R30\n";
  // to_string writes six decimals, so 0.9 reaches the program as 0.900000.
  p += "LOAD_CONST R1 score\nLOAD_CONST R2 " + std::to_string(score) + "\nHOST_CALL map_new R1 2 R31\n";
  p += "LOAD_CONST R1 decision_id\nLOAD_CONST R2 7\nLOAD_CONST R3 target\nLOAD_CONST R4 t\nLOAD_CONST R5 scope\n"
       "LOAD_CONST R6 s\nLOAD_CONST R7 input_revision\nLOAD_CONST R8 0\nLOAD_CONST R9 evaluation_time\n"
       "LOAD_CONST R10 100\nLOAD_CONST R11 reason\nLOAD_CONST R12 ok\nHOST_CALL map_new R1 12 R32\n"
       "HOST_CALL policy_evaluate R30 3 R40\n";
  // R10 was reused above; take the capability again (the same one).
  p += "HOST_CALL execution_capability R0 0 R10\n";
  p += "LOAD_CONST R1 a\nLOAD_CONST R2 1\nHOST_CALL map_new R1 2 R41\n";
  // The record's 24 registers cover R10 once more, so the capability is taken again after map_new.
  // A tail can count on R10, R40 and R42, and should keep its own values in registers above those.
  p += "LOAD_CONST R1 record_schema\nLOAD_CONST R2 1\nLOAD_CONST R3 kind\nLOAD_CONST R4 webhook\n"
       "LOAD_CONST R5 id\nLOAD_CONST R6 null\nLOAD_CONST R7 transport_status\nLOAD_CONST R8 planned\n"
       "LOAD_CONST R9 domain_status\nLOAD_CONST R10 ready\nLOAD_CONST R11 exactness\nLOAD_CONST R12 exact\n"
       "LOAD_CONST R13 payload\nMOVE R14 R41\nLOAD_CONST R15 error\nLOAD_CONST R16 null\n"
       "LOAD_CONST R17 evidence\nLOAD_CONST R18 null\nLOAD_CONST R19 assumptions\nLOAD_CONST R20 null\n"
       "LOAD_CONST R21 metadata\nLOAD_CONST R22 null\nLOAD_CONST R23 path\nLOAD_CONST R24 /hook\n"
       "HOST_CALL map_new R1 24 R42\nHOST_CALL execution_capability R0 0 R10\n";
  // HALT is added here, so a tail must not bring its own.
  return p + tail + "HALT\n";
}

// Authorises R42 with the decision into R53, executes it and prints the receipt's status and
// HTTP status.
const char* kDeliver =
    "MOVE R50 R10\nMOVE R51 R40\nMOVE R52 R42\nHOST_CALL execution_authorize R50 3 R53\n"
    "MOVE R60 R10\nMOVE R61 R53\nMOVE R62 R42\nHOST_CALL execution_execute R60 3 R63\n"
    "MOVE R64 R63\nLOAD_CONST R65 status\nHOST_CALL index_get R64 2 R66\nPRINT R66\n"
    "LOAD_CONST R65 http_status\nHOST_CALL index_get R64 2 R66\nPRINT R66\n";

// Prints what the process's environment block holds, read as /proc/self/environ and as
// /proc/PID/environ with the PID taken from /proc/self/stat, and then that path.
const char* kReadEnvironment =
    "LOAD_CONST R70 /proc/self/environ\nHOST_CALL read_text R70 1 R71\nPRINT R71\n"
    "LOAD_CONST R72 [0-9]+\nHOST_CALL regex_compile R72 1 R73\nLOAD_CONST R74 1\n"
    "HOST_CALL index_get R73 2 R75\nLOAD_CONST R77 /proc/self/stat\nHOST_CALL read_text R77 1 R76\n"
    "HOST_CALL regex_search R75 2 R78\nMOVE R79 R78\nLOAD_CONST R80 1\nHOST_CALL index_get R79 2 R81\n"
    "MOVE R82 R81\nLOAD_CONST R83 text\nHOST_CALL index_get R82 2 R85\nLOAD_CONST R84 /proc/\n"
    "HOST_CALL string_concat R84 2 R86\nMOVE R87 R86\nLOAD_CONST R88 /environ\n"
    "HOST_CALL string_concat R87 2 R89\nHOST_CALL read_text R89 1 R90\nPRINT R90\nPRINT R89\n";

// A configuration under `dir` for `origin` (and a CA file), with the three variables set.
struct Configured {
  // Optional because the variables can be set only after init has written the files; they hold as
  // long as this object does.
  std::optional<ScopedVariable> metadata, key, credential;
  // Use it once for each directory: init refuses to overwrite, so a second one with the same `dir`
  // would fail.
  Configured(const std::string& dir, const std::string& origin, const std::string& secret = "tok",
             const std::optional<std::string>& ca = std::nullopt) {
    Args args = init_args(dir + "/M", dir + "/K", origin);
    if (ca) {
      args.push_back("--ca-file");
      args.push_back(*ca);
    }
    CliResult r = run_tuvo(args);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(r.status, 0) << r.err;
    metadata.emplace("TUVO_EXECUTION_METADATA", dir + "/M");
    key.emplace("TUVO_EXECUTION_KEY", dir + "/K");
    // The suffix k1 is the credential key id that init_args put into the configuration; the two
    // must match.
    credential.emplace("TUVO_EXECUTION_CREDENTIAL_k1", secret);
  }
};

// Writes the same file names on each call, so a test can run several programs in one directory,
// one after another.
CliResult run_program(const std::string& dir, const std::string& text) {
  spill(dir + "/program.tusm", text);
  CliResult assembled = run_tuvo({"asm", dir + "/program.tusm", "-o", dir + "/program.tubc"});
  // When the text does not assemble, the caller gets the assembler's result, and its messages show
  // up in the failed expectation.
  if (assembled.status != 0) return assembled;
  return run_tuvo({"run", dir + "/program.tubc"});
}

TEST(ExecutionProgram, CapabilityStaysTheSameAndRevokedIsRefused) {
  Dir d;
  Configured c(d.path, "https://127.0.0.1:8443");
  // The cell's id: the first execution cell of the process is 1, the authorisation's 2.
  const std::string same =
      "HOST_CALL execution_capability R0 0 R70\nHOST_CALL shared_identity R70 1 R71\nPRINT R71\n"
      "HOST_CALL revoke R10 1 R72\nHOST_CALL execution_capability R0 0 R70\nHOST_CALL shared_identity R70 1 R71\n"
      "PRINT R71\n";
  struct Case {
    const char* what;
    std::string tail;
    std::string code;
  };
  // Both cases revoke the capability inside `same`. The first does it before authorising; the
  // second authorises while the capability is still valid and revokes it before executing, so each
  // call must do its own check.
  const Case cases[] = {
      {"authorize", same + "MOVE R51 R40\nMOVE R52 R42\nMOVE R50 R10\nHOST_CALL execution_authorize R50 3 R53\n",
       "TUVO_ERR_CAPABILITY"},
      {"execute",
       "MOVE R50 R10\nMOVE R51 R40\nMOVE R52 R42\nHOST_CALL execution_authorize R50 3 R53\n" + same +
           "MOVE R60 R10\nMOVE R61 R53\nMOVE R62 R42\nHOST_CALL execution_execute R60 3 R63\n",
       "TUVO_ERR_CAPABILITY"},
  };
  for (const Case& k : cases) {
    CliResult r = run_program(d.path, program(d.path + "/store", k.tail));
    // Both identities are printed before the refused call, so this output also shows that the
    // program got that far. The second 1 means that asking again after the revocation gives the
    // same revoked cell, not a fresh one.
    EXPECT_EQ(r.out, "1\n1\n") << k.what << r.err;
    EXPECT_EQ(r.status, 1) << k.what;
    EXPECT_NE(r.err.find(k.code), std::string::npos) << k.what << r.err;
  }
}

TEST(ExecutionProgram, TheVariablesAreGoneFromTheProcess) {
  Dir d;
  const std::string secret = "s3cret-credential-for-the-hook";
  Configured c(d.path, "https://127.0.0.1:8443", secret);
  // The capability is taken after the environment was read, and again before: both work.
  CliResult r = run_program(d.path, program("", kReadEnvironment + std::string(
                                                    "HOST_CALL execution_capability R0 0 R91\n"
                                                    "HOST_CALL shared_identity R91 1 R92\nPRINT R92\n")));
  EXPECT_EQ(r.status, 0) << r.err;
  // Both reads saw the environment (PATH is in it) and the second named the process.
  EXPECT_NE(r.out.find("PATH="), r.out.rfind("PATH=")) << r.out;
  // The newlines around the path show that the number was really found in /proc/self/stat and that
  // the second read used it.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n/proc/[0-9]+/environ\n"))) << r.out;
  // The last line is the identity of the capability taken after both reads.
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "1\n") << r.out;
  // The paths of the two files must stay hidden as well as the credential itself.
  for (const std::string& hidden : {secret, d.path + "/M", d.path + "/K"}) {
    EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden << " in " << r.out;
    EXPECT_EQ(r.err.find(hidden), std::string::npos) << hidden << " in " << r.err;
  }
}

// `tuvo test` runs each test in a child `tuvo run`, which gets the variables back.
TEST(ExecutionProgram, ProjectTestsGetTheVariables) {
  Dir d;
  Configured c(d.path, "https://127.0.0.1:8443", "tok");
  // The script passes only if it can take the capability and getenv still gives an empty string
  // for the key's variable, so the child has to receive the variables and then hide them.
  spill(d.path + "/tests/capability_test.tuvo",
        "let cap = execution_capability();\nassert(getenv(\"TUVO_EXECUTION_KEY\") == \"\", \"hidden\");\n");
  CliResult r = run_tuvo({"test"}, d.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 project tests passed\n");
}

TEST(ExecutionProgram, RefusalsReachTheProgram) {
  Dir d;
  Configured c(d.path, "https://127.0.0.1:8443");
  struct Case {
    const char* what;
    std::string text;
    std::string code;
  };
  // The forged decision is an ordinary map put in R51 in place of the issued one from R40. The
  // possibility case changes the record through R5 and then authorises R42, so it relies on both
  // registers naming the same map.
  const Case cases[] = {
      {"an argument", "LOAD_CONST R1 1\nHOST_CALL execution_capability R1 1 R2\nHALT\n", "TUVO_ERR_TYPE"},
      {"a decision the program built",
       program("", "LOAD_CONST R1 outcome\nLOAD_CONST R2 0\nHOST_CALL map_new R1 2 R51\nMOVE R50 R10\nMOVE R52 R42\n"
                   "HOST_CALL execution_authorize R50 3 R53\n"),
       "TUVO_ERR_CAPABILITY"},
      {"RequestMoreEvidence", program("", kDeliver, 0.1), "TUVO_ERR_CAPABILITY"},
      {"a possibility in the record",
       program("", "LOAD_CONST R1 1\nLOAD_CONST R2 2\nARRAY_NEW R3 R1 2\nPOSSIBILITY_BUILD R3 R4\nMOVE R5 R42\n"
                   "LOAD_CONST R6 metadata\nMOVE R7 R4\nHOST_CALL index_set R5 3 R8\n"
                   "MOVE R50 R10\nMOVE R51 R40\nMOVE R52 R42\nHOST_CALL execution_authorize R50 3 R53\n"),
       "TUVO_ERR_UNRESOLVED_VALUE"},
      {"no store", program("", kDeliver), "TUVO_ERR_INVALID_STATE"},
  };
  for (const Case& k : cases) {
    CliResult r = run_program(d.path, k.text);
    EXPECT_EQ(r.status, 1) << k.what;
    // The operation in the message ties the error to a host call, so a failure elsewhere in the
    // program does not pass for the expected refusal.
    EXPECT_NE(r.err.find(k.code + " (operation HOST_CALL)"), std::string::npos) << k.what << r.err;
  }
  {
    // A variable that names a missing file gives an I/O error, while an unset one, in the next
    // block, counts as having no capability at all.
    ScopedVariable missing("TUVO_EXECUTION_METADATA", d.path + "/none");
    CliResult r = run_program(d.path, program("", ""));
    EXPECT_NE(r.err.find("TUVO_ERR_IO (operation HOST_CALL)"), std::string::npos) << r.err;
  }
  {
    ScopedVariable unset("TUVO_EXECUTION_KEY", std::nullopt);
    CliResult r = run_program(d.path, program("", ""));
    EXPECT_NE(r.err.find("TUVO_ERR_CAPABILITY (operation HOST_CALL)"), std::string::npos) << r.err;
  }
}

// ---- A real delivery ----

// Answers every POST with 204 and appends the request's method, path, content type,
// authorisation and body to the log; serves at most 10 connections on 127.0.0.1 and stops
// after 20 seconds at the latest.
const char* kReceiver = R"PY(
import http.server, os, ssl, sys, time
cert, key, port_file, log = sys.argv[1:5]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(log, "a") as f:
            f.write("%s %s\n%s\n%s\n%s\n" % (self.command, self.path, self.headers.get("Content-Type"),
                                           self.headers.get("Authorization"), body.decode()))
        self.send_response(204)
        self.end_headers()
class Server(http.server.HTTPServer):
    connections = 0
    def verify_request(self, request, address):
        Server.connections += 1
        return True
server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.timeout = 0.5
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
end = time.time() + 20
while time.time() < end and Server.connections < 10:
    server.handle_request()
)PY";

class Receiver {
 public:
  // Starts the Python receiver and waits until it has written its port, so a port that is not
  // empty means the server is already bound.
  explicit Receiver(const std::string& dir) {
    spill(dir + "/receiver.py", kReceiver);
    const std::string port_file = dir + "/port";
    std::vector<std::string> args = {"python3", dir + "/receiver.py", dir + "/cert.pem", dir + "/key.pem", port_file,
                                     dir + "/requests"};
    // posix_spawnp wants an array of char pointers ending in null. They point into `args`, which
    // must stay unchanged until the call is over.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets the environment of this moment. The test builds the receiver before
    // Configured, so the execution variables are not in it.
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Waits at most 200 times 50 ms, which is 10 seconds. The script writes the port to another
    // name and renames it, so once the file exists it is complete.
    for (int i = 0; i < 200 && pid_ > 0 && !fs::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = slurp(port_file);
  }
  ~Receiver() {
    // The check matters: kill() with a pid of -1 would signal every process this user may signal.
    // waitpid then reaps the child, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
std::string unused_port() {
  // sin_port stays zero, so the kernel picks a free port and getsockname reads back which one. An
  // empty result means that this failed, and callers check for it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return "";
  }
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

TEST(ExecutionProgram, DeliversThroughCurlToAnHttpsReceiver) {
  if (!fs::exists("/usr/bin/curl") || !on_path("python3") || !on_path("openssl")) {
    GTEST_SKIP() << "curl, python3 or openssl missing";
  }
  Dir d;
  // The certificate names the address as an IP in subjectAltName, because curl checks the host of
  // the URL against it. The receiver loads both files at its start, so this must come first.
  ASSERT_EQ(std::system(("cd '" + d.path +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                         "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 > /dev/null 2>&1")
                            .c_str()),
            0);
  Receiver receiver(d.path);
  ASSERT_FALSE(receiver.port().empty()) << "the receiver did not start";
  {
    // The certificate signs itself, so it also serves as the CA file. The quote inside the
    // credential checks that such a character reaches the header unchanged.
    Configured c(d.path, "https://127.0.0.1:" + receiver.port(), "Bearer t\"k", d.path + "/cert.pem");
    // The program reads its environment first: the credential is not there, yet the webhook
    // carries it.
    CliResult r = run_program(d.path, program(d.path + "/store", kReadEnvironment + std::string(kDeliver)));
    EXPECT_EQ(r.status, 0) << r.err;
    // "Succeeded\n204\n" is 14 characters long; with less output the substr below would throw.
    ASSERT_GE(r.out.size(), 14u);
    EXPECT_EQ(r.out.substr(r.out.size() - 14), "Succeeded\n204\n");
    EXPECT_EQ(r.out.find("Bearer t\"k"), std::string::npos) << r.out;
    // The log is compared whole, so a second delivery of the same webhook would fail here too.
    EXPECT_EQ(slurp(d.path + "/requests"), "POST /hook\napplication/json\nBearer t\"k\n{\"a\":1}\n");
  }
  // A new directory, because init would refuse to write over the first configuration.
  Dir other;
  const std::string port = unused_port();
  ASSERT_FALSE(port.empty());
  Configured c(other.path, "https://127.0.0.1:" + port, "tok", d.path + "/cert.pem");
  CliResult r = run_program(other.path, program(other.path + "/store", kDeliver));
  EXPECT_EQ(r.status, 0) << r.err;
  // A delivery that reaches nobody is not an error of the program: it ends with status 0 and
  // prints a receipt of Unknown with HTTP status 0.
  EXPECT_EQ(r.out, "Unknown\n0\n");
}

// ---- What a task of the same program can read meanwhile ----

// `scan` (a forked task): until the file `done` exists (at most 200,000 rounds), lists the
// directory `tmp` and reads every file in it into a map from name to text; after each round,
// once the file `held` exists, it writes the file `scanned`. Returns the map.
const char* kScanner =
    ".function scan 4 40\n"
    "HOST_CALL map_new R0 0 R21\nLOAD_CONST R4 0\nLOAD_CONST R5 200000\nLOAD_CONST R6 1\nLOAD_CONST R20 /\n"
    "top:\nCOMPARE R4 < R5 R7\nJUMP_IF_FALSE R7 finish\nBINARY R4 + R6 R4\n"
    "MOVE R30 R2\nHOST_CALL path_exists R30 1 R9\nJUMP_IF_TRUE R9 finish\n"
    "MOVE R30 R0\nHOST_CALL directory_list R30 1 R10\nMOVE R30 R10\nHOST_CALL array_length R30 1 R11\n"
    "LOAD_CONST R12 0\n"
    "entries:\nCOMPARE R12 < R11 R7\nJUMP_IF_FALSE R7 listed\n"
    "MOVE R30 R10\nMOVE R31 R12\nHOST_CALL index_get R30 2 R13\n"
    "MOVE R30 R13\nLOAD_CONST R31 name\nHOST_CALL index_get R30 2 R14\n"
    "LOAD_CONST R31 kind\nHOST_CALL index_get R30 2 R15\nLOAD_CONST R16 file\nCOMPARE R15 == R16 R7\n"
    "JUMP_IF_FALSE R7 next\n"
    "MOVE R30 R0\nMOVE R31 R20\nMOVE R32 R14\nHOST_CALL string_concat R30 3 R17\n"
    "MOVE R30 R17\nHOST_CALL read_text R30 1 R18\n"
    "MOVE R30 R21\nMOVE R31 R14\nMOVE R32 R18\nHOST_CALL map_set R30 3 R19\n"
    "next:\nBINARY R12 + R6 R12\nJUMP entries\n"
    "listed:\nMOVE R30 R1\nHOST_CALL path_exists R30 1 R9\nJUMP_IF_FALSE R9 top\n"
    "MOVE R30 R3\nLOAD_CONST R31 x\nHOST_CALL write_text R30 2 R19\nJUMP top\n"
    "finish:\nRETURN R21\n";

// A program that forks `scan` over `tmp`, delivers the webhook, then writes `done`, joins
// the task and prints what it read.
std::string scanning_program(const std::string& dir, const std::string& tmp) {
  // R90 to R93 become R0 to R3 of `scan`: the directory, `held`, `done` and `scanned`. The fork
  // comes before the delivery and `done` after it, so the task can scan while the webhook is being
  // sent.
  const std::string tail = "LOAD_CONST R90 " + tmp + "\nLOAD_CONST R91 " + dir + "/held\nLOAD_CONST R92 " + dir +
                           "/done\nLOAD_CONST R93 " + dir + "/scanned\nFORK scan R90 4 R94\n" + kDeliver +
                           "LOAD_CONST R95 " + dir + "/done\nLOAD_CONST R96 x\nHOST_CALL write_text R95 2 R0\n"
                           "JOIN R94 R97\nPRINT R97\n";
  // With two functions in the text, main needs its own header; the HALT from program() ends it
  // before `scan` begins.
  return ".function main 0 120\n" + program(dir + "/store", tail) + kScanner;
}

// Accepts one connection on 127.0.0.1 and holds it: says so by making the file `held`, then
// closes it once the file `scanned` exists (or after 30 seconds at the latest).
class HoldingOrigin {
 public:
  explicit HoldingOrigin(const std::string& dir) {
    // With SOCK_CLOEXEC the tuvo process started later does not inherit the socket. An inherited
    // copy would keep it open after this object has closed its own.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // On failure the port stays empty and no thread is started. Listening begins before the port
    // is known to anyone, so an early connection waits in the queue.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = std::to_string(ntohs(address.sin_port));
    // Captures a copy of `dir`, as the constructor's reference may be gone while the thread still
    // runs.
    thread_ = std::thread([this, dir] {
      pollfd p{fd_, POLLIN, 0};
      // Gives up after 30 seconds without a connection, so that the join in the destructor comes
      // to an end.
      if (::poll(&p, 1, 30'000) != 1) return;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      spill(dir + "/held", "x");
      // 3000 waits of 10 ms make the 30 seconds. The connection is then closed without any TLS
      // answer, so the delivery cannot succeed.
      for (int i = 0; i < 3000 && !fs::exists(dir + "/scanned"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (connection >= 0) ::close(connection);
    });
  }
  ~HoldingOrigin() {
    // Joins before closing, since the thread still uses fd_. Destroying a std::thread that is
    // still joinable would end the whole test program.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
  std::thread thread_;
};

// While curl runs, a task of the same program reads every file in the temporary directory:
// it finds its own file there, but neither the credential nor the key.
TEST(ExecutionProgram, ATaskReadingTheTemporaryDirectoryFindsNoCredential) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl missing";
  const std::string secret = "Bearer s3cret-for-the-hook";
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "an origin that holds the connection" : "an origin that refuses it");
    Dir d;
    // A directory of its own, so that the configuration, the program and the signal files in
    // d.path stay out of the scan.
    const std::string tmp = d.path + "/tmp";
    fs::create_directories(tmp);
    // Shows that the scan really reads files: without it an empty map could also mean that the
    // task never looked.
    spill(tmp + "/decoy.txt", "decoy");
    std::optional<HoldingOrigin> origin;
    std::string port;
    if (hold) {
      origin.emplace(d.path);
      port = origin->port();
    } else {
      port = unused_port();
    }
    ASSERT_FALSE(port.empty());
    Configured c(d.path, "https://127.0.0.1:" + port, secret);
    // Points programs that follow TMPDIR at the very directory the task is reading.
    ScopedVariable tmpdir("TMPDIR", tmp);
    CliResult r = run_program(d.path, scanning_program(d.path, tmp));
    // Waits for the holding thread to finish before the results are checked; does nothing in the
    // refusing case.
    origin.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole map is compared, so any other file the task had managed to read would show up
    // beside the decoy.
    EXPECT_EQ(r.out, "Unknown\n0\n{\"decoy.txt\": decoy}\n");
    // The task writes `scanned` only after it has seen `held`, which only the holding origin
    // makes. The file therefore proves that the two met in the first case, and it must be absent
    // in the second.
    EXPECT_EQ(fs::exists(d.path + "/scanned"), hold);
    const std::string key = slurp(d.path + "/K");
    // An empty key would be found at position 0 of any text, so the search below needs the real 32
    // bytes.
    ASSERT_EQ(key.size(), 32u);
    for (const std::string& hidden : {std::string("s3cret"), key}) {
      EXPECT_EQ(r.out.find(hidden), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(hidden), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace tuvo::testing::execution_cli_test
