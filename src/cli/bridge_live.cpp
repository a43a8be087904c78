// The bridge's live operations. This build keeps no live instances, so every live operation
// is answered as unsupported, after the request passed the envelope's checks.
#include "cli/bridge.hpp"
#include "platform/error_code.hpp"

namespace tuvo::cli {

void bridge_live_op(std::string& out, const vm::JsonValue& /*request*/, std::string_view /*op*/,
                    const VmControls& /*controls*/, runtime::LiveInstances* /*live*/) {
  write_error_reply(out, "live", error_code_name(ErrorCode::UnsupportedOperation),
                    "live instances are not available in this build", "");
}

}  // namespace tuvo::cli
