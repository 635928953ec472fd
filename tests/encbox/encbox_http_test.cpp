// POST /encrypt and POST /decrypt through the real helper binary.
//
// Containers are opened on SoftHSM2 tokens (which refuse RSA-OAEP with
// SHA-256, so the helper unwraps with raw RSA) and on the fake module (which
// unwraps with OAEP itself, and counts logins and PIN tries).
#include <gtest/gtest.h>
#include <httplib.h>

#include "encbox_support.hpp"
#include "helper/app/layers.hpp"
#include "helper/encbox/container.hpp"
#include "helper/encbox/endpoints.hpp"
#include "support/testsupport.hpp"

namespace eb = quelvar::encbox;
namespace ts = quelvar::testsupport;
using nlohmann::json;
using nlohmann::ordered_json;
using quelvar::encboxtest::file_part;
using quelvar::encboxtest::recipient;
using quelvar::encboxtest::text_part;
using quelvar::encboxtest::unwrap_with_pem;
using quelvar::encboxtest::upper_with_colons;
using quelvar::encboxtest::with_header;

namespace {

const std::string& ORIGIN = quelvar::encboxtest::HELPER_ORIGIN;
// A module path that does not exist: the helper still starts and can seal, since /encrypt needs
// the recipients' certificates and no token.
const char* const NO_MODULE = "/nonexistent/quelvar-encbox-test.so";

// The module list goes in through the environment, so the token must be set up before this call. A
// helper that does not come up is recorded with its output, but the pointer is still returned and
// the test runs on to its own assertions.
std::unique_ptr<ts::HelperProcess> start_helper(const std::string& modules) {
  auto h = std::make_unique<ts::HelperProcess>(QUELVAR_HELPER_BIN,
                                               std::map<std::string, std::string>{{"HELPER_PKCS11_MODULES", modules}});
  EXPECT_TRUE(h->wait_until_listening()) << h->output();
  return h;
}

// Each call opens its own client on the fixed port 5099, so tests in this suite cannot run side by
// side. The result is empty when the transport fails, which is why callers assert it before they
// read the status or the body.
httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& items) {
  httplib::Client c("127.0.0.1", 5099);
  c.set_read_timeout(60);
  c.set_write_timeout(60);
  return c.Post(path.c_str(), {{"Origin", ORIGIN}}, items);
}

// The JSON answer without its "reason" word (the reason table of the fault
// tests checks those), which must be a text when present.
json json_of(const httplib::Result& r) {
  // Parsing without exceptions turns a body that is not JSON into a discarded value, and a missing
  // reply into null. Neither equals an expected object, so the caller's comparison fails instead
  // of the test being thrown out of.
  json j = r ? json::parse(r->body, nullptr, false) : json();
  if (j.is_object() && j.contains("reason")) {
    EXPECT_TRUE(j["reason"].is_string()) << r->body;
    j.erase("reason");
  }
  return j;
}

// Counts matches that do not overlap, stepping past each one by its full length. The text looked
// for must not be empty, or the search would never advance.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Issued on first use and then shared by the tests of this process, as issuing makes a new key. No
// test imports it into a token, so a container sealed for it alone has no matching certificate
// there.
const ts::IssuedCert& outsider() {
  static const ts::IssuedCert c = ts::issue_cert({.cn = "Destinataria Externa"});
  return c;
}

// Seals inside the test process and not through the helper, so that a decrypt test can choose
// recipient entries and names freely. The availability flags belong to this process too, and are
// set before each sealing.
std::string seal(const std::vector<ordered_json>& recipients, const std::string& content, const std::string& filename) {
  quelvar::common::set_availability({true, true, true});
  return eb::_encrypt_for_recipients(content, ordered_json(recipients), filename, std::nullopt).str();
}

}  // namespace

