// The signing engine in process, on SoftHSM2 tokens and on the fake module:
// every output checked by pdfsig and qpdf --check, every refusal before the
// login checked against the module's login counter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine_support.hpp"
#include "helper/pdfsign/engine.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"
#include "support/testsupport.hpp"
#include "token/token_env.hpp"
#include "pdf_support.hpp"
#include "tsa_process.hpp"

namespace ps = quelvar::pdfsign;
namespace tk = quelvar::token;
namespace ts = quelvar::testsupport;
using nlohmann::json;
using quelvar::signtest::expect_signed;
using quelvar::signtest::make_pdf;
using quelvar::signtest::sig_fields;
using quelvar::tokentest::use_modules;

namespace {

// The test time-stamp service listens on loopback: the engine in this process
// is let use it, as the helper is by HELPER_TSA_ALLOW_LOOPBACK.
const bool loopback_tsa = (setenv("HELPER_TSA_ALLOW_LOOPBACK", "1", 1), true);

// Either pdf or error is filled, depending on whether the engine returned or threw. ok() looks at
// the error text alone, so read pdf only after ok() has been asserted: on a failure it is an empty
// string.
struct Attempt {
  std::string pdf;           // the signed PDF, when it worked
  std::string error;         // the failure's text, when it failed
  std::string friendly;      // friendly_signing_error of it
  std::string log;           // what the engine wrote to standard output
  bool ok() const { return error.empty(); }
};

// Runs the engine once in this process and turns its outcome into plain data. A std::exception
// ends up as text in the result, so a test can compare refusals without a try block of its own.
// The defaults mean no appearance, no chosen certificate, no lock and no time-stamp.
Attempt sign(const std::string& input, std::string pin, json appearance = nullptr,
             std::optional<std::string> fp = std::nullopt, bool lock = false, std::string tsa = "") {
  Attempt a;
  ::testing::internal::CaptureStdout();
  try {
    ps::sign_pdf_args args{.pdf_bytes = input, .pin = pin};
    args.tsa_url = tsa;
    args.cert_fingerprint = fp;
    args.appearance = std::move(appearance);
    args.lock_document = lock;
    // Assigned only when the call returns; if it throws, the assignment does not happen and pdf
    // stays empty.
    a.pdf = ps::_sign_pdf_bytes(args).bytes();
  } catch (const std::exception& e) {
    // Two views of one failure: the technical text, which the tests search for CKR_ codes and
    // class names, and the Spanish sentence meant for the user.
    a.error = quelvar::describe_failure(e);
    a.friendly = tk::friendly_signing_error(e);
  }
  // Sits after the catch so that the capture is ended on success and on failure alike. GoogleTest
  // allows one stdout capture at a time, so a capture left open would break the next call of sign.
  a.log = ::testing::internal::GetCapturedStdout();
  return a;
}

// An empty `what` is found in any text, so a table row whose expected text is empty has to be
// handled apart by its test.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

// ---- SoftHSM2 ---------------------------------------------------------------

class EngineSoftHsm : public ::testing::Test {
 protected:
  // Runs anew for each test, so a signature or token made by one test is not there for the next.
  // The token must exist before the import, and the engine is pointed at the module once the token
  // is filled. GTEST_SKIP returns from here and the test body is not run.
  void SetUp() override {
    if (!ts::SoftHsm::available()) GTEST_SKIP() << "SoftHSM2 not installed";
    hsm_ = std::make_unique<ts::SoftHsm>();
    hsm_->add_token("Token A");
    hsm_->import("Token A", "123456", cert_, "a1", "Firma");
    use_modules({ts::SoftHsm::module_path()});
  }

