// /slots, /certs and /sign-challenge through the real helper binary.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "support/testsupport.hpp"

namespace ts = quelvar::testsupport;
using nlohmann::json;

namespace {

// Sent by post_challenge and get, which makes them look like the page. The helper counts callers
// without this header separately, which the rate-limit test relies on.
const std::string ORIGIN = "http://127.0.0.1:5050";

// Starts the real helper binary with its modules taken from the environment and returns once it
// listens. The caller must keep the pointer for the whole test, since it owns the process. The
// port is fixed in client(), so two of these tests cannot run side by side on one machine.
std::unique_ptr<ts::HelperProcess> start_helper(const std::string& modules) {
  auto h = std::make_unique<ts::HelperProcess>(QUELVAR_HELPER_BIN,
                                               std::map<std::string, std::string>{{"HELPER_PKCS11_MODULES", modules}});
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one. A helper that failed to start is reported here with its
  // output, and the requests that follow then fail as well.
  EXPECT_TRUE(h->wait_until_listening()) << h->output();
  return h;
}

// A new client for each request, so the threads of the double-click test share no connection and
// their requests can overlap.
httplib::Client client() {
  httplib::Client c("127.0.0.1", 5099);
  // A request that gets no answer within 30 seconds yields an empty result, which the functions
  // below turn into a Reply with status 0.
  c.set_read_timeout(30);
  return c;
}

struct Reply {
  // Stays 0 when no HTTP answer came. No real status has that value, so the status checks fail
  // visibly instead of an empty result being read.
  int status = 0;
  json body;
};

// Takes the body as raw text and not as JSON, so that tests can send empty, malformed or wrongly
// typed input exactly as written.
Reply post_challenge(const std::string& body) {
  auto r = client().Post("/sign-challenge", {{"Origin", ORIGIN}}, body, "application/json");
  if (!r) return {};
  // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
  // throwing out of the helper function, and comparing it with an expected object fails.
  return {r->status, json::parse(r->body, nullptr, false)};
}

Reply get(const std::string& path) {
  auto r = client().Get(path, {{"Origin", ORIGIN}});
  if (!r) return {};
  return {r->status, json::parse(r->body, nullptr, false)};
}

// Decodes standard base64, giving an empty vector when OpenSSL rejects the input. The output
// buffer is as long as the input, more than the three bytes needed for every four characters.
std::vector<unsigned char> unbase64(const std::string& b64) {
  std::vector<unsigned char> out(b64.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they have to be cut off. For "QUI="
  // it returns 3, one '=' is found, and the result is resized to the 2 bytes "AB". Left in place,
  // an extra byte would spoil a signature.
  size_t pad = 0;
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Checks a signature with OpenSSL directly, using the public key in the returned certificate and
// SHA-256 over the bytes of data. A certificate that cannot be parsed gives false, not a crash:
// key stays null, the chain of && stops there, and the free functions accept null.
bool verifies(const std::vector<unsigned char>& cert_der, const std::string& data, const std::vector<unsigned char>& sig) {
  // d2i_X509 moves the pointer it is given, so it gets a copy and not the vector's own data
  // pointer.
  const unsigned char* p = cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  // X509_get_pubkey hands out a reference of its own, which is why key is freed separately from x.
  EVP_PKEY* key = x ? X509_get_pubkey(x) : nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(x);
  return ok;
}

}  // namespace

TEST(TokenHttp, ChallengeSignedByTheChosenCertificate) {
  // Comes before the SoftHsm object is built, so a machine without SoftHSM2 skips the test instead
  // of failing in the set-up.
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  const unsigned long slot_a = hsm.add_token("Token A");
  const unsigned long slot_b = hsm.add_token("Token B");
  ts::IssuedCert cert_a = ts::issue_cert({.cn = "Titular A"});
  ts::IssuedCert cert_b = ts::issue_cert({.cn = "Titular B", .serial_number = "CUIT 27111222333"});
  hsm.import("Token A", "123456", cert_a, "a1", "Firma A");
  hsm.import("Token B", "123456", cert_b, "b2", "Firma B");
  auto helper = start_helper(ts::SoftHsm::module_path());

  // The certificate of the later slot signs, and the reply names that
  // slot's token, not the first one listed.
  const ts::IssuedCert& later = slot_a < slot_b ? cert_b : cert_a;
  const std::string first_label = slot_a < slot_b ? "Token A" : "Token B";
  const std::string later_label = slot_a < slot_b ? "Token B" : "Token A";
  // Characters of two and three bytes in UTF-8 make sure that the signature covers the nonce's
  // bytes as sent, with no re-encoding on the way.
  const std::string nonce = "desafío-ñandú-€-" + std::to_string(slot_a);
  // Rewrites the fingerprint in upper case with a colon between bytes, so "ab12" becomes "AB:12".
  // The helper must match this form too. The loop reads two characters at a time and so needs an
  // even length.
  std::string fp_upper;
  for (size_t i = 0; i < later.fingerprint.size(); i += 2)
    fp_upper += (i ? ":" : "") + std::string{static_cast<char>(std::toupper(later.fingerprint[i])),
                                             static_cast<char>(std::toupper(later.fingerprint[i + 1]))};
  Reply r = post_challenge(json{{"nonce", nonce}, {"pin", "123456"}, {"cert_fingerprint", fp_upper}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump() << helper->output();
  EXPECT_EQ(r.body["ok"], true);
  // The certificate in the reply must be the chosen one, byte for byte; the next check alone would
  // also pass for another certificate with its own key.
  EXPECT_EQ(r.body["cert_der_b64"], later.der_b64);
  EXPECT_TRUE(verifies(unbase64(r.body["cert_der_b64"]), nonce, unbase64(r.body["signature_b64"])));
  // The counter-check: with one space added to the nonce the same signature must fail, which
  // proves that verifies() does not accept just anything.
  EXPECT_FALSE(verifies(unbase64(r.body["cert_der_b64"]), nonce + " ", unbase64(r.body["signature_b64"])));
  EXPECT_EQ(r.body["token_label"], later_label);
  EXPECT_TRUE(r.body["token_serial"].is_string());
  // Looked at after a login that used this PIN, so the helper has had the chance to write it.
  EXPECT_EQ(helper->output().find("123456"), std::string::npos) << "the PIN reached the log";

  // Wrong PIN: the sentence with the CKR name, status 500.
  r = post_challenge(json{{"nonce", "n"}, {"pin", "999999"}}.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"],
            "PIN incorrecto. Atención: varios intentos fallidos seguidos pueden BLOQUEAR el token de forma "
            "permanente. Verifique su PIN antes de reintentar. [CKR_PIN_INCORRECT]");

  // 16 hexadecimal digits match nothing.
  r = post_challenge(json{{"nonce", "n"}, {"pin", "123456"}, {"cert_fingerprint", later.fingerprint.substr(0, 16)}}.dump());
  EXPECT_EQ(r.status, 500);
  // rfind with position 0 only matches at the very start, giving 0 or npos. The message may
  // therefore go on after this sentence without failing the test.
  EXPECT_EQ(r.body["error"].get<std::string>().rfind(
                "No se encontró el certificado con fingerprint " + later.fingerprint.substr(0, 16) + "... en el token.",
                0),
            0u)
      << r.body.dump();

  // /slots and /certs over the same tokens.
  Reply slots = get("/slots");
  EXPECT_EQ(slots.status, 200);
  EXPECT_EQ(slots.body["ok"], true);
  // The same token must come first in both lists, the one in the lower slot, which ties this check
  // to the choice of slot made above.
  EXPECT_EQ(slots.body["slots"][0]["label"], first_label);
  Reply certs = get("/certs");
  EXPECT_EQ(certs.status, 200);
  // ASSERT, because the next line reads the first element and would mean nothing with an empty
  // list.
  ASSERT_EQ(certs.body["certs"].size(), 2u) << certs.body.dump();
  EXPECT_EQ(certs.body["certs"][0]["token_label"], first_label);
  // A module named by HELPER_PKCS11_MODULES is shown as what it is.
  EXPECT_EQ(certs.body["provider"], "Módulo PKCS#11 configurado");
  EXPECT_EQ(slots.body["provider"], "Módulo PKCS#11 configurado");
}

TEST(TokenHttp, BadBodiesNeverReachTheToken) {
  ts::FakeModule fake;
  // A usable certificate is on the token, so a body that slipped through would find something to
  // work with and show up in the counter at the end.
  fake.add_cert(1, ts::issue_cert(), "01", "Firma");
  auto helper = start_helper(ts::FakeModule::module_path());
  // A refused body and the sentence it must get. The empty body, null, missing fields and empty
  // fields share one sentence; wrong syntax, a body that is no object and a field of the wrong
  // type each get a more exact one.
  struct Case {
    std::string body;
    std::string error;
  };
  // At most 10: the endpoint takes 10 requests a minute.
  const Case cases[] = {
      {"", "Faltan datos"},
      {"null", "Faltan datos"},
      {R"({"nonce": "", "pin": "123456"})", "Faltan datos"},
      {R"({"nonce": "abc", "pin": null})", "Faltan datos"},
      {R"({"nonce": "abc"})", "Faltan datos"},
      {"nonce=abc&pin=123456", "El cuerpo del pedido no es un JSON válido."},
      {R"(["abc", "123456"])", "El cuerpo del pedido debe ser un objeto JSON."},
      {R"({"nonce": 42, "pin": "123456"})", "El campo \"nonce\" debe ser un texto."},
      {R"({"nonce": "abc", "pin": 123456})", "El campo \"pin\" debe ser un texto."},
      {R"({"nonce": "abc", "pin": "123456", "cert_fingerprint": ["ab"]})",
       "El campo \"cert_fingerprint\" debe ser un texto."},
  };
  for (const auto& c : cases) {
    Reply r = post_challenge(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // The whole object is compared, so an additional field in the reply fails as well as a wrong
    // one.
    EXPECT_EQ(r.body, json({{"ok", false}, {"error", c.error}, {"reason", "bad_request"}})) << c.body;
  }
  // Checked once after all cases: the count covers the helper's whole run, so zero means that no
  // body led to the module being initialised, not even by way of a reply that looked right.
  EXPECT_EQ(fake.counters().initialize, 0) << "a refused body reached the token";
}

// A small body nested millions of levels deep is malformed input to the
// helper, not millions of values to build.
TEST(TokenHttp, DeeplyNestedBodyIsMalformed) {
  ts::FakeModule fake;
  auto helper = start_helper(ts::FakeModule::module_path());
  // Ten million bytes, with every bracket closed. The syntax is correct and only the depth is
  // extreme, so the refusal has to come from a limit and not from a missing bracket.
  const std::string body = std::string(5'000'000, '[') + std::string(5'000'000, ']');
  // Repeated to show that the helper survives: had the first body brought it down, the next
  // request would come back with status 0.
  for (int i = 0; i < 3; ++i) {
    Reply r = post_challenge(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, json({{"ok", false}, {"error", "El cuerpo del pedido no es un JSON válido."}, {"reason", "bad_request"}}));
  }
  // Linux keeps the highest resident memory of a process in VmHWM. Being a peak, it can be read
  // after the requests and still shows what they cost.
  const std::string status = ts::read_file("/proc/" + std::to_string(helper->pid()) + "/status");
  const auto at = status.find("VmHWM:");
  // Without this, a missing field would leave npos in the sum below and the number would be read
  // from the wrong place.
  ASSERT_NE(at, std::string::npos);
  // The 6 skips the length of "VmHWM:". stol then passes over the blanks and stops at the unit, so
  // a line ending in "51200 kB" gives 51200.
  const long peak_kb = std::stol(status.substr(at + 6));
  // The field is in kB, so the limit is 204800, or 200 MiB. That leaves room for the 10 MB body
  // itself but not for a value built per bracket.
  EXPECT_LT(peak_kb, 200 * 1024) << "peak resident memory of the helper";
  EXPECT_EQ(fake.counters().initialize, 0);
}

// The start-up check of the token layer loads nothing by a bare name: a
// library planted on the search path under any name it might try is never
// loaded, and the layer is reported available.
TEST(TokenHttp, StartUpCheckLoadsNothingFromTheSearchPath) {
  // Holds copies of a working module and must outlive the helper started below, whose library
  // search path points at it.
  ts::TempDir planted;
  for (const char* name : {"quelvar-no-such-module.so", "quelvar-no-such-module"})
    std::filesystem::copy_file(ts::FakeModule::module_path(), planted.path() + "/" + name);
  // Built directly and not through start_helper, which sets only the module variable. The
  // configured module does not exist, so the layer has to be reported available without any driver
  // being there.
  ts::HelperProcess helper(QUELVAR_HELPER_BIN, {{"LD_LIBRARY_PATH", planted.path()},
                                                {"HELPER_PKCS11_MODULES", "/nonexistent/quelvar-token-test.so"}});
  ASSERT_TRUE(helper.wait_until_listening()) << helper.output();
  EXPECT_NE(helper.output().find("   PKCS11 OK:    True\n"), std::string::npos) << helper.output();
  // The log line and the /status reply must agree on the same start-up check.
  EXPECT_EQ(get("/status").body["pkcs11_ok"], true);
}

// A double click on the login with a wrong PIN, on a token with two tries
// left: one answer is the wrong-PIN message, the other the last-try warning,
// and the token keeps its last try instead of locking.
TEST(TokenHttp, DoubleClickWithAWrongPinKeepsTheLastTry) {
  const ts::IssuedCert cert = ts::issue_cert({.cn = "Doble Clic"});
  // Three tries in all and two left: one wrong PIN leaves a single try, the state the helper must
  // refuse to use up. The 150 ms delay in C_Login keeps the first request busy long enough for the
  // second to arrive meanwhile.
  ts::FakeModule fake(json{{"slots",
                            {{{"id", 1},
                              {"label", "Fake"},
                              {"pin_tries", 3},
                              {"pin_tries_left", 2},
                              {"objects", {ts::FakeModule::cert_object(cert, "01", "Firma"),
                                           ts::FakeModule::key_object(cert, "01", "Firma")}}}}},
                           {"delays_ms", {{"C_Login", 150}}}});
  auto helper = start_helper(ts::FakeModule::module_path());
  const std::string last_try =
      "ATENCIÓN: al token le queda UN SOLO intento de PIN antes de bloquearse permanentemente. Verifique muy bien su "
      "PIN antes de continuar. Si no está seguro, cancele y confirme su PIN.";
  // Each thread writes its own element, and they are read only after both joins, so no lock is
  // needed.
  Reply replies[2];
  std::thread first([&] { replies[0] = post_challenge(R"({"nonce": "n", "pin": "000000"})"); });
  std::thread second([&] { replies[1] = post_challenge(R"({"nonce": "n", "pin": "000000"})"); });
  first.join();
  second.join();
  // Either request may get to the token first, so the answers are compared without regard to
  // order. A multiset also keeps duplicates, so two wrong-PIN answers would not pass.
  std::multiset<std::string> errors;
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 500) << r.body.dump();
    errors.insert(r.body.value("error", std::string()));
  }
  EXPECT_EQ(errors, (std::multiset<std::string>{
                        "PIN incorrecto. Atención: varios intentos fallidos seguidos pueden BLOQUEAR el token de forma "
                        "permanente. Verifique su PIN antes de reintentar. [CKR_PIN_INCORRECT]",
                        last_try}));
  // The proof that matters: the second request was refused without calling C_Login. Had it read
  // the tries before the first login finished, it would have seen 2, gone on, and used up the last
  // one.
  EXPECT_EQ(fake.counters().logins, 1);
  // The right PIN now meets the last-try warning, not a locked token.
  Reply after = post_challenge(R"({"nonce": "n", "pin": "123456"})");
  // Even the right PIN is refused at this point, because the helper cannot know that it is right
  // without spending the last try.
  EXPECT_EQ(after.status, 500);
  EXPECT_EQ(after.body["error"], last_try);
}

// The budget counts the requests that reach the token: refused input costs
// nothing (ten broken requests from a program on this PC once made the
// page's login a 429 for the rest of the minute), and callers without Origin
// have a budget of their own.
TEST(TokenHttp, EleventhChallengeWithinAMinuteIsRefused) {
  // No module exists, so an accepted request ends quickly in a 500. The status alone then tells an
  // accepted request from one over the budget, with no token involved. The whole test has to
  // finish within the minute that the budget covers.
  auto helper = start_helper("/nonexistent/quelvar-token-test.so");
  const std::string login = R"({"nonce": "n", "pin": "1"})";
  // Uses the overload without headers, the one way in these tests to call as a program that sends
  // no Origin. Returns 0 when there is no answer.
  auto without_origin = [](const std::string& body) {
    auto r = client().Post("/sign-challenge", body, "application/json");
    return r ? r->status : 0;
  };
  // Forty refused requests, twenty from each kind of caller, which is twice the budget of ten. If
  // even half of them counted, the valid logins below would meet a 429 too early.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(without_origin("x"), 400) << i;
    EXPECT_EQ(post_challenge("{}").status, 400) << i;
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(without_origin(login), 500) << i;  // no driver: it reached the token layer
  // The eleventh valid request of this caller. It is sent before the page's requests, so that
  // their success shows the two budgets to be separate.
  EXPECT_EQ(without_origin(login), 429);
  // The page's budget is whole.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post_challenge(login).status, 500) << i;
  Reply r = post_challenge(login);
  // Only now has the page used its own ten, and its eleventh gets the same limit.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, json({{"ok", false},
                          {"error", "Demasiados intentos. Esperá 1 minuto y probá de nuevo."},
                          {"reason", "rate_limited"}}));
}

