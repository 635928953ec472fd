// The "reason" of failure replies, as one table: each token fault the fake
// module can show, on every operation that logs in, and the other failures
// of the signing, container and guard replies. Each row names the reply's
// status and reason; the Spanish "error" beside it is the other tests'
// business.
#include <gtest/gtest.h>

#include <functional>

#include "fault_support.hpp"
#include "helper/token/reasons.hpp"
#include "support/command.hpp"

namespace tk = quelvar::token;
namespace rs = quelvar::token::reason;
using namespace quelvar::faulttest;

namespace {

// Drives the signing, container and guard code in-process against the fake token module and checks
// the status and machine-readable reason of the failure replies. Token rows load a module
// configuration and go through run(); the other signing and container cases use the two static
// helpers, which fill a Response and reduce it with outcome_of. The failure-reason hook, the
// module cache and the fake module's configuration are shared state: the hook has to be set before
// a reply is built, and the helpers clear the cache before they run. A new fault is normally one
// more row, with its expected status per operation.
class ReasonTable : public FaultFixture {
 public:
  // The helper names its vocabulary at start (helper_main); here the test does.
  void SetUp() override {
    FaultFixture::SetUp();
    // The hook belongs to the process, not to the fixture, so TearDown takes it out again and
    // later tests do not inherit it. The lambda captures nothing and therefore holds no reference
    // to this fixture.
    quelvar::core::set_failure_reason([](int status, std::string_view error) { return tk::failure_reason(status, error); });
  }
  void TearDown() override { quelvar::core::set_failure_reason(nullptr); }

  // A signature as /sign-pdf runs it, with the document and fields of a row.
  static Outcome sign(const std::string& pdf_bytes, const std::string& fingerprint, const std::string& tsa = "",
                      nlohmann::json appearance = nullptr) {
    // A module found for an earlier case stays cached for just under two seconds; clearing it
    // makes this run search again.
    tk::clear_dll_cache();
    quelvar::core::Response res;
    ::testing::internal::CaptureStdout();
    try {
      // A named local that outlives the call, so the PIN stays valid however args holds it.
      const std::string pin = PIN;
      quelvar::pdfsign::sign_pdf_args args{.pdf_bytes = pdf_bytes, .pin = pin};
      args.cert_fingerprint = fingerprint;
      args.tsa_url = tsa;
      args.appearance = std::move(appearance);
      quelvar::pdfsign::_sign_pdf_bytes(args);
      // Reached only when signing did not throw. A row that expects a refusal then fails on 200
      // against 400.
      res.status = 200;
    } catch (const std::exception& e) {
      // Turns the exception into status and reason. Catching it here also lets the captured stdout
      // be released below on the failure path.
      quelvar::pdfsign::send_signing_failure(res, e);
    }
    ::testing::internal::GetCapturedStdout();
    return outcome_of(res);
  }

  // A /decrypt of `file` as the page sends it.
  static Outcome decrypt(const std::string& file) {
    tk::clear_dll_cache();
    quelvar::core::RequestHead raw;
    // The same string goes into the header and the body; if they differed, the form would not
    // parse and the wrong failure would be tested.
    const std::string boundary = "quelvar-reason-boundary";
    raw.headers.emplace("Content-Type", "multipart/form-data; boundary=" + boundary);
    quelvar::core::Request req(raw, multipart({{"pin", PIN}}, file, boundary));
    quelvar::core::Response res;
    ::testing::internal::CaptureStdout();
    quelvar::encbox::decrypt_endpoint(req, res);
    ::testing::internal::GetCapturedStdout();
    return outcome_of(res);
  }
};

// Takes the configuration by value, so the caller's base stays as it was. The flag list is
// replaced as a whole, which is why the four ordinary flags are repeated beside the extra one.
json with_flag(json cfg, const char* flag) {
  cfg["slots"][0]["flags"] = {"CKF_RNG", "CKF_LOGIN_REQUIRED", "CKF_USER_PIN_INITIALIZED", "CKF_TOKEN_INITIALIZED",
                              flag};
  return cfg;
}

// Adds one rule: the first call of fn returns rv, and with pull the token goes away too. The outer
// braces make an array of one rule, the inner pairs its object.
json failing(json cfg, const char* fn, const char* rv, bool pull = false) {
  cfg["failures"] = {{{"fn", fn}, {"rv", rv}, {"times", 1}, {"pull_token", pull}}};
  return cfg;
}

}  // namespace

