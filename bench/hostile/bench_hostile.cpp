// The helper under hostile local clients, two builds side by side (before
// and after a change), each scenario against a fresh helper process:
//
//   wide JSON      one allowed-origin POST /sign-challenge whose JSON body is
//                  a list of millions of empty objects, and one POST /encrypt
//                  whose recipients_json is millions of empty lists: the
//                  answer, the peak resident size (VmHWM) over the idle one,
//                  and the resident size a second after the answer
//   announced      64 connections that announce 50 MiB bodies and send one
//                  byte: the resident size after 3 s
//   slow heads     N connections sending a request head one byte a second,
//                  and beside them an honest client asking GET /status with
//                  a new connection every 10 ms for 5 s: refusals, p99, and
//                  the helper's resident size and threads meanwhile
//
// and, against nginx in the same run (the after helper and nginx, each
// fresh, the same load, nginx on 127.0.0.1:5199 with one worker):
//
//   announced body  N connections POST /status announcing 1 MiB and sending
//                   one body byte a second: the server's CPU over 5 s
//   slow heads      as above with N connections: refusals, p99, CPU
//   idle            N connections that send nothing: the server's CPU
//
//   quelvar-bench-hostile <before helper> <after helper> [--mib M] [--slow N]
//                         [--nginx N] [--nginx-bin PATH]
//
// The helpers serve on the fixed port 127.0.0.1:5099: run this in a network
// namespace of its own (bench/hostile/run.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Each scenario function starts its own Helper, drives it over raw loopback sockets and reads its
// memory and thread figures from /proc while it still runs. The helpers share one port, so they
// run strictly one after another, and a Helper's destructor has to end its process before the next
// one starts. main builds the two large requests once, runs the scenarios for the first binary and
// then for the second, and stores the figures by binary index. The Markdown table is printed only
// once the runs are over.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kOrigin = "http://127.0.0.1:5050";

// The colon in the key keeps a field from matching a longer name that begins the same way. stol
// skips the padding and stops at the unit, so "VmRSS:   5120 kB" gives 5120. "Threads" has no unit
// and comes back as a plain count. The result is -1 when the process or the field is gone.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// The port the scenarios talk to: the helper's, or nginx's.
int g_port = 5099;

int connect_helper() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of a large body, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the helper into an error return; SIGPIPE would otherwise end the whole benchmark.
    const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The status of the answer, 0 when none comes within `timeout_ms`.
