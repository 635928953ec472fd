// POST /sign-pdf through the real helper binary: the order of its replies,
// the form values it reads, the download, and the signing failure reply.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <thread>

#include "engine_support.hpp"
#include "signing_http.hpp"
#include "build_settings.hpp"
#include "helper/http/download.hpp"
#include "helper/pdfsign/endpoint.hpp"
#include "support/testsupport.hpp"
#include "pdf_support.hpp"
#include "tsa_process.hpp"

namespace ts = quelvar::testsupport;
namespace st = quelvar::signtest;
using nlohmann::json;

namespace {

using st::Reply;
using st::text_part;

// The one request below that is not a multipart form is built by hand with httplib::Client, so it
// has to set its Origin header itself from this constant.
const std::string& ORIGIN = st::HELPER_ORIGIN;
// An empty string would not do here: tsa_url_rule turns "" into the default URL, while blanks are
// trimmed to "" and mean that no time-stamp was asked for.
const char* const BLANK = "   ";  // a time-stamp URL of blanks: no time-stamp, never the network

// Compared as a whole string, so a change to the helper's wording has to be made here too.
const char* const ANSWER_DEFAULT =
    "No se pudo firmar el documento. Verificá que el PDF no esté dañado, protegido con contraseña ni bloqueado por "
    "una firma previa.";

// Takes nothing but the form items, so that it can also be handed to st::expect_refusals as the
// function that sends each case.
Reply post(const httplib::MultipartFormDataItems& items) { return st::post_form("/sign-pdf", items, 60); }
std::unique_ptr<ts::HelperProcess> start_helper(const std::string& modules) { return st::start_signing_helper(modules); }

// The field name can be changed so that a test can send a proper PDF upload under a name the
// endpoint does not read.
httplib::MultipartFormData file_part(const std::string& pdf, const std::string& name = "file") {
  return {name, pdf, "contrato de prueba.pdf", "application/pdf"};
}

// A signing form: file, PIN, no time-stamp, and the fields given.
httplib::MultipartFormDataItems form(const std::string& pdf, const std::string& pin,
                                     std::vector<std::pair<std::string, std::string>> fields = {}) {
  // A test that wants a time-stamp, or a refusal over its URL, gives its own tsa_url among the
  // fields.
  httplib::MultipartFormDataItems items{file_part(pdf), text_part("pin", pin)};
  st::add_fields(items, fields, BLANK);
  return items;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Gives the shared fixture this suite's name; pdf_, fake_ and helper_ in the tests below come from
// the base class.
class SignPdfFake : public st::FakeSignerTest {};

}  // namespace

// Calls the two rules directly, without a helper process, since both map a string to a string.
TEST(SignPdfRules, TimeStampUrlAndDownloadName) {
  using quelvar::pdfsign::tsa_url_rule;
  // A missing field and an empty one both mean the default service. A value made of blanks is a
  // different answer: it trims to "" and switches the time-stamp off.
  EXPECT_EQ(tsa_url_rule(std::nullopt), quelvar::build::DEFAULT_TSA_URL);
  EXPECT_EQ(tsa_url_rule(""), quelvar::build::DEFAULT_TSA_URL);
  EXPECT_EQ(tsa_url_rule("  http://127.0.0.1:8080/tsa \t"), "http://127.0.0.1:8080/tsa");
  EXPECT_EQ(tsa_url_rule("   "), "");
  EXPECT_EQ(std::string(quelvar::build::DEFAULT_TSA_URL).rfind("http://", 0), 0u);

  using quelvar::http::content_disposition;
  EXPECT_EQ(content_disposition("firmado.pdf"), "attachment; filename=\"firmado.pdf\"; filename*=UTF-8''firmado.pdf");
  // In the plain filename the two UTF-8 bytes of ñ become a single underscore; the extended form
  // keeps them as %C3%B1. Both forms turn quotes into underscores and drop CR and LF, because a
  // quote would end the quoted name early and a line break would end the header.
  EXPECT_EQ(content_disposition("año \"final\"\r\n.pdf"),
            "attachment; filename=\"a_o _final_.pdf\"; filename*=UTF-8''a%C3%B1o%20_final_.pdf");
}

// Several cases carry two faults at once, and the expected text shows which check comes first.
// With neither file nor PIN and a broken appearance the answer is about the file; once the file is
// there, it is about the PIN; the appearance is parsed last.
TEST_F(SignPdfFake, RepliesInOrderWithoutTouchingTheToken) {
  // Each entry holds a label, the form items and the expected error. The nested appearance has
  // balanced brackets, 100000 deep, and must still get the ordinary invalid JSON answer instead of
  // bringing the helper down.
  const std::vector<st::Refusal> cases = {
      {"nothing", {}, "Sin archivo"},
      {"file as a text field", {text_part("file", pdf_), text_part("pin", "123456")}, "Sin archivo"},
      {"file under another name", {file_part(pdf_, "pdf"), text_part("pin", "123456")}, "Sin archivo"},
      {"no file and no PIN", {text_part("appearance", "{")}, "Sin archivo"},
      {"no PIN", {file_part(pdf_), text_part("appearance", "{")}, "Sin PIN"},
      {"empty PIN", {file_part(pdf_), text_part("pin", "")}, "Sin PIN"},
      {"broken appearance",
       {file_part(pdf_), text_part("pin", "123456"), text_part("appearance", " {")},
       "appearance JSON inválido"},
      {"appearance nested beyond any use",
       {file_part(pdf_), text_part("pin", "123456"),
        text_part("appearance", std::string(100000, '[') + std::string(100000, ']'))},
       "appearance JSON inválido"},
  };
  fake_.reset_counters();
  st::expect_refusals(post, cases);
  // Not a form at all.
  httplib::Client cl("127.0.0.1", 5099);
  // The body does name a PIN, but with no form there is no file, and the file check answers first.
  auto r = cl.Post("/sign-pdf", {{"Origin", ORIGIN}}, "{\"pin\": \"123456\"}", "application/json");
  ASSERT_TRUE(r);
  // Parsing without exceptions turns a malformed body into a failed comparison instead of a throw.
  // Comparing the whole object also fails on extra keys.
  EXPECT_EQ(json::parse(r->body, nullptr, false), json({{"ok", false}, {"error", "Sin archivo"}, {"reason", "bad_request"}}));
  // Not even the module's initialisation may happen for these requests, which is stricter than no
  // login.
  EXPECT_EQ(fake_.counters().initialize, 0);
  EXPECT_EQ(fake_.counters().logins, 0);
}

// JSON values that are empty or false in kind (false, 0, "", [], {}, null, or just blanks) sign as
// if no appearance had been given. Other values that are not objects, such as 5 or [1], parse as
// JSON but fail as an appearance. The document is locked when the trimmed lock_document is exactly
// "1", so "01" and "true" sign without locking.
TEST_F(SignPdfFake, AppearanceAndLockValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool signs;
    // Whether the resulting signature must be a certifying one; left out of a case, it means an
    // ordinary signature.
    bool locks = false;
  };
  const Case cases[] = {
      {{{"appearance", "false"}}, true},
      {{{"appearance", "0"}}, true},
      {{{"appearance", "\"\""}}, true},
      {{{"appearance", "[]"}}, true},
      {{{"appearance", "{}"}}, true},
      {{{"appearance", " null "}}, true},
      {{{"appearance", "   "}}, true},
      {{{"appearance", "5"}}, false},
      {{{"appearance", "true"}}, false},
      {{{"appearance", "\"x\""}}, false},
      {{{"appearance", "[1]"}}, false},
      {{{"lock_document", " 1 "}}, true, true},
      {{{"lock_document", "true"}}, true},
      {{{"lock_document", "01"}}, true},
      {{{"lock_document", "yes"}}, true},
      {{{"lock_document", "2"}}, true},
      {{{"cert_fingerprint", "   "}}, true},
  };
  for (const auto& c : cases) {
    const std::string what = c.fields[0].first + "=" + c.fields[0].second;
    Reply r = post(form(pdf_, "123456", c.fields));
    // These values get past the JSON check, so the answer is a signing failure with the general
    // sentence, not the "appearance JSON inválido" of broken text. The actual cause shows up in
    // _debug.
    if (!c.signs) {
      EXPECT_EQ(r.status, 400) << what;
      EXPECT_EQ(r.json_body.value("error_code", ""), "sign_failed") << what;
      EXPECT_EQ(r.json_body.value("error", ""), ANSWER_DEFAULT) << what;
      // Searching backwards from position 0 can match just at the start, so this is a test for a
      // prefix.
      EXPECT_EQ(r.json_body.value("_debug", "").rfind("AppearanceError: ", 0), 0u) << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << what << ": " << r.body;
    auto fields = st::sig_fields(r.body);
    ASSERT_EQ(fields.size(), 1u) << what;
    EXPECT_EQ(fields[0].certifies, c.locks) << what;
  }
}

// What the signing cannot carry out as asked is refused before any token
// work, in a sentence that says what to change; a page without room gets an
// invisible signature, and the reply says so.
TEST_F(SignPdfFake, AppearanceRequestsRefusedBeforeTheLoginAndInvisibleSignaturesSaid) {
  struct Case {
    std::string appearance;
    std::string error, reason;
  };
  // The rectangle runs in x from -50 to -40, so no part of it reaches the page. The last case asks
  // for page 9 of a one-page document and has a reason code of its own.
  const Case cases[] = {
      {R"({"default_style": "MINIMO"})", "El estilo de sello \"MINIMO\" no existe: usá DEFAULT, COMPACT, FULL o LOGO.",
       "appearance_invalid"},
      {R"({"x": -50, "y": 900, "w": 10, "h": 10})",
       "El rectángulo del sello queda fuera de la parte visible de la página 1: nadie lo vería. Elegí una posición "
       "dentro de la página.",
       "appearance_invalid"},
      {R"({"page": 9, "reason": "Visto"})", "El documento tiene 1 página(s): no hay página 9 para el sello.",
       "page_out_of_range"},
  };
  // Reset once before the loop, so the zeros checked after it cover all three requests together.
  fake_.reset_counters();
  for (const auto& c : cases) {
    Reply r = post(form(pdf_, "123456", {{"appearance", c.appearance}}));
    EXPECT_EQ(r.status, 400) << c.appearance;
    EXPECT_EQ(r.json_body.value("error_code", ""), "sign_failed") << r.body;
    EXPECT_EQ(r.json_body.value("error", ""), c.error) << r.body;
    EXPECT_EQ(r.json_body.value("reason", ""), c.reason) << r.body;
  }
  EXPECT_EQ(fake_.counters().initialize, 0);
  EXPECT_EQ(fake_.counters().logins, 0);

  // The same document with no appearance at all gets a visible stamp; this is the contrast that
  // gives the invisible case below its meaning.
  Reply shown = post(form(pdf_, "123456"));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.stamp, "visible");
  // A page that a link covers whole has no room for a stamp.
  const std::string covered = st::page_covered_by_a_link();
  Reply hidden = post(form(covered, "123456", {{"appearance", R"({"default_style": "COMPACT"})"}}));
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(hidden.stamp, "invisible");
  auto fields = st::sig_fields(hidden.body);
  ASSERT_EQ(fields.size(), 1u);
  // An invisible signature still has its field in the document, with a rectangle of zero width and
  // height.
  EXPECT_EQ(fields[0].x2 - fields[0].x1, 0);
  EXPECT_EQ(fields[0].y2 - fields[0].y1, 0);
  EXPECT_TRUE(has(helper_->output(), "[sign] Firma invisible: el documento no tiene lugar para el sello"));
}