// No module on disk: all three endpoints say it with the same code, help
// and options; the login's sentence has no colon left hanging when no
// download address is known.
TEST(TokenHttp, NoDriverSaidTheSameWayByAllThreeEndpoints) {
  auto helper = start_helper("/nonexistent/quelvar-token-test.so");
  Reply slots = get("/slots");
  // The two listing endpoints report a missing driver with status 200 and ok false, while the
  // login uses 500. Only the fields compared in the loop are common to all three.
  EXPECT_EQ(slots.status, 200);
  EXPECT_EQ(slots.body["ok"], false);
  Reply certs = get("/certs");
  EXPECT_EQ(certs.status, 200);
  EXPECT_EQ(certs.body["error"], slots.body["error"]);
  // An empty list and not an absent field, so a page that loops over certs needs no special case.
  EXPECT_EQ(certs.body["certs"], json::array());
  Reply sign = post_challenge(R"({"nonce": "n", "pin": "1"})");
  EXPECT_EQ(sign.status, 500);
  for (const auto& [name, r] : {std::pair{"/slots", slots}, {"/certs", certs}, {"/sign-challenge", sign}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.body["ok"], false);
    EXPECT_EQ(r.body["error_code"], "DRIVER_NOT_FOUND");
    EXPECT_EQ(r.body["reason"], "driver_not_found");
    EXPECT_EQ(r.body["help_message"], slots.body["help_message"]);
    // The field is optional. Where it is absent, value() supplies null, so the check passes only
    // if both replies carry the same options or neither has any.
    EXPECT_EQ(r.body.value("options", json()), slots.body.value("options", json()));
  }
  const std::string help = slots.body["help_message"];
  const std::string said = sign.body["error"];
  if (slots.body.value("download_url", json()).is_string()) {
    // The help text ends in a colon because an address is meant to follow it. With help "X:" the
    // login says "X: " and then the address; without one it says "X.".
    EXPECT_EQ(said, help + " " + slots.body["download_url"].get<std::string>());
  } else {
    ASSERT_EQ(help.back(), ':');
    EXPECT_EQ(said, help.substr(0, help.size() - 1) + ".");
  }
}

