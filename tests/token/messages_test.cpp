// The two translators of failures into user sentences.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <set>

#include "helper/token/key_signing.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"
#include "support/fake_module.hpp"
#include "token_env.hpp"

namespace tk = quelvar::token;
namespace ts = quelvar::testsupport;
using quelvar::tokentest::use_modules;

namespace {

// These constants hold the sentences that friendly_signing_error and signing_answer must give, one
// constant per sentence because several rows of both tables below expect the same one. They are
// spelled out here, not taken from the helper, so a change of wording there makes the tests fail.
// The comparison is exact, accents and punctuation included.
const std::string LOCKED =
    "El token está BLOQUEADO por intentos de PIN incorrectos. No se puede firmar. Contacte a su proveedor del "
    "certificado.";
// Close to the sentence friendly_pkcs11_error gives for CKR_PIN_INCORRECT but not equal: this one
// ends in "intente de nuevo." and carries no bracketed name. The two translators keep separate
// wordings, so one constant cannot serve both.
const std::string WRONG_PIN =
    "PIN incorrecto. Atención: varios intentos fallidos seguidos pueden BLOQUEAR el token de forma permanente. "
    "Verifique su PIN e intente de nuevo.";
const std::string FINAL_TRY =
    "ATENCIÓN: al token le queda UN SOLO intento de PIN antes de bloquearse. Verifique muy bien su PIN antes de "
    "reintentar.";
const std::string EXPIRED = "El PIN del token expiró. Cámbielo desde el administrador de su token.";
const std::string PIN_LEN = "El PIN ingresado no tiene una longitud válida para este token.";
const std::string GONE =
    "No se detecta el token. Parece que se desconectó o se quitó durante la firma. Conectalo bien al puerto USB y "
    "reintentá.";
const std::string NET =
    "No se pudo obtener el sello de tiempo para la firma. Suele deberse a falta de conexión a internet. Verifique "
    "su conexión e intente nuevamente.";
const std::string FORBIDS =
    "Este documento tiene una firma de certificación que bloquea cualquier cambio: quien lo firmó no permitió "
    "agregarle más firmas ni modificarlo. No se puede volver a firmar.";
const std::string CERTIFIED =
    "Este documento está certificado/bloqueado y no admite firmas adicionales ni modificaciones. No se puede volver "
    "a firmar.";
const std::string ALREADY = "Este documento ya tiene una firma que impide volver a firmarlo de esta forma.";
const std::string PROTECTED = "El PDF está protegido con contraseña. Quitale la protección antes de firmarlo.";
const std::string NOT_PDF = "El archivo no parece ser un PDF válido o está dañado. Probá con otro archivo.";
// The closing answer when no rule fits. The coded failures that expect it, such as rate_limited or
// not_recipient, are still told apart by their reason word, so the sentence alone does not
// identify them.
const std::string DEFAULT =
    "No se pudo firmar el documento. Verificá que el PDF no esté dañado, protegido con contraseña ni bloqueado por "
    "una firma previa.";

// Gives only the text of the error, for instance "CKR_KEY_HANDLE_INVALID (0x00000060)". The rows
// that use it go through the string form of friendly_signing_error, where neither the exception's
// type nor its code can help, so they exercise the text rules alone.
std::string pkcs11_text(CK_RV rv) { return tk::Pkcs11Error(rv).what(); }

}  // namespace

