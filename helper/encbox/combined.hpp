// The endpoints that join signing and sealing: POST /sign-and-encrypt signs a
// PDF and seals the result; POST /decrypt-sign-encrypt opens a container
// addressed to the token, co-signs the PDF inside and seals it again for the
// list the caller sends.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "helper/http/http_app.hpp"

namespace quelvar::encbox {

void sign_and_encrypt_endpoint(http::Request& req, http::Response& res);
void decrypt_sign_encrypt_endpoint(http::Request& req, http::Response& res);

// The form's "appearance_json", not trimmed: empty or absent gives none; text
// that is not JSON, or JSON that is not an object, is logged under `tag` and
// gives none; an object is logged ("appearance recibido: ...") and returned.
nlohmann::json _appearance_from_field(std::optional<std::string_view> field, const std::string& tag);

// The creator record from a fresh inventory: "common_name" and "fingerprint"
// of the first slot holding certificates (its first certificate's); none
// when the inventory fails or no slot holds one.
std::optional<nlohmann::ordered_json> _creator_record();

}  // namespace quelvar::encbox
