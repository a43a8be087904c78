// Open documents, client URIs, and URIs in replies.
#include "lsp/documents.hpp"

#include <nlohmann/json.hpp>

#include "lsp/uri.hpp"

namespace tuvo::lsp {
namespace {

using nlohmann::json;

// A member of an object; null when missing or when `v` is not an object.
const json& member(const json& v, const char* key) {
  static const json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

// The client's URI for a string that is a file URI of a path the client used.
const std::string* client_uri_for(const std::string& s, const PathMap<std::string>& client_uris) {
  if (s.size() < 7 || s.compare(0, 7, "file://") != 0) return nullptr;
  auto path = file_uri_to_path(s);
  if (!path) return nullptr;
  auto it = client_uris.find(*path);
  return it == client_uris.end() ? nullptr : &it->second;
}

}  // namespace

std::string document_text_from_params(const json& params) {
  const json& text = member(member(params, "textDocument"), "text");
  if (text.is_string()) return text.get<std::string>();
  const json& changes = member(params, "contentChanges");
  if (changes.is_array() && !changes.empty()) {
    const json& change_text = member(changes.front(), "text");
    if (change_text.is_string()) return change_text.get<std::string>();
  }
  return {};
}

void open_or_change_document(LspState& state, const std::string& path, std::string text) {
  state.documents.insert_or_assign(path, std::move(text));
}

void close_document(LspState& state, const std::string& path) { state.documents.erase(path); }

void record_client_uri(LspState& state, const std::string& path, std::string uri) {
  state.client_uris.insert_or_assign(path, std::move(uri));
}

json restore_client_uris(const json& value, const PathMap<std::string>& client_uris) {
  if (value.is_string()) {
    const std::string* uri = client_uri_for(value.get_ref<const std::string&>(), client_uris);
    return uri ? json(*uri) : value;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const json& element : value) out.push_back(restore_client_uris(element, client_uris));
    return out;
  }
  if (value.is_object()) {
    // Members are visited in byte order of their original keys, so assigning in turn lets
    // the later of two keys that became equal win.
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string* uri = client_uri_for(it.key(), client_uris);
      out[uri ? *uri : it.key()] = restore_client_uris(it.value(), client_uris);
    }
    return out;
  }
  return value;
}

}  // namespace tuvo::lsp
