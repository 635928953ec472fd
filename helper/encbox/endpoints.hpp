// The container endpoints: POST /encrypt and POST /decrypt.
#pragma once


#include <string>

#include "helper/http/http_app.hpp"
#include "helper/encbox/format.hpp"

namespace quelvar::encbox {

inline constexpr const char* DECRYPT_FAILED_TEXT =
    "No se pudo descifrar el archivo. Verificá que sea un archivo cifrado válido de Quelvar y que el certificado de "
    "tu token sea el correcto.";

void encrypt_endpoint(core::Request& req, core::Response& res);
void decrypt_endpoint(core::Request& req, core::Response& res);

// Sends `bytes` as an application/octet-stream attachment named `filename`,
// straight from the buffer (no copy). With `secret`, the buffer is wiped when
// the response lets go of it.
void send_download(core::Response& res, Buffer&& bytes, const std::string& filename, bool secret);

}  // namespace quelvar::encbox
