// Manifest reading with toml++: syntax, exact keys and types, then the published rules.
#include "packages/manifest.hpp"

#include <toml++/toml.h>

#include <optional>

#include "packages/identity.hpp"

namespace tuvo::packages {
namespace {

// Parses TOML text into a Manifest and stops at the first failed check. The text passes through
// stages: size and UTF-8, TOML syntax, key names and types in take_fields, then the value rules of
// a published package. The two take_ helpers return an optional message, where nullopt means
// success, and read_manifest wraps that message with manifest_failure. Failed value rules get
// fixed phrases instead, or the message of parse_package_identity.
std::string manifest_failure(std::string_view detail) {
  std::string phrase = "manifest: ";
  phrase += detail;
  return schema_failure(phrase);
}

// A table whose values are all strings, into an ordered map; nullopt names the bad key.
std::optional<std::string> take_string_table(const toml::node& node, std::string_view key,
                                             std::map<std::string, std::string>& out) {
  const toml::table* table = node.as_table();
  if (!table) return "'" + std::string(key) + "' must be a table of strings";
  for (const auto& [k, v] : *table) {
    // The type is tested first because as_string() gives a null pointer for any other kind of
    // node.
    const std::string* s = v.is_string() ? &v.as_string()->get() : nullptr;
    if (!s) return "'" + std::string(key) + "." + std::string(k.str()) + "' must be a string";
    out[std::string(k.str())] = *s;
  }
  return std::nullopt;
}

// Fills the record from the parsed document: exactly the known keys, each of its type.
std::optional<std::string> take_fields(const toml::table& doc, Manifest& out) {
  bool seen_schema = false, seen_name = false, seen_version = false, seen_entry = false;
  for (const auto& [k, v] : doc) {
    std::string_view key = k.str();
    if (key == "schema") {
      const auto* i = v.as_integer();
      // TOML integers are signed and 64 bits wide, so both ends are checked before the cast;
      // 4294967297 would otherwise become schema 1.
      if (!i || i->get() < 0 || i->get() > 4294967295LL) {
        return std::string("'schema' must be an integer from 0 to 4294967295");
      }
      out.schema = static_cast<uint32_t>(i->get());
      seen_schema = true;
    } else if (key == "name" || key == "version" || key == "entry") {
      const auto* s = v.as_string();
      if (!s) return "'" + std::string(key) + "' must be a string";
      // The comma sets the value and its flag in one statement. The flag is needed because an
      // empty string in the record could mean either an empty value or an absent key.
      if (key == "name") out.name = s->get(), seen_name = true;
      if (key == "version") out.version = s->get(), seen_version = true;
      if (key == "entry") out.entry = s->get(), seen_entry = true;
    } else if (key == "hosted_dependencies") {
      if (auto err = take_string_table(v, key, out.hosted_dependencies)) return err;
    } else if (key == "dependencies") {
      if (auto err = take_string_table(v, key, out.dependencies)) return err;
    } else {
      return "unknown key '" + std::string(key) + "'";
    }
  }
  // Schema defaults to 1 in the record, so without its flag a manifest lacking the key would pass
  // as version 1. The two dependency tables are optional and simply stay empty.
  if (!seen_schema) return std::string("missing key 'schema'");
  if (!seen_name) return std::string("missing key 'name'");
  if (!seen_version) return std::string("missing key 'version'");
  if (!seen_entry) return std::string("missing key 'entry'");
  return std::nullopt;
}

bool is_published_entry(std::string_view entry) {
  // The lower bound on the size keeps size() - 5 from wrapping around, which would make substr
  // throw.
  return is_safe_relative_path(entry) && entry.size() > 4 && entry.substr(0, 4) == "src/" &&
         entry.size() >= 5 && entry.substr(entry.size() - 5) == ".tuvo";
}

}  // namespace

Result<Manifest> read_manifest(std::string_view text) {
  // Size comes first, so an oversized text costs neither the UTF-8 scan nor a parse.
  if (text.size() > kMaxManifestBytes) return unexpected(limit_failure());
  if (!is_valid_utf8(text)) return unexpected(schema_failure("manifest UTF-8"));

  toml::table doc;
  try {
    // The parser reports errors by throwing; they are turned into a Result here. TOML forbids
    // defining a key twice, so take_fields does not look for repeats.
    doc = toml::parse(text);
  } catch (const toml::parse_error& err) {
    const auto& at = err.source().begin;
    return unexpected(manifest_failure(std::string(err.description()) + " at line " + std::to_string(at.line) +
                                       ", column " + std::to_string(at.column)));
  }

  Manifest m;
  if (auto err = take_fields(doc, m)) return unexpected(manifest_failure(*err));

  // Local dependencies are a known key with checked types, yet a published manifest may not have
  // any, so a non-empty table is refused at this point.
  if (m.schema != 1 || !is_name_segment(m.name) || !parse_exact_version(m.version) ||
      !is_published_entry(m.entry) || !m.dependencies.empty()) {
    return unexpected(schema_failure("published manifest identity, entry, or local dependency"));
  }
  for (const auto& [alias, identity] : m.hosted_dependencies) {
    // TOML allows quoted keys with almost any content, so the alias needs its own check.
    if (!is_name_segment(alias)) return unexpected(schema_failure("dependency alias"));
    auto parsed = parse_package_identity(identity);
    if (!parsed) return unexpected(parsed.error());
  }
  return m;
}

Result<Manifest> read_manifest(const Bytes& bytes) {
  // Views the bytes without copying. The result owns its strings, so the buffer may go away after
  // the call.
  return read_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tuvo::packages