  // A member initializer, so the certificate is issued before SetUp runs and is ready for the
  // import there.
  ts::IssuedCert cert_ = ts::issue_cert(
      {.cn = "Ana Pérez", .serial_number = "CUIT 20123456789", .email = "ana@example.com"});
  std::unique_ptr<ts::SoftHsm> hsm_;
};

// The output of the first signing is the input of the second, so the second stamp has to find the
// first one and make room for itself.
TEST_F(EngineSoftHsm, SigningTwiceStacksTheAutomaticStamp) {
  const std::string original = make_pdf(2);
  Attempt first = sign(original, "123456", nullptr, cert_.fingerprint);
  ASSERT_TRUE(first.ok()) << first.error << first.log;
  expect_signed(original, first.pdf, 1);
  auto fields = sig_fields(first.pdf);
  ASSERT_EQ(fields.size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means the name begins with
  // "Sig_".
  EXPECT_EQ(fields[0].name.rfind("Sig_", 0), 0u) << fields[0].name;
  EXPECT_EQ(fields[0].page, 1);  // the last page
  // The automatic place of the default style: 565 - 315 = 250 wide and 88 - 30 = 58 high.
  EXPECT_DOUBLE_EQ(fields[0].x1, 315);
  EXPECT_DOUBLE_EQ(fields[0].y1, 30);
  EXPECT_DOUBLE_EQ(fields[0].x2, 565);
  EXPECT_DOUBLE_EQ(fields[0].y2, 88);
  EXPECT_EQ(fields[0].reason, "Firma digital");
  EXPECT_EQ(fields[0].location, "Argentina");
  EXPECT_FALSE(fields[0].certifies);

  Attempt second = sign(first.pdf, "123456");  // no fingerprint: the engine chooses
  ASSERT_TRUE(second.ok()) << second.error << second.log;
  expect_signed(first.pdf, second.pdf, 2);
  fields = sig_fields(second.pdf);
  ASSERT_EQ(fields.size(), 2u);
  // Field names must differ within a document, or the second signature could not be told from the
  // first.
  EXPECT_NE(fields[0].name, fields[1].name);
  EXPECT_EQ(fields[1].page, 1);
  // The step of 66 is the stamp's height of 58 plus a gap of 8, so the second rectangle starts at
  // 96 while the first ends at 88.
  EXPECT_DOUBLE_EQ(fields[1].y1, 96);  // one place higher: 30 + 66
  quelvar::signtest::render_page(second.pdf, 1, "engine_default_twice");
}

// Each row pairs an appearance with the rectangle, reason and log line it must lead to. The image
// rows also show that a logo that cannot be read, or that the style does not use, does not stop
// the signature.
TEST_F(EngineSoftHsm, EveryStyleAndLogo) {
  const std::string png = quelvar::signtest::b64(quelvar::signtest::make_png(120, 60));
  const std::string jpeg = quelvar::signtest::b64(quelvar::signtest::make_jpeg(90, 90));
  struct Case {
    std::string name;
    json appearance;
    // Expected corners of the field. Without x and y, the rows start at y 30 and end at x 565, and
    // the style sets the size: COMPACT is 200 by 35 (365 to 565, 30 to 65), FULL 260 by 100, LOGO
    // 220 by 80.
    double x1, y1, x2, y2;
    std::string reason;
    std::string log;  // a line the signing must log
  };
  // Rows with their own x and y: LOGO at 40, 600 asks for 100 by 40 and gets 220 by 80, so it ends
  // at 260, 680. FULL at 500, 800 asks for 10 by 10, gets 260 by 100, and is moved back to end at
  // 595, 842, hence 335 and 742. The default style keeps its 260 by 90: 50 + 260 = 310, 50 + 90 =
  // 140.
  const Case cases[] = {
      {"compact", {{"default_style", "compact"}}, 365, 30, 565, 65, "Firma digital", ""},
      {"full",
       {{"default_style", "FULL"}, {"reason", "Aprobado al 100%"}, {"location", "Córdoba"}},
       305,
       30,
       565,
       130,
       "Aprobado al 100%",
       ""},
      {"logo_png",
       {{"default_style", "LOGO"}, {"reason", "Visto"}, {"image_base64", png}},
       345,
       30,
       565,
       110,
       "Visto",
       "[helper] Imagen decodificada para LOGO: (120, 60)"},
      {"logo_jpeg_data_url",
       {{"x", 40},
        {"y", 600},
        {"w", 100},
        {"h", 40},
        {"default_style", "logo"},
        {"reason", "Conforme"},
        {"image_base64", "data:image/jpeg;base64," + jpeg}},
       40,
       600,
       260,
       680,
       "Conforme",
       "[helper] Imagen decodificada para LOGO: (90, 90)"},
      {"logo_not_an_image",
       {{"default_style", "LOGO"}, {"image_base64", "bm8gZXMgdW5hIGltYWdlbg=="}},
       345,
       30,
       565,
       110,
       "Firma digital",
       "[helper] No pude parsear image_base64: "},
      {"compact_logo_ignored",
       {{"default_style", "COMPACT"}, {"image_base64", png}},
       365,
       30,
       565,
       65,
       "Firma digital",
       "[helper] Imagen recibida pero estilo=COMPACT (no LOGO) → ignorada"},
      {"custom_default_text",
       {{"x", 50},
        {"y", 50},
        {"w", 260},
        {"h", 90},
        {"signer_name", "Juan Pérez"},
        {"reason", "Revisión €"},
        {"extra_text", "Expediente 12/2025\n  Área legal  "}},
       50,
       50,
       310,
       140,
       "Revisión €",
       ""},
      {"custom_full_corner",
       {{"x", 500}, {"y", 800}, {"w", 10}, {"h", 10}, {"default_style", "FULL"}},
       335,
       742,
       595,
       842,
       "Firma digital",
       "[helper] Posición custom + style=FULL"},
  };
  // Every row signs this same unsigned document, not the output of the row before. Otherwise the
  // signature count would grow and the automatic places would move up the page.
  const std::string original = make_pdf(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a = sign(original, "123456", c.appearance, cert_.fingerprint);
    // An ASSERT in the loop ends the whole test, so the rows after a failed signing are not run;
    // the trace names the row that failed.
    ASSERT_TRUE(a.ok()) << a.error << a.log;
    expect_signed(original, a.pdf, 1);
    auto fields = sig_fields(a.pdf);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_DOUBLE_EQ(fields[0].x1, c.x1);
    EXPECT_DOUBLE_EQ(fields[0].y1, c.y1);
    EXPECT_DOUBLE_EQ(fields[0].x2, c.x2);
    EXPECT_DOUBLE_EQ(fields[0].y2, c.y2);
    EXPECT_EQ(fields[0].page, 0);
    EXPECT_EQ(fields[0].reason, c.reason);
    // Rows without a log line are left out, as a search for an empty text would succeed and prove
    // nothing.
    if (!c.log.empty()) {
      EXPECT_TRUE(has(a.log, c.log)) << a.log;
    }
    quelvar::signtest::render_page(a.pdf, 0, "engine_" + c.name);
  }
}

// The lock is written by the first signature and must bind the second attempt, which uses the same
// certificate and PIN.
TEST_F(EngineSoftHsm, LockedDocumentRefusesAnotherSignature) {
  const std::string original = make_pdf(1);
  Attempt locked = sign(original, "123456", nullptr, cert_.fingerprint, /*lock=*/true);
  ASSERT_TRUE(locked.ok()) << locked.error;
  expect_signed(original, locked.pdf, 1);
  EXPECT_TRUE(has(locked.log, "[helper] Firma con MDP NO_CHANGES (documento cerrado)")) << locked.log;
  auto fields = sig_fields(locked.pdf);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_TRUE(fields[0].certifies);

  // Asks for no lock itself, so the refusal can come only from the certification already in the
  // document.
  Attempt again = sign(locked.pdf, "123456", nullptr, cert_.fingerprint);
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(has(again.error, "forbids all changes")) << again.error;
  // The user's sentence is compared whole, while the technical text above is only searched for the
  // words that lead to it.
  EXPECT_EQ(again.friendly,
            "Este documento tiene una firma de certificación que bloquea cualquier cambio: quien lo firmó no "
            "permitió agregarle más firmas ni modificarlo. No se puede volver a firmar.");
}

TEST_F(EngineSoftHsm, LockOnADocumentCertifiedWithChangesAllowed) {
  // A second certification cannot be added: the signature is made without it.
  const std::string original = make_pdf(1, /*docmdp_p=*/2);
  // The lock is a wish here, not a condition: the engine logs that it could not apply it and still
  // returns a signed document.
  Attempt a = sign(original, "123456", nullptr, cert_.fingerprint, /*lock=*/true);
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_TRUE(has(a.log, "[helper] No pude aplicar MDP: ")) << a.log;
  // The log must not announce a closed document when the lock was left out.
  EXPECT_FALSE(has(a.log, "NO_CHANGES")) << a.log;
  auto fields = sig_fields(a.pdf);
  // One field is expected although the document was certified beforehand: what make_pdf writes for
  // the certification is not among the fields listed, so fields[0] is the new signature.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_FALSE(fields[0].certifies);
  // The signature has to be appended after the original bytes. Rewriting them would break whatever
  // an earlier signature or certification covers.
  EXPECT_EQ(a.pdf.compare(0, original.size(), original), 0);
  EXPECT_EQ(quelvar::signtest::validate(a.pdf).qpdf_exit, 0);
}

TEST_F(EngineSoftHsm, RefusedStampFallsBackToThePlainField) {
  // A DEFAULT rectangle is used as sent, even an empty one; the layer refuses
  // to draw a stamp in it, and the signature is made without the stamp.
  const std::string original = make_pdf(1);
  // The signer_name gives the stamp something to show, so it is the rectangle of 0 by 0 that gets
  // it refused.
  Attempt a = sign(original, "123456", {{"x", 100}, {"y", 100}, {"w", 0}, {"h", 0}, {"signer_name", "Juan"}},
                   cert_.fingerprint);
  ASSERT_TRUE(a.ok()) << a.error << a.log;
  EXPECT_TRUE(has(a.log, "[helper] La firma con stamp_style rechazó sus argumentos (")) << a.log;
  expect_signed(original, a.pdf, 1);
  // Only the bytes after the original are counted. A second startxref there would mean that the
  // refused attempt had left its own revision in the output before the plain one was added.
  EXPECT_EQ(quelvar::signtest::count_of(a.pdf.substr(original.size()), "startxref"), 1);  // one revision
  EXPECT_EQ(sig_fields(a.pdf).size(), 1u);
}

// Covers the two mistakes a user is most likely to make, alone and together, and which of them is
// reported first.
TEST_F(EngineSoftHsm, WrongPinAndDamagedPdf) {
  Attempt wrong = sign(make_pdf(1), "000000", nullptr, cert_.fingerprint);
  EXPECT_TRUE(has(wrong.error, "CKR_PIN_INCORRECT")) << wrong.error;
  EXPECT_TRUE(has(wrong.friendly, "PIN incorrecto")) << wrong.friendly;

  // A damaged file is only looked at after the login.
  const std::string junk = "esto no es un PDF, solo texto";
  // Both the PIN and the document are bad. Getting the PIN's error shows that the login comes
  // first; the same junk with the right PIN, below, gives the message about the file.
  Attempt bad_pin = sign(junk, "000000", nullptr, cert_.fingerprint);
  EXPECT_TRUE(has(bad_pin.error, "CKR_PIN_INCORRECT")) << bad_pin.error;
  Attempt damaged = sign(junk, "123456", nullptr, cert_.fingerprint);
  EXPECT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.friendly, "El archivo no parece ser un PDF válido o está dañado. Probá con otro archivo.")
      << damaged.error;
}

// Shows how strictly the two defects of a certificate are taken: being out of date rules it out,
// while a key usage without signing only makes it a last choice.
TEST_F(EngineSoftHsm, ExpiredFirstValidSecondWithoutFingerprint) {
  ts::SoftHsm hsm;
  hsm.add_token("Token B");
  // Valid from 30 days ago until yesterday, so it is expired whenever the test runs.
  auto expired = ts::issue_cert({.cn = "Vencido", .not_before_days = -30, .not_after_days = -1});
  auto no_sign = ts::issue_cert({.cn = "Solo Cifrado", .key_usage = {"keyEncipherment"}});
  hsm.import("Token B", "123456", expired, "01", "Vieja");
  hsm.import("Token B", "123456", no_sign, "02", "Nueva");
  const std::string original = make_pdf(1);
  // Without a fingerprint the expired certificate is passed over, and the encryption-only one is
  // taken because Token B has nothing better. The signer's name in the pdfsig output tells which
  // one was used.
  Attempt a = sign(original, "123456");
  ASSERT_TRUE(a.ok()) << a.error << a.log;
  expect_signed(original, a.pdf, 1);
  EXPECT_TRUE(has(quelvar::signtest::validate(a.pdf).pdfsig, "Solo Cifrado"));

  // Chosen by fingerprint: a warning, and the signing goes ahead.
  Attempt chosen = sign(original, "123456", nullptr, no_sign.fingerprint);
  ASSERT_TRUE(chosen.ok()) << chosen.error;
  EXPECT_TRUE(has(chosen.log,
                  "[sign] aviso: cert 'Solo Cifrado' con can_sign=False, intentamos firmar igual (el token validará)."))
      << chosen.log;

  // Any form a page sends names the same certificate, as on /sign-challenge:
  // upper case, with ":" or blanks, or its first 32 digits.
  std::string colons;
  // Puts a colon before each pair of digits but the first: "ab12cd" becomes "ab:12:cd".
  for (size_t i = 0; i < no_sign.fingerprint.size(); i += 2) {
    colons += (i ? ":" : "") + no_sign.fingerprint.substr(i, 2);
  }
  std::string upper = colons;
  // The cast to unsigned char is needed because toupper is undefined for a negative char; digits
  // and colons come through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The second form combines two liberties, the shortened fingerprint and a blank at either end,
  // so both have to be handled in the same lookup.
  for (const std::string& form : {upper, " " + no_sign.fingerprint.substr(0, 32) + " "}) {
    SCOPED_TRACE(form);
    Attempt same = sign(original, "123456", nullptr, form);
    ASSERT_TRUE(same.ok()) << same.error;
    EXPECT_TRUE(has(quelvar::signtest::validate(same.pdf).pdfsig, "Solo Cifrado"));
  }

  // Naming an expired certificate does not override its dates, unlike the key usage above, which
  // gives only a warning. The expected text stops before the date, which changes with the day of
  // the run.
  Attempt old = sign(original, "123456", nullptr, expired.fingerprint);
  EXPECT_TRUE(has(old.error, "El certificado 'Vencido' está VENCIDO (venció el ")) << old.error;
}

TEST_F(EngineSoftHsm, WithoutFingerprintASigningCertificateIsPreferred) {
  // The first valid certificate is encryption-only; the second may sign.
  ts::SoftHsm hsm;
  hsm.add_token("Token C");
  auto no_sign = ts::issue_cert({.cn = "Solo Cifrado", .key_usage = {"keyEncipherment"}});
  auto signing = ts::issue_cert({.cn = "Firmante Válido"});
  hsm.import("Token C", "123456", no_sign, "01", "Cifrado");
  hsm.import("Token C", "123456", signing, "02", "Firma");
  const std::string original = make_pdf(1);
  // The order of the imports matters: with the signing certificate first, taking simply the first
  // valid one would pass as well.
  Attempt a = sign(original, "123456");
  ASSERT_TRUE(a.ok()) << a.error << a.log;
  expect_signed(original, a.pdf, 1);
  const std::string verdict = quelvar::signtest::validate(a.pdf).pdfsig;
  EXPECT_TRUE(has(verdict, "Firmante Válido")) << verdict;
  // Guards against the right name showing up beside the wrong one.
  EXPECT_FALSE(has(verdict, "Solo Cifrado")) << verdict;
}

// The co-signing path: a document that already holds a signature is signed
// with lock_document, and the lock is not written where viewers may ignore
// it (a certification must be the document's first signature).
TEST_F(EngineSoftHsm, LockOnAnAlreadySignedDocumentIsLeftOut) {
  const std::string original = make_pdf(1);
  Attempt first = sign(original, "123456", nullptr, cert_.fingerprint);
  ASSERT_TRUE(first.ok()) << first.error;
  // The same call that locks an unsigned document; only the signature already in first.pdf makes
  // the difference.
  Attempt locked = sign(first.pdf, "123456", nullptr, cert_.fingerprint, /*lock=*/true);
  ASSERT_TRUE(locked.ok()) << locked.error << locked.log;
  expect_signed(first.pdf, locked.pdf, 2);
  EXPECT_TRUE(has(locked.log, "[helper] No pude aplicar MDP: The PDF is already signed")) << locked.log;
  EXPECT_FALSE(has(locked.log, "NO_CHANGES")) << locked.log;
  for (const auto& f : sig_fields(locked.pdf)) EXPECT_FALSE(f.certifies) << f.name;
  // Searches only what the second signing appended, so the result says nothing about, and does not
  // depend on, the bytes that were there before.
  EXPECT_FALSE(has(locked.pdf.substr(first.pdf.size()), "/DocMDP"));
}

// Key and certificate written by slot id, for tokens that share a label.
void import_on_slot(unsigned long slot, const std::string& pin, const ts::IssuedCert& cert, const std::string& id) {
  const std::string s = std::to_string(slot);
  ts::run_checked({"softhsm2-util", "--import", cert.key_pem_path, "--slot", s, "--label", "Firma", "--id", id,
                   "--pin", pin},
                  "softhsm2-util --import");
  // The same id and label as the key imported above, which is what ties certificate and key
  // together on the token. The slot number is given in both commands because the label would not
  // tell the two tokens apart.
  ts::run_checked({"pkcs11-tool", "--module", ts::SoftHsm::module_path(), "--slot", s, "--login", "--pin", pin,
                   "--write-object", cert.cert_der_path, "--type", "cert", "--id", id, "--label", "Firma"},
                  "pkcs11-tool --write-object");
}

// The label alone is ambiguous here, so the engine has to go from the fingerprint to the token
// that holds the certificate.
TEST(EngineSoftHsmTokens, TwoTokensOfTheSameLabel) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  // The PINs differ on purpose: a session opened on the wrong token would fail at the login
  // instead of passing unnoticed.
  const unsigned long slot_1 = hsm.add_token("eToken", "111111");
  const unsigned long slot_2 = hsm.add_token("eToken", "222222");
  auto first = ts::issue_cert({.cn = "Primer Token"});
  auto second = ts::issue_cert({.cn = "Segundo Token"});
  import_on_slot(slot_1, "111111", first, "01");
  import_on_slot(slot_2, "222222", second, "02");
  use_modules({ts::SoftHsm::module_path()});
  // Whichever token a lookup by label finds first, each certificate signs
  // with its own token's PIN.
  const std::string original = make_pdf(1);
  // Both directions are tried, since a lookup that stops at the first token of that label would
  // still succeed for one of the two.
  for (const auto& [cert, pin] : {std::pair{first, "111111"}, std::pair{second, "222222"}}) {
    SCOPED_TRACE(cert.spec.cn);
    Attempt a = sign(original, pin, nullptr, cert.fingerprint);
    ASSERT_TRUE(a.ok()) << a.error << a.log;
    expect_signed(original, a.pdf, 1);
    EXPECT_TRUE(has(quelvar::signtest::validate(a.pdf).pdfsig, cert.spec.cn));
  }
}

