// Faults through the real helper binary on the fake module: the token pulled
// during each operation, with the user's sentence end to end and the helper
// serving on; module finalisation by other requests while a signature is
// under way; /shutdown during one; wrong PINs sent together by all three
// operations.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <thread>

#include "fault_support.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"

namespace tk = quelvar::token;
using namespace quelvar::faulttest;

namespace {

const std::string ORIGIN = "http://127.0.0.1:5050";

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  json json_body;
  std::string error() const { return json_body.is_object() ? json_body.value("error", std::string()) : ""; }
};

httplib::Client client() {
  httplib::Client c("127.0.0.1", 5099);
  c.set_read_timeout(30);
  c.set_write_timeout(30);
  return c;
}

Reply reply_of(const httplib::Result& r) {
  if (!r) return {};
  return {r->status, r->body, json::parse(r->body, nullptr, false)};
}

httplib::MultipartFormDataItems form_of(const std::string& file, const std::string& pin,
                                        std::vector<std::pair<std::string, std::string>> fields = {}) {
  httplib::MultipartFormDataItems items{{"file", file, "doc.bin", "application/octet-stream"}, {"pin", pin, "", ""}};
  for (auto& [k, v] : fields) items.push_back({k, v, "", ""});
  return items;
}

// One request of an operation, as the web page sends it.
Reply request(Op op, const std::string& pin = PIN) {
  auto c = client();
  switch (op) {
    case Op::SignPdf:
      return reply_of(c.Post("/sign-pdf", {{"Origin", ORIGIN}},
                             form_of(FaultFixture::pdf(), pin,
                                     {{"cert_fingerprint", FaultFixture::cert().fingerprint}, {"tsa_url", " "}})));
    case Op::Challenge:
      return reply_of(c.Post(
          "/sign-challenge", {{"Origin", ORIGIN}},
          json{{"nonce", "n-42"}, {"pin", pin}, {"cert_fingerprint", FaultFixture::cert().fingerprint}}.dump(),
          "application/json"));
    case Op::Decrypt:
      return reply_of(c.Post("/decrypt", {{"Origin", ORIGIN}}, form_of(FaultFixture::container(), pin)));
    case Op::CoSign:
      return reply_of(c.Post("/decrypt-sign-encrypt", {{"Origin", ORIGIN}},
                             form_of(FaultFixture::sealed_pdf(), pin,
                                     {{"cert_fingerprint", FaultFixture::cert().fingerprint},
                                      {"tsa_url", " "},
                                      {"extra_recipients_json", FaultFixture::recipients().dump()}})));
  }
  return {};
}

bool signed_ok(Op op, const Reply& r) {
  if (r.status != 200) return false;
  switch (op) {
    case Op::SignPdf: return r.body.rfind(FaultFixture::pdf(), 0) == 0 && r.body.size() > FaultFixture::pdf().size();
    case Op::Challenge: return r.json_body.value("ok", false) && !r.json_body.value("signature_b64", "").empty();
    case Op::Decrypt: return r.body == CONTENT;
    case Op::CoSign: return r.body.rfind("CRBX", 0) == 0;
  }
  return false;
}

Reply status() { return reply_of(client().Get("/status", {{"Origin", ORIGIN}})); }

class HelperOnFake : public FaultFixture {
 public:
  void SetUp() override {
    FaultFixture::SetUp();
    container();  // sealed before the helper starts
    sealed_pdf();
    helper_ = std::make_unique<ts::HelperProcess>(
        QUELVAR_HELPER_BIN, std::map<std::string, std::string>{{"HELPER_PKCS11_MODULES", ts::FakeModule::module_path()}});
    ASSERT_TRUE(helper_->wait_until_listening()) << helper_->output();
  }

  // Waits until the helper has let go of the module (a reply leaves before
  // the request's last release), so that the counters are final.
  ts::Counters settled_counters() {
    ts::Counters n = fake_->counters();
    for (int i = 0; i < 100 && (n.initialize != n.finalize || n.open_sessions() != 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      n = fake_->counters();
    }
    return n;
  }

  // Waits until the operation sent on another thread has logged in: its next
  // slow call (C_Sign or C_Decrypt, which wait before they count) is then
  // under way.
  void wait_for_login() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fake_->counters().logins < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(fake_->counters().logins, 1) << helper_->output();
  }