// Follows one container through the whole cycle: the helper lists the token's certificate, seals
// for it and for an outsider, and opens the result again with the PIN. Between sealing and
// opening, the test unwraps both keys itself with the PEM files, so a fault shared by the helper's
// two halves would still show.
TEST(EncboxEncryptHttp, SealsForTheTokensCertificateAndAnOutsider) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  hsm.add_token("Token A");
  ts::IssuedCert mine = ts::issue_cert({.cn = "Titular Token"});
  hsm.import("Token A", "123456", mine, "01", "Cifrado");
  auto helper = start_helper(ts::SoftHsm::module_path());

  httplib::Client c("127.0.0.1", 5099);
  const json certs = json_of(c.Get("/certs", {{"Origin", ORIGIN}}));
  ASSERT_EQ(certs["certs"].size(), 1u) << certs.dump();
  const json& listed = certs["certs"][0];
  // The outsider's entry carries no fingerprint on purpose. The header is later expected to hold
  // the right one, so the helper has to work it out from the certificate.
  const json recipients = json::array(
      {{{"cert_der_b64", listed["cert_der_b64"]}, {"fingerprint", listed["fingerprint"]}, {"common_name", listed["common_name"]}},
       {{"cert_der_b64", outsider().der_b64}, {"common_name", "Destinataria Externa"}}});
  const std::string content = "contenido reservado\n";
  // The part's own file name must lose against original_name; "ignorado.txt" may appear neither in
  // the header nor in the download name.
  auto r = post("/encrypt", {file_part(content, "ignorado.txt"), text_part("original_name", "informe año ñ.txt"),
                             text_part("recipients_json", recipients.dump())});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r->get_header_value("Content-Disposition"),
            "attachment; filename=\"informe a_o _.txt.encbox\"; filename*=UTF-8''informe año ñ.txt.encbox");
  const eb::ContainerView v = eb::parse_container(r->body);
  EXPECT_EQ(v.header["filename"], "informe año ñ.txt");
  EXPECT_EQ(v.header["size"], content.size());
  EXPECT_EQ(v.header["creator_cn"], "");
  EXPECT_EQ(v.header["recipients"][0]["fingerprint"], mine.fingerprint);
  EXPECT_EQ(v.header["recipients"][0]["common_name"], "Titular Token");
  EXPECT_EQ(v.header["recipients"][1]["fingerprint"], outsider().fingerprint);
  // Both wrapped keys open to the same key, which opens the content.
  const std::string k0 = unwrap_with_pem(mine.key_pem_path, eb::base64_decode(v.header["recipients"][0]["wrapped_key_b64"].get<std::string>(), "w"));
  const std::string k1 = unwrap_with_pem(outsider().key_pem_path, eb::base64_decode(v.header["recipients"][1]["wrapped_key_b64"].get<std::string>(), "w"));
  ASSERT_EQ(k0, k1);
  // The PEM unwrap returns the key as a string, while open_with_key takes the fixed-size type,
  // hence the copy.
  eb::Key key{};
  std::copy(k0.begin(), k0.end(), key.begin());
  EXPECT_EQ(eb::open_with_key(v, key).str(), content);

  // SoftHSM2 refuses RSA-OAEP with SHA-256 at C_DecryptInit
  // (CKR_ARGUMENTS_BAD): the key is unwrapped with raw RSA and the padding
  // checked by the helper, and the log says so once.
  const size_t log_before = helper->output().size();
  auto d = post("/decrypt", {file_part(r->body), text_part("pin", "123456")});
  ASSERT_TRUE(d);
  ASSERT_EQ(d->status, 200) << d->body;
  EXPECT_EQ(d->body, content);
  // Only the text written since the request counts, so lines from the start or from /encrypt
  // cannot satisfy or spoil the two checks below.
  const std::string log = helper->output().substr(log_before);
  EXPECT_EQ(count_of(log, "CKM_RSA_X_509"), 1) << log;
  EXPECT_NE(log.find("CKR_ARGUMENTS_BAD"), std::string::npos) << log;
}

