/*
 * Runs the helper from loading its settings to serving requests. Settings, origins, layer flags
 * and endpoints are prepared first, then the log is opened, and only then is the port probed and
 * bound. Messages raised before the log is open wait in a list and are written afterwards. Once
 * the port is held, the two ways of ending the process from outside are set up and the application
 * listens.
 */
#include "helper/app/helper_main.hpp"

#include <cstdio>

#include "helper/http/config.hpp"
#include "helper/app/logging.hpp"
#include "helper/common/log_line.hpp"
#include "helper/token/catalogue.hpp"
#include "helper/token/discovery.hpp"
#include "platform/close_window.hpp"
#include "platform/deployed_settings.hpp"
#include "platform/end_request.hpp"
#include "platform/memory.hpp"
#include "platform/process_exit.hpp"
#include "platform/tcp_probe.hpp"

namespace quelvar::app {

namespace {
const char* flag_text(bool v) { return v ? "True" : "False"; }

// Three blanks, the label, then blanks so that the value starts at column 18.
std::string flag_line(const std::string& label, bool v) {
  // For "PKCS11 OK:" the line is 13 characters long with its three blanks, so 4 more bring it to
  // 17 and the value starts at column 18. A label of 14 characters or more gets no padding, and
  // its value follows directly.
  std::string line = "   " + label;
  if (line.size() < 17) line.append(17 - line.size(), ' ');
  return line + flag_text(v);
}
}  // namespace

std::vector<std::string> banner_lines(const std::vector<std::string>& origins, const Availability& flags,
                                      const std::optional<std::string>& dll) {
  const std::string rule = "  " + std::string(52, '=');
  std::vector<std::string> lines = {"", rule, "   Quelvar Helper Local  (puerto " + std::to_string(http::PORT) + ")",
                                    rule, "   Solo acepta peticiones de:"};
  for (const auto& o : origins) lines.push_back("     - " + o);
  lines.push_back(flag_line("PKCS11 OK:", flags.pkcs11));
  lines.push_back(flag_line("Crypto OK:", flags.crypto));
  lines.push_back(flag_line(std::string(PDFSIGN_LAYER_NAME) + " OK:", flags.pdfsign));
  lines.push_back("   DLL token:   " + dll.value_or("NO ENCONTRADA"));
  lines.push_back(rule);
  lines.push_back("");
  return lines;
}

// The test is of the port alone; nothing is asked of whatever answers there.
bool _already_running() { return platform::tcp_port_open(http::LISTEN_ADDRESS, http::PORT, 1000); }

int helper_main(bool packaged) {
  platform::give_back_large_blocks();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Loading: configuration, origins, catalogue, layers, application.
  // What went wrong with a setting is logged once the log is open.
  std::vector<std::string> setting_notes;
  const auto config = http::_load_helper_config(http::program_folder(packaged), &setting_notes);
  std::vector<std::string> origin_notes;
  http::set_allowed_origins(http::compute_allowed_origins(config, env_value("HELPER_ALLOWED_ORIGINS"),
                                                          platform::deployed_values("AllowedOrigins"), origin_notes));
  // Origin notes join the same list behind the configuration notes, so the log shows them in the
  // order they arose.
  for (auto& n : origin_notes) setting_notes.push_back("[helper] " + n);
  (void)token::SUPPORTED_TOKENS();
  // Must precede both the banner, which prints these flags, and the first request, whose component
  // guard reads them.
  set_availability(probe_layers());
  http::HttpApp app;
  app.install(helper_endpoints(all_endpoint_handlers()));

  // The start proper.
  _setup_logging_if_packaged(packaged);
  for (const auto& n : setting_notes) common::log_line(n);
  // Finding another helper is an ordinary end, so the exit code is 0. This comes after the log is
  // set up so that the message reaches it.
  if (_already_running()) {
    common::log_line("[helper] Ya hay un helper corriendo en el puerto " + std::to_string(http::PORT) + ". Salgo.");
    return 0;
  }
  for (const auto& line : banner_lines(http::ALLOWED_ORIGINS(), availability(), token::find_dll()))
    common::log_line(line);
  std::string error;
  // The port can still be taken between the probe above and this call, so a failed bind is handled
  // the same way, with exit code 0.
  if (!app.bind(http::PORT, error)) {
    common::log_line("[helper] No pude tomar el puerto " + std::to_string(http::PORT) + " (" + error +
                     "). Probablemente ya hay un helper. Salgo.");
    return 0;
  }
  // Set up only after the bind, so an instance that gave up on the port never creates the window
  // or listens for end requests.
  platform::start_close_window(HELPER_WINDOW_CLASS, [] { platform::immediate_exit(0); });
  platform::listen_for_end_request([] { platform::immediate_exit(0); });
  app.listen_after_bind();
  return 0;
}

}  // namespace quelvar::app
