// Lock records: canonical text, strict decoding and validation.
#include "packages/lock.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "packages/identity.hpp"
#include "platform/json.hpp"

namespace tuvo::packages {
namespace {

using json = platform::JsonValue;
using Type = platform::JsonValue::Type;

// Turns a lock into its one text and back, and checks that a lock is consistent. decode_lock
// builds a JSON tree, looks for repeated keys, then copies fields out by exact key set and type,
// so it settles shape only. validate_lock tests values and order, then starts check_lock_graph
// from each direct entry. The writer sorts nothing: lists come out in the order they are held, and
// it is validation that insists on that order.
void write_string(std::string& out, std::string_view s) {
  platform::append_json_string(out, s, platform::JsonControls::Short);
}

void write_string_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_string(out, list[i]);
  }
  out += ']';
}

// The strict comparison makes a duplicate fail just like a wrong order. Lists of no or one element
// pass.
bool strictly_ascending(const std::vector<std::string>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (!(list[i - 1] < list[i])) return false;
  }
  return true;
}

bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// --- decoding -----------------------------------------------------------------------------

// The first key, in text order, that its object holds twice.
std::optional<std::string> first_duplicate_key(const json& value) {
  if (value.type == Type::Array) {
    for (const json& item : value.array) {
      if (auto found = first_duplicate_key(item)) return found;
    }
  } else if (value.type == Type::Object) {
    // A new set for each object, so two packages may both have an "identity" key while a repeat
    // inside one is caught. It holds views into the tree's own keys, which stay unchanged during
    // the walk.
    std::set<std::string_view> seen;
    for (const auto& [key, member] : value.object) {
      if (!seen.insert(key).second) return key;
      if (auto found = first_duplicate_key(member)) return found;
    }
  }
  return std::nullopt;
}

// Takes the members of an object that must hold exactly `keys`, each once.
Result<std::map<std::string, const json*>> take_object(const json& value, std::string_view what,
                                                       std::initializer_list<std::string_view> keys) {
  if (value.type != Type::Object) return unexpected(std::string(what) + " must be an object");
  std::map<std::string, const json*> members;
  for (const auto& [key, member] : value.object) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return unexpected("unknown key \"" + key + "\" in " + std::string(what));
    }
    // The map points into the parsed tree and copies no values, so it is usable only while that
    // tree lives.
    members[key] = &member;
  }
  // Unknown keys were refused above, so after this loop the map holds exactly the requested keys.
  // Callers depend on that: their m["..."] lookups would otherwise insert a null pointer and
  // dereference it.
  for (std::string_view key : keys) {
    if (!members.count(std::string(key))) {
      return unexpected("missing key \"" + std::string(key) + "\" in " + std::string(what));
    }
  }
  return members;
}

Result<std::string> take_string(const json& value, std::string_view key) {
  if (value.type != Type::String) return unexpected("\"" + std::string(key) + "\" must be a string");
  return value.text;
}

Result<std::vector<std::string>> take_string_list(const json& value, std::string_view key) {
  if (value.type != Type::Array) return unexpected("\"" + std::string(key) + "\" must be an array of strings");
  std::vector<std::string> out;
  for (const json& item : value.array) {
    if (item.type != Type::String) return unexpected("\"" + std::string(key) + "\" must be an array of strings");
    out.push_back(item.text);
  }
  return out;
}

Result<Locked> decode_locked(const json& value) {
  auto members = take_object(value, "package",
                             {"asset", "dependencies", "direct", "identity", "sha256", "tag", "version"});
  if (!members) return unexpected(members.error());
  auto& m = *members;
  Locked out;
  // Pairs each key with the field it fills, so the five strings share one type check. The order of
  // the pairs decides which bad field is reported first.
  for (auto [key, field] : {std::pair{"identity", &out.identity}, std::pair{"version", &out.version},
                            std::pair{"tag", &out.tag}, std::pair{"asset", &out.asset},
                            std::pair{"sha256", &out.sha256}}) {
    auto s = take_string(*m[key], key);
    if (!s) return unexpected(s.error());
    *field = std::move(*s);
  }
  if (m["direct"]->type != Type::Bool) return unexpected(std::string("\"direct\" must be a boolean"));
  out.direct = m["direct"]->boolean;
  auto deps = take_string_list(*m["dependencies"], "dependencies");
  if (!deps) return unexpected(deps.error());
  out.dependencies = std::move(*deps);
  return out;
}

}  // namespace

std::string lock_to_canonical_json(const Lock& lock) {
  std::string out;
  // The keys are placed by hand in byte order, without spaces. read_lock compares files with this
  // text, so moving a key or adding a space would make it refuse lock files already on disk.
  out += "{\"direct\":";
  write_string_list(out, lock.direct);
  out += ",\"packages\":[";
  for (size_t i = 0; i < lock.packages.size(); ++i) {
    const Locked& p = lock.packages[i];
    if (i) out += ',';
    out += "{\"asset\":";
    write_string(out, p.asset);
    out += ",\"dependencies\":";
    write_string_list(out, p.dependencies);
    out += ",\"direct\":";
    out += p.direct ? "true" : "false";
    out += ",\"identity\":";
    write_string(out, p.identity);
    out += ",\"sha256\":";
    write_string(out, p.sha256);
    out += ",\"tag\":";
    write_string(out, p.tag);
    out += ",\"version\":";
    write_string(out, p.version);
    out += '}';
  }
  out += "],\"schema_version\":";
  out += std::to_string(lock.schema_version);
  out += "}\n";
  return out;
}