  std::unique_ptr<ts::HelperProcess> helper_;
};

}  // namespace

// The token pulled at the login and at the key's use, for each operation:
// the sentence of that step reaches the page, nothing stays open, /status
// still answers, and once the token is back the same request succeeds.
TEST_F(HelperOnFake, TokenPulledMidOperation) {
  const std::string gone_login =
      tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_DEVICE_REMOVED));  // "El token se desconectó ... [CKR_DEVICE_REMOVED]"
  struct Case {
    Op op;
    const char* fn;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {Op::SignPdf, "C_Login", 400, tk::TOKEN_GONE_MESSAGE},
      {Op::SignPdf, "C_Sign", 400, tk::TOKEN_GONE_MESSAGE},
      {Op::Challenge, "C_Login", 500, gone_login},
      {Op::Challenge, "C_Sign", 500, "CKR_DEVICE_REMOVED (0x00000032)"},
      {Op::Decrypt, "C_Login", 400, quelvar::encbox::DECRYPT_FAILED_TEXT},
      {Op::Decrypt, "C_Decrypt", 400, quelvar::encbox::DECRYPT_FAILED_TEXT},
      {Op::CoSign, "C_Decrypt", 400, tk::TOKEN_GONE_MESSAGE},
      {Op::CoSign, "C_Sign", 400, tk::TOKEN_GONE_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(op_name(c.op)) + ", token pulled at " + c.fn);
    json cfg = base_config();
    cfg["failures"] = {{{"fn", c.fn}, {"rv", "CKR_DEVICE_REMOVED"}, {"times", 1}, {"pull_token", true}}};
    fake_->set_config(cfg);
    fake_->reset_counters();
    const Reply r = request(c.op);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error) << r.body;
    ts::Counters n = settled_counters();
    EXPECT_EQ(n.open_sessions(), 0);
    EXPECT_EQ(n.left_open, 0);
    EXPECT_EQ(n.initialize, n.finalize);
    // A refused C_Login counts as "refused"; after a pull at the unwrap the
    // co-signature's signing never logs in.
    const int logins_before = std::string(c.fn) == "C_Login" ? 0 : std::string(c.fn) == "C_Sign" ? logins_of(c.op) : 1;
    EXPECT_EQ(n.logins, logins_before);

    const Reply s = status();
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.json_body.value("ok", false), true) << s.body;
    EXPECT_EQ(s.json_body["token_present"], false) << s.body;

    fake_->set_config(base_config());  // the token is back
    const Reply again = request(c.op);
    EXPECT_TRUE(signed_ok(c.op, again)) << again.status << " " << again.body.substr(0, 300);
  }
  EXPECT_TRUE(helper_->running());
}

// Other requests load and release the module while a key is at work (a
// slow C_Sign or C_Decrypt): /status polling, /slots, a signature refused
// before its login, a container that is not for this token. None of them
// may finalise the module under the working request's feet.
TEST_F(HelperOnFake, OtherRequestsReleasingTheModuleDuringASignature) {
  const ts::IssuedCert other = ts::issue_cert({.cn = "Otra Persona"});
  const std::string not_for_me = [&] {
    nlohmann::ordered_json r = {{"cert_der_b64", other.der_b64}, {"fingerprint", other.fingerprint}};
    return quelvar::encbox::_encrypt_for_recipients("x", nlohmann::ordered_json::array({r}), "x.txt", std::nullopt)
        .str();
  }();
  for (Op op : ALL_OPS) {
    SCOPED_TRACE(op_name(op));
    json cfg = base_config();
    // Each of the two calls (length, then the result) waits.
    cfg["delays_ms"] = {{"C_Sign", 400}, {"C_Decrypt", 400}};
    fake_->set_config(cfg);
    fake_->reset_counters();

    Reply slow;
    std::thread signing([&] { slow = request(op); });
    wait_for_login();  // then waiting in C_Sign / C_Decrypt
    std::vector<Reply> others;
    for (int i = 0; i < 3; ++i) {
      others.push_back(status());
      others.push_back(reply_of(client().Get("/slots", {{"Origin", ORIGIN}})));
    }
    const Reply refused = reply_of(client().Post(
        "/sign-pdf", {{"Origin", ORIGIN}}, form_of(pdf(), PIN, {{"cert_fingerprint", std::string(64, 'a')}, {"tsa_url", " "}})));
    const Reply forbidden = reply_of(client().Post("/decrypt", {{"Origin", ORIGIN}}, form_of(not_for_me, PIN)));
    signing.join();

    EXPECT_TRUE(signed_ok(op, slow)) << slow.status << " " << slow.body.substr(0, 300);
    for (const Reply& r : others) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.json_body.value("ok", false), true) << r.body;
    }
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json_body.value("_debug", ""), "UserMessageError: No encontré el certificado seleccionado en el token")
        << refused.body;
    EXPECT_EQ(forbidden.status, 403) << forbidden.body;
    const ts::Counters n = settled_counters();
    EXPECT_EQ(n.open_sessions(), 0);
    EXPECT_EQ(n.left_open, 0);
    EXPECT_EQ(n.initialize, n.finalize);
    EXPECT_EQ(n.logins, logins_of(op));
    EXPECT_EQ(n.signs, op == Op::Decrypt ? 0 : 1);
    EXPECT_EQ(n.decrypts, op == Op::Decrypt || op == Op::CoSign ? 1 : 0);
  }
}

