// Hooks of the TLS layer for its tests only: nothing in the tool calls them, so no program,
// setting or command-line word can change what the client trusts.
#pragma once

#include <cstddef>
#include <string_view>

namespace tuvo::platform {

// Adds the PEM certificates in `pem` to the trust anchors of every later verified connection.
void tls_add_test_anchor(std::string_view pem);

// The number of anchors a verified connection trusts.
size_t tls_anchor_count();

// Whether `name` is a DNS server name: labels of 1 to 63 letters, digits, '-' or '_', at most
// 253 bytes in all, and a last label that is not all digits.
bool is_tls_dns_name(std::string_view name);

}  // namespace tuvo::platform