// ---- time-stamp service failures ---------------------------------------------

TEST_F(EngineSoftHsm, TimeStamp) {
  // The service lives as long as this object, so it must stay in scope until the signing is over.
  quelvar::pdftest::TsaProcess tsa;
  const std::string original = make_pdf(1);
  Attempt a = sign(original, "123456", nullptr, cert_.fingerprint, false, tsa.url());
  ASSERT_TRUE(a.ok()) << a.error << a.log;
  expect_signed(original, a.pdf, 1);
  auto sigs = quelvar::pdftest::find_signatures(a.pdf);
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_FALSE(sigs[0].timestamp_token.empty());
  ts::TempDir dir;
  // validate_signed gives back a description of what is wrong, so an empty text is the pass. It
  // takes the service's CA file to check the time-stamp against.
  EXPECT_EQ(quelvar::pdftest::validate_signed(dir.file("ts.pdf"), a.pdf, 1, tsa.ca_file()), "");
}

// Whatever way the service fails, the signing must fail too: a document without the time-stamp
// that was asked for is not handed back as a success.
TEST_F(EngineSoftHsm, TimeStampServiceFailures) {
  quelvar::pdftest::TsaProcess refusing("--refuse");
  quelvar::pdftest::TsaProcess garbage("--garbage");
  quelvar::pdftest::TsaProcess bad_signature("--bad-signature");
  // A port that nothing listens on, so the connection itself fails, whereas the other three
  // services are running and do answer.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(quelvar::pdftest::unused_port()) + "/tsa";
  const std::string original = make_pdf(1);
  for (const std::string& url : {refusing.url(), garbage.url(), bad_signature.url(), unreachable}) {
    SCOPED_TRACE(url);
    Attempt a = sign(original, "123456", nullptr, cert_.fingerprint, false, url);
    EXPECT_FALSE(a.ok());
    // The four causes share one class name in the technical text, and that leads to one sentence
    // for the user.
    EXPECT_TRUE(has(a.error, "TsaError")) << a.error;
    EXPECT_EQ(a.friendly,
              "No se pudo obtener el sello de tiempo para la firma. Suele deberse a falta de conexión a internet. "
              "Verifique su conexión e intente nuevamente.")
        << a.error;
    // The stamped attempt failed first, then the one without stamp.
    EXPECT_TRUE(has(a.log, "[helper] Error con stamp_style (TsaError: ")) << a.log;
  }
}

