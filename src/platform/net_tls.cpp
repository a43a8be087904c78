// The TLS half of the connection layer. No session can be made yet, so these are reached
// only through a connection that carries none.
#include <cstddef>
#include <string_view>

#include "platform/fatal.hpp"
#include "platform/net.hpp"

namespace tuvo::platform {

Expected<bool, NetFailure> tls_write_all(TlsSession&, std::string_view) {
  return unexpected(NetFailure{true});
}
Expected<size_t, NetFailure> tls_read(TlsSession&, void*, size_t) {
  return unexpected(NetFailure{true});
}
void tls_discard(TlsSession*) noexcept {}

}  // namespace tuvo::platform
