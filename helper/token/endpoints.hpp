// The token endpoints: GET /slots, GET /certs and POST /sign-challenge.
#pragma once

#include <nlohmann/json.hpp>

#include "helper/http/http_app.hpp"
#include "helper/token/inventory.hpp"

namespace quelvar::token {

// The /certs answer built from inventories; `take_inventory` is called once,
// and a second time after emptying the discovery cache when the first
// yielded no certificate.
nlohmann::ordered_json certs_report(const std::function<inventory()>& take_inventory);

void slots_endpoint(http::Request& req, http::Response& res);
void certs_endpoint(http::Request& req, http::Response& res);
void sign_challenge_endpoint(http::Request& req, http::Response& res);

}  // namespace quelvar::token