// Each case breaks one thing, or two where the order of the checks matters, and names the reply
// that has to win. The helper has no token here, so a reply about one would show up as a wrong
// text.
TEST(EncboxEncryptHttp, RepliesInTheirOrder) {
  auto helper = start_helper(NO_MODULE);  // no token at all
  // A valid certificate whose key cannot wrap anything with RSA, so the refusal comes from the key
  // type and not from a parsing error.
  ts::IssuedCert ec = ts::issue_cert({.cn = "Curva", .key_type = ts::KeyType::ec});
  const std::string one = json::array({{{"cert_der_b64", outsider().der_b64}, {"common_name", "Ext"}}}).dump();
  struct Case {
    std::string name;
    httplib::MultipartFormDataItems items;
    int status;
    std::string error;  // empty: a container
  };
  // A missing list, and a JSON value that is empty or zero, mean no recipients; blank or broken
  // text is an invalid list; a non-empty string is a 500. One unsuitable certificate refuses the
  // request even beside a good one, and is named from the certificate when the entry has no
  // common_name. The oversized list has 1001 entries whose "%" is not Base64, yet the reply is
  // about the count, so counting comes before decoding.
  const Case cases[] = {
      {"no file", {text_part("recipients_json", one)}, 400, "Sin archivo"},
      {"file as text", {text_part("file", "x"), text_part("recipients_json", one)}, 400, "Sin archivo"},
      {"blank list", {file_part("x"), text_part("recipients_json", "   ")}, 400, "recipients_json inválido"},
      {"broken list", {file_part("x"), text_part("recipients_json", "[{")}, 400, "recipients_json inválido"},
      {"no list", {file_part("x")}, 400, "Sin destinatarios"},
      {"empty list", {file_part("x"), text_part("recipients_json", "[]")}, 400, "Sin destinatarios"},
      {"empty object", {file_part("x"), text_part("recipients_json", "{}")}, 400, "Sin destinatarios"},
      {"null", {file_part("x"), text_part("recipients_json", "null")}, 400, "Sin destinatarios"},
      {"zero", {file_part("x"), text_part("recipients_json", "0")}, 400, "Sin destinatarios"},
      {"empty text", {file_part("x"), text_part("recipients_json", "\"\"")}, 400, "Sin destinatarios"},
      {"a string",
       {file_part("x"), text_part("recipients_json", "\"x\"")},
       500,
       "La lista de destinatarios no es una lista JSON de objetos."},
      // A certificate without an RSA key is the caller's mistake, and named.
      {"EC recipient",
       {file_part("x"),
        text_part("recipients_json", json::array({{{"cert_der_b64", outsider().der_b64}},
                                                  {{"cert_der_b64", ec.der_b64}, {"common_name", "Curva"}}})
                                         .dump())},
       400,
       "Cert de Curva no es RSA"},
      {"EC recipient without a name",
       {file_part("x"), text_part("recipients_json", json::array({{{"cert_der_b64", ec.der_b64}}}).dump())},
       400,
       "Cert de Curva no es RSA"},
      {"more recipients than a container holds",
       {file_part("x"), text_part("recipients_json",
                                  json(std::vector<json>(eb::MAX_RECIPIENTS + 1, json{{"cert_der_b64", "%"}})).dump())},
       400,
       "Demasiados destinatarios: un contenedor admite hasta 1000."},
      {"older form, bad base64",
       {file_part("x"), text_part("recipient_cert_der_b64", "%%%%")},
       500,
       "\"cert_der_b64 del destinatario 1\" no es Base64 válido: carácter no permitido en la posición 0."},
  };
  for (const auto& c : cases) {
    auto r = post("/encrypt", c.items);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    // Read from the raw body, because json_of takes the reason out before the comparison below.
    const json reason = json::parse(r->body, nullptr, false).value("reason", json());
    EXPECT_TRUE(reason.is_string()) << c.name;
    // A search from position 0 backwards can only match at the start, so this picks the cases
    // whose error begins with these words.
    if (c.error.rfind("Cert de", 0) == 0) {
      EXPECT_EQ(reason, "recipient_unsupported") << c.name;
    }
    EXPECT_EQ(json_of(r), (json{{"ok", false}, {"error", c.error}})) << c.name;
  }
  // None of the refusals above, the two with status 500 included, may leave a line with this tag
  // in the helper's output.
  EXPECT_EQ(helper->output().find("[encrypt]"), std::string::npos);
}

// The stored name is original_name if sent, else the part's file name, else "archivo". The cases
// seal empty content, which must work like any other.
TEST(EncboxEncryptHttp, NamesFormsAndEmptyContent) {
  auto helper = start_helper(NO_MODULE);
  struct Case {
    std::string name;
    httplib::MultipartFormDataItems items;
    std::string stored;
    std::string fingerprint;
    std::string common_name;
  };
  // "AA:BB" is deliberately not the certificate's fingerprint. Finding it in the header shows that
  // a fingerprint sent by the caller is kept as it came, while the older form, which sends none,
  // gets the computed one.
  const std::string listed = json::array({{{"cert_der_b64", outsider().der_b64}, {"fingerprint", "AA:BB"}}}).dump();
  // In the last case the older field holds "%%", which is not Base64. A 200 there means the field
  // was not even decoded once a list was present.
  const Case cases[] = {
      {"part's name", {file_part("", "vacío.txt"), text_part("recipients_json", listed)}, "vacío.txt", "AA:BB", ""},
      {"no name at all", {file_part("", ""), text_part("recipients_json", listed)}, "archivo", "AA:BB", ""},
      {"original_name untrimmed", {file_part("", "x"), text_part("original_name", " a "), text_part("recipients_json", listed)},
       " a ", "AA:BB", ""},
      {"older form", {file_part("", "x"), text_part("recipient_cert_der_b64", outsider().der_b64), text_part("recipient_name", "Ext")},
       "x", outsider().fingerprint, "Ext"},
      {"list wins over the older form", {file_part("", "x"), text_part("recipients_json", listed), text_part("recipient_cert_der_b64", "%%")},
       "x", "AA:BB", ""},
  };
  for (const auto& c : cases) {
    auto r = post("/encrypt", c.items);
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->status, 200) << c.name << ": " << r->body;
    const eb::ContainerView v = eb::parse_container(r->body);
    EXPECT_EQ(v.header["filename"], c.stored) << c.name;
    EXPECT_EQ(v.header["size"], 0) << c.name;
    // The payload is the ciphertext followed by a 16-byte tag, so content of 0 bytes leaves just
    // the tag.
    EXPECT_EQ(v.payload.size(), 16u) << c.name;
    EXPECT_EQ(v.header["recipients"][0]["fingerprint"], c.fingerprint) << c.name;
    EXPECT_EQ(v.header["recipients"][0]["common_name"], c.common_name) << c.name;
  }
  auto r = post("/encrypt", {file_part("", ""), text_part("recipients_json", listed)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"archivo.encbox\"; filename*=UTF-8''archivo.encbox");
}

