// Release downloads through an external `curl`, started directly (no shell) with a fixed
// argument list that allows https only, and the release host those URLs are built on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/failure.hpp"

namespace tuvo::packages {

inline constexpr uint64_t kMaxChecksumListBytes = 1024;
inline constexpr uint64_t kMaxAssetBytes = 67108864;

// The environment variable naming the release host, and the host used when it is unset.
inline constexpr std::string_view kReleaseHostVariable = "TUVO_PACKAGE_HOST";
inline constexpr std::string_view kDefaultReleaseHost = "https://packages.tuvo-lang.org";

// An https origin checked to be exactly "https://" + host [":" port]: a DNS name of letters,
// digits, "-" and "." or a bracketed IPv6 literal, and a port from 1 to 65535. Nothing else
// can follow, so the setting can neither add curl options nor change a URL's shape.
class ReleaseHost {
 public:
  static Result<ReleaseHost> parse(std::string_view text);
  const std::string& origin() const { return origin_; }

 private:
  explicit ReleaseHost(std::string origin) : origin_(std::move(origin)) {}
  std::string origin_;
};

// The release host of this process: the variable's value when set, else the default.
Result<ReleaseHost> configured_release_host();

// The first executable regular file named "curl" in an absolute entry of PATH. Empty and
// relative entries are skipped: "." would let a project plant its own downloader.
Result<std::string> find_curl();

// The bytes `curl` writes for `url`, at most `limit` of them.
Result<Bytes> download_with_curl(const std::string& url, uint64_t limit);

}  // namespace tuvo::packages
