// A small HTTP/1.1 client for talking to the helper on the loopback address.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace quelvar::platform {

struct HttpResponse {
  bool ok = false;     // a response came back (whatever its status)
  int status = 0;
  std::string body;
  std::string error;   // why no response came back
};

// Sends `method` to `url` ("http://host[:port]/path"; plain HTTP only) with
// the given extra headers and body. `timeout_seconds` bounds connecting and
// each read and write.
HttpResponse http_request(const std::string& method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body, double timeout_seconds);

}  // namespace quelvar::platform
