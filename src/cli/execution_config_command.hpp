// `tuvo execution-config init`: writes the key file and the sealed execution configuration.
#pragma once

#include <optional>
#include <string>

namespace tuvo::cli {

struct ExecutionConfigOptions {
  std::string metadata;
  std::string key;
  std::string capability_id;
  std::string origin;
  std::string credential_key_id;
  std::optional<std::string> ca_file;
};

// Prints nothing on success (0); on failure one fixed line on standard error and 1. The cause
// is not printed.
int cmd_execution_config_init(const ExecutionConfigOptions& options);

}  // namespace tuvo::cli