TEST_F(SignPdfFake, WrongPinAndPulledToken) {
  Reply wrong = post(form(pdf_, "987654"));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json_body.value("error_code", ""), "sign_failed");
  EXPECT_TRUE(has(wrong.json_body.value("error", ""), "PIN incorrecto")) << wrong.body;
  EXPECT_EQ(wrong.json_body.value("_debug", ""), "Pkcs11Error: CKR_PIN_INCORRECT (0x000000A0)");
  EXPECT_EQ(wrong.json_body.value("reason", ""), "pin_incorrect");
  // Fixes the number of keys in the reply, so that a detail added to it later is noticed here.
  EXPECT_EQ(wrong.json_body.size(), 5u) << wrong.body;
  const std::string log = helper_->output();
  // The log puts no colon after the error's type, unlike _debug, and the traceback follows on the
  // next line.
  EXPECT_TRUE(has(log, "[sign] error: Pkcs11Error CKR_PIN_INCORRECT (0x000000A0)\nTraceback")) << log;
  EXPECT_TRUE(has(log, "  en _open_session\n")) << log;
  EXPECT_FALSE(has(log, "987654")) << log;  // the PIN never reaches the log

  // A PIN of blanks is a PIN: it goes to the token as it is.
  Reply blanks = post(form(pdf_, "   "));
  // Blanks are neither trimmed nor taken for a missing PIN. Were they, the answer would be "Sin
  // PIN", as for the empty value, and not the token's own refusal.
  EXPECT_EQ(blanks.json_body.value("_debug", ""), "Pkcs11Error: CKR_PIN_INCORRECT (0x000000A0)") << blanks.body;

  // The fake fails in C_Sign, which comes after the login, so the token disappears in the middle
  // of a signing and not before it.
  fake_.add_failure({{"fn", "C_Sign"}, {"rv", "CKR_DEVICE_REMOVED"}, {"pull_token", true}});
  fake_.reset_counters();
  Reply pulled = post(form(pdf_, "123456"));
  EXPECT_EQ(pulled.status, 400);
  EXPECT_EQ(pulled.json_body.value("error", ""),
            "No se detecta el token. Parece que se desconectó o se quitó durante la firma. Conectalo bien al puerto "
            "USB y reintentá.")
      << pulled.body;
  // The failure path has to close what it opened: no session may stay open after the token is
  // gone.
  EXPECT_EQ(fake_.counters().open_sessions(), 0);
}

