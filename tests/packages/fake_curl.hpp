// A stand-in for `curl`, placed first on PATH: it records every argument list it is given
// and answers each URL from files under a served directory, so resolution runs without any
// network. A URL's path (after the host) names a file under serve/; when "{file}.sh" exists
// it is run instead, so a test can make the downloader fail, die or stream.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "packages/archive.hpp"
#include "packages/cache.hpp"
#include "packages/identity.hpp"
#include "packages/manifest.hpp"
#include "test_support.hpp"

namespace tuvo::packages::testing {

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string manifest_text(const std::string& repo, const std::string& version,
                                 const std::vector<std::string>& deps = {}) {
  std::string text = "schema = 1\nname = \"" + repo + "\"\nversion = \"" + version + "\"\nentry = \"src/main.tuvo\"\n";
  if (!deps.empty()) {
    text += "[hosted_dependencies]\n";
    for (size_t i = 0; i < deps.size(); ++i) text += "d" + std::to_string(i) + " = \"" + deps[i] + "\"\n";
  }
  return text;
}

// The tree and archive of a small package repo@version depending on `deps`.
struct Published {
  PackageTree tree;
  Bytes archive;
  std::string sha256;
};

inline Published make_package(const std::string& repo, const std::string& version,
                              const std::vector<std::string>& deps = {}) {
  Published p;
  std::string manifest = manifest_text(repo, version, deps);
  p.tree.manifest = *read_manifest(manifest);
  p.tree.entries = {
      {"src", std::nullopt},
      {"src/empty", std::nullopt},
      {"src/main.tuvo", bytes_of("fn " + repo + "() { return 1; }\n")},
      {"tuvo.toml", bytes_of(manifest)},
  };
  p.archive = *write_package_archive(p.tree);
  p.sha256 = sha256_hex(p.archive);
  return p;
}

class FakeCurl {
 public:
  static constexpr const char* kHost = "https://releases.test";

  FakeCurl() : path_env_("PATH", dir_ / "bin" + ":" + old_path()), host_env_("TUVO_PACKAGE_HOST", kHost) {
    std::filesystem::create_directories(dir_ / "serve");
    write_script(dir_ / "bin/curl");
  }

  std::string root() const { return dir_.path(); }
  std::string served(const std::string& url_path) const { return dir_ / ("serve/" + url_path); }
  static std::string release_path(const std::string& name, const std::string& version) {
    return name + "/releases/download/tuvo-v" + version;
  }

  // Serves a file at the URL path.
  void serve(const std::string& url_path, const std::string& body) const { write_file(served(url_path), body); }
  void serve(const std::string& url_path, const Bytes& body) const { serve(url_path, text_of(body)); }
  // Runs `script` (sh) in place of serving the URL path.
  void serve_script(const std::string& url_path, const std::string& script) const {
    write_file(served(url_path) + ".sh", script);
  }

  // Publishes the package name@version with the given dependencies: its archive and its
  // checksum list. Returns what was published.
  Published publish(const std::string& name, const std::string& version,
                    const std::vector<std::string>& deps = {}) const {
    std::string repo = name.substr(name.find('/') + 1);
    Published p = make_package(repo, version, deps);
    publish_archive(name, version, p.archive);
    return p;
  }
  void publish_archive(const std::string& name, const std::string& version, const Bytes& archive) const {
    std::string asset = package_asset_name(name, version);
    serve(release_path(name, version) + "/" + asset, archive);
    serve(release_path(name, version) + "/SHA256SUMS", sha256_hex(archive) + "  " + asset + "\n");
  }

  // Every argument list the stand-in was started with, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream log(dir_ / "log");
    std::string line;
    std::vector<std::string> current;
    while (std::getline(log, line)) {
      if (line == "--end-of-call--") {
        out.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }
  // The URLs fetched, in order.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call.empty() ? "" : call.back());
    return out;
  }

 private:
  static std::string old_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }

  void write_script(const std::string& path) const {
    std::string d = dir_.path();
    write_file(path,
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + d + "/log'; done\n"
               "printf '%s\\n' --end-of-call-- >> '" + d + "/log'\n"
               "eval \"url=\\${$#}\"\n"
               "f='" + d + "/serve/'\"${url#https://*/}\"\n"
               "if [ -f \"$f.sh\" ]; then exec /bin/sh \"$f.sh\"; fi\n"
               "if [ -f \"$f\" ]; then exec cat \"$f\"; fi\n"
               "exit 22\n");
    ::chmod(path.c_str(), 0755);
  }

  TempDir dir_;
  ScopedEnv path_env_;
  ScopedEnv host_env_;
};

}  // namespace tuvo::packages::testing
