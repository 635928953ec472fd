// The "reason" of failure replies, as one table: each token fault the fake
// module can show, on every operation that logs in, and the other failures
// of the signing, container and guard replies. Each row names the reply's
// status and reason; the Spanish "error" beside it is the other tests'
// business.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "fault_support.hpp"
#include "helper/common/reason.hpp"
#include "helper/token/messages.hpp"
#include "support/command.hpp"

namespace tk = quelvar::token;
using R = quelvar::Reason;
using namespace quelvar::faulttest;

namespace {

// The word of a code, as replies carry it.
std::string_view w(R r) { return quelvar::reason_name(r); }

// Adds to the fixture two runs whose input the caller picks. The inherited run() works on the
// fixture's own PDF and containers with just the PIN varying, while sign() and decrypt() take the
// document itself, so a test can hand in a broken or foreign one. Both end in outcome_of, which
// makes their results comparable with those of run().
class ReasonTable : public FaultFixture {
 public:
  // A signature as /sign-pdf runs it, with the document and fields of a row.
  static Outcome sign(const std::string& pdf_bytes, const std::string& fingerprint, const std::string& tsa = "",
                      nlohmann::json appearance = nullptr) {
    // A signature made under an earlier token configuration could otherwise leave its discovery
    // results for this one.
    tk::clear_dll_cache();
    quelvar::http::Response res;
    ::testing::internal::CaptureStdout();
    try {
      const std::string pin = PIN;
      quelvar::pdfsign::sign_pdf_args args{.pdf_bytes = pdf_bytes, .pin = pin};
      args.cert_fingerprint = fingerprint;
      args.tsa_url = tsa;
      args.appearance = std::move(appearance);
      quelvar::pdfsign::_sign_pdf_bytes(args);
      // Reached when the engine did not throw. The engine writes no HTTP reply, so the success
      // status is set by hand; outcome_of then finds no JSON content type and leaves error and
      // reason empty.
      res.status = 200;
    } catch (const std::exception& e) {
      quelvar::pdfsign::send_signing_failure(res, e);
    }
    ::testing::internal::GetCapturedStdout();
    return outcome_of(res);
  }

  // A /decrypt of `file` as the page sends it.
  static Outcome decrypt(const std::string& file) {
    tk::clear_dll_cache();
    quelvar::http::RequestHead raw;
    const std::string boundary = "quelvar-reason-boundary";
    raw.headers.emplace("Content-Type", "multipart/form-data; boundary=" + boundary);
    // The header and the body must use the same boundary, or the form cannot be split into its
    // parts. The file travels as the part named "file", after the PIN.
    quelvar::http::Request req(raw, multipart({{"pin", PIN}}, file, boundary));
    quelvar::http::Response res;
    ::testing::internal::CaptureStdout();
    quelvar::encbox::decrypt_endpoint(req, res);
    ::testing::internal::GetCapturedStdout();
    // Unlike the Decrypt case of run_quietly, the opened content is not compared with anything, so
    // a 200 from here says no more than that the endpoint accepted the file.
    return outcome_of(res);
  }
};

// Works on its own copy of the configuration, so the caller's base stays as it was. The flag list
// of the first slot is replaced whole, which is why the four ordinary flags are spelled out beside
// the one under test.
json with_flag(json cfg, const char* flag) {
  cfg["slots"][0]["flags"] = {"CKF_RNG", "CKF_LOGIN_REQUIRED", "CKF_USER_PIN_INITIALIZED", "CKF_TOKEN_INITIALIZED",
                              flag};
  return cfg;
}

// Gives a copy of the configuration a single failure rule: the PKCS#11 function `fn` answers `rv`,
// with a count of 1, and `pull` also asks for the token to be pulled. Rules already in `cfg` are
// replaced, not added to.
json failing(json cfg, const char* fn, const char* rv, bool pull = false) {
  cfg["failures"] = {{{"fn", fn}, {"rv", rv}, {"times", 1}, {"pull_token", pull}}};
  return cfg;
}

}  // namespace

