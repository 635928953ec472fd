/*
 * Answers /status with a JSON report and /shutdown with a confirmation followed by the end of the
 * process. The report combines the layer flags settled at start-up with a token driver lookup made
 * anew on each call. Shutdown sends its answer first and leaves the exit to a separate thread, so
 * the request can finish.
 */
#include "helper/app/status.hpp"

#include <chrono>
#include <thread>
#include <tuple>

#include "build_settings.hpp"
#include "helper/http/config.hpp"
#include "helper/common/json_null.hpp"
#include "helper/app/layers.hpp"
#include "helper/token/catalogue.hpp"
#include "helper/token/discovery.hpp"
#include "platform/process_exit.hpp"

namespace quelvar::app {

using nlohmann::ordered_json;

ordered_json status_report() {
  token::DllChoice choice;
  std::optional<std::string> provider_name;
  std::optional<bool> present;
  // A failed lookup must not fail the report: both values keep their empty defaults and appear as
  // null. The provider lookup has its own try, so either can fail without losing the other.
  try {
    std::tie(choice, present) = token::find_dll_and_presence();
  } catch (...) {
  }
  try {
    if (auto p = token::find_token_provider()) provider_name = p->name;
  } catch (...) {
  }
  const auto& dll = choice.dll;
  ordered_json names = ordered_json::array();
  for (const auto& p : token::SUPPORTED_TOKENS()) names.push_back(p.name);
  // Feeds "sac_installed" and "driver_installed", and decides whether the download URL is given or
  // null.
  const bool installed = dll.has_value();
  return ordered_json{
      {"ok", true},
      {"version", build::VERSION},
      {"pkcs11_ok", PKCS11_OK()},
      {"crypto_ok", CRYPTO_OK()},
      {"pdfsign_ok", PDFSIGN_OK()},
      {"dll_found", common::or_null(dll)},
      {"sac_installed", installed},
      {"sac_download_url", installed ? ordered_json(nullptr) : ordered_json(token::SAC_DOWNLOAD_URL)},
      {"driver_installed", installed},
      {"active_provider", common::or_null(provider_name)},
      {"supported_tokens", names},
      {"token_present", common::or_null(present)},
      {"service", "quelvar-helper"},
  };
}

void status_endpoint(http::Request&, http::Response& res) { http::send_json(res, 200, status_report()); }

void _delayed_exit(double delay_seconds) {
  // The thread is detached because nobody waits for it, and it takes the delay by value since this
  // function returns before the sleep ends.
  std::thread([delay_seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay_seconds));
    platform::immediate_exit(0);
  }).detach();
}

void shutdown_endpoint(http::Request& req, http::Response& res) {
  http::send_json(res, 200, {{"ok", true}, {"msg", "Apagando..."}});
  // The answer goes out whole, on a connection that ends with it, before the
  // clock of the exit starts: whatever the client sent, the exit never cuts
  // its own answer off.
  res.set_header("Connection", "close");
  // Uses the default delay of 0.3 seconds, counted from when this callback runs.
  req.after_response([] { _delayed_exit(); });
}

}  // namespace quelvar::app
