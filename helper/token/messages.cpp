/*
 * Turns the text of a failed token or signing operation into one Spanish sentence for the user
 * and, on the signing road, a Reason code. Text is lowered once and run through an ordered series
 * of substring tests, and the first rule that matches returns. A failure's own code narrows which
 * text rules may answer it, while an unknown code opens them all. Halfway down, the token itself
 * is searched for, so an answer can depend on the hardware at that moment and not only on the
 * text. The tables are constant and no state is kept between calls.
 */
#include "helper/token/messages.hpp"

#include <initializer_list>

#include "helper/token/discovery.hpp"
#include "helper/token/key_signing.hpp"
#include "helper/token/pkcs11.hpp"

namespace quelvar::token {

// Searched from the top for the first code that occurs in the text, so no code here may be part of
// another one placed after it. The declared size must equal the number of rows: a missing row
// would leave null pointers that the search then reads.
const std::array<FriendlyRow, 17> PKCS11_FRIENDLY = {{
    {"CKR_PIN_INCORRECT",
     "PIN incorrecto. Atención: varios intentos fallidos seguidos pueden BLOQUEAR el token de forma permanente. "
     "Verifique su PIN antes de reintentar."},
    {"CKR_PIN_LOCKED",
     "El token está BLOQUEADO por demasiados intentos de PIN incorrectos. No se puede desbloquear: hay que "
     "reinicializar el token (se pierden los certificados) y tramitar un certificado nuevo. Contactá a tu proveedor."},
    {"CKR_PIN_EXPIRED", "El PIN del token expiró. Cámbielo desde el administrador de su token."},
    {"CKR_PIN_LEN_RANGE", "El PIN ingresado no tiene una longitud válida para este token."},
    {"CKR_TOKEN_NOT_PRESENT", "No se detecta el token. Verificá que esté bien conectado al puerto USB."},
    {"CKR_DEVICE_REMOVED", "El token se desconectó durante la operación. Conectalo de nuevo y reintentá."},
    {"CKR_SLOT_ID_INVALID", "No se detecta el token. Conectalo y volvé a intentar."},
    {"CKR_DEVICE_ERROR", "Error de comunicación con el token. Desconectalo, volvelo a conectar y reintentá."},
    {"CKR_USER_NOT_LOGGED_IN", "Se cerró la sesión con el token. Volvé a intentar la operación."},
    {"CKR_SESSION_HANDLE_INVALID", "Se cerró la sesión con el token. Volvé a intentar la operación."},
    {"CKR_FUNCTION_CANCELED", "La operación fue cancelada en el token."},
    {"CKR_USER_ALREADY_LOGGED_IN",
     "El token tiene otra sesión abierta. Cerrá SafeNet Authentication Client u otras apps que lo estén usando y "
     "reintentá."},
    {"CKR_SESSION_CLOSED", "Se cerró la sesión con el token. Reconectalo y reintentá."},
    {"CKR_TOKEN_NOT_RECOGNIZED",
     "No se reconoce el token conectado. Verificá que sea el correcto y que el driver esté instalado."},
    {"CKR_GENERAL_ERROR",
     "Error general del token. Desconectalo, volvelo a conectar y reintentá; si persiste, reiniciá el helper."},
    {"CKR_FUNCTION_FAILED", "El token no pudo completar la operación. Reconectalo y reintentá."},
    {"CKR_DEVICE_MEMORY", "El token no tiene memoria suficiente para la operación."},
}};

// Compared with text that lowered() has already converted, so an entry with a capital letter would
// never match. The same holds for the other signal lists.
const std::array<const char*, 25> TOKEN_GONE_SIGNALS = {
    "ckr_device_removed",   "ckr_token_not_present",  "ckr_slot_id_invalid", "ckr_device_error",
    "ckr_session_handle_invalid", "ckr_session_closed", "ckr_token_not_recognized", "ckr_device_memory",
    "0x00000190",           "0x000000e0",             "0x000000b3",          "0x000000b4",
    "0x00000030",           "0x00000003",             "device removed",      "token not present",
    "no such token",        "session handle invalid", "session closed",      "device error",
    "token was removed",    "removed during",         "slot event",          "token_ausente",
    "no se detecta el token",
};

// Plain substrings without word boundaries: a short entry such as "tsa" also matches inside longer
// words. The code test in signing_answer keeps that from turning a failure with another known code
// into a time-stamp answer.
const std::array<const char*, 23> NET_TSA_SIGNALS = {
    "timestamp",          "tsa",
    "timestamper",        "digicert",
    "urlopen",            "urlerror",
    "httperror",          "connection refused",
    "connection aborted", "connection reset",
    "failed to establish", "max retries exceeded",
    "newconnectionerror", "getaddrinfo",
    "name or service not known", "name resolution",
    "temporary failure in name resolution", "timed out",
    "connecttimeout",     "readtimeout",
    "network is unreachable", "no route to host",
    "remotedisconnected",
};

// Its opening words, once lowered, are themselves an entry of TOKEN_GONE_SIGNALS, so a failure
// that already carries this sentence is still recognised as a missing token.
const char* const TOKEN_GONE_MESSAGE =
    "No se detecta el token. Parece que se desconectó o se quitó durante la firma. Conectalo bien al puerto USB y "
    "reintentá.";

namespace {

// An empty signal is found in every text, so a blank list entry would make its rule match
// everything.
bool contains(std::string_view text, std::string_view signal) { return text.find(signal) != std::string_view::npos; }

// A template because the lists come both as std::array and as plain arrays; each element must be a
// non-null C string.
template <class List>
bool contains_any(std::string_view text, const List& signals) {
  for (const char* s : signals)
    if (contains(text, s)) return true;
  return false;
}

// Rules 1 to 5: decided on the text alone, before the token is looked at.
const char* const PIN_LOCKED_SIGNALS[] = {"pinlocked", "pin_locked", "ckr_pin_locked", "0x000000a4", "bloqueado"};
// "0xa0" is listed beside the padded form because neither contains the other: in "0x000000a0" the
// "0x" is followed by a zero.
const char* const PIN_WRONG_SIGNALS[] = {"pinincorrect", "ckr_pin_incorrect", "pin incorrecto", "pin_incorrect",
                                         "0x000000a0",   "0xa0",              "incorrect pin",  "incorrect_pin",
                                         "wrong pin",    "invalid pin",       "pin is invalid", "authentication failed"};
const char* const PIN_FINAL_SIGNALS[] = {"pinfinaltry", "un solo intento", "final_try", "ckr_pin_final"};
// The accented entry relies on lowered() also converting "Ó"; with ASCII-only lowering, "EXPIRÓ"
// would not match it.
const char* const PIN_EXPIRED_SIGNALS[] = {"ckr_pin_expired", "pin del token expiró", "pin expir"};

// Rules 10 to 14, after the token rules.
const char* const FORBIDS_SIGNALS[] = {"forbids all changes", "author signature forbids"};
const char* const CERTIFIED_SIGNALS[] = {"docmdp", "/perms", "certification signature"};
const char* const NOT_PDF_SIGNALS[] = {"not a pdf", "pdf header", "startxref", "xref"};

// Worded like PIN_LOCKED_MESSAGE in keyops.hpp but stored separately, so a change to one does not
// reach the other.
constexpr const char* ANSWER_LOCKED =
    "El token está BLOQUEADO por intentos de PIN incorrectos. No se puede firmar. Contacte a su proveedor del "
    "certificado.";
constexpr const char* ANSWER_WRONG_PIN =
    "PIN incorrecto. Atención: varios intentos fallidos seguidos pueden BLOQUEAR el token de forma permanente. "
    "Verifique su PIN e intente de nuevo.";
constexpr const char* ANSWER_FINAL_TRY =
    "ATENCIÓN: al token le queda UN SOLO intento de PIN antes de bloquearse. Verifique muy bien su PIN antes de "
    "reintentar.";
constexpr const char* ANSWER_PIN_EXPIRED = "El PIN del token expiró. Cámbielo desde el administrador de su token.";
constexpr const char* ANSWER_PIN_LEN = "El PIN ingresado no tiene una longitud válida para este token.";
constexpr const char* ANSWER_NET_TSA =
    "No se pudo obtener el sello de tiempo para la firma. Suele deberse a falta de conexión a internet. Verifique "
    "su conexión e intente nuevamente.";
constexpr const char* ANSWER_TSA_CERTIFICATE =
    "No se pudo obtener el sello de tiempo para la firma: el certificado del servicio de sello de tiempo no es de "
    "confianza en este equipo o no corresponde a su dirección. Consulte a quien administra ese servicio.";
constexpr const char* ANSWER_FORBIDS =
    "Este documento tiene una firma de certificación que bloquea cualquier cambio: quien lo firmó no permitió "
    "agregarle más firmas ni modificarlo. No se puede volver a firmar.";
constexpr const char* ANSWER_CERTIFIED =
    "Este documento está certificado/bloqueado y no admite firmas adicionales ni modificaciones. No se puede volver "
    "a firmar.";
constexpr const char* ANSWER_ALREADY_SIGNED = "Este documento ya tiene una firma que impide volver a firmarlo de esta forma.";
constexpr const char* ANSWER_PROTECTED = "El PDF está protegido con contraseña. Quitale la protección antes de firmarlo.";
constexpr const char* ANSWER_NOT_PDF =
    "El archivo no parece ser un PDF válido o está dañado. Probá con otro archivo.";
constexpr const char* ANSWER_PAGE_OUT_OF_RANGE =
    "La página elegida para el sello no existe en este documento. Elegí una página entre la primera y la última.";
constexpr const char* ANSWER_DEFAULT =
    "No se pudo firmar el documento. Verificá que el PDF no esté dañado, protegido con contraseña ni bloqueado por "
    "una firma previa.";

// Rule 6: a full discovery search without the cache. True only when the
// look succeeded and found no token; a failing look decides nothing.
bool token_absent_now() {
  try {
    DllChoice choice = find_dll_with_token(false);
    // Absent means either that the search chose no library or that the chosen one shows no token
    // when asked again.
    return !choice.dll || !_dll_has_token(*choice.dll);
  } catch (...) {
    // An error during the search counts as "not known to be absent", so signing_answer goes on to
    // its text rules and the original failure is not replaced by this one.
    return false;
  }
}

}  // namespace

// Works on bytes and leaves the length unchanged. The explicit A to Z range keeps the result
// independent of the process locale, which tolower would not. A 0xC3 as the very last byte has no
// partner and is copied as it is.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      // U+00C0..U+00DE except U+00D7 (multiplication sign): their lower
      // case is 0x20 further on, in the same two-byte form.
      unsigned char d = static_cast<unsigned char>(out[i + 1]);
      // For example "Ó" is C3 93, and 0x93 + 0x20 gives 0xB3, the second byte of "ó". The upper
      // bound 0x9E leaves out "ß" (C3 9F), which is already lower case.
      if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
      ++i;
    }
  }
  return out;
}

