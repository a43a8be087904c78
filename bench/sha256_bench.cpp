// SHA-256 throughput on a 200 MB buffer, against sha256sum and openssl on the same bytes.
// The peers read the bytes from a file in the page cache, so the tool is timed both on the
// buffer in memory and reading the same file in 1 MiB pieces; the ratios use the file run.
// Usage: sha256_bench [megabytes]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/sha256.hpp"

using tuvo::platform::Sha256Backend;
using tuvo::platform::Sha256State;

namespace {

// Each contender runs this many times back to back and its fastest time counts, so a single slow
// run does not set the figure.
constexpr int kRepeats = 3;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string hash_memory(Sha256Backend backend, const std::vector<uint8_t>& data) {
  Sha256State state(backend);
  tuvo::platform::sha256_update(state, data.data(), data.size());
  return tuvo::platform::digest_to_hex(tuvo::platform::sha256_finish(state));
}

// Feeds the state one piece at a time; SHA-256 is defined over the byte stream, so the digest does
// not depend on where the pieces split. A file that cannot be opened gives "", which main then
// reports as a digest mismatch.
std::string hash_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::vector<uint8_t> piece(1 << 20);
  Sha256State state;
  size_t n;
  while ((n = std::fread(piece.data(), 1, piece.size(), f)) > 0)
    tuvo::platform::sha256_update(state, piece.data(), n);
  std::fclose(f);
  return tuvo::platform::digest_to_hex(tuvo::platform::sha256_finish(state));
}

// Runs a shell command and returns the first 64-hex-digit word of its output, or "".
std::string run_digest_command(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // A non-zero status, such as the shell's 127 for a command it cannot find, discards whatever was
  // printed.
  if (pclose(p) != 0) return "";
  // Only a run of exactly 64 lowercase hex digits is taken. After any other run, i jumps to the
  // character that ended it and ++i steps past that, so no run is entered in its middle. In "ab= "
  // followed by a digest, i goes 0, 3, 4 and matches at 4. The separate '\0' test is needed
  // because strchr also finds the terminator.
  for (size_t i = 0; i + 64 <= out.size(); ++i) {
    size_t j = i;
    while (j < out.size() && std::strchr("0123456789abcdef", out[j]) && out[j] != '\0') ++j;
    if (j - i == 64) return out.substr(i, 64);
    if (j > i) i = j;
  }
  return "";
}

struct Timing {
  // Starts above any real time, so the first run always replaces it.
  double best = 1e300;
  std::string digest;
};

// Keeps the minimum time but the digest of the last run. For the command contenders the time
// covers starting the shell and the tool as well as the hashing.
template <typename F>
Timing best_of(F run) {
  Timing t;
  for (int r = 0; r < kRepeats; ++r) {
    auto start = std::chrono::steady_clock::now();
    std::string d = run();
    double s = seconds_since(start);
    if (s < t.best) t.best = s;
    t.digest = d;
  }
  return t;
}

void report(const char* name, const Timing& t, double megabytes) {
  std::printf("  %-28s %8.3f s  %8.0f MB/s  %s\n", name, t.best, megabytes / t.best,
              t.digest.empty() ? "(failed)" : t.digest.substr(0, 16).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const size_t size = megabytes * 1000 * 1000;
  std::vector<uint8_t> data(size);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  // A xorshift generator from a fixed non-zero seed, so every run hashes the same bytes; a zero
  // state would stay zero forever.
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data.data() + i, &x, std::min<size_t>(8, size - i));
  }

  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tuvo-sha256-bench-" +
                     std::to_string(getpid()) + ".bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  // The fclose belongs to the test: buffered bytes may reach the file only then, so a full disk
  // can first show up here.
  if (!f || std::fwrite(data.data(), 1, size, f) != size || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }

  std::printf("sha256: %zu MB, best of %d, hardware back end %s\n", megabytes, kRepeats,
              tuvo::platform::sha256_hardware_available() ? "available" : "not available");
  const double mb = double(megabytes);
  Timing memory = best_of([&] { return hash_memory(tuvo::platform::sha256_best_backend(), data); });
  Timing portable = best_of([&] { return hash_memory(Sha256Backend::Portable, data); });
  Timing file = best_of([&] { return hash_file(path); });
  Timing coreutils = best_of([&] { return run_digest_command("sha256sum '" + path + "'"); });
  Timing openssl = best_of([&] { return run_digest_command("openssl dgst -sha256 '" + path + "'"); });
  // The three file contenders have all finished by now; removing the file earlier would make them
  // fail.
  std::remove(path.c_str());

  report("tuvo (memory, best)", memory, mb);
  report("tuvo (memory, portable)", portable, mb);
  report("tuvo (file)", file, mb);
  report("sha256sum (file)", coreutils, mb);
  report("openssl dgst -sha256 (file)", openssl, mb);

  bool ok = true;
  // The in-memory digest is the reference, so a contender that returned "" counts as a mismatch
  // too.
  for (const Timing* t : {&portable, &file, &coreutils, &openssl}) {
    if (t->digest != memory.digest) {
      std::printf("  digest mismatch: %s vs %s\n", t->digest.c_str(), memory.digest.c_str());
      ok = false;
    }
  }
  // The comparison uses the unrounded ratio: 0.996 prints as 1.00 without MISSED.
  const double vs_coreutils = file.best / coreutils.best;
  const double vs_openssl = file.best / openssl.best;
  std::printf("  time ratio tuvo/sha256sum = %.2f (target < 1.00)%s\n", vs_coreutils,
              vs_coreutils < 1.0 ? "" : "  MISSED");
  std::printf("  time ratio tuvo/openssl   = %.2f (target <= 1.50)%s\n", vs_openssl,
              vs_openssl <= 1.5 ? "" : "  MISSED");
  // Only digests decide the exit status; a missed speed target is printed but still returns 0.
  return ok ? 0 : 1;
}
