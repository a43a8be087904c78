/*
 * Copies the command's options field by field into a runtime configuration and hands it to the
 * runtime's writer with the two destination paths; every error code becomes one fixed message and
 * status 1.
 */
#include "cli/execution_config_command.hpp"

#include "cli/command_io.hpp"
#include "runtime/execution_config.hpp"

namespace tuvo::cli {

int cmd_execution_config_init(const ExecutionConfigOptions& options) {
  runtime::ExecutionConfig config;
  config.capability_id = options.capability_id;
  config.origin = options.origin;
  config.credential_key_id = options.credential_key_id;
  config.ca_file = options.ca_file;
  if (runtime::write_execution_config(options.metadata, options.key, config) != ErrorCode::Ok) {
    write_err("execution-config: initialization failed\n");
    return 1;
  }
  return 0;
}

}  // namespace tuvo::cli