// A file of about 100 KiB whose cross-reference stream declares 10^7
// entries: refused as damaged, the helper's peak memory as it was.
TEST_F(SignPdfFake, CrossReferenceTheFileCannotBackIsRefusedWithinItsBytes) {
  const std::string bomb = quelvar::pdftest::make_xref_bomb(10'000'000);
  // A normal signing goes first, so that the memory any signing needs is already part of the peak
  // and does not count against the damaged file.
  Reply warm = post(form(pdf_, "123456"));
  ASSERT_EQ(warm.status, 200) << warm.body;
  const size_t peak_before = quelvar::pdftest::peak_rss_of(helper_->pid());
  Reply r = post(form(bomb, "123456"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body.value("error_code", ""), "sign_failed") << r.body;
  // The general error code would fit other failures too; this text shows that the file was refused
  // because of its cross-reference data.
  EXPECT_TRUE(has(r.json_body.value("_debug", ""), "cross-reference")) << r.body;
  // Peak memory never goes down, so even a short-lived allocation would show. The allowance is
  // three times the file plus 64 MiB, about 67 million bytes; a table of 10^7 entries at 8 bytes
  // each would take 80 million and break it.
  EXPECT_LT(quelvar::pdftest::peak_rss_of(helper_->pid()), peak_before + 3 * bomb.size() + (size_t{64} << 20));
}

// A time-stamp URL that leads to this machine is refused before the login,
// on every signing endpoint: the helper's own port always (its own POST to
// /shutdown would end it), other loopback and link-local addresses unless the
// setting allows them. Private ranges and other schemes' look-alikes are
// told apart: a private address goes on to the login (here a wrong PIN).
TEST(SignPdfTimeStampUrl, ThisMachineIsRefusedBeforeTheLogin) {
  const std::string own = "URL de sellado de tiempo no permitida: apunta al propio helper.";
  const std::string local =
      "URL de sellado de tiempo no permitida: no puede apuntar a este equipo ni a direcciones de enlace local.";
  const std::string scheme = "URL de sellado de tiempo inválida: solo se admiten direcciones http o https.";
  struct Case {
    const char* url;
    std::string refused;       // without the setting; empty: it goes on to the login
    std::string with_setting;  // the same with HELPER_TSA_ALLOW_LOOPBACK=1
  };
  const Case cases[] = {
      {"http://127.0.0.1:5099/shutdown", own, own},
      {"  HTTP://localhost:5099/shutdown ", own, own},
      {"http://[::1]:5099/", own, own},
      {"http://0.0.0.0:5099/", own, own},
      {"http://[::ffff:127.0.0.1]:5099/", own, own},
      {"http://127.0.0.2:8080/tsa", local, ""},
      {"http://user:pw@localhost/tsa", local, ""},
      {"http://169.254.169.254/latest", local, ""},
      {"http://[fe80::1]:80/", local, ""},
      {"ftp://127.0.0.1/tsa", scheme, scheme},
      {"file:///etc/passwd", scheme, scheme},
      {"javascript:alert(1)", scheme, scheme},
      {"http://10.11.12.13:9/tsa", "", ""},
      {"http://192.168.1.1:9/tsa", "", ""},
  };
  ts::FakeModule fake;
  fake.add_cert(1, ts::issue_cert({.cn = "Ana Pérez"}), "a1", "Firma");
  const std::string pdf = st::make_pdf(1);
  // The helper lives for one pass of this loop, so the one without the setting is gone before the
  // next is started.
  for (const bool allowed : {false, true}) {
    auto helper =
        st::start_signing_helper(ts::FakeModule::module_path(), {{"HELPER_TSA_ALLOW_LOOPBACK", allowed ? "1" : ""}});
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.url) + (allowed ? " (loopback allowed)" : ""));
      const std::string& refused = allowed ? c.with_setting : c.refused;
      // An accepted URL goes on to a login attempt, so the count has to start from zero for each
      // case.
      fake.reset_counters();
      Reply r = post(form(pdf, "987654", {{"tsa_url", c.url}}));
      EXPECT_EQ(r.status, 400) << r.body;
      if (refused.empty()) {
        // The PIN error proves that the URL was accepted, and the wrong PIN also ends the request
        // there, before a time-stamp is asked for.
        EXPECT_EQ(r.json_body.value("_debug", ""), "Pkcs11Error: CKR_PIN_INCORRECT (0x000000A0)") << r.body;
        continue;
      }
      EXPECT_EQ(r.json_body.value("error", ""), refused) << r.body;
      EXPECT_EQ(fake.counters().logins, 0);
    }
    // The other signing endpoints check it at the same point.
    const httplib::MultipartFormDataItems own_port = {file_part(pdf), text_part("pin", "987654"),
                                                      text_part("tsa_url", "http://127.0.0.1:5099/shutdown"),
                                                      text_part("recipients_json", "[\"x\"]")};
    for (const char* path : {"/sign-and-encrypt", "/decrypt-sign-encrypt", "/sign-pdf-batch"}) {
      SCOPED_TRACE(path);
      fake.reset_counters();
      Reply r = st::post_form(path, own_port, 30);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.json_body.value("error", ""), own) << r.body;
      EXPECT_EQ(fake.counters().logins, 0);
    }
    // Several of the URLs above lead to the helper's /shutdown. Had it followed one of them, it
    // would no longer be running.
    EXPECT_TRUE(helper->running()) << helper->output();
  }
}