// A token whose slot holds two certificates with keys: on the fake module,
// or on SoftHSM2 (whose unwrap goes through raw RSA).
enum class Token { fake, softhsm };

// Runs each test once per kind of token, with the same two certificates and the same PIN. Tests
// use fake_ as the switch: when it is null the token is SoftHSM2, which offers no counters and no
// PIN flags to set, and those checks are left out.
class EncboxDecryptHttp : public ::testing::TestWithParam<Token> {
 protected:
  void SetUp() override {
    first_ = ts::issue_cert({.cn = "Primero"});
    second_ = ts::issue_cert({.cn = "Segundo"});
    // The skip stands before any SoftHSM2 object is made, so a machine without the library still
    // runs the fake half.
    if (GetParam() == Token::softhsm) {
      SKIP_IF_NO_SOFTHSM();
      hsm_ = std::make_unique<ts::SoftHsm>();
      hsm_->add_token("Uno");
      hsm_->import("Uno", "123456", first_, "01", "Primero");
      hsm_->import("Uno", "123456", second_, "02", "Segundo");
      helper_ = start_helper(ts::SoftHsm::module_path());
      return;
    }
    // The extra pair of braces makes "slots" an array with one slot object in it. The objects list
    // starts empty and is filled by add_cert, before the helper starts.
    fake_ = std::make_unique<ts::FakeModule>(json{{"slots", {{{"id", 1}, {"label", "Uno"}, {"objects", json::array()}}}}});
    fake_->add_cert(1, first_, "01", "Primero");
    fake_->add_cert(1, second_, "02", "Segundo");
    helper_ = start_helper(ts::FakeModule::module_path());
  }
  // The default is the PIN that opens both kinds of token, so a test passes its own only when it
  // wants a login to fail.
  httplib::Result decrypt(const std::string& container, const std::string& pin = "123456") {
    return post("/decrypt", {file_part(container, "x.encbox"), text_part("pin", pin)});
  }
  // One recipient, matched by its full fingerprint: the starting point for tests that damage a
  // container which would otherwise open.
  std::string for_first(const std::string& content = "x", const std::string& name = "a") {
    return seal({{{"cert_der_b64", first_.der_b64}, {"fingerprint", first_.fingerprint}}}, content, name);
  }
  ts::IssuedCert first_, second_;
  std::unique_ptr<ts::FakeModule> fake_;
  std::unique_ptr<ts::SoftHsm> hsm_;
  // Declared last and therefore destroyed first, so the helper goes away before the token objects
  // it was started on.
  std::unique_ptr<ts::HelperProcess> helper_;
};

// The names end up in the test names, as in ".../Fake" and ".../SoftHsm", so one kind of token can
// be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Tokens, EncboxDecryptHttp, ::testing::Values(Token::fake, Token::softhsm),
                         [](const auto& test) { return test.param == Token::fake ? "Fake" : "SoftHsm"; });

TEST_P(EncboxDecryptHttp, OpensForAnyCertificateOfTheTokenAsTheReaderMatches) {
  const std::string content(100000, 'q');
  // The outsider stands first, so the helper must go past an entry that is not for this token to
  // reach the one that is.
  auto r = decrypt(seal({recipient(outsider()), {{"cert_der_b64", first_.der_b64}, {"fingerprint", first_.fingerprint}}},
                        content, "informe.pdf"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, content);
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"informe.pdf\"; filename*=UTF-8''informe.pdf");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");

  // Every certificate of the slot, fingerprints normalised, recipients in
  // header order; each opens with the matched certificate's own key (the
  // other key could not unwrap it).
  const std::string to_second = seal({recipient(second_)}, "para el segundo", "a");
  // One body field serves both outcomes; the status decides whether it is compared byte by byte or
  // parsed as JSON.
  struct Case {
    std::string name;
    std::string container;
    int status;
    std::string body;  // the content, or the JSON error
  };
  // A fingerprint cut to 32 characters still matches, one cut to 20 does not and gives 403, as an
  // empty list does. A file without the magic is told apart from a damaged header: the first gets
  // a plain 400, the second adds "decrypt_failed". In the skipped-entry case the outsider loses
  // its fingerprint, and the search must go on to the second recipient instead of failing.
  const Case cases[] = {
      {"second certificate of the slot", to_second, 200, "para el segundo"},
      {"upper case with colons",
       seal({{{"cert_der_b64", second_.der_b64}, {"fingerprint", upper_with_colons(second_.fingerprint)}}}, "dos", "a"), 200,
       "dos"},
      {"first 32 characters",
       seal({{{"cert_der_b64", first_.der_b64}, {"fingerprint", first_.fingerprint.substr(0, 32)}}}, "uno", "a"), 200, "uno"},
      {"entry without fingerprint skipped",
       with_header(seal({recipient(outsider()), recipient(second_)}, "salteado", "a"),
                   [](ordered_json& h) { h["recipients"][0].erase("fingerprint"); }),
       200, "salteado"},
      {"first 20 characters",
       seal({{{"cert_der_b64", first_.der_b64}, {"fingerprint", first_.fingerprint.substr(0, 20)}}}, "x", "a"), 403,
       json{{"ok", false}, {"error", "Tu token no figura entre los destinatarios"}}.dump()},
      {"wrong magic", "PK\x03\x04" + to_second.substr(4), 400, json{{"ok", false}, {"error", "No es un .encbox válido"}}.dump()},
      {"shorter than the magic", "CR", 400, json{{"ok", false}, {"error", "No es un .encbox válido"}}.dump()},
      {"empty recipient list", with_header(to_second, [](ordered_json& h) { h["recipients"] = ordered_json::array(); }), 403,
       json{{"ok", false}, {"error", "Tu token no figura entre los destinatarios"}}.dump()},
      {"damaged header", with_header(to_second, [](ordered_json& h) { h["recipients"] = "x"; }), 400,
       json{{"ok", false}, {"error", eb::DECRYPT_FAILED_TEXT}, {"error_code", "decrypt_failed"}}.dump()},
  };
  for (const auto& c : cases) {
    auto d = decrypt(c.container);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->status, c.status) << c.name << ": " << d->body;
    if (c.status == 200) {
      EXPECT_EQ(d->body, c.body) << c.name;
    } else {
      // Both sides are compared as JSON values, so the order of the members does not matter.
      EXPECT_EQ(json_of(d), json::parse(c.body)) << c.name;
    }
  }
}

