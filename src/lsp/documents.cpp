// Open documents, client URIs, and URIs in replies.
#include "lsp/documents.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "lsp/uri.hpp"

namespace tuvo::lsp {
namespace {

// The client's URI for a string that is a file URI of a path the client used.
const std::string* client_uri_for(const std::string& s, const PathMap<std::string>& client_uris) {
  if (s.size() < 7 || s.compare(0, 7, "file://") != 0) return nullptr;
  auto path = file_uri_to_path(s);
  if (!path) return nullptr;
  auto it = client_uris.find(*path);
  return it == client_uris.end() ? nullptr : &it->second;
}

}  // namespace

std::string document_text_from_params(const Json& params) {
  const Json& text = member_or_null(member_or_null(params, "textDocument"), "text");
  if (text.type == Json::Type::String) return text.text;
  const Json& changes = member_or_null(params, "contentChanges");
  if (changes.type == Json::Type::Array && !changes.array.empty()) {
    const Json& change_text = member_or_null(changes.array.front(), "text");
    if (change_text.type == Json::Type::String) return change_text.text;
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

Json restore_client_uris(const Json& value, const PathMap<std::string>& client_uris) {
  if (value.type == Json::Type::String) {
    const std::string* uri = client_uri_for(value.text, client_uris);
    return uri ? json_string(*uri) : value;
  }
  if (value.type == Json::Type::Array) {
    Json out = Json::of_array();
    out.array.reserve(value.array.size());
    for (const Json& element : value.array) out.array.push_back(restore_client_uris(element, client_uris));
    return out;
  }
  if (value.type == Json::Type::Object) {
    // Members are visited in byte order of their original keys (a repeated key in the order
    // given), so assigning in turn lets the later of two keys that became equal win.
    std::vector<const std::pair<std::string, Json>*> members;
    members.reserve(value.object.size());
    for (const auto& member : value.object) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    Json out = Json::of_object();
    for (const auto* member : members) {
      const std::string* uri = client_uri_for(member->first, client_uris);
      member_slot(out, uri ? *uri : member->first) = restore_client_uris(member->second, client_uris);
    }
    return out;
  }
  return value;
}

}  // namespace tuvo::lsp