// The words of the layer's refusals lead friendly_signing_error to the
// message for the case, with the token plugged in.
TEST_F(EngineSoftHsm, LayerRefusalsGetTheirMessage) {
  const std::string protected_msg = "El PDF está protegido con contraseña. Quitale la protección antes de firmarlo.";
  const std::string damaged_msg = "El archivo no parece ser un PDF válido o está dañado. Probá con otro archivo.";
  const std::string forbids_msg =
      "Este documento tiene una firma de certificación que bloquea cualquier cambio: quien lo firmó no permitió "
      "agregarle más firmas ni modificarlo. No se puede volver a firmar.";
  ts::TempDir dir;
  const std::string plain = make_pdf(1);
  ts::write_file(dir.file("plain.pdf"), plain);
  // Gives the bytes of an encrypted copy of the plain document. The output path is the same for
  // both calls, which works because each reads the file back before the next one writes it.
  auto encrypted = [&](const std::string& user) {
    const std::string out = dir.file("enc.pdf");
    ts::run_command({"qpdf", "--encrypt", user, "owner-pw", "256", "--", dir.file("plain.pdf"), out});
    return ts::read_file(out);
  };
  // The corpus may not be installed, so a file that is not there gives no value instead of an
  // error.
  auto corpus = [](const std::string& name) -> std::optional<std::string> {
    const std::string path = std::string(QUELVAR_PDF_CORPUS) + "/" + name;
    if (!std::filesystem::exists(path)) return std::nullopt;
    return ts::read_file(path);
  };
  struct Row {
    const char* name;
    std::optional<std::string> pdf;  // none: corpus file not at hand
    std::string message;
    // Null unless a row sets it; only the row about the page needs an appearance.
    json appearance = nullptr;
  };
  // Several technical causes lead to each of the common messages. An empty user password lets a
  // reader open the file without asking, and it is still refused as protected. The last row asks
  // for page 4 of a document that has one.
  const Row rows[] = {
      {"AES-256, user password", encrypted("user-pw"), protected_msg},
      {"AES-256, empty user password (opens)", encrypted(""), protected_msg},
      {"public-key security handler", corpus("pyhanko/minimal-pubkey-rc4.pdf"), protected_msg},
      {"malformed /Encrypt", corpus("pyhanko/malformed-encrypt-dict1.pdf"), protected_msg},
      {"certified, no changes allowed", make_pdf(1, /*docmdp_p=*/1), forbids_msg},
      {"not a PDF", std::string("esto no es un PDF, solo texto"), damaged_msg},
      {"cut in half", plain.substr(0, plain.size() / 2), damaged_msg},
      {"page tree loop", corpus("qpdf/pages-loop.pdf"), damaged_msg},
      {"broken object stream", corpus("pyhanko/broken-objstream1.pdf"), damaged_msg},
      {"page beyond the last",
       plain,
       "La página elegida para el sello no existe en este documento. Elegí una página entre la primera y la última.",
       {{"x", 10}, {"y", 10}, {"w", 200}, {"h", 50}, {"page", 4}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row without its corpus file is passed over silently, so a green run does not prove that
    // those rows were tried.
    if (!row.pdf) continue;
    Attempt a = sign(*row.pdf, "123456", row.appearance, cert_.fingerprint);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.friendly, row.message) << a.error;
  }
}

// ---- fake module: PIN counters, pulled tokens, vendor answers ------------------

class EngineFake : public ::testing::Test {
 protected:
  // One token in slot 1 with one certificate and its key. The tests then change the configuration
  // or add failures, and the fake is built again for each test, so those changes do not carry
  // over.
  void SetUp() override {
    fake_ = std::make_unique<ts::FakeModule>();
    fake_->add_cert(1, cert_, "a1", "Firma");
    use_modules({ts::FakeModule::module_path()});
  }
  ts::IssuedCert cert_ = ts::issue_cert({.cn = "Ana Pérez"});
  std::unique_ptr<ts::FakeModule> fake_;
};

// Each fingerprint is refused on what can be read without the PIN, so a doomed request costs the
// user no PIN attempt.
TEST_F(EngineFake, RefusalsBeforeTheLogin) {
  auto expired = ts::issue_cert({.cn = "Vencido", .not_before_days = -30, .not_after_days = -2});
  auto future = ts::issue_cert({.cn = "Futuro", .not_before_days = 3, .not_after_days = 30});
  fake_->add_cert(1, expired, "e1", "Vieja");
  fake_->add_cert(1, future, "f1", "Futura");
  struct Case {
    std::optional<std::string> fp;
    std::string error;
  };
  // (Upper case, colons and the first 32 digits name the certificate, as on
  // every endpoint: ExpiredFirstValidSecondWithoutFingerprint signs with them.)
  const Case cases[] = {
      {std::string(64, 'f'), ps::CERT_NOT_FOUND_MESSAGE},
      {expired.fingerprint, "El certificado 'Vencido' está VENCIDO (venció el "},
      {future.fingerprint, "El certificado 'Futuro' aún no es válido (empieza el "},
  };
  // Called after the certificates are added, so the counts below belong to the three attempts
  // alone.
  fake_->reset_counters();
  for (const auto& c : cases) {
    Attempt a = sign(make_pdf(1), "123456", nullptr, c.fp);
    EXPECT_TRUE(has(a.error, c.error)) << a.error;
  }
  EXPECT_EQ(fake_->counters().logins, 0);
  EXPECT_EQ(fake_->counters().open_sessions(), 0);
}

// The token's flags are read before the login. With a locked PIN a login is pointless, and on the
// final try one more wrong PIN would lock the token, so both are refused; a low count still signs.
TEST_F(EngineFake, PinFlags) {
  struct Case {
    const char* flag;
    std::string error;  // empty: signs
  };
  const Case cases[] = {
      {"CKF_USER_PIN_LOCKED", tk::PIN_LOCKED_MESSAGE},
      {"CKF_USER_PIN_FINAL_TRY", tk::PIN_FINAL_TRY_MESSAGE},
      {"CKF_USER_PIN_COUNT_LOW", ""},
  };
  const std::string original = make_pdf(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // Replaces the whole list, so the three common flags have to be repeated and the flag of the
    // case before is gone. write() then hands the change to the module.
    fake_->slot(1)["flags"] = {"CKF_TOKEN_INITIALIZED", "CKF_LOGIN_REQUIRED", "CKF_USER_PIN_INITIALIZED", c.flag};
    fake_->write();
    fake_->reset_counters();
    Attempt a = sign(original, "123456", nullptr, cert_.fingerprint);
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok()) << a.error;
      expect_signed(original, a.pdf, 1);
      EXPECT_EQ(fake_->counters().logins, 1);
    } else {
      EXPECT_TRUE(has(a.error, c.error)) << a.error;
      EXPECT_EQ(fake_->counters().logins, 0);
    }
    EXPECT_EQ(fake_->counters().open_sessions(), 0);
  }
}