TEST(FriendlyPkcs11Error, EveryRowAnswersItsSentenceAndName) {
  // In these rows the bracket at the end holds the bare CKR name, without the hexadecimal value
  // that the error's own text also carries. Support can read the name from a user's screenshot
  // while the sentence stays readable.
  const std::pair<CK_RV, std::string> rows[] = {
      {CKR_PIN_INCORRECT,
       "PIN incorrecto. Atención: varios intentos fallidos seguidos pueden BLOQUEAR el token de forma permanente. "
       "Verifique su PIN antes de reintentar. [CKR_PIN_INCORRECT]"},
      {CKR_PIN_LOCKED,
       "El token está BLOQUEADO por demasiados intentos de PIN incorrectos. No se puede desbloquear: hay que "
       "reinicializar el token (se pierden los certificados) y tramitar un certificado nuevo. Contactá a tu "
       "proveedor. [CKR_PIN_LOCKED]"},
      {CKR_PIN_EXPIRED, EXPIRED + " [CKR_PIN_EXPIRED]"},
      {CKR_PIN_LEN_RANGE, PIN_LEN + " [CKR_PIN_LEN_RANGE]"},
      {CKR_TOKEN_NOT_PRESENT,
       "No se detecta el token. Verificá que esté bien conectado al puerto USB. [CKR_TOKEN_NOT_PRESENT]"},
      {CKR_DEVICE_REMOVED,
       "El token se desconectó durante la operación. Conectalo de nuevo y reintentá. [CKR_DEVICE_REMOVED]"},
      {CKR_SLOT_ID_INVALID, "No se detecta el token. Conectalo y volvé a intentar. [CKR_SLOT_ID_INVALID]"},
      {CKR_DEVICE_ERROR,
       "Error de comunicación con el token. Desconectalo, volvelo a conectar y reintentá. [CKR_DEVICE_ERROR]"},
      {CKR_USER_NOT_LOGGED_IN,
       "Se cerró la sesión con el token. Volvé a intentar la operación. [CKR_USER_NOT_LOGGED_IN]"},
      {CKR_SESSION_HANDLE_INVALID,
       "Se cerró la sesión con el token. Volvé a intentar la operación. [CKR_SESSION_HANDLE_INVALID]"},
      {CKR_FUNCTION_CANCELED, "La operación fue cancelada en el token. [CKR_FUNCTION_CANCELED]"},
      {CKR_USER_ALREADY_LOGGED_IN,
       "El token tiene otra sesión abierta. Cerrá SafeNet Authentication Client u otras apps que lo estén usando y "
       "reintentá. [CKR_USER_ALREADY_LOGGED_IN]"},
      {CKR_SESSION_CLOSED, "Se cerró la sesión con el token. Reconectalo y reintentá. [CKR_SESSION_CLOSED]"},
      {CKR_TOKEN_NOT_RECOGNIZED,
       "No se reconoce el token conectado. Verificá que sea el correcto y que el driver esté instalado. "
       "[CKR_TOKEN_NOT_RECOGNIZED]"},
      {CKR_GENERAL_ERROR,
       "Error general del token. Desconectalo, volvelo a conectar y reintentá; si persiste, reiniciá el helper. "
       "[CKR_GENERAL_ERROR]"},
      {CKR_FUNCTION_FAILED, "El token no pudo completar la operación. Reconectalo y reintentá. [CKR_FUNCTION_FAILED]"},
      {CKR_DEVICE_MEMORY, "El token no tiene memoria suficiente para la operación. [CKR_DEVICE_MEMORY]"},
  };
  // The return value is printed with a failure, because the loop reports the same source line
  // whichever row broke.
  for (const auto& [rv, expected] : rows) EXPECT_EQ(tk::friendly_pkcs11_error(tk::Pkcs11Error(rv)), expected) << rv;
}

TEST(FriendlyPkcs11Error, UnknownOrLowerCaseNamesGetTheFallbackWithTheWholeText) {
  // CKR_KEY_HANDLE_INVALID has no row in the table above, so the fallback sentence is used and the
  // bracket holds the error's whole text, value included, not just a name.
  EXPECT_EQ(tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_KEY_HANDLE_INVALID)),
            "Error del token. Reconectalo y reintentá; si persiste, reiniciá el helper. [CKR_KEY_HANDLE_INVALID "
            "(0x00000060)]");
  // The lookup of names is case-sensitive: "ckr_pin_incorrect" is not taken for CKR_PIN_INCORRECT
  // and falls through to the fallback, with the text quoted unchanged.
  EXPECT_EQ(tk::friendly_pkcs11_error("login: ckr_pin_incorrect"),
            "Error del token. Reconectalo y reintentá; si persiste, reiniciá el helper. [login: ckr_pin_incorrect]");
  // The first row of the table whose name occurs wins, not the first name in the text.
  EXPECT_EQ(tk::friendly_pkcs11_error("CKR_PIN_LOCKED after CKR_PIN_INCORRECT"),
            tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_PIN_INCORRECT)));
}

