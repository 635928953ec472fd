// POST /sign-pdf-batch: several PDFs signed with one PIN and one login, as
// the download "firmados.zip".
//
// The form is /sign-pdf's, with one to MAX_BATCH_FILES file parts named
// "file". The inputs are checked first, then the certificate is chosen, the
// PIN safeguard applied and the token logged in once; every document is then
// signed in turn in that session, each with its own time-stamp request. A
// document that cannot be signed (damaged, encrypted, locked, a stamp on a
// page it does not have, a failed time-stamp) is reported and the others go
// on; a failure of the token (wrong PIN, token pulled, a key that refuses)
// stops the batch with /sign-pdf's failure reply and the number of documents
// signed before it.
//
// The ZIP holds "resultado.json" first (one entry per input, in order) and
// then "firmado-<name>.pdf" for each signed document, streamed from the
// request body and the signatures' own buffers; nothing is kept after the
// reply and every buffer is wiped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/http/http_app.hpp"

namespace quelvar::pdfsign {

inline constexpr std::size_t MAX_BATCH_FILES = 50;
inline constexpr const char* TOO_MANY_FILES_MESSAGE = "Demasiados archivos: se firman hasta 50 PDF por vez.";

// The names of the signed documents inside the archive, one per upload in
// order: "firmado-<name>.pdf", where <name> is the upload's file name (Latin-1
// read as such when it is not UTF-8) without folders, control characters,
// characters Windows refuses in a file name, surrounding blanks and dots,
// and its ".pdf" ending; "documento" when nothing is left. Names that
// collide, letter case aside, get " (2)", " (3)", ... before ".pdf".
std::vector<std::string> batch_entry_names(const std::vector<std::optional<std::string>>& uploaded_names);

void sign_pdf_batch_endpoint(http::Request& req, http::Response& res);

}  // namespace quelvar::pdfsign