// /shutdown while a signature waits in C_Sign: the helper ends with code 0
// as it always does, it does not crash on the way out.
TEST_F(HelperOnFake, ShutdownDuringASignature) {
  json cfg = base_config();
  cfg["delays_ms"] = {{"C_Sign", 800}};
  fake_->set_config(cfg);
  Reply slow;
  fake_->reset_counters();
  std::thread signing([&] { slow = request(Op::SignPdf); });
  wait_for_login();  // then waiting in C_Sign
  auto r = client().Post("/shutdown", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(helper_->wait_exit(std::chrono::seconds(5)), std::optional<int>(0)) << helper_->output();
  signing.join();
  EXPECT_EQ(slow.status, 0);  // the connection went with the process
}

// Wrong PINs sent together by every operation (two requests of each, the
// co-signature's at its unwrap) on a
// token with all its three tries: the safeguard reads the flags under the
// login lock, so at most two tries go and the last one stays.
TEST_F(HelperOnFake, ConcurrentWrongPinsKeepTheLastTry) {
  json cfg = base_config();
  cfg["slots"][0]["pin_tries"] = 3;
  cfg["delays_ms"] = {{"C_Login", 100}};
  fake_->set_config(cfg);
  fake_->reset_counters();
  std::vector<std::pair<Op, Reply>> replies;
  for (Op op : ALL_OPS)
    for (int i = 0; i < 2; ++i) replies.push_back({op, {}});
  std::vector<std::thread> threads;
  for (auto& [op, reply] : replies) threads.emplace_back([&, op = op] { reply = request(op, "000000"); });
  for (auto& t : threads) t.join();

  const ts::Counters n = settled_counters();
  EXPECT_EQ(n.logins, 2) << "two tries may go, the third is the last";
  EXPECT_EQ(n.open_sessions(), 0);
  EXPECT_EQ(n.left_open, 0);
  EXPECT_EQ(n.initialize, n.finalize);
  const std::string wrong_pin_challenge = tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_PIN_INCORRECT));
  const std::string wrong_pin_signing = tk::friendly_signing_error(wrong_pin_challenge);
  const std::string final_signing = tk::friendly_signing_error(std::string(tk::PIN_FINAL_TRY_MESSAGE));
  for (const auto& [op, r] : replies) {
    SCOPED_TRACE(op_name(op));
    const std::set<std::string> allowed =
        op == Op::SignPdf || op == Op::CoSign || op == Op::Decrypt ? std::set<std::string>{wrong_pin_signing, final_signing}
                              : std::set<std::string>{wrong_pin_challenge, tk::PIN_FINAL_TRY_MESSAGE};
    EXPECT_TRUE(allowed.count(r.error())) << r.status << " " << r.body;
  }
  // The right PIN now meets the last-try refusal (the helper's module
  // counts the tries): the token is not locked.
  EXPECT_EQ(request(Op::Challenge).error(), tk::PIN_FINAL_TRY_MESSAGE);
}