// /status, /slots and /certs give one answer about the token's presence,
// also when the module still lists a slot whose token cannot be opened (the
// token's files removed under SoftHSM2).
TEST(TokenHttp, OnePresenceAnswerOnEveryEndpoint) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  hsm.add_token("Token P");
  hsm.import("Token P", "123456", ts::issue_cert({.cn = "Presente"}), "01", "Firma");
  auto helper = start_helper(ts::SoftHsm::module_path());
  // The same helper serves both rounds, so it has to notice the removal while running. The round
  // with the token comes first, since the second deletes its files.
  for (const bool plugged : {true, false}) {
    SCOPED_TRACE(plugged ? "token there" : "token files removed");
    if (!plugged) {
      // Removes what lies inside the tokens directory and leaves the directory itself in place.
      for (const auto& entry : std::filesystem::directory_iterator(hsm.dir() + "/tokens"))
        std::filesystem::remove_all(entry.path());
    }
    // The discovery cache may answer for up to 2 s more.
    Reply status = get("/status");
    // Asks again every 100 ms until /status agrees, for 5 seconds at most, which is longer than
    // the cache lasts. If time runs out the loop simply ends and the expectations below report the
    // failure. The other endpoints are asked only afterwards, so an old cached answer is not
    // mistaken for a disagreement.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         status.body["token_present"] != plugged && std::chrono::steady_clock::now() < until; status = get("/status"))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Reply slots = get("/slots");
    Reply certs = get("/certs");
    EXPECT_EQ(status.body["token_present"], plugged) << status.body.dump();
    EXPECT_EQ(slots.body["ok"], plugged) << slots.body.dump();
    EXPECT_EQ(certs.body["ok"], plugged) << certs.body.dump();
    if (!plugged) {
      EXPECT_EQ(slots.body["reason"], "token_absent");
      EXPECT_EQ(certs.body["reason"], "token_absent");
    }
  }
}