// Containers that can never open are refused before the token is asked for
// a login: with a wrong PIN on a token of three tries, none is spent.
TEST_P(EncboxDecryptHttp, ContainersThatCanNeverOpenCostNoLogin) {
  // The change reaches the module only with write(). Eight wrong PINs follow, more than the three
  // tries, so a single login per case would lock the fake token before the last request.
  if (fake_) {
    fake_->slot(1)["pin_tries"] = 3;
    fake_->write();
  }
  const std::string good = for_first("contenido", "a.txt");
  // An absent value removes the member, while an empty string keeps it with no bytes; the cases
  // need both.
  auto nonce = [&](std::optional<std::string> v) {
    return with_header(good, [&](ordered_json& h) {
      if (v) h["nonce_b64"] = *v;
      else h.erase("nonce_b64");
    });
  };
  const eb::ContainerView gv = eb::parse_container(good);
  // The payload is the container's tail, so cutting its length off leaves magic and header whole.
  // Adding 15 bytes then gives a payload one byte short of the 16-byte tag.
  const std::string header_only = good.substr(0, good.size() - gv.payload.size());
  // A damaged header is said as such in the log; a wrapped key that can
  // never unwrap reads as every other failure to open.
  const json damaged = {{"ok", false}, {"error", eb::DECRYPT_FAILED_TEXT}, {"error_code", "decrypt_failed"}};
  const json not_opened = {{"ok", false},
                           {"error", eb::DECRYPT_FAILED_TEXT},
                           {"error_code", "decrypt_failed"},
                           {"_debug", "ContainerError: no se pudo abrir el contenedor"}};
  struct Case {
    std::string name;
    std::string container;
    json body;
  };
  // The token's RSA key has a modulus of 256 bytes, and a wrapped key must be exactly that long:
  // 128 is too short, 384 fits a 3072-bit key. The last case has the right length but is all ones,
  // 2^2048 - 1, which no 2048-bit modulus exceeds, and RSA takes only numbers below the modulus.
  const Case cases[] = {
      {"nonce of 0 bytes", nonce(""), damaged},
      {"nonce of 8 bytes", nonce(eb::base64_encode(std::string(8, 'n'))), damaged},
      {"nonce of 16 bytes", nonce(eb::base64_encode(std::string(16, 'n'))), damaged},
      {"no nonce", nonce(std::nullopt), damaged},
      {"payload shorter than the tag", header_only + std::string(15, 't'), damaged},
      {"wrapped key shorter than the modulus",
       with_header(good,
                   [](ordered_json& h) {
                     // Decoded before it is cut, so that the result is valid Base64 and only the
                     // length is wrong.
                     const std::string w =
                         eb::base64_decode(h["recipients"][0]["wrapped_key_b64"].get<std::string>(), "w");
                     h["recipients"][0]["wrapped_key_b64"] = eb::base64_encode(w.substr(0, 128));
                   }),
       not_opened},
      {"wrapped for a longer key",
       with_header(
           good,
           [&](ordered_json& h) { h["recipients"][0]["wrapped_key_b64"] = eb::base64_encode(std::string(384, 'w')); }),
       not_opened},
      {"a block not below the modulus",
       with_header(good,
                   [&](ordered_json& h) {
                     h["recipients"][0]["wrapped_key_b64"] = eb::base64_encode(std::string(256, '\xff'));
                   }),
       not_opened},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a login is charged to the container that caused it.
    if (fake_) fake_->reset_counters();
    auto d = decrypt(c.container, "000000");
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->status, 400) << c.name;
    EXPECT_EQ(json_of(d), c.body) << c.name;
    // Only the fake module counts logins; for SoftHSM2 the replies are the evidence.
    if (fake_) {
      EXPECT_EQ(fake_->counters().logins, 0) << c.name;
    }
  }
  // All tries are left: the right PIN opens the container.
  auto ok = decrypt(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(ok->body, "contenido");
}

