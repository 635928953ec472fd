/*
 * Takes a launch from settings to an answering helper and an open login page, and tells the caller
 * whether to stay resident. The single-instance lock splits the flow: its holder finds or starts
 * the helper, while a second launcher passes the request on and exits with 0. Failures after the
 * lock is taken release it; a resident result leaves it held, for the caller to release. The
 * message box and the channel are process-wide and must be set before the flow runs to have an
 * effect on it.
 */
#include "launcher/start_flow.hpp"

#include <cstdio>

#include "helper/common/test_hooks.hpp"
#include "launcher/browser.hpp"
#include "launcher/supervisor.hpp"
#include "platform/message_box.hpp"
#include "platform/single_instance.hpp"

namespace quelvar::launcher {

namespace {
MessageBoxFn g_message_box;
RunningInstanceChannel g_running_instance;

void show(const StartMessage& m) { show_message(m.text, m.title, m.style); }

// How long a started helper has to answer: 15 s. A test build
// (QUELVAR_TEST_HOOKS) takes QUELVAR_TEST_START_WAIT_SECONDS instead when it
// holds a positive number, so that tests need not wait the whole time.
double helper_start_wait_seconds() {
  return common::test_hook_number("QUELVAR_TEST_START_WAIT_SECONDS").value_or(15.0);
}
}  // namespace

bool acquire_singleton_lock() { return platform::single_instance_acquire(MUTEX_NAME); }
void release_singleton_lock() { platform::single_instance_release(); }

void set_message_box(MessageBoxFn fn) { g_message_box = std::move(fn); }
void set_running_instance_channel(RunningInstanceChannel channel) { g_running_instance = std::move(channel); }

void show_message(const std::string& text, const std::string& title, unsigned style) {
  if (g_message_box) g_message_box(text, title, style);
  else platform::show_message_box(text, title, style);
}

StartMessage message_helper_missing(const std::string& path) {
  return {"Error", platform::MB_STYLE_ERROR,
          "No se encontró el helper en ninguna ubicación esperada.\n\nBuscado en: " + path + "\n\nReinstalá Quelvar."};
}

StartMessage message_launch_failed(const std::string& error) {
  return {"Error", platform::MB_STYLE_ERROR,
          "No pude iniciar el helper:\n" + error + "\n\nRevisá que el antivirus no lo esté bloqueando."};
}

// The 15 seconds in the text are fixed, so they have to follow the default in
// helper_start_wait_seconds().
StartMessage message_helper_silent() {
  return {"Advertencia", platform::MB_STYLE_WARNING,
          "El helper inició pero no responde después de 15 segundos.\n\nProbá reiniciar la PC. Si persiste, contactá "
          "soporte."};
}

StartMessage message_browser_failed(const std::string& url) {
  return {"Aviso", platform::MB_STYLE_INFORMATION,
          "No pude abrir el navegador automáticamente.\n\nAbra su navegador y vaya a:\n" + url};
}

bool is_silent(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--silent") return true;
  return false;
}

StartResult run_start_flow(const std::vector<std::string>& args) {
  StartResult result;
  result.settings = load_config();
  const Settings& settings = result.settings;
  // Silent drops the messages and the page; the exit codes stay the same.
  const bool silent = is_silent(args);
  const int port = setting_int(settings, "helper_port");
  const std::string helper_url = setting_string(settings, "helper_url");
  const bool auto_open = setting_flag(settings, "auto_open_browser");

  if (!acquire_singleton_lock()) {
    // Another launcher runs: it looks at its helper and brings the page up;
    // unreached, at most bring the page up from here.
    if (g_running_instance && g_running_instance(!silent && auto_open)) {
      result.exit_code = 0;
      return result;
    }
    // No helper is started from here, as that is left to the lock holder; the page opens only when
    // something listens on the port.
    if (!silent && helper_is_running(port) && auto_open) open_browser_debounced(_login_url(settings));
    result.exit_code = 0;
    return result;
  }

  const std::string exe = find_helper_exe(settings);
  // An open port is enough to skip both the launch and the wait below.
  if (!helper_is_running(port)) {
    if (!helper_exe_exists(exe)) {
      if (!silent) show(message_helper_missing(exe));
      release_singleton_lock();
      result.exit_code = 1;
      return result;
    }
    // helper_url and helper_port are separate settings, so a helper may answer at the URL though
    // the local port is closed, for example port 5099 against a URL on 5100. No second one is
    // launched then.
    if (helper_responds(helper_url, 2.0)) {
      std::printf("[launcher] helper ya está corriendo, no lanzo otro\n");
      std::fflush(stdout);
    } else {
      auto [started, error] = launch_helper(exe);
      if (!started) {
        if (!silent) show(message_launch_failed(error));
        release_singleton_lock();
        result.exit_code = 1;
        return result;
      }
    }
    // A successful launch shows only that the process started, so the answer decides. On a
    // time-out that process is not ended; just the lock is given up.
    if (!wait_for_helper(helper_url, helper_start_wait_seconds())) {
      if (!silent) show(message_helper_silent());
      release_singleton_lock();
      result.exit_code = 1;
      return result;
    }
  }

  if (!silent && auto_open) {
    const std::string url = _login_url(settings);
    // True leads to the failure message; the launcher still becomes resident, since the user can
    // open the address by hand.
    if (open_browser_debounced(url)) show(message_browser_failed(url));
  }
  result.resident = true;
  return result;
}

}  // namespace quelvar::launcher
