// What the fuzz targets that go through the helper's HTTP application share:
// the helper's application with its real guards and handlers, requests built
// from fuzz input, and the checks every answer must pass.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "helper/http/config.hpp"
#include "helper/app/helper_main.hpp"
#include "helper/http/http_app.hpp"
#include "helper/app/layers.hpp"
#include "helper/token/catalogue.hpp"

namespace fuzz {

[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

// The helper's log lines go to standard output; libFuzzer reports on
// standard error. Millions of log lines would only slow the run.
inline void quiet_stdout() {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

// The targets run the handlers with every layer "available" so that the
// input reaches them. No token module may be installed on the machine: the
// handlers then stop at "no token" and never log in to a real token.
inline void refuse_with_token_module() {
  ::unsetenv("HELPER_PKCS11_MODULES");
  for (const auto& path : quelvar::token::PKCS11_DLLS())
    if (std::filesystem::exists(path)) {
      std::fprintf(stderr, "a token module is installed (%s): the fuzz targets would reach it; not running\n",
                   path.c_str());
      std::exit(2);
    }
}

// The helper's application with the POST endpoints that read a body. The
// rate limiter's clock moves a minute on for every request, so no input is
// refused only because the ones before it used the budget.
inline quelvar::http::HttpApp& helper_app() {
  static quelvar::http::HttpApp* app = [] {
    quiet_stdout();
    refuse_with_token_module();
    quelvar::common::set_availability({true, true, true});
    quelvar::http::set_allowed_origins(quelvar::http::default_allowed_origins());
    static double clock = 0;
    quelvar::http::testing::set_rate_clock([] { return clock += 61; });
    auto handlers = quelvar::app::all_endpoint_handlers();
    std::map<std::string, quelvar::http::Handler> body_readers;
    for (const char* path : {"/sign-challenge", "/sign-pdf", "/encrypt", "/decrypt", "/sign-and-encrypt",
                             "/decrypt-sign-encrypt"})
      body_readers[path] = handlers.at(path);
    auto* a = new quelvar::http::HttpApp();
    a->install(quelvar::app::helper_endpoints(body_readers));
    return a;
  }();
  return *app;
}

// A request head and its whole body.
struct Posted {
  quelvar::http::RequestHead head;
  std::string body;
};

inline Posted post(const std::string& path, std::string_view content_type, std::string_view body) {
  Posted out;
  quelvar::http::RequestHead& raw = out.head;
  raw.method = "POST";
  raw.path = path;
  raw.headers.emplace("Host", "127.0.0.1:5099");
  raw.headers.emplace("Origin", "http://127.0.0.1:5050");
  if (!content_type.empty()) raw.headers.emplace("Content-Type", std::string(content_type));
  out.body.assign(body.data(), body.size());
  return out;
}

// Sends one request through the application and checks the answer: a known
// status, the security headers, and for a JSON answer a boolean "ok" with a
// Spanish "error" when it is false. A download is read to its end through
// its content provider.
inline void dispatch_and_check(const Posted& posted) {
  quelvar::http::Response res;
  {
    quelvar::http::Request req(posted.head, posted.body);
    helper_app().dispatch(req, res);
    for (auto& step : req.after_response_steps()) step();
  }
  switch (res.status) {
    case 200: case 400: case 403: case 413: case 429: case 500: case 503: break;
    default: finding("unexpected status");
  }
  if (res.get_header_value("X-Content-Type-Options") != "nosniff" || res.has_header("Server"))
    finding("security headers missing");
  if (res.has_provider()) {
    if (res.status != 200) finding("a download with a failure status");
    std::string got;
    quelvar::http::DataSink sink;
    sink.write = [&](const char* d, size_t n) {
      got.append(d, n);
      return true;
    };
    sink.is_writable = [] { return true; };
    size_t offset = 0;
    while (offset < res.provider_length()) {
      const size_t before = got.size();
      if (!res.provide(offset, res.provider_length() - offset, sink)) finding("download provider failed");
      if (got.size() == before) finding("download provider wrote nothing");
      offset = got.size();
    }
    if (got.size() != res.provider_length()) finding("download of the wrong length");
    res.set_provider_success(true);
    return;
  }
  if (res.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    if (res.status == 500 && res.body.find("ok") == std::string::npos) finding("an unhandled failure in a handler");
    finding("an answer that is not JSON");
  }
  const nlohmann::json body = nlohmann::json::parse(res.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) finding("a JSON answer that does not parse");
  auto ok = body.find("ok");
  if (ok == body.end() || !ok->is_boolean()) finding("a JSON answer without a boolean ok");
  if (!ok->get<bool>()) {
    auto error = body.find("error");
    if (error == body.end() || !error->is_string() || error->get_ref<const std::string&>().empty())
      finding("a failure without an error message");
  }
}

}  // namespace fuzz