// Here the container looks right from outside, so the login and one unwrap do take place. Damage
// to the content and damage to the wrapped key must then be indistinguishable in reply and log.
TEST_P(EncboxDecryptHttp, FailuresAfterTheMatchAndWhatTheyCost) {
  const std::string good = for_first("contenido", "a.txt");
  std::string altered = good;
  // "contenido" gives 9 bytes of ciphertext and a 16-byte tag, 25 in all; 17 from the end is index
  // 8, the byte of the final "o". One flipped bit leaves every length as it was.
  altered[altered.size() - 17] ^= 0x01;  // the last ciphertext byte
  // A wrapped key of the right length that is not this key's.
  const std::string other_key = with_header(good, [&](ordered_json& h) {
    std::string w = eb::base64_decode(h["recipients"][0]["wrapped_key_b64"].get<std::string>(), "w");
    w[100] ^= 0x40;
    h["recipients"][0]["wrapped_key_b64"] = eb::base64_encode(w);
  });
  // The log line names the container's size, so only equal sizes let both cases give the same
  // line.
  ASSERT_EQ(altered.size(), other_key.size());

  // The same reply and the same one log line, whichever way the token
  // unwraps (SoftHSM2 through raw RSA): no return value of the token, no
  // word of the content's check, no trace of the steps it went through.
  const json not_opened = {{"ok", false},
                           {"error", eb::DECRYPT_FAILED_TEXT},
                           {"error_code", "decrypt_failed"},
                           {"_debug", "ContainerError: no se pudo abrir el contenedor"},
                           {"reason", "container_invalid"}};
  for (const std::string* c : std::vector<const std::string*>{&altered, &other_key}) {
    if (fake_) fake_->reset_counters();
    const size_t log_before = helper_->output().size();
    auto r = decrypt(*c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // Compared with the raw body and not through json_of, so the reason word has to be the same in
    // both cases as well.
    EXPECT_EQ(json::parse(r->body), not_opened);
    if (fake_) {
      EXPECT_EQ(fake_->counters().decrypts, 1);  // the token unwrapped before the content failed
    }
    std::string log = helper_->output().substr(log_before);
    // The road of the unwrap is logged once per process, whenever it comes.
    for (const char* road : {"[decrypt] las claves de contenido se desenvuelven", "[decrypt] el token no acepta"})
      if (const size_t at = log.find(road); at != std::string::npos) log.erase(at, log.find('\n', at) + 1 - at);
    // The whole remaining log must equal this one line, so an additional line that told the two
    // cases apart would fail the test.
    EXPECT_EQ(log, "[decrypt] error: no se pudo abrir el contenedor (" + std::to_string(c->size()) +
                       " bytes, 1 destinatario)\n");
  }

  struct Case {
    std::string name;
    httplib::MultipartFormDataItems items;
    std::string error;
  };
  // The file is asked for before the PIN, as the request with neither shows, and an empty PIN
  // counts as a missing one.
  const Case cases[] = {
      {"no file", {text_part("pin", "123456")}, "Sin archivo"},
      {"no file and no PIN", {}, "Sin archivo"},
      {"no PIN", {file_part(good)}, "Sin PIN"},
      {"empty PIN", {file_part(good), text_part("pin", "")}, "Sin PIN"},
  };
  for (const auto& c : cases) {
    auto d = post("/decrypt", c.items);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->status, 400) << c.name;
    EXPECT_EQ(json_of(d), (json{{"ok", false}, {"error", c.error}})) << c.name;
  }
  // Failed requests must close what they opened: a session left behind by the last failed decrypt
  // would still be counted here.
  if (fake_) {
    EXPECT_EQ(fake_->counters().open_sessions(), 0);
  }
}

