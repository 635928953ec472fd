// Starting the real helper and talking HTTP to it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

#include "build_settings.hpp"
#include "support/helper_process.hpp"

namespace quelvar::itest {

inline const std::string kAllowed = "http://127.0.0.1:5050";
inline const std::string kForeign = "http://127.0.0.1:5051";

// The helper with the given environment; the test fails when it does not
// listen. Modules default to none at all, so nothing on the machine leaks in.
inline std::unique_ptr<testsupport::HelperProcess> start_helper(std::map<std::string, std::string> env = {},
                                                                const std::string& bin = QUELVAR_HELPER_BIN) {
  env.emplace("HELPER_PKCS11_MODULES", "/nonexistent/quelvar-test-module.so");
  auto h = std::make_unique<testsupport::HelperProcess>(bin, env);
  EXPECT_TRUE(h->wait_until_listening()) << h->output();
  return h;
}

inline std::string quelvar_test_webapp_host() { return build::WEBAPP_HOST; }

inline httplib::Client client() {
  httplib::Client c("127.0.0.1", 5099);
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  c.set_write_timeout(30);
  return c;
}

inline httplib::Headers origin(const std::string& o) { return {{"Origin", o}}; }

inline nlohmann::json json_of(const httplib::Result& r) {
  if (!r) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

// Every response of the helper carries these and no Server header.
inline void expect_security_headers(const httplib::Response& r) {
  EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_FALSE(r.has_header("Server"));
}

inline void expect_cors_for(const httplib::Response& r, const std::string& o) {
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Origin"), o);
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Private-Network"), "true");
}

inline void expect_no_cors(const httplib::Response& r) {
  EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(r.has_header("Access-Control-Allow-Private-Network"));
  EXPECT_FALSE(r.has_header("Access-Control-Allow-Methods"));
}

}  // namespace quelvar::itest
