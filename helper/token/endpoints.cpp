#include "helper/token/endpoints.hpp"

#include <algorithm>

#include "helper/common/json_null.hpp"
#include "helper/http/json_request.hpp"
#include "helper/common/availability.hpp"
#include "helper/common/base64.hpp"
#include "helper/common/log_line.hpp"
#include "helper/token/discovery.hpp"
#include "helper/token/driver_diag.hpp"
#include "helper/token/keyops.hpp"

namespace quelvar::token {

using nlohmann::ordered_json;

namespace {

// Every certificate of the inventory, in slot order, with the slot's label
// and serial.
ordered_json flatten(const inventory& inv) {
  ordered_json certs = ordered_json::array();
  for (const auto& slot : inv.slots) {
    for (const auto& c : slot.certs) {
      ordered_json item = c;
      item["token_label"] = slot.label;
      item["token_serial"] = slot.serial;
      // the PIN state of the certificate's token
      item["pin_state"] = slot.pin_state;
      item["pin_count_low"] = slot.pin_count_low;
      item["pin_final_try"] = slot.pin_final_try;
      item["pin_locked"] = slot.pin_locked;
      certs.push_back(std::move(item));
    }
  }
  return certs;
}

// The value of a text field: nothing when missing or null; false when it is
// there but not a JSON string.
bool text_field(nlohmann::json& body, const char* key, std::string*& out) {
  out = nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = &it->get_ref<std::string&>();
  return true;
}

}  // namespace

ordered_json certs_report(const std::function<inventory()>& take_inventory) {
  inventory reported = take_inventory();
  if (!reported.ok) {
    ordered_json failure{{"ok", false}, {"error", reported.error()}, {"certs", ordered_json::array()}};
    // Additive: the reason, and a missing driver's code, help and options
    // as /slots gives them.
    failure["reason"] = reason_word(reported.reason, 200);
    failure.update(missing_driver_details(reported.failure));
    return failure;
  }
  ordered_json certs = flatten(reported);
  if (certs.empty()) {
    clear_dll_cache();
    inventory second = take_inventory();
    if (second.ok) {
      ordered_json again = flatten(second);
      if (!again.empty()) {
        certs = std::move(again);
        reported = std::move(second);
      }
    }
  }
  ordered_json answer{{"ok", true}, {"certs", certs}, {"provider", common::or_null(reported.provider)}};
  if (certs.empty())
    answer["_diag"] = {
        {"provider", common::or_null(reported.provider)}, {"dll", reported.dll}, {"slots_diag", reported.slots_diag}};
  return answer;
}

void slots_endpoint(http::Request&, http::Response& res) {
  const inventory inv = list_slots_with_tokens();
  ordered_json answer = inv;
  if (!inv.ok) answer["reason"] = reason_word(inv.reason, 200);
  http::send_json(res, 200, answer);
}

void certs_endpoint(http::Request&, http::Response& res) {
  http::send_json(res, 200, certs_report(list_slots_with_tokens));
}

void sign_challenge_endpoint(http::Request& req, http::Response& res) {
  // The body holds the PIN: parse it once and wipe it.
  std::string& raw = req.body();
  nlohmann::json body = nlohmann::json::object();
  bool malformed = false;
  std::string why;
  if (raw.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto parsed = http::parse_request_json(raw, &why);
    if (parsed) body = std::move(*parsed);
    else malformed = true;
  }
  wipe(raw);
  if (malformed && why.rfind("tiene más de", 0) == 0)
    return http::send_error(res, 400, "El cuerpo del pedido " + why + " JSON.");
  if (malformed) return http::send_error(res, 400, "El cuerpo del pedido no es un JSON válido.");
  if (body.is_null()) body = nlohmann::json::object();
  if (!body.is_object()) return http::send_error(res, 400, "El cuerpo del pedido debe ser un objeto JSON.");

  std::string *nonce = nullptr, *pin = nullptr, *fingerprint = nullptr;
  bool pin_ok = text_field(body, "pin", pin);
  const common::WipeGuard<std::string> wipe_pin(pin);
  if (!text_field(body, "nonce", nonce)) return http::send_error(res, 400, "El campo \"nonce\" debe ser un texto.");
  if (!pin_ok) return http::send_error(res, 400, "El campo \"pin\" debe ser un texto.");
  if (!text_field(body, "cert_fingerprint", fingerprint))
    return http::send_error(res, 400, "El campo \"cert_fingerprint\" debe ser un texto.");
  if (!nonce || nonce->empty() || !pin || pin->empty()) return http::send_error(res, 400, "Faltan datos");
  if (!req.admit(res)) return;  // the rate budget, now that the input is checked

  std::optional<std::string> fp;
  if (fingerprint && !fingerprint->empty()) fp = *fingerprint;
  // One initialisation of the module for the whole login: the discovery
  // probes, both inventories and the key operation below share this
  // reference (each still opens and closes its own sessions), and the last
  // release, at the end of this request, finalises the module.
  std::optional<Module> shared_module;
  detail::quietly([&] {
    if (!common::PKCS11_OK()) return;
    DllChoice choice = find_dll_with_token(true);
    if (choice.dll) shared_module.emplace(Module::load(*choice.dll));
  });
  SignResult signed_nonce;
  try {
    signed_nonce = sign_with_token(Bytes(nonce->begin(), nonce->end()), *pin, std::nullopt, fp);
  } catch (const MissingDriverError& e) {
    // The same code, help and options as /slots and /certs give.
    ordered_json failure{{"ok", false}, {"error", e.what()}, {"reason", reason_name(e.reason())}};
    failure.update(missing_driver_details(e.missing()));
    return http::send_json(res, 500, failure);
  } catch (const std::exception& e) {
    common::log_line(std::string("[helper] sign-challenge: ") + e.what());
    return http::send_error(res, 500, e.what(), reason_of(e));
  } catch (...) {
    return http::send_error(res, 500, "No se pudo firmar el desafío con el token.");
  }

  // The token that holds the certificate whose key signed (with two tokens
  // plugged in, not simply the first one listed).
  ordered_json serial = nullptr, label = nullptr;
  try {
    const inventory inv = list_slots_with_tokens();
    const std::string signer = fp_of_cert(signed_nonce.cert_der);
    for (const auto& slot : inv.ok ? inv.slots : std::vector<slot_entry>{}) {
      const bool holds = std::any_of(slot.certs.begin(), slot.certs.end(),
                                     [&](const cert_info& c) { return c.fingerprint == signer; });
      if (!holds) continue;
      serial = slot.serial;
      label = slot.label;
      break;
    }
  } catch (...) {
    // the token's identity is best effort
  }
  http::send_json(res, 200,
                  {{"ok", true},
                   {"signature_b64", common::base64_encode(signed_nonce.signature)},
                   {"cert_der_b64", common::base64_encode(signed_nonce.cert_der)},
                   {"token_serial", serial},
                   {"token_label", label},
                   // How to verify signature_b64 with the certificate's key:
                   // RS256 PKCS#1 v1.5, ES256/384/512 DER ECDSA.
                   {"alg", signed_nonce.alg}});
}

}  // namespace quelvar::token
