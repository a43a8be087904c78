// Results inside the language server: every failure is a message text that ends up in an
// error reply or a diagnostic, so the error side of a result is just that text.
#pragma once

#include <string>

#include "platform/expected.hpp"

namespace tuvo::lsp {

template <class T>
using LspResult = tuvo::Expected<T, std::string>;

// For operations that produce nothing but success or a message.
using LspStatus = LspResult<bool>;

inline Unexpected<std::string> fail(std::string message) { return {std::move(message)}; }

}  // namespace tuvo::lsp