// The document signed and locked by the first request is the input of the second, so the refusal
// is tested on the helper's own output.
TEST(SignPdfSoftHsm, SignsLocksAndRefusesTheLockedDocument) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  hsm.add_token("Token A");
  auto cert = ts::issue_cert({.cn = "Ana Pérez", .serial_number = "CUIT 20123456789"});
  hsm.import("Token A", "123456", cert, "a1", "Firma");
  quelvar::pdftest::TsaProcess tsa;
  auto helper = start_helper(ts::SoftHsm::module_path());
  const std::string original = st::make_pdf(2);

  // The fingerprint and the time-stamp URL come padded with blanks and a newline. The signing
  // succeeds only if both are trimmed before use.
  Reply r = post(form(original, "123456",
                      {{"cert_fingerprint", "  " + cert.fingerprint + "\n"},
                       {"tsa_url", " " + tsa.url() + " "},
                       {"appearance", R"({"default_style": "FULL", "reason": "Aprobado", "location": "Salta"})"},
                       {"lock_document", "1"}}));
  ASSERT_EQ(r.status, 200) << r.body << helper->output();
  EXPECT_EQ(r.content_type, "application/pdf");
  // The name is fixed: the upload was called "contrato de prueba.pdf", and nothing of that appears
  // in the download.
  EXPECT_EQ(r.disposition, "attachment; filename=\"firmado.pdf\"; filename*=UTF-8''firmado.pdf");
  st::expect_signed(original, r.body, 1);
  auto fields = st::sig_fields(r.body);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].page, 1);
  EXPECT_EQ(fields[0].reason, "Aprobado");
  EXPECT_EQ(fields[0].location, "Salta");
  EXPECT_TRUE(fields[0].certifies);
  st::render_page(r.body, 1, "http_full_locked");

  Reply again = post(form(r.body, "123456", {{"cert_fingerprint", cert.fingerprint}}));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json_body.value("error_code", ""), "sign_failed");
  EXPECT_EQ(again.json_body.value("error", ""),
            "Este documento tiene una firma de certificación que bloquea cualquier cambio: quien lo firmó no "
            "permitió agregarle más firmas ni modificarlo. No se puede volver a firmar.")
      << again.body;

  // An unreachable time-stamp service.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(quelvar::pdftest::unused_port()) + "/tsa";
  Reply no_tsa = post(form(original, "123456", {{"tsa_url", nowhere}}));
  EXPECT_EQ(no_tsa.status, 400);
  EXPECT_TRUE(has(no_tsa.json_body.value("error", ""), "sello de tiempo")) << no_tsa.body;
  EXPECT_EQ(no_tsa.json_body.value("_debug", "").rfind("TsaError: ", 0), 0u) << no_tsa.body;
}