TEST_F(EngineFake, TokenPulledDuringTheSignature) {
  // No "after" is given, unlike in the batch test, so the first call of C_Sign fails, and from
  // then on the token counts as absent.
  fake_->add_failure({{"fn", "C_Sign"}, {"rv", "CKR_DEVICE_REMOVED"}, {"pull_token", true}});
  fake_->reset_counters();
  Attempt a = sign(make_pdf(1), "123456", nullptr, cert_.fingerprint);
  EXPECT_TRUE(has(a.error, "CKR_DEVICE_REMOVED")) << a.error;
  EXPECT_EQ(a.friendly, tk::TOKEN_GONE_MESSAGE);
  const ts::Counters n = fake_->counters();
  // One login although the signature failed: the PIN is not sent again to a token that has gone.
  EXPECT_EQ(n.logins, 1);
  EXPECT_EQ(n.open_sessions(), 0);
  // Each C_Initialize needs its C_Finalize even on this path, or the next use of the module in
  // this process would find it already initialized.
  EXPECT_EQ(n.initialize, n.finalize);

  // With the token gone the presence check refuses before anything else.
  Attempt after = sign(make_pdf(1), "123456", nullptr, cert_.fingerprint);
  EXPECT_TRUE(has(after.error, ps::TOKEN_ABSENT_MESSAGE)) << after.error;
}