bool _looks_like_token_gone(std::string_view lowered_text) { return contains_any(lowered_text, TOKEN_GONE_SIGNALS); }

bool _looks_like_network_or_tsa(std::string_view lowered_text) { return contains_any(lowered_text, NET_TSA_SIGNALS); }

// Keeps only the matched code, in brackets after the sentence, and drops the rest of the text: a
// text containing CKR_DEVICE_MEMORY ends in " [CKR_DEVICE_MEMORY]". The match is case-sensitive,
// so callers must pass the original text and not the lowered one.
std::string friendly_pkcs11_error(std::string_view text) {
  for (const auto& row : PKCS11_FRIENDLY)
    if (contains(text, row.code)) return std::string(row.message) + " [" + row.code + "]";
  // With no known code the whole text is shown in the brackets, so whatever a caller puts into it
  // reaches the user.
  return "Error del token. Reconectalo y reintentá; si persiste, reiniciá el helper. [" + std::string(text) + "]";
}

std::string friendly_pkcs11_error(const std::exception& e) { return friendly_pkcs11_error(std::string_view(e.what())); }

namespace {

// Whether a rule that matches a failure's text may answer it: any rule for
// a failure raised without a code, else only the rules of its own code, so
// that request data inside a text (a fingerprint, an address) never turns
// the answer to another cause.
bool may_answer(Reason code, std::initializer_list<Reason> rule) {
  if (code == Reason::unknown) return true;
  for (Reason r : rule)
    if (r == code) return true;
  return false;
}

// Decides who may get the general PKCS#11 translation. It takes in every token and PIN code, since
// a CKR name that no specific rule knows can come with any of them. A new token-related Reason
// left out here would end in the general refusal even when its text names a CKR code.
bool is_token_code(Reason code) {
  return code == Reason::unknown || code == Reason::token_absent || code == Reason::token_removed ||
         code == Reason::token_error || code == Reason::pin_incorrect || code == Reason::pin_final_try ||
         code == Reason::pin_locked || code == Reason::pin_expired || code == Reason::pin_invalid;
}

}  // namespace