TEST(SignPdfSoftHsm, FourSigningsAtOnceAllSucceed) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  hsm.add_token("Token A");
  auto cert = ts::issue_cert({.cn = "Ana Pérez"});
  hsm.import("Token A", "123456", cert, "a1", "Firma");
  auto helper = start_helper(ts::SoftHsm::module_path());
  const std::string original = st::make_pdf(1);
  // The requests share one initialisation of the module and log in to the
  // same token; none may break another one's login or session.
  Reply replies[4];
  std::vector<std::thread> threads;
  // Each thread writes to its own element of the array, so the replies need no lock. They are read
  // after all the threads have been joined, and the assertions run on the main thread.
  for (auto& r : replies) threads.emplace_back([&] { r = post(form(original, "123456")); });
  for (auto& t : threads) t.join();
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body << helper->output();
    st::expect_signed(original, r.body, 1);
  }
}

// ---- keys of either kind ------------------------------------------------------

namespace {

// The digest and signature algorithms of the SignerInfo of a CMS SignedData.
std::pair<int, int> signer_algorithms(const std::string& cms_der) {
  // d2i moves the pointer it is given past what it has read, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(cms_der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cms_der.size()));
  if (!cms) return {NID_undef, NID_undef};
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  X509_ALGOR *digest = nullptr, *sig = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, &sig);
  const ASN1_OBJECT *d = nullptr, *s = nullptr;
  X509_ALGOR_get0(&d, nullptr, nullptr, digest);
  X509_ALGOR_get0(&s, nullptr, nullptr, sig);
  // The algorithm objects still belong to cms, so the NIDs are taken from them before it is freed.
  std::pair<int, int> out{OBJ_obj2nid(d), OBJ_obj2nid(s)};
  CMS_ContentInfo_free(cms);
  return out;
}

}  // namespace