Result<Lock> decode_lock(std::string_view text) {
  // The tree keeps every key as read, so a key given twice in one object is seen here (the
  // first such key in text order is named).
  auto root = platform::read_json(text);
  if (!root) return unexpected(std::string("malformed JSON"));
  // Has to run before take_object, whose map would quietly keep just the last value of a repeated
  // key.
  if (auto duplicate = first_duplicate_key(*root)) {
    return unexpected("duplicate key \"" + *duplicate + "\"");
  }

  auto members = take_object(*root, "lock", {"direct", "packages", "schema_version"});
  if (!members) return unexpected(members.error());
  auto& m = *members;
  Lock lock;
  const json& schema = *m["schema_version"];
  // The range is tested before the cast: 4294967297 would otherwise narrow to 1 and pass as a
  // supported schema.
  if (schema.type != Type::Unsigned || schema.u > UINT32_MAX) {
    return unexpected(std::string("\"schema_version\" must be an unsigned 32-bit integer"));
  }
  lock.schema_version = static_cast<uint32_t>(schema.u);
  auto direct = take_string_list(*m["direct"], "direct");
  if (!direct) return unexpected(direct.error());
  lock.direct = std::move(*direct);
  if (m["packages"]->type != Type::Array) return unexpected(std::string("\"packages\" must be an array"));
  for (const json& item : m["packages"]->array) {
    auto locked = decode_locked(item);
    if (!locked) return unexpected(locked.error());
    lock.packages.push_back(std::move(*locked));
  }
  return lock;
}

Status validate_lock(const Lock& lock) {
  bool order_ok = lock.schema_version == 1 && lock.packages.size() <= kMaxLockedPackages &&
                  !lock.direct.empty() && strictly_ascending(lock.direct);
  for (size_t i = 1; order_ok && i < lock.packages.size(); ++i) {
    // Compares the identity without its version, so two versions of one package cannot both be
    // locked.
    order_ok = lock.packages[i - 1].identity < lock.packages[i].identity;
  }
  if (!order_ok) return unexpected(schema_failure("invalid lock schema/order"));

  for (const Locked& p : lock.packages) {
    std::string text = p.identity + "@" + p.version;
    auto parsed = parse_package_identity(text);
    if (!parsed) return unexpected(parsed.error());
    // The binary search needs the sorted direct list established above. The entry's direct flag
    // must then agree with the list both ways.
    bool listed = std::binary_search(lock.direct.begin(), lock.direct.end(), text);
    // Tag and asset hold no free choice: for o/r at 1.2.3 they must be "tuvo-v1.2.3" and
    // "r-1.2.3-tuvo.tar.gz".
    bool ok = p.tag == release_tag(p.version) && p.asset == package_asset_name(p.identity, p.version) &&
              is_lower_hex_digest(p.sha256) && p.direct == listed && strictly_ascending(p.dependencies);
    if (!ok) return unexpected(schema_failure("invalid lock entry"));
  }

  std::set<std::string> done;
  for (const std::string& text : lock.direct) {
    // The path starts empty for each root, but `done` is kept across roots, so a dependency shared
    // by several of them is walked once.
    std::set<std::string> on_path;
    Status s = check_lock_graph(lock, text, on_path, done);
    if (!s) return s;
  }
  // Each text in `done` matched a different package, so a smaller count means some entry is
  // reached from no direct package.
  if (done.size() < lock.packages.size()) return unexpected(schema_failure("unreachable lock entry"));
  return Done{};
}

Status check_lock_graph(const Lock& lock, const std::string& text, std::set<std::string>& on_path,
                        std::set<std::string>& done) {
  auto parsed = parse_package_identity(text);
  if (!parsed) return unexpected(parsed.error());
  // If a needs b and b needs a, the walk goes a, b, a and finds a still on the path. This also
  // bounds the recursion, since each deeper level must add another locked package.
  if (on_path.count(text)) return unexpected(schema_failure("package cycle"));
  if (done.count(text)) return Done{};
  const Locked* found = nullptr;
  for (const Locked& p : lock.packages) {
    if (p.identity == parsed->name && p.version == parsed->version) {
      found = &p;
      break;
    }
  }
  if (!found) return unexpected(schema_failure("missing/conflicting locked dependency"));
  on_path.insert(text);
  for (const std::string& dep : found->dependencies) {
    Status s = check_lock_graph(lock, dep, on_path, done);
    if (!s) return s;
  }
  // A text moves from the path to `done` only once all its dependencies have passed. A failure
  // returns earlier and leaves it in `on_path`, so the sets should not be reused after one.
  on_path.erase(text);
  done.insert(text);
  return Done{};
}

}  // namespace tuvo::packages
