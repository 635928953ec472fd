// A stand-in for the helper that the launcher can start. Set through the
// environment it inherits from the test:
//   FAKE_HELPER_PORT    port to listen on (default 5099)
//   FAKE_HELPER_MODE    "ok" (default): /status answers {"ok": true};
//                       "ok_string": /status answers {"ok": "true"};
//                       "silent": accepts connections and never answers
//   FAKE_HELPER_RECORD  file that gets "pid N" at start and "METHOD PATH" per request
// POST /shutdown ends it about 0.3 s after the answer, as the helper does.
// It also ends by itself after two minutes, so no test leaves it behind.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "mini_http_server.hpp"

namespace {
std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
void record(const std::string& line) {
  std::string path = env("FAKE_HELPER_RECORD", "");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}
}  // namespace

int main() {
  int port = std::atoi(env("FAKE_HELPER_PORT", "5099").c_str());
  std::string mode = env("FAKE_HELPER_MODE", "ok");
  quelvar::test::MiniHttpServer server(port);
  if (!server.listening()) return 0;  // like the helper: something already serves there
  record("pid " + std::to_string(getpid()));
  if (mode == "silent") server.never_reply();
  else server.reply_with(200, mode == "ok_string" ? "{\"ok\": \"true\"}" : "{\"ok\": true}");
  server.on_request = [](const quelvar::test::SeenRequest& req) {
    record(req.method + " " + req.path);
    if (req.method == "POST" && req.path == "/shutdown") {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::_Exit(0);
      }).detach();
    }
  };
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    std::_Exit(3);
  }).detach();
  server.run();
  return 0;
}
