// POST /sign-and-encrypt and POST /decrypt-sign-encrypt through the real
// helper binary, on the fake module (it counts logins and signatures, and
// unwraps with RSA-OAEP-SHA-256 itself) and, for the whole round, on
// SoftHSM2 (which refuses that mechanism, so the helper unwraps with raw
// RSA). Signed PDFs are checked by pdfsig and qpdf --check; results are
// opened with the outside recipients' own keys.
#include <gtest/gtest.h>
#include <httplib.h>

#include "encbox_support.hpp"
#include "engine_support.hpp"
#include "helper/app/layers.hpp"
#include "helper/encbox/container.hpp"
#include "helper/encbox/endpoints.hpp"
#include "pdf_support.hpp"
#include "support/testsupport.hpp"

namespace eb = quelvar::encbox;
namespace ts = quelvar::testsupport;
namespace st = quelvar::signtest;
using nlohmann::json;
using nlohmann::ordered_json;
using quelvar::encboxtest::file_part;
using quelvar::encboxtest::recipient;
using quelvar::encboxtest::text_part;
using quelvar::encboxtest::unwrap_with_pem;
using quelvar::encboxtest::upper_with_colons;

namespace {

const std::string& ORIGIN = quelvar::encboxtest::HELPER_ORIGIN;
// The closing general message of the signing failure reply.
const char* const ANSWER_DEFAULT =
    "No se pudo firmar el documento. Verificá que el PDF no esté dañado, protegido con contraseña ni bloqueado por "
    "una firma previa.";
// Serves both as the expected text and, in DecryptSignEncryptReplies, as the mark that picks how a
// row's reply is checked.
const char* const FALTA =
    "Falta extra_recipients_json con los destinatarios para re-cifrar (incluyendo a los originales)";

// The status stays 0 when no answer arrives, so a helper that died shows up as a failed status
// check and not as a crash of the test.
struct Reply {
  int status = 0;
  std::string body;
  json json_body;
  std::string disposition;
};

// A form posted with a PIN and no time-stamp (a URL of blanks), plus `extra`.
Reply post(const std::string& path, httplib::MultipartFormDataItems items) {
  httplib::Client c("127.0.0.1", 5099);
  c.set_read_timeout(60);
  auto r = c.Post(path.c_str(), {{"Origin", ORIGIN}}, items);
  if (!r) return {};
  // Parsing with exceptions off gives a discarded value when the body is not JSON, as with a
  // sealed container. json_body therefore means something for error replies, while successful ones
  // are read from body.
  return {r->status, r->body, json::parse(r->body, nullptr, false), r->get_header_value("Content-Disposition")};
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Without fp the entry carries no fingerprint at all. open_for() still looks such a recipient up
// by fingerprint, so the sealing side has to work it out from the certificate.
json entry(const ts::IssuedCert& c, std::optional<std::string> fp = std::nullopt) {
  json r = {{"cert_der_b64", c.der_b64}, {"common_name", c.spec.cn}};
  if (fp) r["fingerprint"] = *fp;
  return r;
}

// The content of a container, opened with a holder's own private key.
struct Opened {
  ordered_json header;
  std::string content;
};
// Finds the holder's entry by exact fingerprint, unwraps the content key from it with the holder's
// PEM key and opens the payload with that key. No token takes part, so this shows that a recipient
// outside the helper can read the result.
Opened open_for(const std::string& container, const ts::IssuedCert& holder) {
  const eb::ContainerView v = eb::parse_container(container);
  for (const auto& r : v.header["recipients"]) {
    if (r["fingerprint"] != holder.fingerprint) continue;
    const std::string raw = unwrap_with_pem(holder.key_pem_path, eb::base64_decode(r["wrapped_key_b64"].get<std::string>(), "w"));
    eb::Key key{};
    std::copy(raw.begin(), raw.end(), key.begin());
    return {v.header, eb::open_with_key(v, key).str()};
  }
  // A missing recipient fails the test but still returns the header and empty content, so the
  // caller goes on to its own comparisons.
  ADD_FAILURE() << holder.spec.cn << " is not a recipient";
  return {v.header, ""};
}

// Slot 1 of the fake module holds two signing certificates with keys.
class Combined : public ::testing::Test {
 protected:
  void SetUp() override {
    quelvar::common::set_availability({true, true, true});
    fake_.add_cert(1, first_, "a1", "Primera");
    fake_.add_cert(1, second_, "a2", "Segunda");
    helper_ = std::make_unique<ts::HelperProcess>(
        QUELVAR_HELPER_BIN, std::map<std::string, std::string>{{"HELPER_PKCS11_MODULES", ts::FakeModule::module_path()}});
    ASSERT_TRUE(helper_->wait_until_listening()) << helper_->output();
  }
  httplib::MultipartFormDataItems form(const std::string& file, std::vector<std::pair<std::string, std::string>> fields,
                                       const std::string& filename = "contrato.pdf") {
    httplib::MultipartFormDataItems items{file_part(file, filename), text_part("pin", "123456"), text_part("tsa_url", "   ")};
    for (auto& [k, v] : fields) items.push_back(text_part(k, v));
    return items;
  }
  std::string sealed_pdf(const json& recipients, const std::string& filename = "original.pdf") {
    return eb::_encrypt_for_recipients(pdf_, ordered_json::parse(recipients.dump()), filename, std::nullopt).str();
  }

  ts::IssuedCert first_ = ts::issue_cert({.cn = "Ana Firmante"});
  ts::IssuedCert second_ = ts::issue_cert({.cn = "Segunda Firma"});
  ts::IssuedCert outsider_ = ts::issue_cert({.cn = "Carla Externa"});
  ts::IssuedCert another_ = ts::issue_cert({.cn = "Diego Externo"});
  ts::FakeModule fake_;
  // Declared after fake_, and members are destroyed in reverse order, so the helper process object
  // goes before the module it uses.
  std::unique_ptr<ts::HelperProcess> helper_;
  const std::string pdf_ = st::make_pdf(1);
};

}  // namespace

TEST_F(Combined, SignAndEncryptRefusesBadInputBeforeTheToken) {
  const std::string list = json::array({entry(outsider_)}).dump();
  struct Case {
    std::string name;
    httplib::MultipartFormDataItems items;
    std::string error;
  };
  const Case cases[] = {
      {"no file", {text_part("pin", "123456"), text_part("recipients_json", list)}, "Sin archivo"},
      {"nothing", {}, "Sin archivo"},
      {"no PIN", {file_part(pdf_), text_part("recipients_json", list)}, "Sin PIN"},
      {"no list", form(pdf_, {}), "Sin destinatarios"},
      {"empty field", form(pdf_, {{"recipients_json", ""}}), "recipients_json inválido"},
      {"blanks", form(pdf_, {{"recipients_json", "  "}}), "recipients_json inválido"},
      {"empty list", form(pdf_, {{"recipients_json", "[]"}}), "Sin destinatarios"},
      {"false", form(pdf_, {{"recipients_json", "false"}}), "Sin destinatarios"},
  };
  for (const auto& c : cases) {
    const Reply r = post("/sign-and-encrypt", c.items);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.json_body, (json{{"ok", false}, {"error", c.error}, {"reason", "bad_request"}})) << c.name;
  }
  EXPECT_EQ(fake_.counters().logins, 0);
}

