// The store of open documents, the URIs the client used for them, and the rewriting of
// URIs in replies back to the client's own form. Only whole-document synchronisation
// exists: every open or change carries the document's entire text.
#pragma once

#include <string>

#include "lsp/message.hpp"
#include "lsp/state.hpp"

namespace tuvo::lsp {

// The text an open or change notification carries: "textDocument"."text" when it is a
// string, else the "text" of the first of "contentChanges", else the empty text.
std::string document_text_from_params(const Json& params);

void open_or_change_document(LspState& state, const std::string& path, std::string text);
void close_document(LspState& state, const std::string& path);
// Remembers the URI text the client used for a path; a closed document keeps its entry.
void record_client_uri(LspState& state, const std::string& path, std::string uri);

// Replaces every file URI (string or member key) that names a path the client has used
// with the client's URI text for it; other values are unchanged. Object members come back
// in byte order of their keys, and of two keys that became equal the later one wins.
Json restore_client_uris(const Json& value, const PathMap<std::string>& client_uris);

}  // namespace tuvo::lsp
