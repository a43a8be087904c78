// Webhook delivery through curl: the path rule, the credential's configuration line, the
// fixed argument list and the status curl writes on its standard output.
//
// curl reads the credential's line from a pipe on its descriptor 3 ("--config /dev/fd/3"),
// never from a file: a file in the temporary directory could be listed and read by any
// program of the same user while the call runs, a task forked by the same program included.
// Standard input stays the request body.
#include <string>

#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "runtime/execution.hpp"
#include "runtime/execution_config.hpp"

namespace tuvo::runtime {
namespace {

// The first candidate that is an executable regular file wins. PATH and the working
// directory are never searched: the program's environment must not choose which program
// receives the credential.
std::vector<std::string>& curl_candidates() {
  static std::vector<std::string> candidates = {"/usr/bin/curl", "/usr/local/bin/curl"};
  return candidates;
}

std::optional<std::string> locate_curl() {
  for (const std::string& path : curl_candidates()) {
    if (platform::is_executable_regular_file(path)) return path;
  }
  return std::nullopt;
}

// The code points of valid UTF-8 text, one at a time.
char32_t next_code_point(std::string_view text, size_t& i) {
  const auto b = static_cast<uint8_t>(text[i]);
  size_t extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
  i += extra + 1;
  return c;
}

bool is_path_white_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The one line of curl's configuration: the Authorization header with the credential's
// backslashes doubled and a backslash before each double quote. Built in one buffer sized
// up front, so the caller can wipe the only copy.
std::string credential_line(std::string_view credential) {
  constexpr std::string_view kHead = "header = \"Authorization: ";
  std::string out;
  out.reserve(kHead.size() + 2 * credential.size() + 2);
  out += kHead;
  for (char c : credential) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\"\n";
  return out;
}

// An optional plus sign and ASCII digits with a value that fits in 16 bits.
std::optional<uint16_t> parse_status(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// What curl's standard output may hold; more is no status.
constexpr size_t kStatusOutputLimit = 4096;

// Runs curl on the argument list with the body on its standard input: its status, or none.
// The configuration goes in on descriptor 3.
std::optional<uint16_t> run_curl(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view body, std::string_view configuration) {
  auto child = platform::spawn_piped(program, args, configuration);
  if (!child) return std::nullopt;
  platform::ChildExchange exchange = platform::exchange_with_child(*child, body, kStatusOutputLimit);
  if (!exchange.input_written) {
    platform::kill_child(*child);
    (void)platform::wait_child(*child);
    return std::nullopt;
  }
  auto ended = platform::wait_child(*child);
  if (!ended || !ended->exited || ended->code != 0 || exchange.output_overflow) return std::nullopt;
  return parse_status(exchange.output);
}

}  // namespace

void set_curl_candidates_for_testing(std::vector<std::string> candidates) {
  if (candidates.empty()) candidates = {"/usr/bin/curl", "/usr/local/bin/curl"};
  curl_candidates() = std::move(candidates);
}

bool webhook_path_holds(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return false;
  if (has_control_character(path)) return false;  // also refuses text that is not UTF-8
  for (size_t i = 0; i < path.size();) {
    const char32_t c = next_code_point(path, i);
    if (is_path_white_space(c) || c == '#' || c == ':' || c == '?' || c == '\\') return false;
  }
  return true;
}

std::optional<uint16_t> webhook_execute(std::string_view origin, std::string_view path,
                                        std::string_view body, std::string_view credential,
                                        const std::optional<std::string>& ca_file) {
  if (!origin_rule_holds(origin) || !webhook_path_holds(path)) return std::nullopt;
  std::vector<std::string> args = {"curl",          "--disable",  "--globoff",
                                   "--silent",      "--show-error", "--request",
                                   "POST",          "--header",   "Content-Type: application/json",
                                   "--output",      platform::kNullDevice, "--write-out",
                                   "%{http_code}",  "--proto",    "=https",
                                   "--tlsv1.2",     "--max-time", "30",
                                   "--data-binary", "@-"};
  if (ca_file) {
    args.emplace_back("--cacert");
    args.push_back(*ca_file);
  }
  if (credential.empty() || has_control_character(credential)) return std::nullopt;
  args.emplace_back("--config");
  args.push_back("/dev/fd/" + std::to_string(platform::kSideInputDescriptor));
  args.push_back(std::string(origin) + std::string(path));

  auto program = locate_curl();
  if (!program) return std::nullopt;
  args.front() = *program;
  std::string line = credential_line(credential);
  std::optional<uint16_t> status = run_curl(*program, args, body, line);
  platform::secure_wipe(line);
  return status;
}

}  // namespace tuvo::runtime