TEST_F(Combined, SignAndEncryptSignsWithTheChosenCertificateAndSealsWithTheTokensCreator) {
  const json recipients = json::array({entry(first_, first_.fingerprint), entry(outsider_)});
  // Several fields are odd on purpose. The fingerprint has blanks around it and must still select
  // the second certificate, "{" is broken JSON that must be logged without stopping the signature,
  // and the lock wish must have no effect.
  const Reply r = post("/sign-and-encrypt", form(pdf_, {{"recipients_json", recipients.dump()},
                                                        {"original_name", "contrato año.pdf"},
                                                        {"cert_fingerprint", "  " + second_.fingerprint + " "},
                                                        {"appearance_json", "{"},
                                                        {"lock_document", "1"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.disposition, "filename*=UTF-8''contrato año.pdf.signed.encbox")) << r.disposition;
  const Opened o = open_for(r.body, outsider_);
  // The header keeps the plain document name; the ".signed.encbox" ending belongs to the download
  // name alone.
  EXPECT_EQ(o.header["filename"], "contrato año.pdf");
  // The creator is the token's first certificate, whatever signed.
  EXPECT_EQ(o.header["creator_cn"], "Ana Firmante");
  EXPECT_EQ(o.header["creator_fp"], first_.fingerprint);
  st::expect_signed(pdf_, o.content, 1);
  const st::Verdict v = st::validate(o.content);
  EXPECT_TRUE(has(v.pdfsig, "Segunda Firma")) << v.pdfsig;
  // This has to be fatal, because the next check reads element 0.
  ASSERT_EQ(st::sig_fields(o.content).size(), 1u);
  EXPECT_FALSE(st::sig_fields(o.content)[0].certifies);  // never locked here, whatever the form says
  EXPECT_TRUE(has(helper_->output(), "[sign-and-encrypt] appearance_json inválido: ")) << helper_->output();

  // No name at all: "doc.pdf"; the appearance field's refusals are logged.
  for (const std::string& bad : {std::string("null"), std::string("[1]"), std::string("  "),
                                 "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
    // The helper's output keeps growing over its whole life. Its length is noted before the
    // request so that only what this request logged is counted.
    const size_t before = helper_->output().size();
    httplib::MultipartFormDataItems items = form(pdf_, {{"recipients_json", recipients.dump()}, {"appearance_json", bad}}, "");
    const Reply n = post("/sign-and-encrypt", items);
    ASSERT_EQ(n.status, 200) << n.body;
    EXPECT_EQ(open_for(n.body, outsider_).header["filename"], "doc.pdf");
    // Exactly one line is expected for each value. "null" and "[1]" are valid JSON but not
    // objects, the blanks are no JSON, and the last value nests arrays 100000 deep, which the
    // helper must turn down while still signing and answering.
    EXPECT_EQ(st::count_of(helper_->output().substr(before), "[sign-and-encrypt] appearance_json inválido: "), 1) << bad;
  }
}

// The recipients are checked before the token is asked for anything: a list
// that cannot be sealed for costs no login and no signature.
TEST_F(Combined, SignAndEncryptChecksTheRecipientsBeforeSigning) {
  ts::IssuedCert ec = ts::issue_cert({.cn = "Curva", .key_type = ts::KeyType::ec});
  struct Case {
    std::string name;
    json list;
    std::string error;
  };
  const Case cases[] = {
      {"EC recipient", json::array({entry(outsider_), entry(ec)}), "Cert de Curva no es RSA"},
      {"no certificate", json::array({entry(outsider_), {{"common_name", "Sin"}}}),
       "Falta \"cert_der_b64\" en el destinatario 2."},
      {"not Base64", json::array({{{"cert_der_b64", "%%%%"}}}),
       "\"cert_der_b64 del destinatario 1\" no es Base64 válido: carácter no permitido en la posición 0."},
      {"not a list of objects", json("x"), "La lista de destinatarios no es una lista JSON de objetos."},
  };
  for (const auto& c : cases) {
    fake_.reset_counters();
    const Reply r = post("/sign-and-encrypt", form(pdf_, {{"recipients_json", c.list.dump()}}));
    EXPECT_EQ(r.status, 400) << c.name;
    json got = r.json_body;
    got.erase("reason");
    EXPECT_EQ(got, (json{{"ok", false}, {"error", c.error}})) << c.name;
    EXPECT_EQ(fake_.counters().logins, 0) << c.name;
    EXPECT_EQ(fake_.counters().signs, 0) << c.name;
  }
}

// A document name that is not UTF-8, from either source, is stored as
// Latin-1 read into UTF-8; the token opens each result again (and seals it
// once more, keeping the name).
TEST_F(Combined, SealedNamesInLatin1OpenAgain) {
  const std::string list = json::array({entry(first_, first_.fingerprint), entry(outsider_)}).dump();
  struct Case {
    std::string name;
    httplib::MultipartFormDataItems items;
  };
  // F1 is ñ in Latin-1, but in UTF-8 it opens a four-byte sequence that "o" cannot continue. The
  // name is thus invalid UTF-8 and is converted, F1 becoming C3 B1. The first row also has a valid
  // file name, which must lose to original_name.
  const Case cases[] = {
      {"original_name", form(pdf_, {{"recipients_json", list}, {"original_name", "contrato a\xf1o.pdf"}}, "x.pdf")},
      {"file name", form(pdf_, {{"recipients_json", list}}, "contrato a\xf1o.pdf")},
  };
  for (const auto& c : cases) {
    const Reply r = post("/sign-and-encrypt", c.items);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(eb::parse_container(r.body).header["filename"], "contrato año.pdf") << c.name;
    EXPECT_TRUE(has(r.disposition, "filename*=UTF-8''contrato año.pdf.signed.encbox")) << r.disposition;
    // The list includes the token's own certificate; without that entry the token could not open
    // the first result here.
    const Reply again = post("/decrypt-sign-encrypt", form(r.body, {{"extra_recipients_json", list}}, "x.encbox"));
    ASSERT_EQ(again.status, 200) << c.name << ": " << again.body.substr(0, 300);
    const Opened o = open_for(again.body, outsider_);
    EXPECT_EQ(o.header["filename"], "contrato año.pdf") << c.name;
    // Two signatures, one from each endpoint, on top of the PDF the test started with.
    st::expect_signed(pdf_, o.content, 2);
  }
}

// One failure goes by one name in "_debug" and in the log line, whichever
// endpoint it arises in: sealing for an EC certificate is a ContainerError
// after a signature as it is on its own, a wrong PIN a Pkcs11Error.
// (/sign-and-encrypt refuses such a recipient before it signs, with the
// sealing failure's own text, as /encrypt does.)
TEST_F(Combined, OneFailureOneKindOnEveryEndpoint) {
  ts::IssuedCert ec = ts::issue_cert({.cn = "Curva", .key_type = ts::KeyType::ec});
  const std::string with_ec = json::array({entry(outsider_), entry(ec)}).dump();
  const std::string sealed = sealed_pdf(json::array({entry(first_, first_.fingerprint)}));
  struct Case {
    std::string path;
    httplib::MultipartFormDataItems items;
    std::string debug;  // kind and text
  };
  auto with_pin = [](httplib::MultipartFormDataItems items, const std::string& pin) {
    for (auto& i : items)
      if (i.name == "pin") i.content = pin;
    return items;
  };
  const std::string ec_failure = "ContainerError: Cert de Curva no es RSA";
  const std::string wrong_pin = "Pkcs11Error: CKR_PIN_INCORRECT (0x000000A0)";
  const Case cases[] = {
      {"/decrypt-sign-encrypt", form(sealed, {{"extra_recipients_json", with_ec}}, "sobre.encbox"), ec_failure},
      {"/sign-pdf", with_pin(form(pdf_, {}), "987654"), wrong_pin},
      {"/sign-and-encrypt", with_pin(form(pdf_, {{"recipients_json", json::array({entry(outsider_)}).dump()}}), "987654"),
       wrong_pin},
  };
  for (const auto& c : cases) {
    const size_t log_before = helper_->output().size();
    const Reply r = post(c.path, c.items);
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body;
    EXPECT_EQ(r.json_body.value("_debug", ""), c.debug) << c.path << ": " << r.body;
    const std::string kind = c.debug.substr(0, c.debug.find(':'));
    const std::string text = c.debug.substr(c.debug.find(": ") + 2);
    const std::string log = helper_->output().substr(log_before);
    EXPECT_TRUE(has(log, "[sign] error: " + kind + " " + text + "\nTraceback")) << c.path << ": " << log;
    EXPECT_TRUE(has(log, "\n" + c.debug + "\n")) << c.path << ": " << log;  // the trace's last line
  }
  // On its own the sealing failure's text is the reply's error (no kind there).
  const Reply alone = post("/encrypt", {file_part("x"), text_part("recipients_json", with_ec)});
  EXPECT_EQ(alone.status, 400);
  EXPECT_EQ(alone.json_body.value("error", ""), "Cert de Curva no es RSA") << alone.body;
  const Reply before = post("/sign-and-encrypt", form(pdf_, {{"recipients_json", with_ec}}));
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.json_body.value("error", ""), "Cert de Curva no es RSA") << before.body;
}

// Every way a container addressed to the token can fail to open, on every
// endpoint that opens one: one status, one body (only "error_code" is the
// endpoint's), one log line that names nothing but the container's size and
// recipients, and no login for a block that can never unwrap. Before, a bad
// padding, a wrong key and a block above the modulus each had their own
// answer on /decrypt-sign-encrypt, and their own line in the log.
TEST_F(Combined, EveryFailureToOpenReadsTheSameOnEveryEndpoint) {
  const std::string good = sealed_pdf(json::array({entry(first_, first_.fingerprint)}));
  const eb::ContainerView v = eb::parse_container(good);
  const std::string wrapped = eb::base64_decode(v.header["recipients"][0]["wrapped_key_b64"].get<std::string>(), "w");
  auto with_wrapped_b64 = [&](const std::string& b64) {
    ordered_json h = v.header;
    h["recipients"][0]["wrapped_key_b64"] = b64;
    const std::string text = eb::serialise_header(h);
    std::string out(12, '\0');
    eb::write_prefix(reinterpret_cast<unsigned char*>(out.data()), text.size());
    return out + text + std::string(v.payload);
  };
  auto with_wrapped = [&](const std::string& w) { return with_wrapped_b64(eb::base64_encode(w)); };
  // A valid OAEP block for the token's certificate, of another key.
  const std::string other_key = [&] {
    const eb::ContainerView other = eb::parse_container(sealed_pdf(json::array({entry(first_)})));
    return eb::base64_decode(other.header["recipients"][0]["wrapped_key_b64"].get<std::string>(), "w");
  }();
  std::string altered = good, bad_tag = good;
  altered[good.size() - 100] ^= 0x01;
  bad_tag.back() ^= 0x01;
  std::string flipped = wrapped;
  flipped[100] ^= 0x40;

  struct Case {
    std::string name;
    std::string container;
    int logins;
  };
  const Case cases[] = {
      {"a block that is no OAEP (bad padding)", with_wrapped(flipped), 1},
      {"a block of ones", with_wrapped("\x01" + std::string(255, 'b')), 1},
      {"OAEP of another key (GCM fails)", with_wrapped(other_key), 1},
      {"payload altered", altered, 1},
      {"tag altered", bad_tag, 1},
      {"a block not below the modulus", with_wrapped(std::string(256, '\xff')), 0},
      {"a block of another length", with_wrapped(wrapped.substr(1)), 0},
      {"not Base64", with_wrapped_b64("%%%%"), 0},
  };
  for (const std::string path : {"/decrypt", "/decrypt-sign-encrypt"}) {
    const std::string tag = path == "/decrypt" ? "[decrypt]" : "[decrypt-sign-encrypt]";
    const json expected = {{"ok", false},
                           {"error",
                            "No se pudo descifrar el archivo. Verificá que sea un archivo cifrado válido de "
                            "Quelvar y que el certificado de tu token sea el correcto."},
                           {"error_code", path == "/decrypt" ? "decrypt_failed" : "sign_failed"},
                           {"_debug", "ContainerError: no se pudo abrir el contenedor"},
                           {"reason", "container_invalid"}};
    std::string first_body;
    for (const auto& c : cases) {
      SCOPED_TRACE(path + ": " + c.name);
      fake_.reset_counters();
      const size_t log_before = helper_->output().size();
      const Reply r = post(
          path, form(c.container, {{"extra_recipients_json", json::array({entry(outsider_)}).dump()}}, "sobre.encbox"));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.json_body, expected) << r.body;
      if (first_body.empty()) first_body = r.body;
      EXPECT_EQ(r.body, first_body);  // byte for byte
      std::string log = helper_->output().substr(log_before);
      for (const char* road : {"[decrypt] las claves de contenido se desenvuelven", "[decrypt] el token no acepta"})
        if (const size_t at = log.find(road); at != std::string::npos) log.erase(at, log.find('\n', at) + 1 - at);
      EXPECT_EQ(log, tag + " error: no se pudo abrir el contenedor (" + std::to_string(c.container.size()) +
                         " bytes, 1 destinatario)\n");
      EXPECT_EQ(fake_.counters().logins, c.logins);
      EXPECT_EQ(fake_.counters().signs, 0);
    }
  }
  // A damaged header is a container fault too: the container sentence and
  // reason, with what is wrong in "_debug".
  const Reply damaged = post("/decrypt-sign-encrypt", form(good.substr(0, 20), {}, "sobre.encbox"));
  EXPECT_EQ(damaged.status, 400);
  EXPECT_EQ(damaged.json_body.value("reason", ""), "container_invalid") << damaged.body;
  EXPECT_EQ(damaged.json_body.value("error", ""), eb::DECRYPT_FAILED_TEXT) << damaged.body;
  EXPECT_TRUE(has(damaged.json_body.value("_debug", ""), "FormatError: El contenedor está truncado")) << damaged.body;
}

TEST_F(Combined, CoSigningASealedDocumentEndToEnd) {
  // The first signer signs and seals for themself and an outsider.
  const json first_list = json::array({entry(first_, first_.fingerprint), entry(outsider_)});
  const Reply sealed = post("/sign-and-encrypt", form(pdf_, {{"recipients_json", first_list.dump()}}));
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  // Kept as the baseline for the end of the test, where the co-signed PDF is compared with this
  // signed one and not with the blank original.
  const std::string once = open_for(sealed.body, outsider_).content;

  // The token opens it, adds its signature and seals for the list given.
  const json second_list = json::array({entry(first_, first_.fingerprint), entry(another_)});
  const size_t log_before = helper_->output().size();
  const Reply r = post("/decrypt-sign-encrypt",
                       form(sealed.body, {{"extra_recipients_json", second_list.dump()},
                                          {"appearance_json", R"({"default_style": "COMPACT"})"}},
                            "sobre.encbox"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The download name is fixed here and does not follow the uploaded "sobre.encbox".
  EXPECT_TRUE(has(r.disposition, "filename=\"cofirmado.encbox\"")) << r.disposition;
  EXPECT_TRUE(has(helper_->output().substr(log_before), "[decrypt-sign-encrypt] appearance recibido: style=COMPACT, img=no"))
      << helper_->output();

  const eb::ContainerView v = eb::parse_container(r.body);
  ASSERT_EQ(v.header["recipients"].size(), 2u);  // exactly the list given: the first outsider is gone
  EXPECT_EQ(v.header["recipients"][0]["fingerprint"], first_.fingerprint);
  EXPECT_EQ(v.header["recipients"][1]["fingerprint"], another_.fingerprint);
  EXPECT_EQ(v.header["filename"], "contrato.pdf");  // carried over
  EXPECT_EQ(v.header["creator_cn"], "Ana Firmante");
  EXPECT_EQ(v.header["creator_fp"], first_.fingerprint);

  // Opened as another_, who was not among the first container's recipients, so the document must
  // really have been sealed anew for the second list.
  const std::string twice = open_for(r.body, another_).content;
  st::expect_signed(once, twice, 2);  // the first revision untouched, two valid signatures
}

TEST_F(Combined, DecryptSignEncryptReplies) {
  const json list = json::array({entry(another_)});
  struct Case {
    std::string name;
    std::string container;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string pin;
    int status;
    std::string error;     // "" for 200
    std::string debug_has;  // for sign_failed
    int signs;
  };
  const Case cases[] = {
      {"list absent", sealed_pdf(json::array({entry(first_, first_.fingerprint)})), {}, "123456", 400, FALTA, "", 1},
      {"list not JSON", sealed_pdf(json::array({entry(first_, first_.fingerprint)})), {{"extra_recipients_json", "[{"}},
       "123456", 400, FALTA, "", 1},
      {"wrong PIN", sealed_pdf(json::array({entry(first_, first_.fingerprint)})), {{"extra_recipients_json", list.dump()}},
       "000000", 400, "PIN incorrecto", "", 0},
      {"not addressed", sealed_pdf(json::array({entry(outsider_)})), {{"extra_recipients_json", list.dump()}}, "123456", 400,
       ANSWER_DEFAULT,
       "Tu token no figura entre los destinatarios. Tu(s) cert(s) en el token: ['" + first_.fingerprint.substr(0, 16), 0},
      {"second certificate, upper case with colons",
       sealed_pdf(json::array({entry(second_, upper_with_colons(second_.fingerprint))})),
       {{"extra_recipients_json", list.dump()}}, "123456", 200, "", "", 1},
  };
  for (const auto& c : cases) {
    fake_.reset_counters();
    httplib::MultipartFormDataItems items{file_part(c.container, "x.encbox"), text_part("pin", c.pin),
                                          text_part("tsa_url", "   ")};
    for (auto& [k, v] : c.fields) items.push_back(text_part(k, v));
    const Reply r = post("/decrypt-sign-encrypt", items);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    if (c.status == 200) {
      EXPECT_EQ(open_for(r.body, another_).header["filename"], "original.pdf") << c.name;
    } else if (c.error == FALTA) {
      EXPECT_EQ(r.json_body, (json{{"ok", false}, {"error", FALTA}, {"reason", "bad_request"}})) << c.name;
    } else {
      EXPECT_EQ(r.json_body["error_code"], "sign_failed") << c.name;
      EXPECT_TRUE(has(r.json_body["error"], c.error)) << c.name << ": " << r.json_body.dump();
      EXPECT_TRUE(has(r.json_body["_debug"], c.debug_has)) << c.name << ": " << r.json_body.dump();
    }
    EXPECT_EQ(fake_.counters().signs, c.signs) << c.name;
    EXPECT_EQ(fake_.counters().open_sessions(), 0) << c.name;
  }
  EXPECT_EQ(fake_.counters().logins, 2);  // the last case: one login to unwrap, one to sign

  // An incoming header without "filename": the new one is "firmado.pdf".
  const std::string unnamed = [&] {
    const std::string c = sealed_pdf(json::array({entry(first_, first_.fingerprint)}));
    eb::ContainerView v = eb::parse_container(c);
    ordered_json h = v.header;
    h.erase("filename");
    const std::string text = eb::serialise_header(h);
    std::string out(12, '\0');
    eb::write_prefix(reinterpret_cast<unsigned char*>(out.data()), text.size());
    return out + text + std::string(v.payload);
  }();
  const Reply r = post("/decrypt-sign-encrypt", form(unnamed, {{"extra_recipients_json", list.dump()}}, "x.encbox"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(open_for(r.body, another_).header["filename"], "firmado.pdf");
}

TEST_F(Combined, LockThenAnotherCoSignatureIsRefused) {
  const json list = json::array({entry(first_, first_.fingerprint), entry(another_)});
  const std::string incoming = sealed_pdf(list);
  // The lock value has blanks around it and must still count as "1". Unlike /sign-and-encrypt,
  // this endpoint honours the wish, as the certifying signature below shows.
  const Reply locked =
      post("/decrypt-sign-encrypt", form(incoming, {{"extra_recipients_json", list.dump()}, {"lock_document", " 1 "}}, "x"));
  ASSERT_EQ(locked.status, 200) << locked.body;
  const std::string pdf = open_for(locked.body, another_).content;
  const auto fields = st::sig_fields(pdf);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_TRUE(fields[0].certifies);

  // Clears the counts left by the locking request, so the checks below see the second request
  // alone.
  fake_.reset_counters();
  // The locked container was sealed for the same list, so the token can still open it and the
  // refusal comes from the PDF's lock, not from a missing recipient.
  const Reply again = post("/decrypt-sign-encrypt", form(locked.body, {{"extra_recipients_json", list.dump()}}, "x"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json_body["error_code"], "sign_failed");
  EXPECT_EQ(fake_.counters().signs, 0);
  EXPECT_EQ(fake_.counters().decrypts, 1);  // opened, then the signing refused
}

// The whole round on SoftHSM2, whose unwrap goes through raw RSA: signed and
// sealed, opened, co-signed and sealed again by the same token.
TEST(CombinedOnSoftHsm, CoSignsASealedDocument) {
  SKIP_IF_NO_SOFTHSM();
  quelvar::common::set_availability({true, true, true});
  const ts::IssuedCert signer = ts::issue_cert({.cn = "Ana Firmante"});
  const ts::IssuedCert outsider = ts::issue_cert({.cn = "Carla Externa"});
  ts::SoftHsm hsm;
  hsm.add_token("Token A");
  hsm.import("Token A", "123456", signer, "01", "Firma");
  ts::HelperProcess helper(QUELVAR_HELPER_BIN, {{"HELPER_PKCS11_MODULES", ts::SoftHsm::module_path()}});
  ASSERT_TRUE(helper.wait_until_listening()) << helper.output();
  const std::string pdf = st::make_pdf(1);
  const std::string list = json::array({entry(signer, signer.fingerprint), entry(outsider)}).dump();
  auto items = [&](const std::string& file, const std::string& list_field) {
    return httplib::MultipartFormDataItems{file_part(file, "contrato.pdf"), text_part("pin", "123456"),
                                           text_part("tsa_url", " "), text_part(list_field, list)};
  };
  const Reply sealed = post("/sign-and-encrypt", items(pdf, "recipients_json"));
  ASSERT_EQ(sealed.status, 200) << sealed.body.substr(0, 300);
  const std::string once = open_for(sealed.body, outsider).content;
  const Reply cosigned = post("/decrypt-sign-encrypt", items(sealed.body, "extra_recipients_json"));
  ASSERT_EQ(cosigned.status, 200) << cosigned.body.substr(0, 300) << helper.output();
  st::expect_signed(once, open_for(cosigned.body, outsider).content, 2);
  EXPECT_TRUE(has(helper.output(), "CKM_RSA_X_509")) << helper.output();
}

// ---- EC signing keys ----------------------------------------------------------

namespace {

// pdfsig, qpdf --check and openssl cms -verify on one signed output.
std::string validated(const std::string& pdf, size_t signatures) {
  ts::TempDir dir;
  return quelvar::pdftest::validate_signed(dir.file("signed.pdf"), pdf, signatures);
}

}  // namespace

// A SoftHSM2 token with P-256 and P-384 signing keys: the document is
// signed with the chosen EC key, then sealed for an outside recipient.
TEST(CombinedEc, SignAndEncryptWithP256AndP384KeysOnSoftHsm) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  hsm.add_token("EC");
  const ts::IssuedCert p256 = ts::issue_cert({.cn = "Firma P256", .key_type = ts::KeyType::ec});
  const ts::IssuedCert p384 = ts::issue_cert({.cn = "Firma P384", .key_type = ts::KeyType::ec_p384});
  // issue_cert() makes an RSA certificate unless told otherwise, as recipients need. The EC
  // signers are not in the list, so the results are opened with this one's key.
  const ts::IssuedCert outsider = ts::issue_cert({.cn = "Carla Externa"});
  hsm.import("EC", "123456", p256, "01", "P256");
  hsm.import("EC", "123456", p384, "02", "P384");
  ts::HelperProcess helper(QUELVAR_HELPER_BIN,
                           std::map<std::string, std::string>{{"HELPER_PKCS11_MODULES", ts::SoftHsm::module_path()}});
  ASSERT_TRUE(helper.wait_until_listening()) << helper.output();
  const std::string pdf = st::make_pdf(1);
  // One helper and one token serve both rounds, and the fingerprint in the form alone decides
  // which key signs.
  for (const ts::IssuedCert* signer : {&p256, &p384}) {
    const Reply r = post("/sign-and-encrypt", {file_part(pdf, "contrato.pdf"), text_part("pin", "123456"),
                                               text_part("tsa_url", "   "),
                                               text_part("cert_fingerprint", signer->fingerprint),
                                               text_part("recipients_json", json::array({entry(outsider)}).dump())});
    ASSERT_EQ(r.status, 200) << signer->spec.cn << ": " << r.body << helper.output();
    const std::string content = open_for(r.body, outsider).content;
    st::expect_signed(pdf, content, 1);
    EXPECT_EQ(validated(content, 1), "") << signer->spec.cn;
    // The signer's name in pdfsig's output shows that the chosen key was used and not merely the
    // first one on the token.
    EXPECT_TRUE(has(st::validate(content).pdfsig, signer->spec.cn)) << signer->spec.cn;
  }
}

namespace {

// A container sealed for `holder` co-signed through the helper on `module`
// with `signer`'s EC key (the token holds both keys) and sealed again for
// `another`: the signature passes the validators and pdfsig names `signer_cn`.
void expect_ec_cosigning(const std::string& module, const ts::IssuedCert& holder, const ts::IssuedCert& signer,
                         const std::string& signer_cn, const ts::IssuedCert& another) {
  ts::HelperProcess helper(QUELVAR_HELPER_BIN, std::map<std::string, std::string>{{"HELPER_PKCS11_MODULES", module}});
  ASSERT_TRUE(helper.wait_until_listening()) << helper.output();
  const std::string pdf = st::make_pdf(1);
  const std::string sealed =
      eb::_encrypt_for_recipients(pdf, ordered_json::parse(json::array({entry(holder, holder.fingerprint)}).dump()),
                                  "original.pdf", std::nullopt)
          .str();
  const Reply r =
      post("/decrypt-sign-encrypt", {file_part(sealed, "sobre.encbox"), text_part("pin", "123456"),
                                     text_part("tsa_url", "   "), text_part("cert_fingerprint", signer.fingerprint),
                                     text_part("extra_recipients_json", json::array({entry(another)}).dump())});
  ASSERT_EQ(r.status, 200) << r.body << helper.output();
  const std::string content = open_for(r.body, another).content;
  st::expect_signed(pdf, content, 1);
  EXPECT_EQ(validated(content, 1), "");
  EXPECT_TRUE(has(st::validate(content).pdfsig, signer_cn));
}

}  // namespace

// The co-signing of a sealed document with an EC key: the token unwraps with
// its RSA key and signs with its P-384 key. On the fake module, which
// unwraps with RSA-OAEP-SHA-256 (SoftHSM2 2.6 does not).
TEST(CombinedEc, DecryptSignEncryptSignsWithAnEcKey) {
  quelvar::common::set_availability({true, true, true});
  ts::FakeModule fake;
  const ts::IssuedCert holder = ts::issue_cert({.cn = "Ana Titular"});
  const ts::IssuedCert p384 = ts::issue_cert({.cn = "Firma P384", .key_type = ts::KeyType::ec_p384});
  const ts::IssuedCert another = ts::issue_cert({.cn = "Diego Externo"});
  fake.add_cert(1, holder, "a1", "Cifrado");
  fake.add_cert(1, p384, "a2", "Firma");
  expect_ec_cosigning(ts::FakeModule::module_path(), holder, p384, "Firma P384", another);
}

// The same co-signing on SoftHSM2, which unwraps through raw RSA: an RSA key
// opens the container and a P-256 key signs.
TEST(CombinedEc, DecryptSignEncryptSignsWithAP256KeyOnSoftHsm) {
  SKIP_IF_NO_SOFTHSM();
  quelvar::common::set_availability({true, true, true});
  ts::SoftHsm hsm;
  hsm.add_token("EC");
  const ts::IssuedCert holder = ts::issue_cert({.cn = "Ana Titular"});
  const ts::IssuedCert p256 = ts::issue_cert({.cn = "Firma P256", .key_type = ts::KeyType::ec});
  const ts::IssuedCert another = ts::issue_cert({.cn = "Diego Externo"});
  hsm.import("EC", "123456", holder, "a1", "Cifrado");
  hsm.import("EC", "123456", p256, "a2", "Firma");
  expect_ec_cosigning(ts::SoftHsm::module_path(), holder, p256, "Firma P256", another);
}