// P-256 and P-384 keys sign time-stamped PDFs that pdfsig, qpdf, openssl cms
// and openssl ts accept, with the digest of the curve; an RSA signature keeps
// its algorithms; a key that is not the certificate's gives no document.
TEST(SignPdfSoftHsm, EcKeysSignWithTheirDigestAndAWrongKeyIsRefused) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  hsm.add_token("Token A");
  hsm.add_token("Mal");
  struct Case {
    ts::IssuedCert cert;
    const char* name;
    int digest, signature;
  };
  // The expected digest follows the curve: SHA-256 for P-256, SHA-384 for P-384. For RSA the
  // signature algorithm is plain rsaEncryption, with the digest named separately.
  Case cases[] = {
      {ts::issue_cert({.cn = "Firma P256", .key_type = ts::KeyType::ec}), "p256", NID_sha256, NID_ecdsa_with_SHA256},
      {ts::issue_cert({.cn = "Firma P384", .key_type = ts::KeyType::ec_p384}), "p384", NID_sha384,
       NID_ecdsa_with_SHA384},
      {ts::issue_cert({.cn = "Firma RSA"}), "rsa", NID_sha256, NID_rsaEncryption},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    hsm.import("Token A", "123456", cases[i].cert, "0" + std::to_string(i + 1), cases[i].name);
  ts::IssuedCert shown = ts::issue_cert({.cn = "Certificado"});
  ts::IssuedCert other = ts::issue_cert({.cn = "Otra clave"});
  // The key of one certificate and the body of another are stored under the same id and label, so
  // the token presents them as a pair although they do not belong together.
  hsm.import_key("Mal", "123456", other, "0a", "Mal");
  hsm.import_cert("Mal", "123456", shown, "0a", "Mal");
  quelvar::pdftest::TsaProcess tsa;
  auto helper = start_helper(ts::SoftHsm::module_path());
  const std::string original = st::make_pdf(1);
  ts::TempDir dir;

  for (const auto& c : cases) {
    Reply r = post(form(original, "123456", {{"cert_fingerprint", c.cert.fingerprint}, {"tsa_url", tsa.url()}}));
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body << helper->output();
    st::expect_signed(original, r.body, 1);
    // An empty string means that the validation found nothing to object to; otherwise the text
    // appears in the test's failure message.
    EXPECT_EQ(quelvar::pdftest::validate_signed(dir.file(std::string(c.name) + ".pdf"), r.body, 1, tsa.ca_file()),
              "")
        << c.name;
    auto sigs = quelvar::pdftest::find_signatures(r.body);
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_EQ(signer_algorithms(sigs[0].cms_der), std::make_pair(c.digest, c.signature)) << c.name;
    EXPECT_FALSE(sigs[0].timestamp_token.empty()) << c.name;
  }

  // The PIN is right and the token does produce a signature. The mismatch comes out when that
  // signature is verified against the certificate, and the reply is then an error instead of a
  // PDF.
  Reply wrong = post(form(original, "123456", {{"cert_fingerprint", shown.fingerprint}}));
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(wrong.json_body.value("error_code", ""), "sign_failed");
  EXPECT_EQ(wrong.json_body.value("error", ""),
            "La clave privada del token no corresponde a su certificado: la firma que hizo el token no se verifica "
            "con él. Consultá a quien te entregó el certificado.")
      << wrong.body;
}