TEST_F(EngineFake, AlreadyInitializedIsRetriedOnce) {
  // With "times" at 1 the failure is used up by the first login, so the second attempt gets
  // through. It is raised at C_Login to put the error in the middle of the work, with a session
  // already open.
  fake_->add_failure({{"fn", "C_Login"}, {"rv", "CKR_CRYPTOKI_ALREADY_INITIALIZED"}, {"times", 1}});
  const std::string original = make_pdf(1);
  Attempt a = sign(original, "123456", nullptr, cert_.fingerprint);
  ASSERT_TRUE(a.ok()) << a.error;
  expect_signed(original, a.pdf, 1);
  EXPECT_TRUE(has(a.log, "[sign] biblioteca ya inicializada; finalizo y reintento")) << a.log;
  EXPECT_EQ(fake_->counters().open_sessions(), 0);
}

TEST_F(EngineFake, SessionOnTheCertificatesOwnSlot) {
  // Two tokens of one make share the label; the certificate is on the second.
  json cfg = ts::FakeModule::default_config();
  // Drops the certificate that SetUp put on slot 1, so the only one left to find is the one added
  // to slot 2.
  fake_->set_config(cfg);
  fake_->slot(2)["label"] = "Fake Token";
  fake_->slot(2)["pin"] = "222222";
  auto second = ts::issue_cert({.cn = "Segundo"});
  // Comes after the label and PIN are set: no write() follows, so changes made later would not
  // reach the module.
  fake_->add_cert(2, second, "b2", "Firma");
  const std::string original = make_pdf(1);
  fake_->reset_counters();
  Attempt a = sign(original, "222222", nullptr, second.fingerprint);
  ASSERT_TRUE(a.ok()) << a.error << a.log;
  expect_signed(original, a.pdf, 1);
  EXPECT_TRUE(has(quelvar::signtest::validate(a.pdf).pdfsig, "Segundo"));
  // A single login shows that slot 1, which has the same label, was not tried first with a PIN
  // that is not its own.
  EXPECT_EQ(fake_->counters().logins, 1);
  EXPECT_TRUE(has(a.log, "[sign] Sesión en el slot 2 (token 'Fake Token')")) << a.log;
}

