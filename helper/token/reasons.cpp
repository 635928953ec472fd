#include "helper/token/reasons.hpp"

#include <initializer_list>
#include <optional>
#include <string>

#include "helper/token/messages.hpp"

namespace quelvar::token {

namespace {

bool has(std::string_view text, std::initializer_list<std::string_view> signals) {
  for (std::string_view s : signals)
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

// The reason one text tells, on its own; nothing for a text that covers
// several causes (the signing road's general refusal, the one /decrypt
// answer) or that none of the rows knows. The rows go from the most
// specific to the least: a PIN or token row before the CKR catch-all, a
// removed token before an absent one (the removed-token sentence also says
// "no se detecta el token").
std::optional<std::string_view> reason_of_text(std::string_view raw) {
  const std::string low = lowered(raw);
  const std::string_view t = low;
  if (t.empty()) return std::nullopt;
  // Refusals of the request guards.
  if (has(t, {"origen no autorizado"})) return reason::ORIGIN_REFUSED;
  if (has(t, {"solicitud rechazada: el helper solo atiende"})) return reason::HOST_REFUSED;
  if (has(t, {"demasiados intentos. esperá"})) return reason::RATE_LIMITED;
  if (has(t, {"archivo demasiado grande"})) return reason::TOO_LARGE;
  if (has(t, {"componentes no disponibles", " no instalado", "no tiene las librerías de cifrado"}))
    return reason::COMPONENT_MISSING;
  // The PIN.
  if (has(t, {"ckr_pin_locked", "está bloqueado por"})) return reason::PIN_LOCKED;
  if (has(t, {"un solo intento"})) return reason::PIN_FINAL_TRY;
  if (has(t, {"ckr_pin_incorrect", "pin incorrecto"})) return reason::PIN_INCORRECT;
  if (has(t, {"ckr_pin_expired", "pin del token expiró"})) return reason::PIN_EXPIRED;
  if (has(t, {"ckr_pin_len_range", "ckr_pin_invalid", "longitud válida para este token"})) return reason::PIN_INVALID;
  // The driver and the token.
  if (has(t, {"no está disponible por el momento", "no está habilitado en esta versión"}))
    return reason::TOKEN_NOT_SUPPORTED;
  if (has(t, {"falta su driver", "falta el driver", "no se encontró el driver", "instale el driver",
              "falta instalar su driver", "necesita el driver"}))
    return reason::DRIVER_NOT_FOUND;
  if (has(t, {"ckr_device_removed", "se desconectó"})) return reason::TOKEN_REMOVED;
  if (has(t, {"no se detecta ningún token", "[token_ausente]", "ckr_token_not_present", "ckr_slot_id_invalid",
              "no se detecta el token"}))
    return reason::TOKEN_ABSENT;
  // The certificate.
  if (has(t, {"está vencido"})) return reason::CERT_EXPIRED;
  if (has(t, {"aún no es válido"})) return reason::CERT_NOT_YET_VALID;
  if (has(t, {"no encontré el certificado", "no se encontró el certificado", "no se pudo cargar del slot",
              "ningún certificado válido", "ningún slot tiene certificado", "sin certificados",
              "sin clave privada asociada", "sin priv key asociada", "no se pudo leer el certificado del token"}))
    return reason::CERT_NOT_FOUND;
  if (has(t, {"no corresponde a su certificado"})) return reason::KEY_MISMATCH;
  if (has(t, {"no ofrece un mecanismo de firma"})) return reason::TOKEN_ERROR;
  // The document and its stamp.
  if (has(t, {"is encrypted (password-protected)", "el pdf está protegido con contraseña"})) return reason::PDF_ENCRYPTED;
  if (has(t, {"forbids all changes", "firma de certificación que bloquea", "está certificado/bloqueado",
              "ya tiene una firma que impide", "may only be the first signature"}))
    return reason::PDF_CERTIFIED;
  if (has(t, {"does not exist: the document has", "beyond the last page"})) return reason::PAGE_OUT_OF_RANGE;
  if (has(t, {"damaged file", "no parece ser un pdf válido", "not a pdf"})) return reason::PDF_DAMAGED;
  if (t.rfind("appearance", 0) == 0 || has(t, {"appearance json"})) return reason::APPEARANCE_INVALID;
  if (has(t, {"ocupado con otra operación", "otra operación ocupó el token"})) return reason::TOKEN_ERROR;
  if (has(t, {"sello de tiempo"}) || _looks_like_network_or_tsa(t)) return reason::TSA_FAILED;
  // Containers.
  if (has(t, {"no figura entre los destinatarios"})) return reason::NOT_RECIPIENT;
  if (has(t, {"sin destinatarios", "recipients_json inválido", "extra_recipients_json"})) return reason::BAD_REQUEST;
  if (has(t, {"encbox", "crbx", "contenedor", "cabecera", "integridad (gcm)", "wrapped_key_b64", "desenvuelta"}))
    return reason::CONTAINER_INVALID;
  if (has(t, {"destinatario"})) return reason::BAD_REQUEST;
  // What the request itself lacks.
  if (has(t, {"faltan datos", "sin archivo", "sin pin", "no es un json válido", "debe ser un objeto json",
              "debe ser un texto"}))
    return reason::BAD_REQUEST;
  // Any other failure of a PKCS#11 call.
  if (has(t, {"ckr_", "error del token"})) return reason::TOKEN_ERROR;
  return std::nullopt;
}

}  // namespace

std::string_view failure_reason(int status, std::string_view shown, std::string_view cause) {
  const std::optional<std::string_view> said = reason_of_text(shown);
  const std::optional<std::string_view> underneath = cause.empty() ? std::nullopt : reason_of_text(cause);
  // The token-gone sentence covers a token that was never there: the cause
  // tells which.
  if (said == reason::TOKEN_REMOVED && underneath == reason::TOKEN_ABSENT) return reason::TOKEN_ABSENT;
  if (said) return *said;
  if (underneath) return *underneath;
  return status >= 400 && status < 500 ? reason::BAD_REQUEST : reason::INTERNAL;
}

std::string_view decrypt_failure_reason(std::string_view cause) {
  const std::optional<std::string_view> r = reason_of_text(cause);
  if (r == reason::PIN_INCORRECT || r == reason::PIN_FINAL_TRY || r == reason::PIN_LOCKED ||
      r == reason::PIN_EXPIRED || r == reason::PIN_INVALID || r == reason::TOKEN_ABSENT ||
      r == reason::TOKEN_REMOVED || r == reason::TOKEN_NOT_SUPPORTED || r == reason::DRIVER_NOT_FOUND ||
      r == reason::NOT_RECIPIENT || r == reason::COMPONENT_MISSING || r == reason::CERT_NOT_FOUND)
    return *r;
  return reason::CONTAINER_INVALID;
}

}  // namespace quelvar::token