// Runs in stages on one fake module: token faults first, then signing refusals, containers, a bad
// request and the guards. The checks are EXPECT and not ASSERT, so one wrong row is reported and
// the remaining rows still run.
TEST_F(ReasonTable, EveryFailureReplyNamesItsReason) {
  const json base = base_config();
  json no_token = base;
  no_token["slots"][0]["token_present"] = false;
  json no_key = base;
  // The certificate stays listed and its private key is gone, so the certificate can be found but
  // not used.
  no_key["slots"][0]["objects"] = {ts::FakeModule::cert_object(cert(), "01", "Firma")};
  json wrong_key = base;
  // The other key carries the same id "01" and label "Firma" as the certificate. Matching by id or
  // label therefore succeeds, and the mismatch shows up only when the key itself is held against
  // the certificate.
  wrong_key["slots"][0]["objects"] = {ts::FakeModule::cert_object(cert(), "01", "Firma"),
                                      ts::FakeModule::key_object(ts::issue_cert({.cn = "Otra Clave"}), "01", "Firma")};

  // `replies` lists the operations a fault is tried on, each with its expected status and reason.
  // An operation left out of the list is simply not run for that row.
  struct TokenRow {
    const char* fault;
    json config;
    std::string pin;
    std::vector<std::pair<Op, std::pair<int, std::string_view>>> replies;
  };
  // Builds the replies of a fault that has the same reason on all four operations. For example,
  // all(400, w(R::pin_locked)) expects 400 from sign-pdf, 500 from sign-challenge, and 400 from
  // both decrypt and decrypt-sign-encrypt.
  const auto all = [](int sign_status, std::string_view r) {
    return std::vector<std::pair<Op, std::pair<int, std::string_view>>>{{Op::SignPdf, {sign_status, r}},
                                                                        {Op::Challenge, {500, r}},
                                                                        {Op::Decrypt, {400, r}},
                                                                        {Op::CoSign, {400, r}}};
  };
  // The last-try and locked rows send the right PIN, so the refusal has to come from the token's
  // flags. "token absent" cannot use `all`, because decrypt answers 500 there. The two
  // pulled-token rows split the operations by the call that fails: C_Sign for the signing ones,
  // C_Decrypt for those that unwrap.
  const TokenRow token_rows[] = {
      {"wrong PIN", base, "000000", all(400, w(R::pin_incorrect))},
      {"last PIN try", with_flag(base, "CKF_USER_PIN_FINAL_TRY"), PIN, all(400, w(R::pin_final_try))},
      {"PIN locked", with_flag(base, "CKF_USER_PIN_LOCKED"), PIN, all(400, w(R::pin_locked))},
      {"C_Login says locked", failing(base, "C_Login", "CKR_PIN_LOCKED"), PIN, all(400, w(R::pin_locked))},
      {"PIN expired", failing(base, "C_Login", "CKR_PIN_EXPIRED"), PIN, all(400, w(R::pin_expired))},
      {"PIN of a wrong length", failing(base, "C_Login", "CKR_PIN_LEN_RANGE"), PIN, all(400, w(R::pin_invalid))},
      {"token absent",
       no_token,
       PIN,
       {{Op::SignPdf, {400, w(R::token_absent)}},
        {Op::Challenge, {500, w(R::token_absent)}},
        {Op::Decrypt, {500, w(R::token_absent)}},
        {Op::CoSign, {400, w(R::token_absent)}}}},
      {"token pulled at the key's use",
       failing(base, "C_Sign", "CKR_DEVICE_REMOVED", true),
       PIN,
       {{Op::SignPdf, {400, w(R::token_removed)}}, {Op::Challenge, {500, w(R::token_removed)}}}},
      {"token pulled at the unwrap",
       failing(base, "C_Decrypt", "CKR_DEVICE_REMOVED", true),
       PIN,
       {{Op::Decrypt, {400, w(R::token_removed)}}, {Op::CoSign, {400, w(R::token_removed)}}}},
      {"token fails at the login",
       failing(base, "C_Login", "CKR_GENERAL_ERROR"),
       PIN,
       {{Op::Challenge, {500, w(R::token_error)}}, {Op::SignPdf, {400, w(R::token_error)}}}},
      {"certificate without its key", no_key, PIN, {{Op::Challenge, {500, w(R::cert_not_found)}}}},
      {"a key that is not the certificate's",
       wrong_key,
       PIN,
       {{Op::Challenge, {500, w(R::key_mismatch)}}, {Op::SignPdf, {400, w(R::key_mismatch)}}}},
  };
  for (const auto& row : token_rows) {
    fake_->set_config(row.config);
    for (const auto& [op, want] : row.replies) {
      SCOPED_TRACE(std::string(row.fault) + ", " + op_name(op));
      fake_->set_config(row.config);  // rule counts and pulled tokens start afresh
      // Must follow set_config: run() empties the discovery cache first, so the operation sees the
      // token as this row describes it.
      const Outcome got = run(op, row.pin);
      EXPECT_EQ(got.status, want.first) << got.error;
      EXPECT_EQ(got.reason, want.second) << got.error << " | " << got.debug;
    }
  }

  // The signing road's other refusals, on a healthy token.
  fake_->set_config(base);
  const std::string fp = cert().fingerprint;
  // The rows below read from this folder through lambdas that capture by reference, so it has to
  // live until the last of them has run.
  ts::TempDir dir;
  ts::write_file(dir.file("plain.pdf"), pdf());
  // qpdf takes the user password "u", the owner password "o" and a 256-bit key length. With a user
  // password set, the file cannot be opened without one. The test needs qpdf on the machine.
  ts::run_command({"qpdf", "--encrypt", "u", "o", "256", "--", dir.file("plain.pdf"), dir.file("enc.pdf")});
  // Differs from pdf() by the second argument alone; the row for the certified PDF expects this
  // document to be refused.
  const std::string locked_pdf = quelvar::signtest::make_pdf(1, 1);
  // Holds a call instead of a result, so each signature runs inside the loop under its own trace.
  // There is no status field because every one of these refusals answers 400.
  struct SignRow {
    const char* what;
    std::function<Outcome()> run;
    std::string_view reason;
  };
  // Each row spoils one input and keeps the rest good, so the reason can be traced to that input.
  // The time-stamp row points at port 9 of the loopback address: it needs no network, but counts
  // on nothing listening there.
  const SignRow sign_rows[] = {
      {"a certificate not on the token", [&] { return sign(pdf(), std::string(64, 'a')); }, w(R::cert_not_found)},
      {"an encrypted PDF", [&] { return sign(ts::read_file(dir.file("enc.pdf")), fp); }, w(R::pdf_encrypted)},
      {"a certified PDF", [&] { return sign(locked_pdf, fp); }, w(R::pdf_certified)},
      {"not a PDF", [&] { return sign("no soy un PDF", fp); }, w(R::pdf_damaged)},
      {"a page beyond the last",
       [&] {
         return sign(pdf(), fp, "", {{"page", 9}, {"x", 40}, {"y", 40}, {"w", 200}, {"h", 60}});
       },
       w(R::page_out_of_range)},
      {"a time-stamp service that does not answer", [&] { return sign(pdf(), fp, "http://127.0.0.1:9/tsa"); },
       w(R::tsa_failed)},
  };
  for (const auto& row : sign_rows) {
    SCOPED_TRACE(row.what);
    const Outcome got = row.run();
    EXPECT_EQ(got.status, 400) << got.error;
    EXPECT_EQ(got.reason, row.reason) << got.error << " | " << got.debug;
  }

  // Containers: one for somebody else, one whose header is broken.
  const ts::IssuedCert other = ts::issue_cert({.cn = "Otra Persona"});
  // Sealed for one certificate, which is not the token's, so the container is well formed and the
  // refusal is about who may open it. Hence 403 below, where the damaged container gets 400.
  const std::string for_other =
      quelvar::encbox::_encrypt_for_recipients(
          "x", nlohmann::ordered_json::array({{{"cert_der_b64", other.der_b64}, {"fingerprint", other.fingerprint}}}),
          "x.txt", std::nullopt)
          .str();
  const std::string broken = container().substr(0, 12);  // cut inside its header
  const Outcome not_mine = decrypt(for_other);
  EXPECT_EQ(not_mine.status, 403);
  EXPECT_EQ(not_mine.reason, w(R::not_recipient));
  const Outcome damaged = decrypt(broken);
  EXPECT_EQ(damaged.status, 400);
  EXPECT_EQ(damaged.reason, w(R::container_invalid)) << damaged.error;

  // A recipient the request lists whose certificate is not Base64: the
  // request's fault, though the container's reader decodes it.
  {
    const std::string boundary = "quelvar-reason-boundary";
    quelvar::http::RequestHead head;
    head.headers.emplace("Content-Type", "multipart/form-data; boundary=" + boundary);
    // "!!" lies outside the Base64 alphabet, so decoding the certificate fails before anything can
    // be sealed for it.
    quelvar::http::Request req(head,
                               multipart({{"recipients_json", R"([{"cert_der_b64": "!!"}])"}}, "contenido", boundary));
    quelvar::http::Response res;
    quelvar::encbox::encrypt_endpoint(req, res);
    EXPECT_EQ(outcome_of(res).reason, w(R::bad_request)) << res.body;
  }

  // The guards in front of every endpoint.
  quelvar::http::RequestHead foreign;
  foreign.headers.emplace("Origin", "https://ajeno.example");
  // One response per guard, since each writes its refusal into the one it is given. The guards are
  // called directly, without a server, and a false return means that the request must go no
  // further.
  quelvar::http::Response refused, limited, too_large;
  EXPECT_FALSE(quelvar::http::_origin_guard(foreign, refused));
  // With a limit of 0 the very first call is already over it, so no series of requests is needed.
  EXPECT_FALSE(quelvar::http::_helper_rate_limit("reason-table", 0, 60, limited));
  quelvar::http::helper_file_too_large(too_large);
  EXPECT_EQ(outcome_of(refused).reason, w(R::origin_refused));
  EXPECT_EQ(outcome_of(limited).reason, w(R::rate_limited));
  EXPECT_EQ(outcome_of(too_large).reason, w(R::too_large));
}