TEST(TokenHttp, PinFlagsOverHttpAndNothingLeftOpen) {
  ts::IssuedCert cert = ts::issue_cert({.cn = "Falso"});
  // Builds a token that differs only in the one PIN flag given. Both halves of the test then use
  // the same certificate, key and PIN, and a different outcome can only come from the flag.
  auto config_with = [&](const std::string& flag) {
    json slot = {{"id", 1},
                 {"label", "Fake"},
                 {"serial", "F1"},
                 {"flags", {"CKF_RNG", "CKF_LOGIN_REQUIRED", "CKF_USER_PIN_INITIALIZED", "CKF_TOKEN_INITIALIZED", flag}},
                 {"objects", {ts::FakeModule::cert_object(cert, "01", "Firma"), ts::FakeModule::key_object(cert, "01", "Firma")}}};
    return json{{"slots", {slot}}};
  };
  ts::FakeModule fake(config_with("CKF_USER_PIN_COUNT_LOW"));
  auto helper = start_helper(ts::FakeModule::module_path());

  Reply r = post_challenge(R"({"nonce": "n", "pin": "123456"})");
  // A low count of tries is only a hint, so the login goes ahead and succeeds.
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["token_label"], "Fake");
  EXPECT_EQ(r.body["token_serial"], "F1");
  // The warning's internal marker must not reach the caller anywhere in the reply, so the whole
  // text is searched.
  EXPECT_EQ(r.body.dump().find("AVISO_SUAVE"), std::string::npos);

  auto n = fake.counters();
  EXPECT_EQ(n.logins, 1);
  EXPECT_EQ(n.open_sessions(), 0);
  // Each C_Initialize must be matched by a C_Finalize. Together with the session count this shows
  // that nothing is left behind in a helper that keeps running.
  EXPECT_EQ(n.initialize, n.finalize);

  fake.set_config(config_with("CKF_USER_PIN_FINAL_TRY"));
  // Done after the change of configuration, so that the counts below belong to the second request
  // alone.
  fake.reset_counters();
  r = post_challenge(R"({"nonce": "n", "pin": "123456"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"],
            "ATENCIÓN: al token le queda UN SOLO intento de PIN antes de bloquearse permanentemente. Verifique muy "
            "bien su PIN antes de continuar. Si no está seguro, cancele y confirme su PIN.");
  n = fake.counters();
  // The PIN sent was the right one, so a login would have succeeded. Zero shows that the flag was
  // read and the request refused before the token was asked.
  EXPECT_EQ(n.logins, 0);
  EXPECT_EQ(n.open_sessions(), 0);
  EXPECT_EQ(n.initialize, n.finalize);
}