TEST_F(EngineFake, SignerFoundByLabelWhenTheIdMatchesNothing) {
  // The certificate's CKA_ID has no key; the key shares its label.
  json cfg = ts::FakeModule::default_config();
  fake_->set_config(cfg);
  auto cert = ts::issue_cert({.cn = "Por Etiqueta"});
  // The certificate "c1" has no key of that id, but the key "99" shares its label "Firma". The
  // second pair, "a1", is there so that the token holds two keys and the engine cannot simply take
  // the only one.
  fake_->slot(1)["objects"] = {ts::FakeModule::cert_object(cert, "c1", "Firma"),
                               ts::FakeModule::key_object(cert, "99", "Firma"),
                               ts::FakeModule::cert_object(cert_, "a1", "Otra"),
                               ts::FakeModule::key_object(cert_, "a1", "Otra")};
  fake_->write();
  const std::string original = make_pdf(1);
  Attempt a = sign(original, "123456", nullptr, cert.fingerprint);
  ASSERT_TRUE(a.ok()) << a.error;
  expect_signed(original, a.pdf, 1);

  // Neither by id nor by label, and two keys on the token: no signer.
  fake_->slot(1)["objects"][1] = ts::FakeModule::key_object(cert, "99", "Otro nombre");
  fake_->write();
  Attempt none = sign(original, "123456", nullptr, cert.fingerprint);
  EXPECT_TRUE(has(none.error,
                  "No pude inicializar el firmador. Tu token tiene múltiples certificados y ninguna estrategia "
                  "funcionó. Último error: "))
      << none.error;
  EXPECT_EQ(fake_->counters().open_sessions(), 0);
}

