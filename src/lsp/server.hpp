// The server loop: framed JSON-RPC messages on standard input and output, the lifecycle
// messages, the document notifications with their diagnostics, and the requests.
#pragma once

#include <optional>

#include "lsp/message.hpp"
#include "lsp/symbols.hpp"

namespace tuvo::lsp {

// Header lines longer than this (without their "\n") end the server with status 1.
inline constexpr size_t kMaxHeaderLineBytes = 8192;
// The largest body read.
inline constexpr uint64_t kMaxBodyBytes = 16u * 1024 * 1024;

// Serves messages read from `in_fd` and writes answers to `out_fd` until "exit", the end of
// input or a framing fault. Without a compiler it writes the not-found message on `err_fd`
// and returns 1 without reading anything.
int run_language_server(const std::optional<CompilerHost>& compiler, int in_fd = 0, int out_fd = 1,
                        int err_fd = 2);

// "Content-Length: {n}\r\n\r\n{body}" with the body as `message_body` writes it.
bool write_lsp_message(int out_fd, const Json& message);

}  // namespace tuvo::lsp