// ---- keys of either kind ------------------------------------------------------

// A login with a P-256 and a P-384 key: the reply names the algorithm and the
// signature verifies with OpenSSL's own command over the nonce's bytes; a
// token whose RSA key does not belong to its certificate is refused.
TEST(TokenHttp, EcChallengesVerifyWithOpenSslAndAWrongKeyIsRefused) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  hsm.add_token("EC");
  hsm.add_token("Mal");
  ts::IssuedCert p256 = ts::issue_cert({.cn = "Titular P256", .key_type = ts::KeyType::ec});
  ts::IssuedCert p384 = ts::issue_cert({.cn = "Titular P384", .key_type = ts::KeyType::ec_p384});
  ts::IssuedCert shown = ts::issue_cert({.cn = "Certificado"});
  ts::IssuedCert other = ts::issue_cert({.cn = "Otra clave"});
  hsm.import("EC", "123456", p256, "01", "P256");
  hsm.import("EC", "123456", p384, "02", "P384");
  // The key of one certificate is stored beside another certificate under the same id and label. A
  // lookup by id or label therefore finds a pair that looks right, and only checking the signature
  // against the certificate can reveal the mismatch.
  hsm.import_key("Mal", "123456", other, "03", "Mal");
  hsm.import_cert("Mal", "123456", shown, "03", "Mal");
  auto helper = start_helper(ts::SoftHsm::module_path());
  ts::TempDir dir;

  // The algorithm name follows the curve of the key, and the loop below also derives the digest
  // from it.
  const std::pair<const ts::IssuedCert*, const char*> cases[] = {{&p256, "ES256"}, {&p384, "ES384"}};
  for (const auto& [cert, alg] : cases) {
    const std::string nonce = std::string("nonce-ñ-") + alg;
    // Both certificates are on one token, so the fingerprint is what selects the key.
    Reply r = post_challenge(json{{"nonce", nonce}, {"pin", "123456"}, {"cert_fingerprint", cert->fingerprint}}.dump());
    ASSERT_EQ(r.status, 200) << r.body.dump() << helper->output();
    EXPECT_EQ(r.body["alg"], alg);
    EXPECT_EQ(r.body["cert_der_b64"], cert->der_b64);
    // Written to a file just as decoded. openssl dgst expects an ECDSA signature in DER, while
    // PKCS#11 returns the two numbers side by side, so verification succeeds only if the helper
    // has converted it.
    const std::vector<unsigned char> sig = unbase64(r.body["signature_b64"]);
    ts::write_file(dir.path() + "/nonce", nonce);
    ts::write_file(dir.path() + "/sig.der", std::string(sig.begin(), sig.end()));
    ts::run_checked({"openssl", "x509", "-in", cert->cert_pem_path, "-pubkey", "-noout", "-out", dir.path() + "/pub.pem"},
                    "public key");
    // ES384 goes with SHA-384 and ES256 with SHA-256; the wrong digest would make a good signature
    // fail.
    const std::string digest = std::string(alg) == "ES384" ? "-sha384" : "-sha256";
    ts::CommandResult v = ts::run_command({"openssl", "dgst", digest, "-verify", dir.path() + "/pub.pem", "-signature",
                                           dir.path() + "/sig.der", dir.path() + "/nonce"});
    EXPECT_EQ(v.exit_code, 0) << alg << ": " << v.output;
    EXPECT_NE(v.output.find("Verified OK"), std::string::npos) << v.output;
  }
  Reply certs = get("/certs");
  std::set<std::string> key_types;
  for (const auto& c : certs.body["certs"]) key_types.insert(c["key_type"].get<std::string>());
  // The RSA entry comes from the mismatched token: its certificate is still listed, and the
  // mismatch only comes to light when a signature is asked for.
  EXPECT_EQ(key_types, (std::set<std::string>{"EC-P256", "EC-P384", "RSA-2048"})) << certs.body.dump();

  Reply r = post_challenge(json{{"nonce", "n"}, {"pin", "123456"}, {"cert_fingerprint", shown.fingerprint}}.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["error"], "La clave privada del token no corresponde a su certificado: la firma que hizo el token "
                             "no se verifica con él. Consultá a quien te entregó el certificado.")
      << r.body.dump();
  // The signature that the token made is not handed out, since no one could verify it with the
  // certificate.
  EXPECT_FALSE(r.body.contains("signature_b64"));
}