int read_status(int fd, int timeout_ms) {
  std::string got;
  // One deadline covers the whole wait, so an answer that trickles in cannot extend it: each pass
  // polls only for the time left.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after "HTTP/1.1 ", and atoi stops at the
  // space behind it. More than 12 bytes means that its three digits are there.
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// CPU time the process used so far (all its threads), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  // Fields after the name: state is the 3rd field; utime and stime the 14th and 15th.
  std::vector<std::string> f;
  size_t at = close_paren + 2;
  while (at < text.size()) {
    const size_t sp = text.find(' ', at);
    f.push_back(text.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (f.size() < 13) return 0;
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Helper {
 public:
  // The helper (`args` empty) or another server given by its command line.
  explicit Helper(const std::string& bin, std::vector<std::string> args = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.emplace_back("HELPER_PKCS11_MODULES=/nonexistent/quelvar-bench-module.so");
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::string path = bin;
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      const int fd = connect_helper();
      if (fd >= 0) {
        close(fd);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);  // settled: the idle size
  }
  ~Helper() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Each line in `fields` must bring its own CRLF, because the last CRLF added here is the blank
// line that ends the head.
std::string head(const std::string& line, const std::string& fields) {
  return line + "\r\nHost: 127.0.0.1:5099\r\nOrigin: " + kOrigin + "\r\n" + fields + "\r\n";
}

struct WideFigures {
  int status = 0;
  long idle_mib = 0, peak_mib = 0, after_mib = 0;
};

WideFigures wide_request(const std::string& bin, const std::string& request) {
  WideFigures f;
  Helper h(bin);
  f.idle_mib = status_kib(h.pid(), "VmRSS") / 1024;
  const int fd = connect_helper();
  if (fd < 0) return f;
  // The result is not checked, since a helper may refuse before it has taken the whole body;
  // read_status then looks for the answer.
  send_all(fd, request);
  f.status = read_status(fd, 120000);
  close(fd);
  std::this_thread::sleep_for(1s);
  // VmHWM is a high-water mark, so reading it after the pause still gives the peak reached during
  // the request.
  f.peak_mib = status_kib(h.pid(), "VmHWM") / 1024;
  f.after_mib = status_kib(h.pid(), "VmRSS") / 1024;
  return f;
}

// Each ",{}" adds 3 bytes, and the 5 in the loop condition leaves room for the closing "]}". With
// mib = 50 the body ends at 52428797 bytes, just under 52428800, and holds about 17.5 million
// objects.
std::string wide_challenge(size_t mib) {
  std::string body = R"({"nonce":"n","pin":"1234","x":[{})";
  body.reserve(mib << 20);
  while (body.size() + 5 < (mib << 20)) body += ",{}";
  body += "]}";
  return head("POST /sign-challenge HTTP/1.1",
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
         body;
}

std::string wide_encrypt(size_t mib) {
  std::string list = "[[]";
  list.reserve(mib << 20);
  while (list.size() + 4 < (mib << 20) - 4096) list += ",[]";  // the form around it stays within 50 MiB
  list += "]";
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nx\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"recipients_json\"\r\n\r\n" +
      list + "\r\n--b--\r\n";
  return head("POST /encrypt HTTP/1.1", "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n") +
         body;
}

struct AnnouncedFigures {
  long idle_mib = 0, held_mib = 0;
};

AnnouncedFigures announced(const std::string& bin) {
  AnnouncedFigures f;
  Helper h(bin);
  f.idle_mib = status_kib(h.pid(), "VmRSS") / 1024;
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_helper();
    if (fd < 0) continue;
    // 52428800 is 50 MiB, and the single "-" is a valid start of the boundary "--b", so the helper
    // has to go on waiting. If it reserved memory by the announced length, 64 connections would
    // come to 3200 MiB.
    send_all(fd, head("POST /encrypt HTTP/1.1",
                      "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 52428800\r\n") +
                     "-");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(3s);
  f.held_mib = status_kib(h.pid(), "VmRSS") / 1024;
  // The sockets stay open until the figure is taken, as closing them would let the helper drop
  // what it holds for them.
  for (int fd : fds) close(fd);
  return f;
}

struct SlowFigures {
  int requests = 0, refused = 0, unanswered = 0;  // refused: any answer but 200 (unanswered: none in 3 s)
  double p50_ms = 0, p99_ms = 0;
  long rss_mib = 0, threads = 0;
  int open = 0;
  double cpu_percent = 0;  // of one core, while the honest client runs
};

SlowFigures slow_heads(const Helper& h, int n) {
  SlowFigures f;
  std::vector<int> slow;
  for (int i = 0; i < n; ++i) {
    const int fd = connect_helper();
    if (fd >= 0) slow.push_back(fd);
  }
  f.open = static_cast<int>(slow.size());
  const std::string partial = "GET /status HTTP/1.1\r\nX-Slow: " + std::string(4000, 's');
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    for (size_t at = 0; !done && at < partial.size(); ++at) {
      for (int fd : slow) (void)send(fd, partial.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  std::vector<double> ms;
  const double cpu0 = cpu_seconds(h.pid());
  const auto start = Clock::now();
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    const int fd = connect_helper();
    int status = 0;
    if (fd >= 0 && send_all(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:5099\r\nConnection: close\r\n\r\n"))
      status = read_status(fd, 3000);
    if (fd >= 0) close(fd);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++f.requests;
    if (status != 200) ++f.refused;
    if (status == 0) ++f.unanswered;
    std::this_thread::sleep_for(10ms);
  }
  f.cpu_percent = 100 * (cpu_seconds(h.pid()) - cpu0) / std::chrono::duration<double>(Clock::now() - start).count();
  f.rss_mib = status_kib(h.pid(), "VmRSS") / 1024;
  f.threads = status_kib(h.pid(), "Threads");
  done = true;
  dripper.join();
  for (int fd : slow) close(fd);
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    f.p50_ms = ms[ms.size() / 2];
    f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  return f;
}

SlowFigures slow_heads(const std::string& bin, int n) {
  Helper h(bin);
  return slow_heads(h, n);
}

// N connections that each announce a body of `announce` bytes to POST
// /status and then send one byte a second (nothing at all when `drip` is
// false): the server's CPU, in percent of one core, over 5 s.
double cpu_under(const Helper& h, int n, bool drip) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = connect_helper();
    if (fd < 0) continue;
    if (drip) send_all(fd, "POST /status HTTP/1.1\r\nHost: 127.0.0.1:5099\r\nContent-Length: 1048576\r\n\r\nx");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const double cpu0 = cpu_seconds(h.pid());
  const auto start = Clock::now();
  for (int s = 0; s < 5; ++s) {
    if (drip)
      for (int fd : fds) (void)send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(1s);
  }
  const double cpu = 100 * (cpu_seconds(h.pid()) - cpu0) / std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) close(fd);
  return cpu;
}

// nginx with one worker in a folder of its own, answering every request 200.
std::vector<std::string> nginx_args(const std::string& dir, int port) {
  (void)mkdir((dir + "/logs").c_str(), 0700);
  std::ofstream conf(dir + "/nginx.conf");
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 65536;\n"
       << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log crit;\n"
       << "events { worker_connections 20000; }\n"
       << "http { access_log off; client_body_temp_path " << dir << "/body;\n"
       << "  server { listen 127.0.0.1:" << port << " backlog=65535; location / { return 200 \"ok\"; } } }\n";
  return {"-p", dir, "-c", dir + "/nginx.conf"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <before helper> <after helper> [--mib M] [--slow N]\n", argv[0]);
    return 2;
  }
  const std::string bins[2] = {argv[1], argv[2]};
  size_t mib = 50;
  int slow = 2000, against_nginx = 8000;
  std::string nginx = "/usr/sbin/nginx";
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--slow") == 0) slow = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--nginx") == 0) against_nginx = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--nginx-bin") == 0) nginx = argv[i + 1];
  }
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);

  const std::string challenge = wide_challenge(mib), encrypt = wide_encrypt(mib);
  WideFigures wc[2], we[2];
  AnnouncedFigures an[2];
  SlowFigures sh[2];
  for (int b = 0; b < 2; ++b) {
    wc[b] = wide_request(bins[b], challenge);
    we[b] = wide_request(bins[b], encrypt);
    an[b] = announced(bins[b]);
    sh[b] = slow_heads(bins[b], slow);
  }
  std::printf("| figure | before | after | goal |\n|---|---|---|---|\n");
  auto wide_rows = [&](const char* what, WideFigures* f) {
    std::printf("| %s: answer | %d | %d | 400 |\n", what, f[0].status, f[1].status);
    std::printf("| %s: peak over idle (MiB) | %ld | %ld | <= 3 x %zu + 20 |\n", what, f[0].peak_mib - f[0].idle_mib,
                f[1].peak_mib - f[1].idle_mib, mib);
    std::printf("| %s: resident 1 s after, over idle (MiB) | %ld | %ld | <= 8 |\n", what,
                f[0].after_mib - f[0].idle_mib, f[1].after_mib - f[1].idle_mib);
  };
  wide_rows("wide JSON /sign-challenge", wc);
  wide_rows("wide recipients_json /encrypt", we);
  std::printf("| 64 x 50 MiB announced, 1 byte sent: resident after 3 s (MiB) | %ld | %ld | follows the bytes |\n",
              an[0].held_mib, an[1].held_mib);
  std::printf("| %d slow heads: connections opened | %d | %d | |\n", slow, sh[0].open, sh[1].open);
  std::printf("| %d slow heads: honest /status refused | %d of %d | %d of %d | 0 |\n", slow, sh[0].refused,
              sh[0].requests, sh[1].refused, sh[1].requests);
  std::printf("| %d slow heads: honest /status p50 / p99 (ms) | %.1f / %.1f | %.1f / %.1f | p99 <= 50 |\n", slow,
              sh[0].p50_ms, sh[0].p99_ms, sh[1].p50_ms, sh[1].p99_ms);
  std::printf("| %d slow heads: helper resident (MiB) | %ld | %ld | < 64 |\n", slow, sh[0].rss_mib, sh[1].rss_mib);
  std::printf("| %d slow heads: helper threads | %ld | %ld | < 80 |\n", slow, sh[0].threads, sh[1].threads);

  // Against nginx: the after helper and nginx under the same loads.
  if (against_nginx <= 0 || access(nginx.c_str(), X_OK) != 0) return 0;
  char dir_template[] = "/tmp/quelvar-bench-nginx-XXXXXX";
  const std::string dir = mkdtemp(dir_template) ? dir_template : "/tmp";
  const int n = against_nginx;
  double cpu_drip[2], cpu_idle[2];
  SlowFigures heads[2];
  for (int side = 0; side < 2; ++side) {
    g_port = side == 0 ? 5099 : 5199;
    auto start = [&] {
      return side == 0 ? std::make_unique<Helper>(bins[1]) : std::make_unique<Helper>(nginx, nginx_args(dir, 5199));
    };
    {
      auto h = start();
      cpu_drip[side] = cpu_under(*h, n, true);
    }
    {
      auto h = start();
      cpu_idle[side] = cpu_under(*h, n, false);
    }
    {
      auto h = start();
      heads[side] = slow_heads(*h, n);
    }
  }
  g_port = 5099;
  std::printf("\n| against nginx, %d connections | helper | nginx | ratio | goal |\n|---|---|---|---|---|\n", n);
  // nginx at 0.0 (under a clock tick in 5 s) has no ratio worth printing.
  auto ratio = [](double a, double b) {
    char text[32];
    if (b < 0.1) std::snprintf(text, sizeof text, "(nginx < 0.1)");
    else std::snprintf(text, sizeof text, "%.1f", a / b);
    return std::string(text);
  };
  std::printf("| 1 MiB announced, 1 byte/s: CPU (%% of a core) | %.1f | %.1f | %s | |\n", cpu_drip[0], cpu_drip[1],
              ratio(cpu_drip[0], cpu_drip[1]).c_str());
  std::printf("| idle connections: CPU (%% of a core) | %.1f | %.1f | %s | <= 10 x |\n", cpu_idle[0], cpu_idle[1],
              ratio(cpu_idle[0], cpu_idle[1]).c_str());
  std::printf("| slow heads: CPU (%% of a core) | %.1f | %.1f | %s | <= 10 x |\n", heads[0].cpu_percent,
              heads[1].cpu_percent, ratio(heads[0].cpu_percent, heads[1].cpu_percent).c_str());
  std::printf("| slow heads: honest /status refused (unanswered) | %d (%d) of %d | %d (%d) of %d | | 0 |\n",
              heads[0].refused, heads[0].unanswered, heads[0].requests, heads[1].refused, heads[1].unanswered,
              heads[1].requests);
  std::printf("| slow heads: honest /status p50 / p99 (ms) | %.1f / %.1f | %.1f / %.1f | | p99 <= 50 |\n",
              heads[0].p50_ms, heads[0].p99_ms, heads[1].p50_ms, heads[1].p99_ms);
  return 0;
}
