// The helper's endpoints: the table of their guards, the layers each needs
// and the refusal when one is missing, and their handlers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "helper/http/http_app.hpp"

namespace quelvar::app {

// One row of the endpoint table.
struct EndpointRow {
  std::string method;  // "GET" or "POST"
  std::string path;
  bool origin_check = false;
  std::string rate_key;  // empty: no rate limit
  int max_requests = 0;
  double per_seconds = 0;
  std::vector<std::string> components;  // "pkcs11", "crypto", "pdfsign"
};

// The guard table of every endpoint of the helper.
const std::vector<EndpointRow>& ENDPOINT_GUARDS();

// The component guard: true when every layer the endpoint needs is there;
// else the 503 refusal naming the missing ones.
bool require_deps(const std::vector<std::string>& components, http::Response& res);
// Missing components in their fixed order (token, encryption, PDF-signing).
std::vector<std::string> missing_components(const std::vector<std::string>& components);

// Every endpoint handler of the helper, keyed by path.
std::map<std::string, http::Handler> all_endpoint_handlers();

// The rows of the table that have a handler among `handlers`, each behind
// its guards; rows without one stay unregistered (404).
std::vector<http::Endpoint> helper_endpoints(const std::map<std::string, http::Handler>& handlers);

}  // namespace quelvar::app
