// Failure texts of the package manager. Every package operation reports failure as one
// message text, in one of three shapes that callers print unchanged:
//   "TUVO_ERR_SCHEMA: {phrase}"  refused content (identity, lock, manifest, archive, tree)
//   "TUVO_ERR_IO: {text}"        the operating system's or a facility's error text
//   "TUVO_ERR_LIMIT"             a size or count limit, bare
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace tuvo::packages {

using Bytes = std::vector<uint8_t>;

// A value or a failure text.
template <class T>
using Result = Expected<T, std::string>;

// Success without a value.
struct Done {
  bool operator==(const Done&) const = default;
};
using Status = Result<Done>;

inline constexpr std::string_view kLimitText = "TUVO_ERR_LIMIT";

std::string schema_failure(std::string_view phrase);
std::string io_failure(std::string_view text);
// "TUVO_ERR_IO: " followed by the platform error's own description.
std::string io_error_text(const platform::IoError& error);
inline std::string limit_failure() { return std::string(kLimitText); }

using platform::is_valid_utf8;

}  // namespace tuvo::packages
