// Failure texts shared by the package manager.
#include "packages/failure.hpp"

namespace tuvo::packages {

std::string schema_failure(std::string_view phrase) {
  std::string out = "TUVO_ERR_SCHEMA: ";
  out += phrase;
  return out;
}

std::string io_failure(std::string_view text) {
  std::string out = "TUVO_ERR_IO: ";
  out += text;
  return out;
}

std::string io_error_text(const platform::IoError& error) { return io_failure(error.message); }

}  // namespace tuvo::packages
