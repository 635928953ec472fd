// The three operations that log in to the token, run in process through the
// code the endpoints run, on a fake token that records every PKCS#11 call:
// a PDF signature (the engine, its failure worded as /sign-pdf words it), a
// /sign-challenge login, a /decrypt unwrap, and the unwrap and signature of
// /decrypt-sign-encrypt (the endpoint handlers themselves).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "helper/http/http_app.hpp"
#include "helper/encbox/combined.hpp"
#include "helper/encbox/container.hpp"
#include "helper/encbox/endpoints.hpp"
#include "helper/pdfsign/endpoint.hpp"
#include "helper/pdfsign/engine.hpp"
#include "helper/token/endpoints.hpp"
#include "engine_support.hpp"
#include "support/testsupport.hpp"
#include "token_env.hpp"

namespace quelvar::faulttest {

namespace ts = quelvar::testsupport;
using nlohmann::json;

enum class Op { SignPdf, Challenge, Decrypt, CoSign };

inline const char* op_name(Op op) {
  switch (op) {
    case Op::SignPdf: return "sign-pdf";
    case Op::Challenge: return "sign-challenge";
    case Op::Decrypt: return "decrypt";
    case Op::CoSign: return "decrypt-sign-encrypt";
  }
  return "?";
}

// C_Login calls of a successful run: the co-signature logs in to unwrap and
// again to sign.
inline int logins_of(Op op) { return op == Op::CoSign ? 2 : 1; }

inline void PrintTo(Op op, std::ostream* os) { *os << op_name(op); }

inline constexpr Op ALL_OPS[] = {Op::SignPdf, Op::Challenge, Op::Decrypt, Op::CoSign};
inline constexpr const char* PIN = "123456";
inline constexpr const char* CONTENT = "contenido sellado para el token";

// What the user gets: the reply's status and its "error" (empty on success).
struct Outcome {
  int status = 0;
  std::string error;
  std::string debug;  // "_debug" of a signing failure
  std::string reason;  // "reason" of a failure reply
  bool ok() const { return status == 200; }
};

inline std::string multipart(const std::vector<std::pair<std::string, std::string>>& texts,
                             const std::string& file, const std::string& boundary) {
  std::string body;
  for (const auto& [name, value] : texts)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.encbox\"\r\nContent-Type: "
          "application/octet-stream\r\n\r\n" +
          file + "\r\n--" + boundary + "--\r\n";
  return body;
}

// The body of a reply served by a content provider (downloads), whole.
inline std::string provided_body(http::Response& res) {
  if (!res.has_provider()) return res.body;
  std::string out;
  http::DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  };
  sink.is_writable = [] { return true; };
  while (out.size() < res.provider_length()) {
    const size_t before = out.size();
    if (!res.provide(out.size(), res.provider_length() - out.size(), sink) || out.size() == before) break;
  }
  return out;
}

inline Outcome outcome_of(const http::Response& res) {
  Outcome o;
  o.status = res.status;
  if (res.status == 200 && res.get_header_value("Content-Type") != "application/json") return o;
  json body = json::parse(res.body, nullptr, false);
  if (body.is_object()) {
    o.error = body.value("error", std::string());
    o.debug = body.value("_debug", std::string());
    o.reason = body.value("reason", std::string());
  }
  return o;
}

// A token in slot 1 of the fake module with one certificate and its key, a
// PDF to sign and a container sealed for the certificate; the catalogue
// names the fake module alone.
class FaultFixture : public ::testing::Test {
 public:
  void SetUp() override {
    fake_ = std::make_unique<ts::FakeModule>(base_config());
    use_modules();
  }

  json base_config() const {
    return json{{"trace_calls", true},
                {"slots",
                 {{{"id", 1},
                   {"label", "Fake Token"},
                   {"serial", "FAKE0001"},
                   {"objects", {ts::FakeModule::cert_object(cert(), "01", "Firma"),
                                ts::FakeModule::key_object(cert(), "01", "Firma")}}}}}};
  }

  static void use_modules() { quelvar::tokentest::use_modules({ts::FakeModule::module_path()}); }

  static const ts::IssuedCert& cert() {
    static const ts::IssuedCert c = ts::issue_cert({.cn = "Ana Fallas"});
    return c;
  }
  static std::string cert_fp16() { return cert().fingerprint.substr(0, 16); }
  static const std::string& pdf() {
    static const std::string p = quelvar::signtest::make_pdf(1);
    return p;
  }
  static nlohmann::ordered_json recipients() {
    return nlohmann::ordered_json::array(
        {nlohmann::ordered_json{{"cert_der_b64", cert().der_b64}, {"fingerprint", cert().fingerprint}}});
  }
  static const std::string& container() {
    static const std::string c =
        encbox::_encrypt_for_recipients(CONTENT, recipients(), "informe.txt", std::nullopt).str();
    return c;
  }
  static const std::string& sealed_pdf() {
    static const std::string c = encbox::_encrypt_for_recipients(pdf(), recipients(), "contrato.pdf", std::nullopt).str();
    return c;
  }

  // Runs one operation as its endpoint would, with an empty discovery cache
  // (nothing of an earlier run carries over) and the helper's own output
  // kept out of the test log.
  static Outcome run(Op op, const std::string& pin = PIN) {
    token::clear_dll_cache();
    ::testing::internal::CaptureStdout();
    Outcome o = run_quietly(op, pin);
    ::testing::internal::GetCapturedStdout();
    return o;
  }

  static Outcome run_quietly(Op op, const std::string& pin) {
    http::Response res;
    switch (op) {
      case Op::SignPdf: {
        try {
          pdfsign::sign_pdf_args args{.pdf_bytes = pdf(), .pin = pin};
          args.cert_fingerprint = cert().fingerprint;
          pdfsign::_sign_pdf_bytes(args);
          res.status = 200;
        } catch (const std::exception& e) {
          pdfsign::send_signing_failure(res, e);
        }
        break;
      }
      case Op::Challenge: {
        http::RequestHead raw;
        http::Request req(
            raw, json{{"nonce", "n-0123456789"}, {"pin", pin}, {"cert_fingerprint", cert().fingerprint}}.dump());
        token::sign_challenge_endpoint(req, res);
        break;
      }
      case Op::Decrypt: {
        http::RequestHead raw;
        const std::string boundary = "quelvar-fault-boundary";
        raw.headers.emplace("Content-Type", "multipart/form-data; boundary=" + boundary);
        http::Request req(raw, multipart({{"pin", pin}}, container(), boundary));
        encbox::decrypt_endpoint(req, res);
        if (res.status == 200 && provided_body(res) != CONTENT) res.status = 599;  // opened, but wrongly
        break;
      }
      case Op::CoSign: {
        http::RequestHead raw;
        const std::string boundary = "quelvar-fault-boundary";
        std::string body = multipart({{"pin", pin},
                              {"tsa_url", " "},
                              {"cert_fingerprint", cert().fingerprint},
                              {"extra_recipients_json", recipients().dump()}},
                             sealed_pdf(), boundary);
        raw.headers.emplace("Content-Type", "multipart/form-data; boundary=" + boundary);
        http::Request req(raw, std::move(body));
        encbox::decrypt_sign_encrypt_endpoint(req, res);
        if (res.status == 200 && provided_body(res).rfind("CRBX", 0) != 0) res.status = 599;
        break;
      }
    }
    return outcome_of(res);
  }

  std::unique_ptr<ts::FakeModule> fake_;
};

}  // namespace quelvar::faulttest