namespace {

// The phrases a reason was once read from in a reply's sentence: none of
// them, sent as request data that the sentence repeats, may change it.
const char* const OLD_PHRASES[] = {
    " no instalado",
    "[token_ausente]",
    "appearance json",
    "appearance",
    "archivo demasiado grande",
    "aún no es válido",
    "beyond the last page",
    "cabecera",
    "ckr_",
    "ckr_device_removed",
    "ckr_pin_expired",
    "ckr_pin_incorrect",
    "ckr_pin_invalid",
    "ckr_pin_len_range",
    "ckr_pin_locked",
    "ckr_slot_id_invalid",
    "ckr_token_not_present",
    "componentes no disponibles",
    "contenedor",
    "crbx",
    "damaged file",
    "debe ser un objeto json",
    "debe ser un texto",
    "demasiados intentos. esperá",
    "desenvuelta",
    "destinatario",
    "does not exist: the document has",
    "el pdf está protegido con contraseña",
    "encbox",
    "error del token",
    "está bloqueado por",
    "está certificado/bloqueado",
    "está vencido",
    "extra_recipients_json",
    "falta el driver",
    "falta instalar su driver",
    "falta su driver",
    "faltan datos",
    "firma de certificación que bloquea",
    "forbids all changes",
    "instale el driver",
    "integridad (gcm)",
    "is encrypted (password-protected)",
    "longitud válida para este token",
    "may only be the first signature",
    "necesita el driver",
    "ningún certificado válido",
    "ningún slot tiene certificado",
    "no corresponde a su certificado",
    "no encontré el certificado",
    "no es un json válido",
    "no está disponible por el momento",
    "no está habilitado en esta versión",
    "no figura entre los destinatarios",
    "no ofrece un mecanismo de firma",
    "no parece ser un pdf válido",
    "no se detecta el token",
    "no se detecta ningún token",
    "no se encontró el certificado",
    "no se encontró el driver",
    "no se pudo cargar del slot",
    "no se pudo leer el certificado del token",
    "no tiene las librerías de cifrado",
    "not a pdf",
    "origen no autorizado",
    "pin del token expiró",
    "pin incorrecto",
    "recipients_json inválido",
    "se desconectó",
    "sello de tiempo",
    "sin archivo",
    "sin certificados",
    "sin clave privada asociada",
    "sin destinatarios",
    "sin pin",
    "sin priv key asociada",
    "solicitud rechazada: el helper solo atiende",
    "un solo intento",
    "wrapped_key_b64",
    "ya tiene una firma que impide",
    // and the signing rules' own words
    "wrong pin",
    "pin_locked",
    "final_try",
    "docmdp",
    "timed out",
    "0x000000e0",
    "startxref",
};

}  // namespace