// One input of the string form of friendly_signing_error. The answer depends on two things, the
// text and whether a token is found at that moment, so both belong to the case.
struct SigningCase {
  std::string text;
  // Sets up the fake module before the call; it is never passed to the translator, which has to
  // find out for itself.
  bool token_present;
  std::string expected;
};

// One table over every rule and the consequences of their order. The token is
// the fake module's (present) or a module whose only slot has no token.
TEST(FriendlySigningError, RulesInTheirOrder) {
  // A failure can arrive already translated by friendly_pkcs11_error. The two results are fed back
  // in as input below, to show that a second translation still lands on the right rule.
  const std::string wrong_pin_translation = tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_PIN_INCORRECT));
  const std::string locked_translation = tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_PIN_LOCKED));
  // Several texts appear in pairs that differ in one respect. "TSA answered 500" gives NET with a
  // token and GONE without one, because the presence rule comes before the network rule.
  // CKR_DEVICE_MEMORY has its own sentence in friendly_pkcs11_error, yet gives GONE here because
  // the token-gone signals are tried before the other CKR names. "wrong password" and "encrypt
  // step broke" are near misses that must not be taken for a protected PDF.
  const SigningCase cases[] = {
      // 1 locked, before 2: the helper's own locked messages say "PIN incorrectos"
      {tk::PIN_LOCKED_MESSAGE, true, LOCKED},
      {locked_translation, true, LOCKED},
      {pkcs11_text(CKR_PIN_LOCKED), true, LOCKED},
      // 2 wrong PIN, decided on the text even with the token gone
      {pkcs11_text(CKR_PIN_INCORRECT), false, WRONG_PIN},
      {wrong_pin_translation, true, WRONG_PIN},
      {"User LOGIN Failed", true, WRONG_PIN},
      {"Authentication failed for slot 1", true, WRONG_PIN},
      // 3 to 5
      {tk::PIN_FINAL_TRY_MESSAGE, true, FINAL_TRY},
      {"CKR_PIN_FINAL_TRY", true, FINAL_TRY},
      {pkcs11_text(CKR_PIN_EXPIRED), true, EXPIRED},
      {"El PIN del token EXPIRÓ", true, EXPIRED},
      {pkcs11_text(CKR_PIN_LEN_RANGE), false, PIN_LEN},
      // 6 the token is not there: every later rule is skipped
      {"TSA answered 500", false, GONE},
      {"startxref not found", false, GONE},
      // 7 token-gone signals before 9
      {pkcs11_text(CKR_DEVICE_MEMORY), true, GONE},
      {pkcs11_text(CKR_DEVICE_REMOVED), true, GONE},
      {"C_Sign returned 0x000000E0", true, GONE},
      {"[token_ausente]", true, GONE},
      // 8 network or time-stamp
      {"TSA answered 500", true, NET},
      {"Connection refused", true, NET},
      {"Temporary failure in name resolution", true, NET},
      // 9 the other CKR names
      {pkcs11_text(CKR_FUNCTION_FAILED), true, tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_FUNCTION_FAILED))},
      {pkcs11_text(CKR_KEY_HANDLE_INVALID), true,
       "Error del token. Reconectalo y reintentá; si persiste, reiniciá el helper. [CKR_KEY_HANDLE_INVALID "
       "(0x00000060)]"},
      // 10 to 14 and the closing default
      {"Author signature forbids all changes", true, FORBIDS},
      {"document carries a DocMDP transform", true, CERTIFIED},
      {"field is already signed", true, ALREADY},
      {"existing signature in field", true, ALREADY},
      {"PDF is encrypted", true, PROTECTED},
      {"wrong password", true, DEFAULT},
      {"encrypt step broke", true, DEFAULT},
      {"broken xref table", true, NOT_PDF},
      {"pkcs11 token trouble", true, DEFAULT},
      {"", true, DEFAULT},
  };

  const nlohmann::json present = ts::FakeModule::default_config();  // one slot with a token
  // The slot is still listed, only without a token in it. That is a different road to "token gone"
  // from having no module at all, which the next test covers.
  const nlohmann::json absent = {{"slots", {{{"id", 1}, {"token_present", false}}}}};
  ts::FakeModule fake(present);
  // Needed before the first call: the catalogue, the USB probe and the discovery cache are shared
  // by the whole process, so without this the rows would run against whatever an earlier test left
  // there.
  use_modules({ts::FakeModule::module_path()});
  for (const auto& c : cases) {
    // Set again for every row, since neighbouring rows can differ in presence and a stale
    // configuration would move the answer to or from GONE.
    fake.set_config(c.token_present ? present : absent);
    // Presence is printed along with the text because the same text occurs in the table once with
    // and once without a token.
    EXPECT_EQ(tk::friendly_signing_error(c.text), c.expected) << c.text << " / present=" << c.token_present;
  }
}

