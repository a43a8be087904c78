// Reading object descriptors from a chunk's string constants, the name rules they use, and
// the rules that a chunk's descriptors must satisfy together with its function table.
#include "bytecode/objects.hpp"

#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "platform/json.hpp"

namespace tuvo::bytecode {
namespace {

using json = platform::JsonValue;
using Type = platform::JsonValue::Type;

// Deeper JSON than this is not read at all; such a text is an ordinary string.
constexpr size_t kMaxJsonDepth = 128;

BytecodeError descriptor_error(std::string message) {
  return BytecodeError{std::move(message), 0, ErrorCode::Format, 0, 0};
}

// ---- Recognition ------------------------------------------------------------------------

// Whether no array or object in `text` nests deeper than kMaxJsonDepth. Brackets inside
// strings do not count. This runs before the parser so that deep texts cost no recursion.
bool nesting_within_limit(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Standard JSON only: the parser would skip a leading byte-order mark, which JSON does not
// allow, so such a text is refused here.
std::optional<json> parse_json(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::nullopt;
  }
  if (!nesting_within_limit(text)) return std::nullopt;
  auto value = platform::read_json(text, kMaxJsonDepth);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The member under `key`; of a repeated key the last, as a parsed document keeps it.
const json* member(const json& object, std::string_view key) {
  const json* found = nullptr;
  for (const auto& [k, v] : object.object) {
    if (k == key) found = &v;
  }
  return found;
}

// Distinct keys of an object.
size_t distinct_keys(const json& object) {
  std::unordered_set<std::string_view> keys;
  for (const auto& entry : object.object) keys.insert(entry.first);
  return keys.size();
}

bool is_descriptor_kind(std::string_view kind) {
  return kind == "class" || kind == "interface" || kind == "value";
}

// A JSON object with "schema_version", "qualified_name" and a "kind" of one of the three
// spellings. Anything else is an ordinary string.
bool is_descriptor_text(const json& value) {
  if (value.type != Type::Object) return false;
  if (!member(value, "schema_version") || !member(value, "qualified_name")) return false;
  const json* kind = member(value, "kind");
  if (!kind || kind->type != Type::String) return false;
  return is_descriptor_kind(kind->text);
}

// The canonical spelling of a parsed text, members in the text's own order (the tree keeps
// them as read, a repeated key too), and whether the keys of every object rise strictly in
// byte order. A text is canonical exactly when it equals that spelling and its keys rise:
// sorting the members, as the canonical form does, then changes nothing, and no key is
// repeated. An integer too large for any 64-bit type keeps its own plain spelling (it
// re-encodes to itself and is refused later by the schema), though the tree holds it as a
// float. Strings are escaped only for '"', '\\' and control characters, the latter as \b \t
// \n \f \r or \u00xx in lower case; everything else stands as its UTF-8 bytes. A number with
// a fraction or exponent is spelled from its binary64 value, with a point or an exponent.

// -?(0|[1-9][0-9]*): an integer in plain decimal.
bool is_plain_integer(std::string_view raw) {
  if (!raw.empty() && raw.front() == '-') raw.remove_prefix(1);
  if (raw.empty() || (raw.front() == '0' && raw.size() > 1)) return false;
  for (char ch : raw) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Appends the canonical spelling of `v` with its members in the text's own order; false
// once some object's keys do not rise strictly.
bool spell(const json& v, std::string& out) {
  switch (v.type) {
    case Type::Null: out += "null"; return true;
    case Type::Bool: out += v.boolean ? "true" : "false"; return true;
    case Type::Unsigned: out += std::to_string(v.u); return true;
    case Type::Signed: out += std::to_string(v.i); return true;
    case Type::Float:
      if (is_plain_integer(v.text)) {
        out += v.text;
        return true;
      }
      {
        std::string number;
        if (!platform::write_json(v, number, platform::JsonFloats::WithPoint)) return false;
        out += number;
      }
      return true;
    case Type::String: platform::append_json_string(out, v.text, platform::JsonControls::Short); return true;
    case Type::Array:
      out += '[';
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ',';
        if (!spell(v.array[i], out)) return false;
      }
      out += ']';
      return true;
    case Type::Object:
      out += '{';
      for (size_t i = 0; i < v.object.size(); ++i) {
        if (i) {
          out += ',';
          if (!(v.object[i - 1].first < v.object[i].first)) return false;
        }
        platform::append_json_string(out, v.object[i].first, platform::JsonControls::Short);
        out += ':';
        if (!spell(v.object[i].second, out)) return false;
      }
      out += '}';
      return true;
  }
  return false;
}

bool is_canonical_json(const json& value, std::string_view text) {
  std::string spelling;
  return spell(value, spelling) && spelling == text;
}

// ---- Typed decoding ---------------------------------------------------------------------

bool read_u32(const json& v, uint32_t* out) {
  if (v.type != Type::Unsigned) return false;
  uint64_t n = v.u;
  if (n > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

bool read_optional_u32(const json& v, std::optional<uint32_t>* out) {
  if (v.type == Type::Null) {
    out->reset();
    return true;
  }
  uint32_t n = 0;
  if (!read_u32(v, &n)) return false;
  *out = n;
  return true;
}

bool read_string(const json& v, std::string* out) {
  if (v.type != Type::String) return false;
  *out = v.text;
  return true;
}

bool read_optional_string(const json& v, std::optional<std::string>* out) {
  if (v.type == Type::Null) {
    out->reset();
    return true;
  }
  std::string s;
  if (!read_string(v, &s)) return false;
  *out = std::move(s);
  return true;
}

bool read_bool(const json& v, bool* out) {
  if (v.type != Type::Bool) return false;
  *out = v.boolean;
  return true;
}

bool read_string_array(const json& v, std::vector<std::string>* out) {
  if (v.type != Type::Array) return false;
  out->clear();
  for (const json& item : v.array) {
    std::string s;
    if (!read_string(item, &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

bool read_field(const json& obj, Field* field) {
  for (const auto& [key, v] : obj.object) {
    bool ok = false;
    if (key == "name") {
      ok = read_string(v, &field->name);
    } else if (key == "type") {
      ok = read_string(v, &field->type);
    } else if (key == "visibility") {
      ok = read_string(v, &field->visibility);
    } else if (key == "mutable") {
      ok = read_bool(v, &field->is_mutable);
    } else if (key == "default_function") {
      ok = read_optional_u32(v, &field->default_function);
    }
    if (!ok) return false;
  }
  return true;
}

bool read_method(const json& obj, Method* method) {
  for (const auto& [key, v] : obj.object) {
    bool ok = false;
    if (key == "name") {
      ok = read_string(v, &method->name);
    } else if (key == "visibility") {
      ok = read_string(v, &method->visibility);
    } else if (key == "static") {
      ok = read_bool(v, &method->is_static);
    } else if (key == "parameter_types") {
      ok = read_string_array(v, &method->parameter_types);
    } else if (key == "result_type") {
      ok = read_optional_string(v, &method->result_type);
    } else if (key == "effect_mask") {
      ok = read_u32(v, &method->effect_mask);
    } else if (key == "function_index") {
      ok = read_optional_u32(v, &method->function_index);
    } else if (key == "is_init") {
      ok = read_bool(v, &method->is_init);
    }
    if (!ok) return false;
  }
  return true;
}

bool read_descriptor(const json& obj, Descriptor* d) {
  for (const auto& [key, v] : obj.object) {
    bool ok = false;
    if (key == "schema_version") {
      ok = read_u32(v, &d->schema_version);
    } else if (key == "kind") {
      ok = read_string(v, &d->kind);
    } else if (key == "qualified_name") {
      ok = read_string(v, &d->qualified_name);
    } else if (key == "implements") {
      ok = read_string_array(v, &d->implements);
    } else if (key == "fields") {
      ok = v.type == Type::Array;
      for (size_t i = 0; ok && i < v.array.size(); ++i) {
        Field field;
        ok = read_field(v.array[i], &field);
        d->fields.push_back(std::move(field));
      }
    } else if (key == "methods") {
      ok = v.type == Type::Array;
      for (size_t i = 0; ok && i < v.array.size(); ++i) {
        Method method;
        ok = read_method(v.array[i], &method);
        d->methods.push_back(std::move(method));
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool has_shape(const json& top) {
  if (distinct_keys(top) != 6) return false;
  const json* fields = member(top, "fields");
  if (!fields || fields->type != Type::Array) return false;
  for (const json& f : fields->array) {
    if (f.type != Type::Object || distinct_keys(f) != 5) return false;
  }
  const json* methods = member(top, "methods");
  if (!methods || methods->type != Type::Array) return false;
  for (const json& m : methods->array) {
    if (m.type != Type::Object || distinct_keys(m) != 8) return false;
  }
  return true;
}

// The outcome of reading one string constant.
struct NotDescriptor {};
using TextOutcome = std::variant<NotDescriptor, Descriptor, BytecodeError>;

TextOutcome read_descriptor_text(std::string_view text) {
  std::optional<json> parsed = parse_json(text);
  if (!parsed || !is_descriptor_text(*parsed)) return NotDescriptor{};
  if (!is_canonical_json(*parsed, text)) {
    return descriptor_error("object descriptor is not canonical JSON");
  }
  if (!has_shape(*parsed)) return descriptor_error("missing object descriptor fields");
  Descriptor d;
  if (!read_descriptor(*parsed, &d)) return descriptor_error("invalid object descriptor schema");
  if (d.schema_version != 1 || !is_descriptor_kind(d.kind) ||
      !is_valid_qualified_name(d.qualified_name)) {
    return descriptor_error("invalid object descriptor identity");
  }
  return d;
}

// ---- Descriptor-set rules ---------------------------------------------------------------

bool is_visibility(std::string_view v) { return v == "public" || v == "private"; }

// Parameter types that may tell two overloads apart.
bool is_overload_type(std::string_view t) {
  return t == "STATE" || t == "STATE_DIST" || t.starts_with("Information<");
}

// Two methods of one name may coexist only as instance methods with the same, non-zero
// number of parameters that differ only where both sides are uncertain-value types.
bool valid_overload(const Method& earlier, const Method& later) {
  if (earlier.is_static || later.is_static) return false;
  const auto& p = earlier.parameter_types;
  const auto& q = later.parameter_types;
  if (p.size() != q.size() || p.empty() || p == q) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != q[i] && !(is_overload_type(p[i]) && is_overload_type(q[i]))) return false;
  }
  return true;
}

class SetChecker {
 public:
  SetChecker(const DescriptorMap& descriptors, const std::vector<FunctionInfo>& functions)
      : descriptors_(descriptors), functions_(functions), owners_(functions.size()) {}

  Expected<OwnerTable, BytecodeError> run() {
    for (const auto& [key, d] : descriptors_) {
      if (!by_name_.emplace(d->qualified_name, key).second) {
        return unexpected(descriptor_error("duplicate object type identity"));
      }
      declared_.insert(d->qualified_name);
    }
    for (const auto& [key, d] : descriptors_) {
      if (auto err = check_descriptor(key, *d)) return unexpected(std::move(*err));
    }
    return std::move(owners_);
  }

 private:
  using Failure = std::optional<BytecodeError>;

  static Failure fail(const char* message) { return descriptor_error(message); }

  bool known(std::string_view type, const Descriptor& owner) const {
    return is_known_type_name(type, owner.qualified_name, declared_);
  }

  // Claims function `index` as a member of descriptor `key`, with the arity it must have.
  Failure claim(uint32_t key, uint32_t index, uint32_t arity) {
    if (index >= functions_.size()) return fail("missing object member function");
    if (functions_[index].arity != arity || owners_[index].has_value()) {
      return fail("object member has wrong arity or multiple owners");
    }
    owners_[index] = key;
    return std::nullopt;
  }

  Failure check_descriptor(uint32_t key, const Descriptor& d) {
    const bool is_interface = d.kind == "interface";
    const bool is_value = d.kind == "value";
    const bool is_class = d.kind == "class";
    if (is_interface && (!d.fields.empty() || !d.implements.empty())) {
      return fail("interface has fields or inheritance");
    }

    // Names seen so far, hashed: a descriptor is outside input and may hold many members.
    std::unordered_set<std::string_view> field_names;
    field_names.reserve(d.fields.size());
    for (size_t j = 0; j < d.fields.size(); ++j) {
      const Field& f = d.fields[j];
      bool ok = is_object_identifier(f.name) && is_visibility(f.visibility) && known(f.type, d);
      ok = ok && field_names.insert(f.name).second;
      if (ok && is_value) ok = !f.is_mutable && !f.default_function.has_value();
      if (!ok) return fail("invalid object field");
      if (f.default_function) {
        if (auto err = claim(key, *f.default_function, 0)) return err;
      }
    }

    bool has_init = false;
    std::unordered_map<std::string_view, std::vector<size_t>> methods_by_name;
    for (size_t i = 0; i < d.methods.size(); ++i) {
      const Method& m = d.methods[i];
      bool ok = is_object_identifier(m.name) && is_visibility(m.visibility) &&
                m.effect_mask < 64 && m.is_init == (m.name == "init");
      ok = ok && !field_names.contains(m.name);
      for (const std::string& t : m.parameter_types) ok = ok && known(t, d);
      if (ok && m.is_init) {
        ok = is_class && !m.is_static && !m.result_type.has_value() && !has_init;
      } else if (ok) {
        ok = m.result_type.has_value() && known(*m.result_type, d);
      }
      if (!ok) return fail("invalid object method signature");
      if (m.is_init) has_init = true;

      if (is_interface) {
        if (m.visibility != "public" || m.is_static || m.function_index.has_value()) {
          return fail("invalid interface promise");
        }
      } else {
        if (!m.function_index) return fail("missing method body");
        uint32_t arity = static_cast<uint32_t>(m.parameter_types.size()) + (m.is_static ? 0 : 1);
        if (auto err = claim(key, *m.function_index, arity)) return err;
      }

      // Only earlier methods of the same name can make an invalid overload.
      std::vector<size_t>& same_name = methods_by_name[m.name];
      for (size_t k : same_name) {
        if (!valid_overload(d.methods[k], m)) return fail("invalid object overload");
      }
      same_name.push_back(i);
    }

    if (is_class && !has_init) {
      for (const Field& f : d.fields) {
        if (!f.default_function) return fail("class without init has an unset field");
      }
    }

    std::unordered_set<std::string_view> implemented;
    implemented.reserve(d.implements.size());
    for (size_t e = 0; e < d.implements.size(); ++e) {
      auto found = by_name_.find(d.implements[e]);
      if (found == by_name_.end()) return fail("missing implemented interface");
      bool repeated = !implemented.insert(d.implements[e]).second;
      const Descriptor& iface = *descriptors_.at(found->second);
      if (repeated || iface.kind != "interface") return fail("invalid implemented interface");
      for (const Method& promise : iface.methods) {
        const Method* impl = nullptr;
        static const std::vector<size_t> kNone;
        auto named = methods_by_name.find(promise.name);
        const std::vector<size_t>& candidates = named == methods_by_name.end() ? kNone : named->second;
        for (size_t k : candidates) {
          const Method& m = d.methods[k];
          if (!m.is_static && m.visibility == "public" && m.parameter_types == promise.parameter_types &&
              m.result_type == promise.result_type) {
            impl = &m;
            break;
          }
        }
        if (impl == nullptr) return fail("missing interface implementation");
        if ((impl->effect_mask & ~promise.effect_mask) != 0) {
          return fail("interface effect promise exceeded");
        }
      }
    }
    return std::nullopt;
  }

  const DescriptorMap& descriptors_;
  const std::vector<FunctionInfo>& functions_;
  OwnerTable owners_;
  DeclaredNames declared_;
  std::map<std::string, uint32_t, std::less<>> by_name_;
};

bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

Expected<DescriptorMap, BytecodeError> parse_object_descriptor(
    const std::vector<Constant>& constants) {
  DescriptorMap map;
  for (size_t i = 0; i < constants.size(); ++i) {
    if (!constants[i].is_string()) continue;
    TextOutcome outcome = read_descriptor_text(constants[i].as_string());
    if (auto* err = std::get_if<BytecodeError>(&outcome)) return unexpected(std::move(*err));
    if (auto* d = std::get_if<Descriptor>(&outcome)) {
      map.emplace(static_cast<uint32_t>(i), std::make_shared<const Descriptor>(std::move(*d)));
    }
  }
  return map;
}

Expected<DescriptorMap, BytecodeError> descriptor_map(const Chunk& chunk) {
  if (chunk.version != 6) return DescriptorMap{};
  return parse_object_descriptor(chunk.constants);
}

Expected<OwnerTable, BytecodeError> check_descriptor_set(
    const DescriptorMap& descriptors, const std::vector<FunctionInfo>& functions) {
  return SetChecker(descriptors, functions).run();
}

bool is_object_identifier(std::string_view text) {
  if (text.empty()) return false;
  if (!is_ascii_letter(text[0]) && text[0] != '_') return false;
  for (char ch : text.substr(1)) {
    if (!is_ascii_letter(ch) && !is_ascii_digit(ch) && ch != '_') return false;
  }
  return true;
}

// namespace "/" middle "/" last, where the namespace is std, pkg, project or file, the last
// segment is an identifier, and the middle segments are free text except that none is empty
// or ".", and ".." may only lead the middle part under project and file (never end it).
// Under pkg the middle part has at least three segments.
bool is_valid_qualified_name(std::string_view name) {
  size_t last_slash = name.rfind('/');
  if (last_slash == std::string_view::npos) return false;
  std::string_view prefix = name.substr(0, last_slash);
  if (!is_object_identifier(name.substr(last_slash + 1))) return false;
  for (char ch : prefix) {
    if (ch == '\0' || ch == ':' || ch == '\\') return false;
  }
  size_t first_slash = prefix.find('/');
  if (first_slash == std::string_view::npos) return false;
  std::string_view ns = prefix.substr(0, first_slash);
  std::string_view middle = prefix.substr(first_slash + 1);
  const bool is_pkg = ns == "pkg";
  const bool allows_parent = ns == "project" || ns == "file";
  if (!is_pkg && !allows_parent && ns != "std") return false;

  size_t segments = 0;
  bool seen_ordinary = false;
  bool last_was_parent = false;
  size_t start = 0;
  while (true) {
    size_t slash = middle.find('/', start);
    std::string_view seg = middle.substr(start, slash == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : slash - start);
    ++segments;
    if (seg.empty() || seg == ".") return false;
    if (seg == "..") {
      if (!allows_parent || seen_ordinary) return false;
      last_was_parent = true;
    } else {
      seen_ordinary = true;
      last_was_parent = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last_was_parent) return false;
  if (is_pkg && segments < 3) return false;
  return true;
}

bool is_known_type_name(std::string_view type, std::string_view owner,
                        const DeclaredNames& declared) {
  constexpr std::string_view kWrapOpen = "Information<";
  constexpr size_t kMaxWraps = 32;
  size_t wraps = 0;
  while (type.size() >= kWrapOpen.size() + 1 && type.starts_with(kWrapOpen) &&
         type.ends_with('>')) {
    if (wraps == kMaxWraps) return false;
    type = type.substr(kWrapOpen.size(), type.size() - kWrapOpen.size() - 1);
    ++wraps;
  }
  static constexpr std::array<std::string_view, 12> kBuiltins = {
      "number", "string", "bool",   "null",    "array",   "map",
      "STATE",  "STATE_DIST", "Tensor", "Shape", "Dynamic", "Self"};
  for (std::string_view b : kBuiltins) {
    if (type == b) return true;
  }
  if (declared.contains(type)) return true;
  size_t slash = owner.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string beside;
  beside.reserve(slash + 1 + type.size());
  beside.append(owner.substr(0, slash + 1));
  beside.append(type);
  return declared.contains(beside);
}

bool all_fields_public(const Descriptor& descriptor) {
  for (const Field& f : descriptor.fields) {
    if (f.visibility != "public") return false;
  }
  return true;
}

}  // namespace tuvo::bytecode