// PIN faults are named with the signing endpoints' PIN messages; the status
// and "error_code" stay those of /decrypt.
TEST_P(EncboxDecryptHttp, PinFaultsAreNamed) {
  const std::string wrong =
      "PIN incorrecto. Atención: varios intentos fallidos seguidos pueden BLOQUEAR el token de forma permanente. "
      "Verifique su PIN e intente de nuevo.";
  const std::string good = for_first();
  if (!fake_) {  // SoftHSM2 shows the wrong PIN only
    auto d = decrypt(good, "000000");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 400);
    EXPECT_EQ(json_of(d), (json{{"ok", false}, {"error", wrong}, {"error_code", "decrypt_failed"}}));
    return;
  }
  struct Case {
    std::string name;
    json flags;  // the token's PIN flags
    std::string pin;
    std::string error;
    int logins;
  };
  // A case replaces the slot's whole flag list, so the ordinary flags have to be repeated in each
  // and the PIN flag added to them.
  const json base = {"CKF_RNG", "CKF_LOGIN_REQUIRED", "CKF_USER_PIN_INITIALIZED", "CKF_TOKEN_INITIALIZED"};
  auto with = [&](const char* flag) {
    json f = base;
    f.push_back(flag);
    return f;
  };
  // A low count is no obstacle and the login is tried. At the final try, or when locked, the right
  // PIN is sent and still no login happens, which shows that the refusal comes from the flags,
  // read beforehand, and not from the PIN.
  const Case cases[] = {
      {"wrong PIN", base, "000000", wrong, 1},
      {"count low, wrong PIN", with("CKF_USER_PIN_COUNT_LOW"), "000000", wrong, 1},
      {"final try", with("CKF_USER_PIN_FINAL_TRY"), "123456",
       "ATENCIÓN: al token le queda UN SOLO intento de PIN antes de bloquearse. Verifique muy bien su PIN antes de "
       "reintentar.",
       0},
      {"locked", with("CKF_USER_PIN_LOCKED"), "123456",
       "El token está BLOQUEADO por intentos de PIN incorrectos. No se puede firmar. Contacte a su proveedor del "
       "certificado.",
       0},
  };
  for (const auto& c : cases) {
    // The helper is already running, so the new flags must be written out before the request for
    // it to see them. The counters are reset last, leaving only this case's logins.
    fake_->slot(1)["flags"] = c.flags;
    fake_->write();
    fake_->reset_counters();
    auto d = decrypt(good, c.pin);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->status, 400) << c.name;
    EXPECT_EQ(json_of(d), (json{{"ok", false}, {"error", c.error}, {"error_code", "decrypt_failed"}})) << c.name;
    EXPECT_EQ(fake_->counters().logins, c.logins) << c.name;
  }
}

// The header is strict UTF-8 whatever encoding the name came in: a name
// that is not UTF-8 is read as Latin-1, and the container opens again. A
// name that would make a hidden file gets a prefix in the download name.
TEST_P(EncboxDecryptHttp, SealedNamesAlwaysOpenAgain) {
  const std::string listed =
      json::array({{{"cert_der_b64", first_.der_b64}, {"fingerprint", first_.fingerprint}}}).dump();
  // Each name is looked at in three places: the sealed header, the download name of the container
  // and the download name after opening.
  struct Case {
    std::string name;
    httplib::MultipartFormDataItems items;
    std::string stored;
    std::string sealed_download;   // as cpp-httplib's client reads it (decoded)
    std::string opened_download;
  };
  // Byte F1 alone is not UTF-8 and reads as ñ in Latin-1, so "a\xf1o.pdf" is stored as "año.pdf"
  // with ñ in two bytes; valid UTF-8 is left alone and not converted twice. The name ".pdf" is
  // stored unchanged, and the prefix appears only in the two download names.
  const Case cases[] = {
      {"Latin-1 original_name",
       {file_part("uno", "x"), text_part("original_name", "a\xf1o.pdf"), text_part("recipients_json", listed)}, "año.pdf",
       "attachment; filename=\"a_o.pdf.encbox\"; filename*=UTF-8''año.pdf.encbox",
       "attachment; filename=\"a_o.pdf\"; filename*=UTF-8''año.pdf"},
      {"Latin-1 file name", {file_part("uno", "inf\xf3rme \xd1.pdf"), text_part("recipients_json", listed)}, "infórme Ñ.pdf",
       "attachment; filename=\"inf_rme _.pdf.encbox\"; filename*=UTF-8''infórme Ñ.pdf.encbox",
       "attachment; filename=\"inf_rme _.pdf\"; filename*=UTF-8''infórme Ñ.pdf"},
      {"UTF-8 kept", {file_part("uno", "año.pdf"), text_part("recipients_json", listed)}, "año.pdf",
       "attachment; filename=\"a_o.pdf.encbox\"; filename*=UTF-8''año.pdf.encbox",
       "attachment; filename=\"a_o.pdf\"; filename*=UTF-8''año.pdf"},
      {"leading dot", {file_part("uno", "x"), text_part("original_name", ".pdf"), text_part("recipients_json", listed)},
       ".pdf", "attachment; filename=\"descarga.pdf.encbox\"; filename*=UTF-8''descarga.pdf.encbox",
       "attachment; filename=\"descarga.pdf\"; filename*=UTF-8''descarga.pdf"},
  };
  for (const auto& c : cases) {
    auto r = post("/encrypt", c.items);
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->status, 200) << c.name << ": " << r->body;
    EXPECT_EQ(eb::parse_container(r->body).header["filename"], c.stored) << c.name;
    EXPECT_EQ(r->get_header_value("Content-Disposition"), c.sealed_download) << c.name;
    // Opens the very bytes /encrypt returned, so the header the helper wrote is the one it has to
    // read back.
    auto d = decrypt(r->body);
    ASSERT_TRUE(d) << c.name;
    ASSERT_EQ(d->status, 200) << c.name << ": " << d->body;
    EXPECT_EQ(d->body, "uno") << c.name;
    EXPECT_EQ(d->get_header_value("Content-Disposition"), c.opened_download) << c.name;
  }
}