// Three replies that repeat request data: a login for a certificate that is
// not on the token (the fingerprint), and a co-signature and a container for
// a recipient whose certificate is not RSA (the recipient's name). Whatever
// the data says, the reason, and for the co-signature the signing road's
// sentence, are those of the failure.
TEST_F(ReasonTable, RequestDataNeverChangesTheReason) {
  const ts::IssuedCert ec = ts::issue_cert({.cn = "Destinataria EC", .key_type = ts::KeyType::ec});
  // The sentence given for a text that matches no known failure. The co-signature has to end in
  // this one, which shows that the phrase inside its error did not steer the wording.
  const std::string default_sentence = tk::friendly_signing_error(std::string("x"));
  for (const char* phrase : OLD_PHRASES) {
    std::string shouted = phrase;  // the old search ignored case
    // The cast matters because toupper is undefined for negative char values, which the bytes of
    // accented letters can be. In the "C" locale those bytes stay unchanged, so "está vencido"
    // becomes "ESTá VENCIDO" and remains valid UTF-8, as the JSON dump requires.
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& data : {std::string(phrase), shouted}) {
      SCOPED_TRACE(data);
      quelvar::http::RequestHead head;
      head.headers.emplace("Content-Type", "application/json");
      // The nonce is present and the PIN is right, so the login can fail only over the
      // fingerprint, which is the phrase.
      quelvar::http::Request login(head,
                                   nlohmann::json{{"nonce", "n"}, {"pin", PIN}, {"cert_fingerprint", data}}.dump());
      quelvar::http::Response login_res;
      ::testing::internal::CaptureStdout();
      quelvar::token::sign_challenge_endpoint(login, login_res);
      ::testing::internal::GetCapturedStdout();
      const Outcome not_found = outcome_of(login_res);
      EXPECT_EQ(not_found.status, 500) << not_found.error;
      // Looks for the first five bytes, such as "ckr_d" of "ckr_device_removed", so the check also
      // holds if the reply shortens the fingerprint. A shorter phrase like "crbx" is searched
      // whole.
      EXPECT_NE(not_found.error.find(data.substr(0, 5)), std::string::npos) << not_found.error;
      EXPECT_EQ(not_found.reason, w(R::cert_not_found)) << not_found.error;

      const std::string boundary = "quelvar-reason-boundary";
      // The phrase goes in as the common_name of the request, not into the certificate, so one EC
      // certificate serves all the phrases. Both the co-signature and the plain sealing below use
      // this same list.
      const std::string recipients =
          nlohmann::json::array({{{"cert_der_b64", ec.der_b64}, {"common_name", data}}}).dump();
      quelvar::http::RequestHead form_head;
      form_head.headers.emplace("Content-Type", "multipart/form-data; boundary=" + boundary);
      // PIN, fingerprint and sealed PDF are all good here, which leaves the extra recipient as the
      // one thing to refuse.
      quelvar::http::Request cosign(form_head, multipart({{"pin", PIN},
                                                          {"tsa_url", " "},
                                                          {"cert_fingerprint", cert().fingerprint},
                                                          {"extra_recipients_json", recipients}},
                                                         sealed_pdf(), boundary));
      quelvar::http::Response cosign_res;
      ::testing::internal::CaptureStdout();
      quelvar::encbox::decrypt_sign_encrypt_endpoint(cosign, cosign_res);
      ::testing::internal::GetCapturedStdout();
      const Outcome resealed = outcome_of(cosign_res);
      EXPECT_EQ(resealed.status, 400);
      // Proves that the phrase really reached the error text; without it the two checks that
      // follow could pass without testing anything.
      EXPECT_NE(resealed.debug.find(data), std::string::npos) << resealed.debug;
      EXPECT_EQ(resealed.error, default_sentence) << resealed.debug;
      EXPECT_EQ(resealed.reason, w(R::recipient_unsupported)) << resealed.debug;

      // Sealing sends no PIN. The form head can be used again because the boundary is the same.
      quelvar::http::Request seal(form_head, multipart({{"recipients_json", recipients}}, "contenido", boundary));
      quelvar::http::Response seal_res;
      ::testing::internal::CaptureStdout();
      quelvar::encbox::encrypt_endpoint(seal, seal_res);
      ::testing::internal::GetCapturedStdout();
      const Outcome refused = outcome_of(seal_res);
      EXPECT_EQ(refused.status, 400);
      // Here the name stands in the user's sentence itself, whereas the co-signature carries it in
      // "_debug" and shows the default sentence.
      EXPECT_NE(refused.error.find(data), std::string::npos) << refused.error;
      EXPECT_EQ(refused.reason, w(R::recipient_unsupported)) << refused.error;
    }
  }
}