TEST_F(EngineFake, NoCertificateOrNoToken) {
  json cfg = ts::FakeModule::default_config();
  fake_->set_config(cfg);  // a token without objects
  Attempt empty = sign(make_pdf(1), "123456");
  EXPECT_TRUE(has(empty.error, "No se pudo leer el certificado del token para firmar. Driver: ")) << empty.error;
  // The error carries a diagnosis in JSON; only its start is compared, as far as the slot it
  // speaks of.
  EXPECT_TRUE(has(empty.error, "Diagnóstico: [{\"slot_id\":1")) << empty.error;

  fake_->slot(1)["token_present"] = false;
  fake_->write();
  Attempt absent = sign(make_pdf(1), "123456");
  EXPECT_TRUE(has(absent.error, ps::TOKEN_ABSENT_MESSAGE)) << absent.error;

  // Availability is shared by the whole process. The token is still marked absent from the step
  // before, yet the error is about qpdf, so this check is made before the one for the token.
  quelvar::common::set_availability({true, true, false});
  Attempt no_layer = sign(make_pdf(1), "123456");
  EXPECT_TRUE(has(no_layer.error, "qpdf no instalado")) << no_layer.error;
  // Has to be reached, or later tests would find qpdf unavailable. That is why the check above is
  // an EXPECT, which goes on after a failure, and not an ASSERT.
  quelvar::common::set_availability({true, true, true});
}

// ---- stamp settings from the layout, with real images ----------------------------

TEST(StampSettings, LogoBackgroundBorderAndText) {
  // Calls the style builder directly, with a layout filled by hand, so no token and no PDF are
  // needed.
  const std::string png = quelvar::signtest::b64(quelvar::signtest::make_png(40, 20));
  ps::appearance_layout logo;
  logo.active_style = "LOGO";
  logo.wd = 220;
  logo.ht = 80;

  // A logo and nothing to show: the logo with the text " ".
  logo.stamp_text = "";
  auto style = ps::_build_stamp_style({{"image_base64", png}}, logo);
  ASSERT_TRUE(style.has_value());
  EXPECT_EQ(style->text, " ");
  EXPECT_EQ(style->font_size, 8);
  ASSERT_TRUE(style->background.has_value());
  // The width of the PNG made above, which shows that the image was really decoded and not just
  // passed along.
  EXPECT_EQ(style->background->width, 40);
  EXPECT_DOUBLE_EQ(style->background_opacity, 0.25);
  EXPECT_EQ(style->border_width, std::optional<double>(1));

  // Not an image: a text stamp with the layer's default border.
  logo.stamp_text = "Ana\nVisto";
  style = ps::_build_stamp_style({{"image_base64", "data:image/png;base64,bm8gZXMgdW5h"}}, logo);
  ASSERT_TRUE(style.has_value());
  EXPECT_EQ(style->text, "Ana\nVisto");
  EXPECT_FALSE(style->background.has_value());
  EXPECT_FALSE(style->border_width.has_value());

  // Another style never reads the logo.
  ps::appearance_layout compact = logo;
  // The copy keeps the text "Ana\nVisto" and the image sent is a good one, so a missing background
  // can only be due to the style.
  compact.active_style = "COMPACT";
  style = ps::_build_stamp_style({{"image_base64", png}}, compact);
  ASSERT_TRUE(style.has_value());
  EXPECT_FALSE(style->background.has_value());

  // Nothing to draw at all.
  logo.stamp_text.reset();
  EXPECT_FALSE(ps::_build_stamp_style({{"image_base64", ""}}, logo).has_value());
}
