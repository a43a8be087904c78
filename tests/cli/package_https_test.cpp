// `tuvo package add` with the real curl against a local https server on 127.0.0.1 serving
// a release made by `tuvo package pack`, with a certificate made for the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/cli_run.hpp"
#include "packages/fake_curl.hpp"
#include "packages/read_lock.hpp"

// Packs a release into a www tree shaped like the download URL, has a python child serve it, and
// runs the add command three times on one project. The first run installs the package, the second
// finds nothing to change, and the third meets a redirect and must fail. The key and certificate
// must be on disk before the server starts. The host variable has to wait until after that,
// because the system picks the port and the child hands it back through a file.
extern char** environ;

namespace tuvo::testing::package_https_test {
namespace {

using packages::testing::ScopedEnv;
using packages::testing::TempDir;
using packages::testing::write_file;
namespace fs = std::filesystem;

// Serves `root` over https on an ephemeral port of 127.0.0.1 for at most two minutes. With
// `redirect`, every archive request is answered with a redirect to a plain http URL.
const char* kServer = R"PY(
import http.server, os, ssl, sys, time
root, cert, key, port_file, redirect = sys.argv[1:6]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        if redirect == "1" and self.path.endswith(".tar.gz"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/x.tar.gz")
            self.end_headers()
            return
        super().do_GET()
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.timeout = 0.5
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
end = time.time() + 120
while time.time() < end:
    server.handle_request()
)PY";

class HttpsServer {
 public:
  HttpsServer(const TempDir& dir, bool redirect) {
    write_file(dir / "server.py", kServer);
    // Both servers of the test share `dir`, and the wait below looks just for the file's
    // existence. With one common name the second server would be given the port of the first.
    std::string port_file = dir / (redirect ? "port-redirect" : "port");
    std::vector<std::string> args = {"python3", dir / "server.py", dir / "www", dir / "cert.pem", dir / "key.pem",
                                     port_file, redirect ? "1" : "0"};
    // The pointers lead into the strings of `args`, so `args` must stay alive and unchanged until
    // the spawn call returns. The null pointer ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Waits up to 10 seconds (200 times 50 ms). The script writes a temporary file and renames it,
    // so a file that exists already holds the whole port, and the socket is listening by then.
    for (int i = 0; i < 200 && pid_ > 0 && !fs::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto text = packages::read_file_limited(port_file, 16);
    if (text) port_ = packages::testing::text_of(*text);
  }
  ~HttpsServer() {
    // The guard matters: kill with -1 would signal all processes this user may signal. Without the
    // signal, waitpid would block until the script's two minutes are over.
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

TEST(PackageAddHttps, RealCurlAgainstLocalServer) {
  if (!on_path("curl") || !on_path("python3") || !on_path("openssl")) GTEST_SKIP() << "curl, python3 or openssl missing";
  TempDir dir;
  ASSERT_EQ(std::system(("cd '" + dir.path() +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                         "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 > /dev/null 2>&1")
                            .c_str()),
            0);
  write_file(dir / "pkg/tuvo.toml", "schema = 1\nname = \"stats\"\nversion = \"1.2.3\"\nentry = \"src/main.tuvo\"\n");
  write_file(dir / "pkg/src/main.tuvo", "fn mean(x) { return x; }\n");
  const std::string release = dir / "www/acme/stats/releases/download/tuvo-v1.2.3";
  fs::create_directories(release);
  CliResult packed = run_tuvo({"package", "pack", "pkg", "-o", release + "/stats-1.2.3-tuvo.tar.gz"}, dir.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  // The searched text `"sha256":"` is 10 characters long, and a SHA-256 digest takes 64 hex
  // digits.
  const std::string digest = packed.out.substr(packed.out.find("\"sha256\":\"") + 10, 64);
  write_file(release + "/SHA256SUMS", digest + "  stats-1.2.3-tuvo.tar.gz\n");
  write_file(dir / "project/tuvo.toml", "schema = 1\nname = \"app\"\n");

  HttpsServer server(dir, false);
  ASSERT_FALSE(server.port().empty()) << "the https server did not start";
  ScopedEnv ca("CURL_CA_BUNDLE", dir / "cert.pem");
  ScopedEnv host("TUVO_PACKAGE_HOST", "https://127.0.0.1:" + server.port());

  const std::string project = dir / "project";
  CliResult r = run_tuvo({"package", "add", "acme/stats@1.2.3"}, project);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"changed\":true,\"direct\":[\"acme/stats@1.2.3\"],\"packages\":1,\"status\":\"ok\"}\n");
  auto read = packages::read_lock(project);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->lock);
  EXPECT_EQ(read->lock->packages.at(0).sha256, digest);
  const std::string tree = project + "/.tuvo/packages/" + digest + "/stats-1.2.3";
  // fs::canonical throws when the tree is missing, so this line also needs the unpacked directory
  // to exist.
  EXPECT_EQ(read->packages.at("acme/stats"), fs::canonical(tree).native());
  EXPECT_TRUE(fs::is_regular_file(tree + "/src/main.tuvo"));

  auto lock_bytes = packages::read_file_limited(project + "/tuvo.lock", 1 << 20);
  r = run_tuvo({"package", "add", "acme/stats@1.2.3"}, project);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"changed\":false,\"direct\":[\"acme/stats@1.2.3\"],\"packages\":1,\"status\":\"ok\"}\n");
  EXPECT_EQ(*packages::read_file_limited(project + "/tuvo.lock", 1 << 20), *lock_bytes);

  // A redirect of the asset to plain http is never followed.
  HttpsServer redirecting(dir, true);
  ASSERT_FALSE(redirecting.port().empty());
  ScopedEnv host2("TUVO_PACKAGE_HOST", "https://127.0.0.1:" + redirecting.port());
  // The package is already installed, yet with the new host value this run downloads again. The
  // redirect applies to the archive alone; SHA256SUMS is still served as before.
  r = run_tuvo({"package", "add", "acme/stats@1.2.3"}, project);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("package: TUVO_ERR_IO: package download failed (exit code: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace tuvo::testing::package_https_test