// cpp-httplib's client undoes percent escapes in header values, so the
// filename* parts below read decoded; the exact encoding is checked in
// process (DownloadName).
TEST_P(EncboxDecryptHttp, DownloadNameComesFromTheHeaderButNeverBreaksTheHeaderLine) {
  // Sealed once and given a new filename per case. The content still opens after that change, so
  // each case tests the name alone.
  const std::string base = seal({{{"cert_der_b64", first_.der_b64}, {"fingerprint", first_.fingerprint}}}, "z", "a");
  struct Case {
    std::optional<ordered_json> filename;  // nullopt: member removed
    std::string disposition;
  };
  // A missing name or one that is not text becomes "descifrado", while a text with nothing usable
  // left, such as "../..", becomes "descarga". Line breaks are dropped and the colon replaced, so
  // "Set-Cookie" stays inside the file name. The name of 1000004 letters is cut to 255.
  const Case cases[] = {
      {std::nullopt, "attachment; filename=\"descifrado\"; filename*=UTF-8''descifrado"},
      {ordered_json(42), "attachment; filename=\"descifrado\"; filename*=UTF-8''descifrado"},
      {ordered_json("../../x"), "attachment; filename=\"x\"; filename*=UTF-8''x"},
      {ordered_json("..\\..\\Windows\\win.ini"), "attachment; filename=\"win.ini\"; filename*=UTF-8''win.ini"},
      {ordered_json("../.."), "attachment; filename=\"descarga\"; filename*=UTF-8''descarga"},
      {ordered_json("a.txt\r\nSet-Cookie: robado=1"),
       "attachment; filename=\"a.txtSet-Cookie_ robado=1\"; filename*=UTF-8''a.txtSet-Cookie_ robado=1"},
      {ordered_json("\"; filename=evil.exe"),
       "attachment; filename=\"_; filename=evil.exe\"; filename*=UTF-8''_; filename=evil.exe"},
      // What the save dialog shows is what is saved.
      {ordered_json("factura\u202Efdp.exe"),
       "attachment; filename=\"facturafdp.exe\"; filename*=UTF-8''facturafdp.exe"},
      {ordered_json("informe.pdf\u200B" + std::string(100, ' ') + ".bat"),
       "attachment; filename=\"informe.pdf .bat\"; filename*=UTF-8''informe.pdf .bat"},
      {ordered_json("nul.txt"), "attachment; filename=\"_nul.txt\"; filename*=UTF-8''_nul.txt"},
      {ordered_json(std::string(1000004, 'x')),
       "attachment; filename=\"" + std::string(255, 'x') + "\"; filename*=UTF-8''" + std::string(255, 'x')},
      {ordered_json("100% ñ.pdf"), "attachment; filename=\"100_ _.pdf\"; filename*=UTF-8''100% ñ.pdf"},
  };
  for (const auto& c : cases) {
    const std::string container = with_header(base, [&](ordered_json& h) {
      if (c.filename) h["filename"] = *c.filename;
      else h.erase("filename");
    });
    auto r = decrypt(container);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "z");
    EXPECT_EQ(r->get_header_value("Content-Disposition"), c.disposition);
    // The comparison above sees one header only; this one makes sure no second header came out of
    // the name.
    EXPECT_FALSE(r->has_header("Set-Cookie"));
  }
}

// Without a usable module the helper cannot list certificates, so it cannot tell whether the token
// is a recipient. That has to be a 500 and not the 403 for a token that does not match.
TEST(EncboxDecryptHttpInventory, FailureIsA500WithTheInventoryText) {
  auto helper = start_helper(NO_MODULE);
  // An intact container, so the format checks pass and the failure can only come from the token
  // side.
  const std::string c = seal({recipient(outsider())}, "x", "a");
  auto r = post("/decrypt", {file_part(c), text_part("pin", "123456")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  const json body = json_of(r);
  EXPECT_EQ(body["ok"], false);
  // Only that there is a text is asked for, as its wording belongs to the inventory. The missing
  // error_code sets this reply apart from a failure to decrypt.
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  EXPECT_FALSE(body.contains("error_code"));
  EXPECT_EQ(helper->output().find("[decrypt]"), std::string::npos);
}
