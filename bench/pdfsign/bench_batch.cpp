// A batch of PDFs signed in one request (POST /sign-pdf-batch: one login,
// one time-stamp per document) beside the sum of the engine's cost for the
// same documents one by one (_sign_pdf_bytes in process: presence check,
// inventory, PIN flags, login, signature, time-stamp each time), on a
// SoftHSM2 token with the test time-stamp service on loopback. Run it as
// bench/pdfsign/run-batch.sh (see bench/README.md).
//
//   quelvar-bench-batch --helper H --tsa T --pin P [--count N] [--runs R] --work W file.pdf
//
// Prints the batch's wall time (median of R requests, each to a fresh
// helper) against the engine's sum, and the helper's VmHWM against the
// request body. The helper serves on 127.0.0.1:5099: run it in a network
// namespace of its own, as run-batch.sh does.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/child_process.hpp"
#include "bench/common/mapped_input.hpp"
#include "helper/app/layers.hpp"
#include "helper/pdfsign/engine.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using quelvar::bench::read_file;

using quelvar::bench::vm_hwm_kib;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The test time-stamp service on a free port; its URL.
std::string start_tsa(const std::string& bin, const std::string& dir, pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid = spawn({bin, "--dir", dir, "--port", "0"}, fds[1]);
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char line[128] = {};
  int port = 0;
  if (!out || !std::fgets(line, sizeof line, out) || std::sscanf(line, "port %d", &port) != 1) return "";
  return "http://127.0.0.1:" + std::to_string(port) + "/tsa";
}

bool wait_for_helper() {
  for (int i = 0; i < 200; ++i) {
    httplib::Client c("127.0.0.1", 5099);
    if (auto r = c.Get("/status", {{"Origin", "http://127.0.0.1:5050"}}); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The helpers started here use the test time-stamp service on loopback.
  setenv("HELPER_TSA_ALLOW_LOOPBACK", "1", 1);
  std::string helper, tsa_bin, pin, work, input;
  int count = 20, runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--helper") helper = next();
    else if (a == "--tsa") tsa_bin = next();
    else if (a == "--pin") pin = next();
    else if (a == "--count") count = std::stoi(next());
    else if (a == "--runs") runs = std::stoi(next());
    else if (a == "--work") work = next();
    else input = a;
  }
  if (helper.empty() || tsa_bin.empty() || pin.empty() || work.empty() || input.empty()) {
    std::cerr << "usage: quelvar-bench-batch --helper H --tsa T --pin P [--count N] [--runs R] --work W file.pdf\n";
    return 2;
  }
  const std::string pdf = read_file(input);
  pid_t tsa_pid = -1;
  const std::string tsa_url = start_tsa(tsa_bin, work, tsa_pid);
  if (tsa_url.empty()) {
    std::cerr << "the test time-stamp service did not start\n";
    return 2;
  }

  // The engine, one document at a time.
  quelvar::common::set_availability({true, true, true});
  std::vector<double> engine_sums;
  for (int r = 0; r < runs; ++r) {
    double sum = 0;
    for (int i = 0; i < count; ++i) {
      quelvar::pdfsign::sign_pdf_args args{pdf, pin};
      args.tsa_url = tsa_url;
      const auto t = Clock::now();
      quelvar::pdf::SignedPdf out = quelvar::pdfsign::_sign_pdf_bytes(args);
      sum += ms_since(t);
    }
    engine_sums.push_back(sum);
  }

  // The helper, one batch per fresh process.
  std::vector<double> batch_ms;
  long hwm_kib = 0;
  size_t body_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    const pid_t pid = spawn({helper}, -1);
    if (pid < 0 || !wait_for_helper()) {
      std::cerr << "the helper did not start\n";
      return 2;
    }
    httplib::MultipartFormDataItems items;
    for (int i = 0; i < count; ++i) items.push_back({"file", pdf, "doc-" + std::to_string(i) + ".pdf", "application/pdf"});
    items.push_back({"pin", pin, "", ""});
    items.push_back({"tsa_url", tsa_url, "", ""});
    body_bytes = pdf.size() * static_cast<size_t>(count);
    httplib::Client c("127.0.0.1", 5099);
    c.set_read_timeout(600);
    const auto t = Clock::now();
    auto res = c.Post("/sign-pdf-batch", {{"Origin", "http://127.0.0.1:5050"}}, items);
    const double ms = ms_since(t);
    if (!res || res->status != 200) {
      std::cerr << "the batch failed: " << (res ? res->body : std::string("no answer")) << "\n";
      kill(pid, SIGKILL);
      return 1;
    }
    batch_ms.push_back(ms);
    hwm_kib = std::max(hwm_kib, vm_hwm_kib(pid));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  kill(tsa_pid, SIGKILL);
  waitpid(tsa_pid, nullptr, 0);

  const double engine = median(engine_sums), batch = median(batch_ms);
  const double body_mib = static_cast<double>(body_bytes) / 1048576.0, hwm_mib = static_cast<double>(hwm_kib) / 1024.0;
  std::printf("\n%d PDFs of %.2f MiB with a time-stamp each, median of %d runs\n", count,
              static_cast<double>(pdf.size()) / 1048576.0, runs);
  std::printf("  %-52s %10.1f ms\n", "engine, one document at a time (sum)", engine);
  std::printf("  %-52s %10.1f ms  %.2f x the sum\n", "quelvar helper, POST /sign-pdf-batch (one login)", batch,
              batch / engine);
  std::printf("  %-52s %10.1f MiB  body %.1f MiB\n", "helper peak RSS", hwm_mib, body_mib);
  const double rss_goal = 2.5 * body_mib + 20;
  std::printf("  goals: time <= 1.2 x the sum %s; peak RSS <= 2.5 x body + 20 MiB (%.1f) %s\n",
              batch <= 1.2 * engine ? "met" : "MISSED", rss_goal, hwm_mib <= rss_goal ? "met" : "MISSED");
  return 0;
}
