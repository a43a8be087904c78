// The live command: its line commands, the requests they stand for, and the loop over
// standard input.
#include "cli/live_command.hpp"

#include <unistd.h>

#include <cerrno>

#include "cli/bridge.hpp"
#include "cli/command_io.hpp"
#include "platform/error_code.hpp"
#include "platform/utf8.hpp"
#include "runtime/live_instances.hpp"
#include "vm/info/json_tree.hpp"

namespace tuvo::cli {
namespace {

using vm::JsonValue;

// The code point at `i` of valid UTF-8 text and its length in bytes.
char32_t code_point_at(std::string_view s, size_t i, size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  // The lead byte alone gives the length: 0xE2 is below 0xF0 but not below 0xE0, so it starts a
  // three-byte sequence.
  length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte. For three bytes, 0x3F >> 2 is 0x0F, so 0xE2
  // contributes 2; each following byte then adds six bits.
  char32_t c = b0 & (0x3F >> (length - 1));
  for (size_t k = 1; k < length && i + k < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return c;
}

// Takes the members by value and adds the operation name and the schema number to them, so callers
// pass only what is specific to their request. An empty result means the JSON could not be
// written; with_request turns that into an invalid command.
std::string make_request(std::string op, vm::JsonObject members) {
  members.emplace_back("op", JsonValue::of_string(std::move(op)));
  members.emplace_back("schema", JsonValue::of_unsigned(1));
  std::string text;
  // Only evidence read from JSON text is placed in a request, so every member has a text.
  if (!vm::write_json(JsonValue::of_object(std::move(members)), text)) return {};
  return text;
}

JsonValue word_value(std::string_view line, const WordSpan& w) {
  return JsonValue::of_string(std::string(line.substr(w.start, w.end - w.start)));
}

// The rest of the line after word `w`, trimmed.
std::string_view rest_after(std::string_view line, const WordSpan& w) {
  return platform::trim_unicode_white_space(line.substr(w.end));
}

LiveCommand invalid() {
  LiveCommand c;
  c.invalid = true;
  return c;
}

LiveCommand with_request(std::string request) {
  LiveCommand c;
  if (request.empty()) return invalid();
  c.request = std::move(request);
  return c;
}

// Flushes after every reply, so a program driving this command through a pipe gets the answer
// before it has to send the next line.
void write_line(std::string text) {
  text += '\n';
  write_out(text);
  flush_out();
}

// Standard input, line by line; the last line may lack its line feed.
class InputLines {
 public:
  enum class Result { Line, End, Broken };
  // The buffer and its position survive between calls, because one read may bring several lines; a
  // line longer than the buffer is gathered over several reads. The line feed is consumed but not
  // stored.
  Result next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Result::Broken;
        // Text left without a line feed is still handed out as a line. The following call starts
        // with an empty line, reads again and reports the end.
        if (n == 0) return line.empty() ? Result::End : Result::Line;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      while (pos_ < len_) {
        const char c = buffer_[pos_++];
        if (c == '\n') return Result::Line;
        line += c;
      }
    }
  }

 private:
  char buffer_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

// Steps by whole code points, so a multi-byte space separates words and no offset falls inside a
// character. The end of the current word moves forward with each character: "  ab c" gives (2,4)
// and (5,6).
std::vector<WordSpan> split_live_words(std::string_view line) {
  std::vector<WordSpan> words;
  size_t i = 0;
  bool in_word = false;
  while (i < line.size()) {
    size_t length = 1;
    const bool space = platform::is_unicode_white_space(code_point_at(line, i, length));
    if (!space && !in_word) {
      words.push_back(WordSpan{i, i});
      in_word = true;
    }
    if (space) in_word = false;
    i += length;
    if (in_word) words.back().end = i;
  }
  return words;
}

std::string live_start_request(std::string_view path) {
  const bool bytecode = path.size() > 4 && path.substr(path.size() - 5) == ".tubc";
  return make_request(bytecode ? "start_live_tubc" : "start_live",
                      {{"path", JsonValue::of_string(std::string(path))}});
}

LiveCommand parse_live_command(std::string_view line) {
  const std::vector<WordSpan> words = split_live_words(line);
  if (words.empty()) {
    LiveCommand c;
    c.blank = true;
    return c;
  }
  const std::string_view first = line.substr(words[0].start, words[0].end - words[0].start);
  if (first == "quit") {
    LiveCommand c;
    c.quit = true;
    return c;
  }
  if (first == "load") {
    // The path is the whole trimmed rest of the line, not the second word, so a path with spaces
    // in it works without quoting.
    const std::string_view path = rest_after(line, words[0]);
    if (path.empty()) return invalid();
    return with_request(live_start_request(path));
  }
  if (first == "pause" || first == "resume" || first == "delete") {
    // Exactly one handle must follow. The operation name is built from the command word, so
    // "pause" becomes "pause_live".
    if (words.size() != 2) return invalid();
    return with_request(make_request(std::string(first) + "_live", {{"handle", word_value(line, words[1])}}));
  }
  if (first == "inspect") {
    if (words.size() != 3) return invalid();
    return with_request(make_request("inspect_live", {{"handle", word_value(line, words[1])},
                                                      {"name", word_value(line, words[2])}}));
  }
  if (first == "observe") {
    if (words.size() < 4) return invalid();
    // The evidence is everything after the name, read as one JSON text, so it may contain spaces;
    // hence the word count above is a minimum and not an exact number.
    auto evidence = vm::read_json(rest_after(line, words[2]));
    if (!evidence) return invalid();
    return with_request(make_request("observe_live", {{"evidence", std::move(*evidence)},
                                                      {"handle", word_value(line, words[1])},
                                                      {"name", word_value(line, words[2])}}));
  }
  return invalid();
}

int cmd_live(const std::string& program) {
  // Passed to every request below, so that later commands can reach the instance started by the
  // first one.
  runtime::LiveInstances live = runtime::new_live_instances();
  const std::string started = bridge_handle_request(live_start_request(program), &live);
  write_line(started);
  // Success is recognised by the literal start of the reply, so this check depends on the bridge's
  // key order and compact spacing. The reply has been printed by then, so a failed start still
  // shows its reason.
  if (started.rfind("{\"schema\":1,\"ok\":true,", 0) != 0) return 1;

  InputLines input;
  std::string line;
  for (;;) {
    InputLines::Result got = input.next(line);
    if (got == InputLines::Result::End) return 0;
    // The check has to come before parsing, since code_point_at trusts lead bytes and does not
    // detect malformed sequences.
    if (got == InputLines::Result::Broken || !platform::is_valid_utf8(line)) return 1;
    LiveCommand command = parse_live_command(line);
    if (command.quit) return 0;
    if (command.blank) continue;
    if (command.invalid) {
      std::string reply;
      // A mistyped command is answered like a failed request, and the loop goes on with the live
      // instances untouched.
      write_error_reply(reply, "protocol", error_code_name(ErrorCode::Schema), "invalid live command", "");
      write_line(std::move(reply));
      continue;
    }
    BridgeOutcome outcome;
    write_line(bridge_handle_request(command.request, &live, &outcome));
    // The working directory could not be restored: later requests would run elsewhere.
    if (outcome.stop_worker) return 1;
  }
}

}  // namespace tuvo::cli