TEST_F(ReasonTable, EveryFailureReplyNamesItsReason) {
  const json base = base_config();
  json no_token = base;
  no_token["slots"][0]["token_present"] = false;
  json no_key = base;
  no_key["slots"][0]["objects"] = {ts::FakeModule::cert_object(cert(), "01", "Firma")};
  json wrong_key = base;
  // The foreign key carries the same id "01" and label "Firma" as the certificate, so a lookup by
  // either finds it and only a comparison with the certificate's public key can tell them apart.
  wrong_key["slots"][0]["objects"] = {ts::FakeModule::cert_object(cert(), "01", "Firma"),
                                      ts::FakeModule::key_object(ts::issue_cert({.cn = "Otra Clave"}), "01", "Firma")};

  struct TokenRow {
    const char* fault;
    json config;
    std::string pin;
    std::vector<std::pair<Op, std::pair<int, std::string_view>>> replies;
  };
  // Spreads one reason over four operations: all(400, rs::PIN_LOCKED) expects 400 from signing,
  // 500 from the challenge and 400 from decrypting and co-signing.
  const auto all = [](int sign_status, std::string_view r) {
    return std::vector<std::pair<Op, std::pair<int, std::string_view>>>{{Op::SignPdf, {sign_status, r}},
                                                                        {Op::Challenge, {500, r}},
                                                                        {Op::Decrypt, {400, r}},
                                                                        {Op::CoSign, {400, r}}};
  };
  // Rows list their replies by hand when the statuses differ from all(), as for the absent token,
  // where decrypting gives 500, or when only some operations are tried, as for faults in C_Sign or
  // C_Decrypt.
  const TokenRow token_rows[] = {
      {"wrong PIN", base, "000000", all(400, rs::PIN_INCORRECT)},
      {"last PIN try", with_flag(base, "CKF_USER_PIN_FINAL_TRY"), PIN, all(400, rs::PIN_FINAL_TRY)},
      {"PIN locked", with_flag(base, "CKF_USER_PIN_LOCKED"), PIN, all(400, rs::PIN_LOCKED)},
      {"C_Login says locked", failing(base, "C_Login", "CKR_PIN_LOCKED"), PIN, all(400, rs::PIN_LOCKED)},
      {"PIN expired", failing(base, "C_Login", "CKR_PIN_EXPIRED"), PIN, all(400, rs::PIN_EXPIRED)},
      {"PIN of a wrong length", failing(base, "C_Login", "CKR_PIN_LEN_RANGE"), PIN, all(400, rs::PIN_INVALID)},
      {"token absent",
       no_token,
       PIN,
       {{Op::SignPdf, {400, rs::TOKEN_ABSENT}},
        {Op::Challenge, {500, rs::TOKEN_ABSENT}},
        {Op::Decrypt, {500, rs::TOKEN_ABSENT}},
        {Op::CoSign, {400, rs::TOKEN_ABSENT}}}},
      {"token pulled at the key's use",
       failing(base, "C_Sign", "CKR_DEVICE_REMOVED", true),
       PIN,
       {{Op::SignPdf, {400, rs::TOKEN_REMOVED}}, {Op::Challenge, {500, rs::TOKEN_REMOVED}}}},
      {"token pulled at the unwrap",
       failing(base, "C_Decrypt", "CKR_DEVICE_REMOVED", true),
       PIN,
       {{Op::Decrypt, {400, rs::TOKEN_REMOVED}}, {Op::CoSign, {400, rs::TOKEN_REMOVED}}}},
      {"token fails at the login", failing(base, "C_Login", "CKR_GENERAL_ERROR"), PIN,
       {{Op::Challenge, {500, rs::TOKEN_ERROR}}, {Op::SignPdf, {400, rs::TOKEN_ERROR}}}},
      {"certificate without its key", no_key, PIN, {{Op::Challenge, {500, rs::CERT_NOT_FOUND}}}},
      {"a key that is not the certificate's", wrong_key, PIN,
       {{Op::Challenge, {500, rs::KEY_MISMATCH}}, {Op::SignPdf, {400, rs::KEY_MISMATCH}}}},
  };
  for (const auto& row : token_rows) {
    fake_->set_config(row.config);
    for (const auto& [op, want] : row.replies) {
      SCOPED_TRACE(std::string(row.fault) + ", " + op_name(op));
      fake_->set_config(row.config);  // rule counts and pulled tokens start afresh
      const Outcome got = run(op, row.pin);
      EXPECT_EQ(got.status, want.first) << got.error;
      EXPECT_EQ(got.reason, want.second) << got.error << " | " << got.debug;
    }
  }

  // The signing road's other refusals, on a healthy token.
  fake_->set_config(base);
  // The fingerprint of the certificate on the token, so that the rows using it get past the
  // certificate choice and fail for their own cause.
  const std::string fp = cert().fingerprint;
  ts::TempDir dir;
  ts::write_file(dir.file("plain.pdf"), pdf());
  // Needs the qpdf program. User password "u", owner password "o", 256-bit encryption.
  ts::run_command({"qpdf", "--encrypt", "u", "o", "256", "--", dir.file("plain.pdf"), dir.file("enc.pdf")});
  const std::string locked_pdf = quelvar::signtest::make_pdf(1, 1);
  struct SignRow {
    const char* what;
    std::function<Outcome()> run;
    std::string_view reason;
  };
  // The lambdas capture locals by reference and run in the loop below, so a failure there is
  // reported under its own row's trace. The time-stamp row points at loopback and sends nothing
  // off the machine.
  const SignRow sign_rows[] = {
      {"a certificate not on the token", [&] { return sign(pdf(), std::string(64, 'a')); }, rs::CERT_NOT_FOUND},
      {"an encrypted PDF", [&] { return sign(ts::read_file(dir.file("enc.pdf")), fp); }, rs::PDF_ENCRYPTED},
      {"a certified PDF", [&] { return sign(locked_pdf, fp); }, rs::PDF_CERTIFIED},
      {"not a PDF", [&] { return sign("no soy un PDF", fp); }, rs::PDF_DAMAGED},
      {"a page beyond the last",
       [&] { return sign(pdf(), fp, "", {{"page", 9}, {"x", 40}, {"y", 40}, {"w", 200}, {"h", 60}}); },
       rs::PAGE_OUT_OF_RANGE},
      {"a time-stamp service that does not answer", [&] { return sign(pdf(), fp, "http://127.0.0.1:9/tsa"); },
       rs::TSA_FAILED},
  };
  for (const auto& row : sign_rows) {
    SCOPED_TRACE(row.what);
    const Outcome got = row.run();
    EXPECT_EQ(got.status, 400) << got.error;
    EXPECT_EQ(got.reason, row.reason) << got.error << " | " << got.debug;
  }

  // Containers: one for somebody else, one whose header is broken.
  const ts::IssuedCert other = ts::issue_cert({.cn = "Otra Persona"});
  // Encrypted for one certificate that is not the fake token's, so the container is well formed
  // and only the recipient is wrong: 403, not the 400 of the broken one.
  const std::string for_other =
      quelvar::encbox::_encrypt_for_recipients(
          "x", nlohmann::ordered_json::array({{{"cert_der_b64", other.der_b64}, {"fingerprint", other.fingerprint}}}),
          "x.txt", std::nullopt)
          .str();
  const std::string broken = container().substr(0, 12);  // cut inside its header
  const Outcome not_mine = decrypt(for_other);
  EXPECT_EQ(not_mine.status, 403);
  EXPECT_EQ(not_mine.reason, rs::NOT_RECIPIENT);
  const Outcome damaged = decrypt(broken);
  EXPECT_EQ(damaged.status, 400);
  EXPECT_EQ(damaged.reason, rs::CONTAINER_INVALID) << damaged.error;

  // The guards in front of every endpoint.
  quelvar::core::RequestHead foreign;
  foreign.headers.emplace("Origin", "https://ajeno.example");
  // One Response per guard, so no reason can be left over from another refusal.
  quelvar::core::Response refused, limited, too_large;
  EXPECT_FALSE(quelvar::core::_origin_guard(foreign, refused));
  // With a limit of 0 the very first call is already over it, so no loop is needed.
  EXPECT_FALSE(quelvar::core::_helper_rate_limit("reason-table", 0, 60, limited));
  // Called directly, which avoids building a body above the size limit.
  quelvar::core::helper_file_too_large(too_large);
  EXPECT_EQ(outcome_of(refused).reason, rs::ORIGIN_REFUSED);
  EXPECT_EQ(outcome_of(limited).reason, rs::RATE_LIMITED);
  EXPECT_EQ(outcome_of(too_large).reason, rs::TOO_LARGE);
}