SigningAnswer signing_answer(std::string_view text, Reason code) {
  // Signals are looked up in the lowered copy; the original is kept for sentences returned word
  // for word and for the case-sensitive CKR names.
  const std::string low = lowered(text);
  // Gives a rule's code only to failures that came without one; a known code is passed on
  // unchanged.
  const auto own = [&](Reason rule) { return code == Reason::unknown ? rule : code; };
  // Must stay ahead of the wrong-PIN rule. The locked sentence says "intentos de PIN incorrectos",
  // which lowered contains "pin incorrecto", so for a failure without a code the other order would
  // report a locked token as a mistyped PIN. The reverse mix-up does not occur: the wrong-PIN
  // sentence says "BLOQUEAR", not "BLOQUEADO".
  if (may_answer(code, {Reason::pin_locked}) && contains_any(low, PIN_LOCKED_SIGNALS))
    return {ANSWER_LOCKED, Reason::pin_locked};
  // "login" and "fail" may stand anywhere in the text and in either order, so "Login failed"
  // matches without naming a PIN.
  if (may_answer(code, {Reason::pin_incorrect}) &&
      (contains_any(low, PIN_WRONG_SIGNALS) || (contains(low, "login") && contains(low, "fail"))))
    return {ANSWER_WRONG_PIN, Reason::pin_incorrect};
  if (may_answer(code, {Reason::pin_final_try}) && contains_any(low, PIN_FINAL_SIGNALS))
    return {ANSWER_FINAL_TRY, Reason::pin_final_try};
  if (may_answer(code, {Reason::pin_expired}) && contains_any(low, PIN_EXPIRED_SIGNALS))
    return {ANSWER_PIN_EXPIRED, Reason::pin_expired};
  if (may_answer(code, {Reason::pin_invalid}) && contains(low, "ckr_pin_len_range"))
    return {ANSWER_PIN_LEN, Reason::pin_invalid};
  // The time-stamp client's own words for a server certificate it refused.
  if (may_answer(code, {Reason::tsa_failed}) && contains(low, "service's certificate was refused"))
    return {ANSWER_TSA_CERTIFICATE, Reason::tsa_failed};
  // The key operations' own sentences about the token's key reach the user
  // as they are: no rule below says more.
  if (may_answer(code, {Reason::key_mismatch}) && contains(text, KEY_MISMATCH_MESSAGE))
    return {KEY_MISMATCH_MESSAGE, Reason::key_mismatch};
  // Returns the text from the opening to its end, which cuts off any prefix added before it while
  // keeping the details that follow.
  if (may_answer(code, {Reason::token_error}))
    if (auto at = text.find(NO_MECHANISM_OPENING); at != std::string_view::npos)
      return {std::string(text.substr(at)), Reason::token_error};
  // The token gone covers a token that was never there: the code tells which.
  const Reason gone = code == Reason::token_absent ? Reason::token_absent : Reason::token_removed;
  // The search runs for every failure that gets this far, whatever its code, and outranks all
  // rules below. The PIN rules and the verbatim sentences stand above it, so they answer without
  // touching the token.
  if (token_absent_now()) return {TOKEN_GONE_MESSAGE, gone};
  // Comes before the CKR translation and so overrides some of its rows: a token_error whose text
  // names CKR_DEVICE_ERROR gets the token-gone sentence with token_removed, not the row's own
  // sentence.
  if (may_answer(code, {Reason::token_absent, Reason::token_removed, Reason::token_error}) &&
      _looks_like_token_gone(low))
    return {TOKEN_GONE_MESSAGE, gone};
  // For a failure without a code, a text that carries both a token-gone signal and a network one
  // has already been answered above as a missing token.
  if (may_answer(code, {Reason::tsa_failed}) && _looks_like_network_or_tsa(low))
    return {ANSWER_NET_TSA, Reason::tsa_failed};
  // Catches CKR names that no earlier rule claimed. With the token present, a token_error naming
  // CKR_GENERAL_ERROR passes the rules above and gets that row's sentence, still as token_error.
  if (is_token_code(code) && contains(low, "ckr_")) return {friendly_pkcs11_error(text), own(Reason::token_error)};
  if (may_answer(code, {Reason::pdf_certified})) {
    // The narrower signals go first, so a text that mentions both "docmdp" and "forbids all
    // changes" gets the sentence saying that the signer allowed no changes. If none of the three
    // tests matches, control falls through and a pdf_certified failure ends in the general
    // refusal.
    if (contains_any(low, FORBIDS_SIGNALS)) return {ANSWER_FORBIDS, Reason::pdf_certified};
    if (contains_any(low, CERTIFIED_SIGNALS)) return {ANSWER_CERTIFIED, Reason::pdf_certified};
    if ((contains(low, "already") && contains(low, "sign")) || contains(low, "existing signature"))
      return {ANSWER_ALREADY_SIGNED, Reason::pdf_certified};
  }
  // "pdf" is required as well, so a password or encryption message about something else does not
  // match.
  if (may_answer(code, {Reason::pdf_encrypted}) && (contains(low, "encrypt") || contains(low, "password")) &&
      contains(low, "pdf"))
    return {ANSWER_PROTECTED, Reason::pdf_encrypted};
  if (may_answer(code, {Reason::pdf_damaged}) && contains_any(low, NOT_PDF_SIGNALS))
    return {ANSWER_NOT_PDF, Reason::pdf_damaged};
  // Nothing is wrong with the PDF there: the certificate's own sentence
  // (the inventory's and the engine's, in Spanish) or the page's.
  if (code == Reason::cert_expired || code == Reason::cert_not_yet_valid || code == Reason::cert_not_found)
    return {std::string(text), code};
  // The sentence is fixed and the failure's own text is dropped, unlike the certificate codes
  // above, whose text is returned whole.
  if (code == Reason::page_out_of_range) return {ANSWER_PAGE_OUT_OF_RANGE, code};
  // The code survives even though the sentence is general, so the reply can still tell the causes
  // apart.
  return {ANSWER_DEFAULT, code};
}

SigningAnswer signing_answer(const std::exception& e) {
  // The token was busy past its wait: the wait's own sentence, as it is.
  if (dynamic_cast<const TokenBusyError*>(&e)) return {e.what(), Reason::token_error};
  // The exception's code is what restricts the rules; the busy case above returns by type, so its
  // text meets no signal and starts no token search.
  return signing_answer(e.what(), reason_of(e));
}

// Bare text has no code, so every text rule is open to it and data quoted inside the text can
// match one. The exception overload keeps the code and is narrower.
std::string friendly_signing_error(std::string_view text) { return signing_answer(text, Reason::unknown).sentence; }

std::string friendly_signing_error(const std::exception& e) { return signing_answer(e).sentence; }

}  // namespace quelvar::token