TEST(FriendlySigningError, NoModuleAtAllCountsAsTokenGone) {
  // The catalogue names a path that does not exist, so there is no slot to ask. The rules must
  // count this as an absent token, not fail on it.
  use_modules({quelvar::tokentest::NO_MODULE});
  // With a token this text gives the time-stamp sentence; here the presence rule comes first and
  // hides it.
  EXPECT_EQ(tk::friendly_signing_error("TSA answered 500"), GONE);
  // The wrong-PIN rule reads the text before presence is looked at, so it answers even with no
  // module. This call passes an exception and not a string, which covers the other form of the
  // function.
  EXPECT_EQ(tk::friendly_signing_error(tk::UserMessageError("pin incorrecto")), WRONG_PIN);
}

namespace {

// A failure raised with a code, as any layer raises one.
class Raised : public quelvar::Error {
 public:
  using Error::Error;
  // The same name for every code, so a row can only be told apart by its code and its text. The
  // view points at a literal and stays valid after the exception is gone.
  std::string_view kind() const noexcept override { return "Raised"; }
};

}  // namespace

// Every code: the sentence and the reason the signing road answers for a
// failure raised with it (the other endpoints' replies carry the failure's
// own sentence with the same reason word). The texts are those the layers
// raise, some with request data of the kind that used to lead the reason
// astray.
TEST(SigningAnswer, EveryCodeHasItsSentenceAndReason) {
  using R = quelvar::Reason;
  // Both replies carry the same "error" text and differ only in error_code. The rows that throw
  // them expect different reasons, so the reason has to come from error_code.
  const nlohmann::json missing_driver = {{"ok", false}, {"error", "x"}, {"error_code", "DRIVER_NOT_FOUND"}};
  const nlohmann::json unsupported = {{"ok", false}, {"error", "x"}, {"error_code", "TOKEN_NOT_SUPPORTED"}};
  // What one failure must turn into. The failure is kept as a function that throws, so that the
  // loop catches it as a std::exception with its real type behind it, which is what reason_of and
  // signing_answer have to work from.
  struct Row {
    // What reason_of must read from the exception itself, before any rule looks at the text.
    R code;
    std::function<void()> raise;
    std::string sentence;
    // The word that ends up in the reply. It may differ from the code: CKR_DEVICE_ERROR is raised
    // as token_error but answers token_removed, because its text is a token-gone signal.
    std::string_view reason;
  };
  // The inner function runs later, in the loop, when the parameter no longer exists, so rv is
  // captured by value. The same holds for the code and text in the next helper. The two driver
  // rows capture by reference instead, which works because their JSON values outlive the loop.
  const auto pkcs11 = [](CK_RV rv) { return [rv] { throw tk::Pkcs11Error(rv); }; };
  const auto raised = [](R code, std::string text) { return [code, text] { throw Raised(code, text); }; };
  // Where a failure has a code, words in its text must not override it. The cert_expired row
  // contains "CKR_PIN_LOCKED", which as plain text would give the locked sentence, yet it must
  // keep its own sentence and reason. The text still counts within a code: the two pdf_certified
  // rows share one reason but answer FORBIDS or CERTIFIED according to what they say.
  const Row rows[] = {
      {R::pin_incorrect, pkcs11(CKR_PIN_INCORRECT), WRONG_PIN, "pin_incorrect"},
      {R::pin_incorrect,
       [] { throw tk::PinError(R::pin_incorrect, tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_PIN_INCORRECT))); },
       WRONG_PIN, "pin_incorrect"},
      {R::pin_final_try, raised(R::pin_final_try, tk::PIN_FINAL_TRY_MESSAGE), FINAL_TRY, "pin_final_try"},
      {R::pin_locked, pkcs11(CKR_PIN_LOCKED), LOCKED, "pin_locked"},
      {R::pin_locked, raised(R::pin_locked, tk::PIN_LOCKED_MESSAGE), LOCKED, "pin_locked"},
      {R::pin_expired, pkcs11(CKR_PIN_EXPIRED), EXPIRED, "pin_expired"},
      {R::pin_invalid, pkcs11(CKR_PIN_LEN_RANGE), PIN_LEN, "pin_invalid"},
      {R::pin_invalid, pkcs11(CKR_PIN_INVALID), tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_PIN_INVALID)),
       "pin_invalid"},
      {R::token_absent, pkcs11(CKR_TOKEN_NOT_PRESENT), GONE, "token_absent"},
      {R::token_absent, raised(R::token_absent, "No se detecta el token. [token_ausente]"), GONE, "token_absent"},
      {R::token_removed, pkcs11(CKR_DEVICE_REMOVED), GONE, "token_removed"},
      {R::token_error, pkcs11(CKR_DEVICE_ERROR), GONE, "token_removed"},  // a token-gone signal
      {R::token_error, pkcs11(CKR_FUNCTION_FAILED), tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_FUNCTION_FAILED)),
       "token_error"},
      {R::token_error, [] { throw tk::MechanismUnsupportedError("DSA"); }, tk::no_mechanism_message("DSA"),
       "token_error"},
      {R::token_not_supported, [&] { throw tk::MissingDriverError(unsupported); }, DEFAULT, "token_not_supported"},
      {R::driver_not_found, [&] { throw tk::MissingDriverError(missing_driver); }, DEFAULT, "driver_not_found"},
      {R::cert_not_found,
       raised(R::cert_not_found, "No se encontró el certificado con fingerprint pin incorrecto... en el token."),
       "No se encontró el certificado con fingerprint pin incorrecto... en el token.", "cert_not_found"},
      {R::cert_expired, raised(R::cert_expired, "El certificado 'TSA, CKR_PIN_LOCKED' está VENCIDO"),
       "El certificado 'TSA, CKR_PIN_LOCKED' está VENCIDO", "cert_expired"},
      {R::cert_not_yet_valid, raised(R::cert_not_yet_valid, "El certificado 'pdf encrypt' aún no es válido"),
       "El certificado 'pdf encrypt' aún no es válido", "cert_not_yet_valid"},
      {R::key_mismatch, [] { throw tk::KeyMismatchError(); }, tk::KEY_MISMATCH_MESSAGE, "key_mismatch"},
      {R::pdf_encrypted,
       raised(R::pdf_encrypted, "The PDF is encrypted (password-protected): an encrypted PDF cannot be signed"),
       PROTECTED, "pdf_encrypted"},
      {R::pdf_certified,
       raised(R::pdf_certified,
              "The PDF carries a certification signature (DocMDP) that forbids all changes: it cannot be signed again"),
       FORBIDS, "pdf_certified"},
      {R::pdf_certified,
       raised(R::pdf_certified,
              "The PDF already carries a certification signature (DocMDP): a second one cannot be "
              "added"),
       CERTIFIED, "pdf_certified"},
      {R::pdf_damaged, raised(R::pdf_damaged, "Damaged file, not a PDF that can be read: its xref is unusable"),
       NOT_PDF, "pdf_damaged"},
      {R::page_out_of_range, raised(R::page_out_of_range, "Page 9 does not exist: the document has 1 pages"),
       "La página elegida para el sello no existe en este documento. Elegí una página entre la primera y la última.",
       "page_out_of_range"},
      {R::appearance_invalid, raised(R::appearance_invalid, "appearance: \"pin incorrecto\" no es un número"), DEFAULT,
       "appearance_invalid"},
      {R::tsa_failed, raised(R::tsa_failed, "TSA URL is not an http(s) address: pin incorrecto"), NET, "tsa_failed"},
      {R::not_recipient, raised(R::not_recipient, "Tu token no figura entre los destinatarios"), DEFAULT,
       "not_recipient"},
      {R::container_invalid, raised(R::container_invalid, "Falló la verificación de integridad (GCM)"), DEFAULT,
       "container_invalid"},
      {R::recipient_unsupported, raised(R::recipient_unsupported, "Cert de pin incorrecto no es RSA"), DEFAULT,
       "recipient_unsupported"},
      {R::bad_request, raised(R::bad_request, "Falta \"cert_der_b64\" en el destinatario 1: pin incorrecto"), DEFAULT,
       "bad_request"},
      {R::too_large, raised(R::too_large, "request body over 50 MiB"), DEFAULT, "too_large"},
      {R::rate_limited, raised(R::rate_limited, "Demasiados intentos"), DEFAULT, "rate_limited"},
      {R::origin_refused, raised(R::origin_refused, "Origen no autorizado"), DEFAULT, "origin_refused"},
      {R::host_refused, raised(R::host_refused, "Solicitud rechazada"), DEFAULT, "host_refused"},
      {R::component_missing, raised(R::component_missing, "PKCS#11 no instalado"), DEFAULT, "component_missing"},
      {R::internal, [] { throw std::bad_alloc(); }, DEFAULT, "internal"},
      // Without a code every rule answers, and the rule names the reason.
      {R::unknown, [] { throw std::runtime_error("broken xref table"); }, NOT_PDF, "pdf_damaged"},
      {R::unknown, [] { throw std::runtime_error("pkcs11 token trouble"); }, DEFAULT, "bad_request"},
  };

  // With a token present, a GONE answer in these rows can only come from the failure itself, and
  // the rows without a code are not swallowed by the presence rule.
  ts::FakeModule fake(ts::FakeModule::default_config());  // a token is plugged in
  use_modules({ts::FakeModule::module_path()});
  // Gathers the codes the table covers, for the completeness check after the loop.
  std::set<R> seen;
  for (const auto& row : rows) {
    try {
      row.raise();
      // Reached only if the row's function returns normally. Without it such a row would skip all
      // the checks in the handler and pass unnoticed.
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& e) {
      // Adds the failure's text to each message from this block, which tells the rows apart when
      // several share a code.
      SCOPED_TRACE(e.what());
      EXPECT_EQ(quelvar::reason_of(e), row.code);
      const tk::SigningAnswer answer = tk::signing_answer(e);
      EXPECT_EQ(answer.sentence, row.sentence);
      // The word is asked for with status 400. The last row, which has no code and fits no rule,
      // must come out as bad_request.
      EXPECT_EQ(quelvar::reason_word(answer.reason, 400), row.reason);
      // The shorter form must give the same sentence as the full answer, so callers of either
      // cannot drift apart.
      EXPECT_EQ(tk::friendly_signing_error(e), answer.sentence);
    }
    // Placed after the handler so that a row counts as present even when its checks failed; one
    // broken row is then not reported a second time as a missing code.
    seen.insert(row.code);
  }
  // Every code has its row, and its own word.
  std::set<std::string_view> words;
  // Walks the helper's own list of codes, so a code added there fails this test until it gets a
  // row above and a name.
  for (R code : quelvar::ALL_REASONS) {
    EXPECT_TRUE(seen.count(code)) << quelvar::reason_name(code);
    EXPECT_FALSE(quelvar::reason_name(code).empty());
    words.insert(quelvar::reason_name(code));
  }
  // A set keeps equal names once, so two codes sharing a word would leave it one short of the
  // list.
  EXPECT_EQ(words.size(), std::size(quelvar::ALL_REASONS));
}
