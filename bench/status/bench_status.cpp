// Cost of the helper's /status against a SoftHSM2 token, next to the bare
// cost of the token work /status does, measured here with the same PKCS#11
// calls:
//
//   module cycle   dlopen, C_GetFunctionList, C_Initialize (OS locking),
//                  C_GetSlotList(tokenPresent), C_Finalize, dlclose
//   start          helper process start to its first successful /status
//   sequential     /status one after another from one client, with a new
//                  connection for each request and over one kept-alive one
//   concurrent     /status from several pollers at once, each its own
//                  kept-alive client; and from a burst of clients at once,
//                  each with a new connection for every request (the tail
//                  shows whether connections wait in the listen backlog)
//
//   quelvar-bench-status <quelvar-helper> [--requests N] [--pollers P]
//                        [--burst C] [--starts S] [--module path]
//
// The helper serves on the fixed port 127.0.0.1:5099: run this in a network
// namespace of its own (see bench/README.md) so it meets no other helper.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <p11-kit/pkcs11.h>
#include "bench/common/stats.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.1";
constexpr int kPort = 5099;
constexpr const char* kPageOrigin = "http://127.0.0.1:5050";

struct Options {
  std::string helper;
  std::string module = "/usr/lib/softhsm/libsofthsm2.so";
  int requests = 1000;
  int pollers = 10;
  int burst = 50;
  int starts = 20;
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---- figures ----------------------------------------------------------------

using quelvar::bench::Summary;

// Nearest-rank median and p99.
Summary summarise(std::vector<double> samples) { return quelvar::bench::summarise(std::move(samples), 0.99); }

void print_row(const std::string& what, const Summary& s, const std::string& note = "") {
  std::printf("| %-48s | %5zu | %7.3f | %7.3f | %7.3f | %7.3f | %-26s |\n", what.c_str(), s.n, s.median, s.tail, s.min,
              s.max, note.c_str());
}

// ---- processes ------------------------------------------------------------------

// Starts argv[0] (looked up in PATH) without a shell, with the current
// environment plus extra_env and all standard streams on the null device.
pid_t spawn_quiet(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> argv_store = argv;
  std::vector<char*> envp, args;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("no pude ejecutar " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Runs argv to completion; returns its exit code.
int run_quiet(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  int status = 0;
  waitpid(spawn_quiet(argv, extra_env), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The helper as a child process, killed if still running at the end.
class HelperProcess {
 public:
  HelperProcess(const std::string& binary, const std::vector<std::string>& extra_env)
      : pid_(spawn_quiet({binary}, extra_env)) {}
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool exited() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }

  // POST /shutdown as the launcher sends it, then wait for the process to end.
  void shutdown() {
    httplib::Client cli(kHost, kPort);
    cli.set_connection_timeout(std::chrono::seconds(2));
    cli.Post("/shutdown");
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool port_taken() {
  httplib::Client cli(kHost, kPort);
  cli.set_connection_timeout(std::chrono::milliseconds(300));
  return static_cast<bool>(cli.Get("/status"));
}

// One /status with the page's Origin; true when it answers 200 with "ok" true
// and a token present.
bool status_ok(httplib::Client& cli) {
  auto res = cli.Get("/status", {{"Origin", kPageOrigin}});
  if (!res || res->status != 200) return false;
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  return body.is_object() && body.value("ok", false) == true && body.value("token_present", false) == true;
}

// ---- token --------------------------------------------------------------------

// A SoftHSM2 configuration and one fresh token ("bench") in dir; returns the
// configuration's path.
std::string make_token(const fs::path& dir) {
  fs::create_directories(dir / "tokens");
  const fs::path conf = dir / "softhsm2.conf";
  std::ofstream(conf) << "directories.tokendir = " << (dir / "tokens").string()
                      << "\nobjectstore.backend = file\nlog.level = ERROR\n";
  int rc = run_quiet({"softhsm2-util", "--init-token", "--free", "--label", "bench", "--pin", "1234", "--so-pin", "5678"},
                     {"SOFTHSM2_CONF=" + conf.string()});
  if (rc != 0) throw std::runtime_error("softhsm2-util --init-token falló (código " + std::to_string(rc) + ")");
  return conf.string();
}

// One load / slot list / release cycle of the module; returns the number of
// slots with a token, or throws.
CK_ULONG module_cycle(const std::string& module) {
  void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (!get_list || get_list(&f) != CKR_OK || !f) {
    dlclose(lib);
    throw std::runtime_error("C_GetFunctionList falló");
  }
  CK_C_INITIALIZE_ARGS init{};
  init.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = f->C_Initialize(&init);
  if (rv != CKR_OK) {
    dlclose(lib);
    throw std::runtime_error("C_Initialize falló: " + std::to_string(rv));
  }
  CK_ULONG count = 0;
  rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots(count);
  if (rv == CKR_OK && count > 0) rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
  f->C_Finalize(nullptr);
  dlclose(lib);
  if (rv != CKR_OK) throw std::runtime_error("C_GetSlotList falló: " + std::to_string(rv));
  return count;
}

// ---- measurements --------------------------------------------------------------

std::vector<double> measure_module_cycles(const std::string& module, int n) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (module_cycle(module) == 0) throw std::runtime_error("el módulo no ve ningún token");
    out.push_back(ms_since(t0));
  }
  return out;
}

std::vector<double> measure_starts(const Options& o, const std::vector<std::string>& env) {
  std::vector<double> out;
  for (int i = 0; i < o.starts; ++i) {
    auto t0 = Clock::now();
    HelperProcess helper(o.helper, env);
    for (;;) {
      httplib::Client cli(kHost, kPort);
      cli.set_connection_timeout(std::chrono::milliseconds(200));
      if (status_ok(cli)) break;
      if (helper.exited()) throw std::runtime_error("el helper terminó antes de responder");
      if (ms_since(t0) > 15000) throw std::runtime_error("el helper no respondió /status en 15 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out.push_back(ms_since(t0));
    helper.shutdown();
  }
  return out;
}

struct PollRun {
  std::vector<double> latencies;
  int failures = 0;
  double wall_ms = 0;
};

// keep_alive: one connection reused, as a browser page polls; otherwise a new
// connection for every request, as the launcher probes.
PollRun measure_sequential(int n, bool keep_alive) {
  PollRun run;
  httplib::Client cli(kHost, kPort);
  cli.set_keep_alive(keep_alive);
  for (int i = 0; i < 20; ++i) status_ok(cli);  // warm-up
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    bool ok = status_ok(cli);
    run.latencies.push_back(ms_since(t0));
    if (!ok) ++run.failures;
  }
  run.wall_ms = ms_since(start);
  return run;
}

PollRun measure_concurrent(int n, int pollers, bool keep_alive) {
  PollRun run;
  std::vector<std::vector<double>> per(static_cast<size_t>(pollers));
  std::atomic<int> failures{0};
  std::barrier ready(pollers + 1);
  std::vector<std::thread> threads;
  const int each = n / pollers;
  for (int p = 0; p < pollers; ++p) {
    threads.emplace_back([&, p] {
      httplib::Client cli(kHost, kPort);
      cli.set_keep_alive(keep_alive);
      status_ok(cli);  // warmed up before the clock starts
      ready.arrive_and_wait();
      for (int i = 0; i < each; ++i) {
        auto t0 = Clock::now();
        bool ok = status_ok(cli);
        per[static_cast<size_t>(p)].push_back(ms_since(t0));
        if (!ok) ++failures;
      }
    });
  }
  ready.arrive_and_wait();
  auto start = Clock::now();
  for (auto& t : threads) t.join();
  run.wall_ms = ms_since(start);
  for (auto& v : per) run.latencies.insert(run.latencies.end(), v.begin(), v.end());
  run.failures = failures;
  return run;
}

Options parse(int argc, char** argv) {
  Options o;
  auto number = [&](int& i) {
    if (i + 1 >= argc) throw std::runtime_error(std::string("falta el valor de ") + argv[i]);
    int v = std::atoi(argv[++i]);
    if (v <= 0) throw std::runtime_error(std::string("valor inválido para ") + argv[i - 1]);
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--requests") o.requests = number(i);
    else if (a == "--pollers") o.pollers = number(i);
    else if (a == "--burst") o.burst = number(i);
    else if (a == "--starts") o.starts = number(i);
    else if (a == "--module" && i + 1 < argc) o.module = argv[++i];
    else if (o.helper.empty() && a.rfind("--", 0) != 0) o.helper = a;
    else throw std::runtime_error("argumento desconocido: " + a);
  }
  if (o.helper.empty()) throw std::runtime_error("falta la ruta de quelvar-helper");
  if (o.requests % o.pollers != 0 || o.requests % o.burst != 0)
    throw std::runtime_error("--requests debe ser múltiplo de --pollers y de --burst");
  return o;
}

std::string note(const PollRun& r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.0f req/s, %d failed", 1000.0 * static_cast<double>(r.latencies.size()) / r.wall_ms,
                r.failures);
  return buf;
}

int run(const Options& o) {
  if (port_taken()) {
    std::fprintf(stderr, "Algo ya escucha en %s:%d. Corré el benchmark en su propio espacio de red:\n"
                         "  unshare -n sh -c 'ip link set lo up; exec \"$0\" \"$@\"' <este programa> ...\n",
                 kHost, kPort);
    return 2;
  }
  char tmpl[] = "/tmp/quelvar-bench-status-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp falló");
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string conf = make_token(dir);
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  const std::vector<std::string> env = {"SOFTHSM2_CONF=" + conf, "HELPER_PKCS11_MODULES=" + o.module};

  std::printf("module: %s, %d requests, %d concurrent pollers, bursts of %d, %d starts, %u CPUs\n\n",
              o.module.c_str(), o.requests, o.pollers, o.burst, o.starts, std::thread::hardware_concurrency());
  std::printf("| %-48s | %5s | %7s | %7s | %7s | %7s | %-26s |\n", "measurement (ms)", "n", "median", "p99", "min",
              "max", "");
  std::printf("|%s|------:|--------:|--------:|--------:|--------:|%s|\n", std::string(50, '-').c_str(),
              std::string(28, '-').c_str());

  print_row("module load / slot list / release (in-process)", summarise(measure_module_cycles(o.module, o.requests)));
  print_row("helper start to first successful /status", summarise(measure_starts(o, env)));

  HelperProcess helper(o.helper, env);
  {
    auto t0 = Clock::now();
    httplib::Client cli(kHost, kPort);
    while (!status_ok(cli)) {
      if (helper.exited() || ms_since(t0) > 15000) throw std::runtime_error("el helper no respondió /status");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  PollRun fresh = measure_sequential(o.requests, false);
  print_row("/status, sequential, new connection each", summarise(fresh.latencies), note(fresh));
  PollRun seq = measure_sequential(o.requests, true);
  print_row("/status, sequential, keep-alive", summarise(seq.latencies), note(seq));
  PollRun con = measure_concurrent(o.requests, o.pollers, true);
  print_row("/status, " + std::to_string(o.pollers) + " concurrent pollers, keep-alive", summarise(con.latencies),
            note(con));
  PollRun burst = measure_concurrent(o.requests, o.burst, false);
  print_row("/status, " + std::to_string(o.burst) + " concurrent clients, new conn. each", summarise(burst.latencies),
            note(burst));
  helper.shutdown();
  return fresh.failures + seq.failures + con.failures + burst.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bench-status] %s\n", e.what());
    return 1;
  }
}
