// `tuvo live <program>`: starts one live instance and then turns simple commands read from
// standard input, one per line, into live requests of the worker bridge, printing each reply
// as the bridge would send it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tuvo::cli {

// The exit status: 1 when the first start fails (standard input is then never read) or the
// input breaks (a read failure, a line that is not UTF-8); 0 at "quit" or the end of input.
int cmd_live(const std::string& program);

// A line's words as (start, end) byte offsets, split at runs of Unicode white space. The line
// must be valid UTF-8.
struct WordSpan {
  size_t start = 0;
  size_t end = 0;
};
std::vector<WordSpan> split_live_words(std::string_view line);

// The request a command line stands for (its JSON text), or nothing for an invalid command.
// `quit` is set for "quit"; a line without words gives nothing with `blank` set.
struct LiveCommand {
  std::string request;
  bool quit = false;
  bool blank = false;
  bool invalid = false;
};
LiveCommand parse_live_command(std::string_view line);

// The start request for a path: "start_live_tubc" for a path longer than four bytes ending in
// ".tubc", else "start_live".
std::string live_start_request(std::string_view path);

}  // namespace tuvo::cli
