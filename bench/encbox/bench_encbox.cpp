// Sealing and opening large contents: our container in process and over
// HTTP, side by side with age (-R, ssh-rsa recipients) and openssl cms
// (AES-256-GCM, RSA-OAEP-SHA-256), and the floor: one AES-256-GCM pass plus
// the RSA operations, timed here. Over HTTP it also reports the helper's peak
// resident memory (VmHWM).
//
//   quelvar-bench-encbox <helper binary> <fake PKCS#11 module> [--mib N] [--runs R]
//
// Run through bench/encbox/run.sh (own network namespace, files in /dev/shm).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <optional>
#include <random>
#include <cmath>
#include <thread>
#include <vector>

#include "bench/common/echo_server.hpp"
#include "bench/common/stats.hpp"
#include "helper/app/layers.hpp"
#include "helper/encbox/container.hpp"

extern char** environ;
namespace eb = quelvar::encbox;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, bool quiet = true) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, {});
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Median of `runs` timings after one untimed warm-up, in milliseconds.
double median_ms(int runs, const std::function<void()>& f) {
  f();
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) v.push_back(1000 * seconds_of(f));
  return quelvar::bench::summarise(v, 0.9).median;
}

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}
long vm_hwm_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

struct Holder {
  std::string key_path, cert_pem, cert_der, ssh_pub;
  std::string cert_der_bytes;
  EVP_PKEY* key = nullptr;
};

Holder make_holder(const std::string& dir, int i) {
  Holder h;
  h.key_path = dir + "/k" + std::to_string(i);
  h.cert_pem = h.key_path + ".crt.pem";
  h.cert_der = h.key_path + ".crt.der";
  if (!run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-C", "", "-f", h.key_path}) ||
      !run({"openssl", "req", "-new", "-x509", "-key", h.key_path, "-subj", "/CN=Bench " + std::to_string(i), "-days",
            "30", "-out", h.cert_pem}) ||
      !run({"openssl", "x509", "-in", h.cert_pem, "-outform", "DER", "-out", h.cert_der}))
    throw std::runtime_error("cannot make holder keys");
  h.ssh_pub = read_file(h.key_path + ".pub");
  h.cert_der_bytes = read_file(h.cert_der);
  FILE* f = std::fopen(h.key_path.c_str(), "r");
  h.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return h;
}

EVP_PKEY* public_of(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* k = X509_get_pubkey(x);
  X509_free(x);
  return k;
}

std::string oaep(EVP_PKEY* key, const std::string& in, bool encrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  (encrypt ? EVP_PKEY_encrypt_init : EVP_PKEY_decrypt_init)(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  std::string out(512, '\0');
  size_t len = out.size();
  const auto* i = reinterpret_cast<const unsigned char*>(in.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if ((encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt)(ctx, o, &len, i, in.size()) != 1)
    throw std::runtime_error("OAEP failed");
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

// The helper, with the fake module holding holder 0's certificate and key.
class Helper {
 public:
  Helper(const std::string& bin, const std::string& module, const std::string& config) {
    pid_ = spawn({bin}, {"HELPER_PKCS11_MODULES=" + module, "QUELVAR_FAKE_PKCS11_CONFIG=" + config});
    for (int i = 0; i < 5000; ++i) {
      httplib::Client c("127.0.0.1", 5099);
      if (auto r = c.Get("/status")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("helper did not start");
  }
  ~Helper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// One multipart/form-data request, built before the clock starts (a browser
// has the file in memory too). A part is {name, filename or "", bytes}.
struct Part {
  std::string name, filename;
  std::string_view bytes;
};
std::string form_request(const std::string& path, const std::vector<Part>& parts) {
  const std::string boundary = "----quelvar-bench-7d1f0c93a5";
  std::string body;
  size_t total = 0;
  for (const Part& p : parts) total += p.bytes.size() + 256;
  body.reserve(total + 64);
  for (const Part& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n";
    body.append(p.bytes);
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:5099\r\nOrigin: http://127.0.0.1:5050\r\n" +
         "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A plain blocking client: the whole request in one send loop, the answer
// read in large pieces into `answer` (kept between runs, so its pages are
// already there). Returns the status and sets `body` to the answer's body
// inside `answer`.
// cpp-httplib's client reads 4 KiB per poll/recv and grows its string as it
// goes, which for 50 MiB cost more than the helper itself.
int exchange(const std::string& request, std::string& answer, std::string_view& body) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5099);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  // Send and receive at once: the helper may answer (an error) before it
  // has read everything.
  std::thread sender([&] {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  if (answer.size() < (64u << 20)) answer.resize(64u << 20);
  size_t got = 0, head_end = std::string::npos, want = std::string::npos;
  for (;;) {
    if (got == answer.size()) answer.resize(2 * answer.size());
    const ssize_t n = ::recv(fd, answer.data() + got, answer.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (head_end == std::string::npos) {
      head_end = std::string_view(answer.data(), got).find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string_view head(answer.data(), head_end);
        const size_t cl = head.find("Content-Length: ");
        if (cl != std::string_view::npos) want = head_end + 4 + std::strtoull(head.data() + cl + 16, nullptr, 10);
      }
    }
    if (want != std::string::npos && got >= want) break;
  }
  sender.join();
  close(fd);
  if (head_end == std::string::npos) return 0;
  body = std::string_view(answer.data() + head_end + 4, got - head_end - 4);
  return std::atoi(answer.c_str() + 9);
}

// A one-page PDF of about `size` bytes: most of it one stream of the given
// bytes, referenced from the catalogue; cross-reference table exact.
std::string big_pdf(std::string_view stream) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> at;
  auto obj = [&](const std::string& text) {
    at.push_back(out.size());
    out += std::to_string(at.size()) + " 0 obj\n" + text + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R /BenchData 4 0 R >>");
  obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
  at.push_back(out.size());
  out += "4 0 obj\n<< /Length " + std::to_string(stream.size()) + " >>\nstream\n";
  out.append(stream);
  out += "\nendstream\nendobj\n";
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(at.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t a : at) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", a);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(at.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

double median_of(std::vector<double> v) { return quelvar::bench::summarise(v, 0.9).median; }

void row(const std::string& what, double ms, double floor_ms, const std::string& extra = "");

// KiB as MiB, and KiB over a size in bytes, for the notes.
double mib_of(long kib) { return static_cast<double>(kib) / 1024.0; }
double ratio_of(long kib, size_t bytes) { return static_cast<double>(kib) * 1024.0 / static_cast<double>(bytes); }

// The helper's peak resident memory for requests one at a time: a fresh
// helper, the request sent twice, each time waiting until the helper has let
// go of it (its resident memory back near where it started). Back to back,
// the client can send the next request while the helper is still wiping and
// freeing the last one's body, and the peak then holds two requests.
std::pair<long, long> one_at_a_time_peak_kib(const std::string& bin, const std::string& module, const std::string& config,
                                             const std::string& request) {
  Helper helper(bin, module, config);
  const long base = vm_hwm_kib(helper.pid());
  const long base_rss = status_kib(helper.pid(), "VmRSS");
  std::string rx;
  std::string_view got;
  for (int i = 0; i < 2; ++i) {
    if (exchange(request, rx, got) != 200) throw std::runtime_error("request failed: " + std::string(got.substr(0, 300)));
    for (int k = 0; k < 300 && status_kib(helper.pid(), "VmRSS") > base_rss + 8192; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {base, vm_hwm_kib(helper.pid())};
}

// Two-sample Kolmogorov-Smirnov statistic D (the largest gap between the two
// empirical distributions) and its asymptotic p-value.
struct Ks {
  double d = 0, p = 1;
};
Ks ks_test(std::vector<double> a, std::vector<double> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  size_t i = 0, j = 0;
  double d = 0;
  while (i < a.size() && j < b.size()) {
    const double x = std::min(a[i], b[j]);
    while (i < a.size() && a[i] <= x) ++i;
    while (j < b.size() && b[j] <= x) ++j;
    d = std::max(d, std::abs(static_cast<double>(i) / static_cast<double>(a.size()) -
                             static_cast<double>(j) / static_cast<double>(b.size())));
  }
  const double n =
      static_cast<double>(a.size()) * static_cast<double>(b.size()) / static_cast<double>(a.size() + b.size());
  const double lambda = (std::sqrt(n) + 0.12 + 0.11 / std::sqrt(n)) * d;
  double p = 0;
  for (int k = 1; k <= 100; ++k) p += 2 * ((k % 2) ? 1 : -1) * std::exp(-2.0 * k * k * lambda * lambda);
  return {d, std::clamp(p, 0.0, 1.0)};
}

// A container for the holder's certificate whose first recipient's wrapped
// key is replaced by `wrapped` (same length: the header keeps its size).
std::string with_wrapped(const std::string& container, const std::string& wrapped) {
  const eb::ContainerView v = eb::parse_container(container);
  ordered_json h = v.header;
  h["recipients"][0]["wrapped_key_b64"] = eb::base64_encode(wrapped);
  const std::string text = eb::serialise_header(h);
  std::string out(eb::PREFIX_SIZE, '\0');
  eb::write_prefix(reinterpret_cast<unsigned char*>(out.data()), text.size());
  return out + text + std::string(v.payload);
}

// The three ways a container addressed to the token fails to open, timed
// over HTTP at `size` bytes: requests of all three classes shuffled into
// one sequence, so that the machine's load falls on all alike. An attacker
// who sends such containers learns the class from the answer's time only if
// the distributions differ: the row gives each class's median, the largest
// gap between the medians, and the KS statistic of every pair.
void timing_rows(const std::string& helper_bin, const std::string& module, const std::string& config,
                 const Holder& holder, size_t size, int runs, const std::string& path) {
  std::string content(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(content.data()), static_cast<int>(size));
  const ordered_json recipients = ordered_json::array({{{"cert_der_b64", eb::base64_encode(holder.cert_der_bytes)}}});
  const std::string good = eb::_encrypt_for_recipients(content, recipients, "t.bin", std::nullopt).str();
  const eb::ContainerView v = eb::parse_container(good);
  std::string wrapped = eb::base64_decode(v.header["recipients"][0]["wrapped_key_b64"].get<std::string>(), "w");
  EVP_PKEY* pub = public_of(holder.cert_der_bytes);
  std::string other_key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(other_key.data()), 32);
  std::string bad_padding = wrapped;
  bad_padding[100] ^= 0x40;  // below the modulus still, no longer OAEP
  std::string altered = good;
  altered[good.size() - 1000] ^= 0x01;
  struct Class {
    std::string name, container, request;
    std::vector<double> ms;
  };
  std::vector<Class> classes = {
      {"bad OAEP padding", with_wrapped(good, bad_padding), "", {}},
      {"OAEP of a wrong key (GCM fails)", with_wrapped(good, oaep(pub, other_key, true)), "", {}},
      {"right key, payload altered", altered, "", {}},
  };
  EVP_PKEY_free(pub);
  for (auto& c : classes)
    c.request = form_request(path, {{"file", "x.encbox", c.container},
                                    {"pin", "", "123456"},
                                    {"tsa_url", "", " "},
                                    {"extra_recipients_json", "", recipients.dump()}});

  std::vector<size_t> order;
  for (int i = 0; i < runs; ++i)
    for (size_t k = 0; k < classes.size(); ++k) order.push_back(k);
  std::mt19937_64 rng(std::random_device{}());
  std::shuffle(order.begin(), order.end(), rng);
  std::string rx;
  std::string_view got;
  // Both endpoints take 30 requests a minute: a fresh helper every 27 timed
  // requests, each first warmed up with one request of every class.
  constexpr size_t PER_HELPER = 27;
  std::optional<Helper> helper;
  for (size_t n = 0; n < order.size(); ++n) {
    if (n % PER_HELPER == 0) {
      helper.reset();
      helper.emplace(helper_bin, module, config);
      for (const auto& c : classes) exchange(c.request, rx, got);
    }
    const size_t k = order[n];
    const auto t0 = Clock::now();
    const int status = exchange(classes[k].request, rx, got);
    const double ms = 1000 * std::chrono::duration<double>(Clock::now() - t0).count();
    if (status != 400)
      throw std::runtime_error("/decrypt answered " + std::to_string(status) + " to " + classes[k].name);
    classes[k].ms.push_back(ms);
  }
  helper.reset();
  double lo = 1e300, hi = 0;
  for (const auto& c : classes) {
    lo = std::min(lo, median_of(c.ms));
    hi = std::max(hi, median_of(c.ms));
  }
  const std::string at = path + ", " + std::to_string(size / 1048576) + " MiB";
  for (size_t k = 0; k < classes.size(); ++k) {
    std::string note;
    for (size_t m = 0; m < classes.size(); ++m) {
      if (m == k) continue;
      const Ks t = ks_test(classes[k].ms, classes[m].ms);
      char part[96];
      std::snprintf(part, sizeof part, "%sKS vs %zu: D=%.3f p=%.2g", note.empty() ? "" : "; ", m + 1, t.d, t.p);
      note += part;
    }
    row("timing " + at + ": " + std::to_string(k + 1) + " " + classes[k].name, median_of(classes[k].ms), lo,
        note + " (" + std::to_string(classes[k].ms.size()) + " runs)");
  }
  std::printf("| %-52s | %9.1f | %6.2f | medians within %.2f %% of each other\n",
              ("timing " + at + ": widest gap of the medians").c_str(), hi - lo, hi / lo, 100 * (hi - lo) / lo);
}

// /encrypt at the recipient limit (1000 recipients, the holders' RSA-2048
// certificates in turn) with a content of `content_size` bytes: time one at
// a time, the helper's peak memory against the request's body, and the peak
// of six such requests sent at once. Then a list far above the limit,
// which is refused before it is parsed.
void limit_rows(const std::string& helper_bin, const std::string& module, const std::string& config,
                const std::vector<Holder>& holders, const std::vector<size_t>& content_sizes, int runs) {
  auto list_of = [&](size_t n) {
    ordered_json list = ordered_json::array();
    for (size_t i = 0; i < n; ++i)
      list.push_back({{"cert_der_b64", eb::base64_encode(holders[i % holders.size()].cert_der_bytes)},
                      {"common_name", "Destinatario " + std::to_string(i + 1)}});
    return list.dump();
  };
  const std::string at_limit = list_of(eb::MAX_RECIPIENTS);
  std::string rx;
  std::string_view got;
  char note[240];
  std::string request;
  size_t body = 0;
  for (size_t content_size : content_sizes) {
    std::string content(content_size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(content.data()), static_cast<int>(content_size));
    request = form_request("/encrypt", {{"file", "plain.bin", content}, {"recipients_json", "", at_limit}});
    body = request.size() - request.find("\r\n\r\n") - 4;
    double ms = 0;
    {
      Helper helper(helper_bin, module, config);
      ms = median_ms(runs, [&] {
        const int status = exchange(request, rx, got);
        if (status != 200) throw std::runtime_error("/encrypt at the limit failed: " + std::string(got.substr(0, 300)));
      });
      if (eb::header_recipients(eb::parse_container(got).header).size() != eb::MAX_RECIPIENTS)
        throw std::runtime_error("/encrypt at the limit sealed another number of recipients");
    }
    const auto [idle, peak] = one_at_a_time_peak_kib(helper_bin, module, config, request);
    std::snprintf(note, sizeof note, "body %.1f MiB; helper VmHWM %.1f MiB (idle %.1f) = %.2f x body + %.1f MiB",
                  static_cast<double>(body) / 1048576.0, mib_of(peak), mib_of(idle), ratio_of(peak - idle, body),
                  mib_of(idle));
    row("/encrypt at the limit: " + std::to_string(eb::MAX_RECIPIENTS) + " recipients, " +
            std::to_string(content_size / 1048576) + " MiB",
        ms, 0, note);
  }
  // Six at once of the first (small) kind: the recipients' cost, not the content's.
  request = form_request(
      "/encrypt", {{"file", "plain.bin", std::string(content_sizes.front(), 'c')}, {"recipients_json", "", at_limit}});
  body = request.size() - request.find("\r\n\r\n") - 4;

  {
    Helper helper(helper_bin, module, config);
    const long base = vm_hwm_kib(helper.pid());
    std::vector<std::thread> clients;
    std::vector<int> statuses(6, 0);
    const auto t0 = Clock::now();
    for (int i = 0; i < 6; ++i)
      clients.emplace_back([&, i] {
        std::string own;
        std::string_view answer;
        statuses[static_cast<size_t>(i)] = exchange(request, own, answer);
      });
    for (auto& t : clients) t.join();
    const double all_ms = 1000 * std::chrono::duration<double>(Clock::now() - t0).count();
    for (int st : statuses)
      if (st != 200) throw std::runtime_error("one of six /encrypt at once failed: " + std::to_string(st));
    std::snprintf(note, sizeof note, "six at once: all 200; helper VmHWM %.1f MiB (idle %.1f) = %.2f x body + %.1f MiB",
                  mib_of(vm_hwm_kib(helper.pid())), mib_of(base), ratio_of(vm_hwm_kib(helper.pid()) - base, body),
                  mib_of(base));
    row("/encrypt at the limit, six requests at once", all_ms, 0, note);
  }

  // As many recipients as fit under the body limit: refused unparsed.
  const size_t per = list_of(1).size();
  const std::string far_above = list_of((48u << 20) / per);
  const std::string big = form_request("/encrypt", {{"file", "plain.bin", "x"}, {"recipients_json", "", far_above}});
  {
    Helper helper(helper_bin, module, config);
    const long base = vm_hwm_kib(helper.pid());
    const double refused_ms = median_ms(runs, [&] {
      const int status = exchange(big, rx, got);
      if (status != 400) throw std::runtime_error("a list above the limit was answered " + std::to_string(status));
    });
    std::snprintf(note, sizeof note, "%zu recipients, body %.1f MiB: 400; helper VmHWM %.1f MiB (idle %.1f)",
                  (48u << 20) / per, static_cast<double>(big.size()) / 1048576.0, mib_of(vm_hwm_kib(helper.pid())),
                  mib_of(base));
    row("/encrypt far above the limit", refused_ms, 0, note);
  }
}

void row(const std::string& what, double ms, double floor_ms, const std::string& extra) {
  if (floor_ms > 0) std::printf("| %-52s | %9.1f | %6.2f | %s\n", what.c_str(), ms, ms / floor_ms, extra.c_str());
  else std::printf("| %-52s | %9.1f | %6s | %s\n", what.c_str(), ms, "-", extra.c_str());
}

}  // namespace

int bench_main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) {
    std::cerr << "usage: quelvar-bench-encbox <helper> <fake module> [--mib N] [--runs R]\n";
    return 2;
  }
  const std::string helper_bin = argv[1], module = argv[2];
  double mib = 50;
  int runs = 5, timing_runs = 300;
  std::string only = "all";  // or "seal", "timing", "limit"
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mib") mib = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--timing-runs") timing_runs = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  quelvar::common::set_availability({true, true, true});

  const std::string dir = (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                          "/quelvar-bench-encbox-" + std::to_string(getpid());
  fs::create_directories(dir);
  struct Cleanup {
    std::string d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};

  // 50 MiB less 16 KiB leaves room for the form and the header under the
  // helper's 50 MiB body limit.
  const size_t size = static_cast<size_t>(mib * 1048576) - 16384;
  std::string content(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(content.data()), static_cast<int>(size));
  const std::string plain_path = dir + "/plain.bin";
  write_file(plain_path, content);

  std::vector<Holder> holders;
  for (int i = 0; i < 5; ++i) holders.push_back(make_holder(dir, i));
  const std::string config = dir + "/fake.json";
  write_file(config, json{{"slots",
                           {{{"id", 1},
                             {"label", "Bench"},
                             {"objects",
                              {{{"class", "certificate"}, {"id", "01"}, {"label", "c"}, {"value_path", holders[0].cert_der}},
                               {{"class", "private_key"}, {"id", "01"}, {"label", "c"}, {"key_path", holders[0].key_path}}}}}}}}
                         .dump());

  std::printf("content: %zu bytes (%.2f MiB), median of %d runs, times in ms; ratio = time / floor of its kind\n\n",
              size, static_cast<double>(size) / 1048576.0, runs);
  std::printf("| %-52s | %9s | %6s | %s\n", "row", "ms", "ratio", "notes");
  std::printf("|%s|%s|%s|---\n", std::string(54, '-').c_str(), std::string(11, '-').c_str(), std::string(8, '-').c_str());

  if (only == "all" || only == "timing") {
    for (const char* path : {"/decrypt", "/decrypt-sign-encrypt"})
      timing_rows(helper_bin, module, config, holders[0], 40u << 20, timing_runs, path);
    std::printf("\n");
  }
  if (only == "all" || only == "limit") {
    limit_rows(helper_bin, module, config, holders, {1u << 20, 40u << 20}, runs);
    std::printf("\n");
  }
  for (int n : {1, 5}) {
    if (only != "all" && only != "seal") break;
    ordered_json recipients = ordered_json::array();
    for (int i = 0; i < n; ++i)
      recipients.push_back(
          {{"cert_der_b64", eb::base64_encode(holders[static_cast<size_t>(i)].cert_der_bytes)}, {"common_name", "B"}});
    std::vector<EVP_PKEY*> pubs;
    for (int i = 0; i < n; ++i) pubs.push_back(public_of(holders[static_cast<size_t>(i)].cert_der_bytes));
    const std::string who = std::to_string(n) + (n == 1 ? " recipient" : " recipients");

    // Floor: one GCM pass into a buffer reserved once, plus the wraps.
    std::string sealed(size + eb::TAG_SIZE, '\0');
    eb::Key key{};
    eb::Nonce nonce{};
    RAND_bytes(key.data(), 32);
    // The floor and ours in process take turns, run by run, so that the
    // load of a shared machine falls on both alike.
    // Ours in process, as the helper does it: the content lies in a buffer
    // that is already there (the request body) and is sealed where it lies;
    // the answer is the header, those bytes and the tag. Sealing the same
    // bytes again each run costs the same.
    std::string body = content;
    eb::SealedInPlace sealed_here;
    std::vector<double> floor_seal_ms, ours_seal_ms;
    for (int i = 0; i <= runs; ++i) {
      const double f = 1000 * seconds_of([&] {
        for (EVP_PKEY* p : pubs) oaep(p, std::string(key.begin(), key.end()), true);
        eb::seal_payload(content, key, nonce, reinterpret_cast<unsigned char*>(sealed.data()));
      });
      const double o = 1000 * seconds_of([&] {
        const eb::RecipientKeys keys(recipients);
        const std::span<char> pieces[] = {body};
        sealed_here = eb::seal_in_place(pieces, keys, "plain.bin", std::nullopt);
      });
      if (i == 0) continue;  // the warm-up
      floor_seal_ms.push_back(f);
      ours_seal_ms.push_back(o);
    }
    const double floor_seal = median_of(floor_seal_ms), ours_seal = median_of(ours_seal_ms);
    const std::string wrapped = oaep(pubs[0], std::string(key.begin(), key.end()), true);
    std::string opened(size, '\0');
    row("floor: seal (GCM pass + " + std::to_string(n) + " wraps), " + who, floor_seal, floor_seal);
    row("ours in process: seal in place, " + who, ours_seal, floor_seal);
    // A container of the content itself, for the rows below.
    std::memcpy(body.data(), content.data(), size);
    {
      const eb::RecipientKeys keys(recipients);
      const std::span<char> pieces[] = {body};
      sealed_here = eb::seal_in_place(pieces, keys, "plain.bin", std::nullopt);
    }
    eb::SecretBuffer container(sealed_here.head.size() + body.size() + eb::TAG_SIZE);
    std::memcpy(container.data(), sealed_here.head.data(), sealed_here.head.size());
    std::memcpy(container.data() + sealed_here.head.size(), body.data(), body.size());
    std::memcpy(container.data() + sealed_here.head.size() + body.size(), sealed_here.tag.data(), eb::TAG_SIZE);

    const double age_seal = [&] {
      std::string rfile = dir + "/age-recipients";
      std::string r;
      for (int i = 0; i < n; ++i) r += holders[static_cast<size_t>(i)].ssh_pub;
      write_file(rfile, r);
      return median_ms(runs, [&] {
        if (!run({"age", "-R", rfile, "-o", dir + "/out.age", plain_path})) throw std::runtime_error("age failed");
      });
    }();
    row("age -R (ssh-rsa): seal, " + who, age_seal, floor_seal);

    std::vector<std::string> cms = {"openssl", "cms", "-encrypt", "-binary", "-aes-256-gcm", "-in", plain_path,
                                    "-outform", "DER", "-out", dir + "/out.cms"};
    for (int i = 0; i < n; ++i)
      for (const char* a : {"-recip", "", "-keyopt", "rsa_padding_mode:oaep", "-keyopt", "rsa_oaep_md:sha256", "-keyopt",
                            "rsa_mgf1_md:sha256"})
        cms.push_back(std::string(a).empty() ? holders[static_cast<size_t>(i)].cert_pem : a);
    const double cms_seal = median_ms(runs, [&] {
      if (!run(cms)) throw std::runtime_error("openssl cms -encrypt failed");
    });
    row("openssl cms -encrypt -aes-256-gcm (OAEP-SHA256): seal, " + who, cms_seal, floor_seal);

    // Opening in place: the container lies in the request body (copied back
    // in before each run, untimed: opening replaces it with the content);
    // the floor takes turns with it.
    std::string work(container.size(), '\0');
    std::vector<double> open_ms, floor_open_ms;
    for (int i = 0; i <= runs; ++i) {
      const double f = 1000 * seconds_of([&] {
        oaep(holders[0].key, wrapped, false);
        eb::open_payload(sealed, key, nonce, reinterpret_cast<unsigned char*>(opened.data()));
      });
      std::memcpy(work.data(), container.data(), container.size());
      const double ms = 1000 * seconds_of([&] {
        eb::CheckedContainer c = eb::check_container(work);
        const std::string k = oaep(holders[0].key, eb::base64_decode(c.view.header["recipients"][0]["wrapped_key_b64"]
                                                                         .get<std::string>(),
                                                                     "w"),
                                   false);
        eb::Key kk{};
        std::copy(k.begin(), k.end(), kk.begin());
        const size_t at = static_cast<size_t>(c.view.payload.data() - work.data());
        eb::open_payload_in_place(std::span<char>(work.data() + at, c.view.payload.size()), kk, c.nonce);
      });
      if (i == 0) continue;  // the warm-up
      open_ms.push_back(ms);
      floor_open_ms.push_back(f);
    }
    const double floor_open = median_of(floor_open_ms);
    row("floor: open (1 unwrap + GCM pass)", floor_open, floor_open);
    const double ours_open = median_of(open_ms);
    if (std::memcmp(work.data() + (work.size() - eb::TAG_SIZE - size), content.data(), size) != 0)
      throw std::runtime_error("opening in place gave other bytes than were sealed");
    row("ours in process: open in place (software key), " + who, ours_open, floor_open);
    const double age_open =
        median_ms(runs, [&] {
          if (!run({"age", "-d", "-i", holders[0].key_path, "-o", dir + "/back.age", dir + "/out.age"}))
            throw std::runtime_error("age -d failed");
        });
    row("age -d: open, " + who, age_open, floor_open);
    const double cms_open = median_ms(runs, [&] {
      if (!run({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", dir + "/out.cms", "-inkey",
                holders[0].key_path, "-recip", holders[0].cert_pem, "-out", dir + "/back.cms"}))
        throw std::runtime_error("openssl cms -decrypt failed");
    });
    row("openssl cms -decrypt: open, " + who, cms_open, floor_open);

    std::string http_container;
    // Over HTTP: a fresh helper for each direction, so VmHWM is that of
    // one kind of request.
    {
      std::string rx;
      std::string_view got;
      const std::string listed = recipients.dump();
      const std::string request = form_request("/encrypt", {{"file", "plain.bin", content}, {"recipients_json", "", listed}});
      // The floor of any HTTP path: the same request to a server that only
      // reads it and sends its body back.
      double echo = 0;
      {
        quelvar::bench::LoopbackEcho echo_server;
        echo = median_ms(runs, [&] {
          if (exchange(request, rx, got) != 200) throw std::runtime_error("the echo server failed");
        });
      }
      row("loopback echo: the /encrypt request's body and back, " + who, echo, floor_seal);
      std::optional<Helper> timed(std::in_place, helper_bin, module, config);
      Helper& helper = *timed;
      const double http_seal = median_ms(runs, [&] {
        const int status = exchange(request, rx, got);
        if (status != 200)
          throw std::runtime_error("/encrypt failed: " + std::to_string(status) + " " + std::string(got.substr(0, 300)));
      });
      const long hwm_back_to_back = vm_hwm_kib(helper.pid());
      timed.reset();  // one helper on the port at a time
      const auto [base1, peak] = one_at_a_time_peak_kib(helper_bin, module, config, request);
      const long base_ = base1;
      char note[240];
      std::snprintf(note, sizeof note, "helper VmHWM %.1f MiB (idle %.1f) = %.2f x content + %.1f MiB; back to back %.1f MiB",
                    mib_of(peak), mib_of(base_), ratio_of(peak - base_, size), mib_of(base_), mib_of(hwm_back_to_back));
      row("ours over HTTP: POST /encrypt, " + who, http_seal, floor_seal,
          std::string(note) + "; " + std::to_string(http_seal / echo).substr(0, 4) + " x the echo (goal <= 1.3)");
      http_container = std::string(got);
    }
    {
      std::optional<Helper> timed(std::in_place, helper_bin, module, config);
      Helper& helper = *timed;
      const std::string request = form_request("/decrypt", {{"file", "x.encbox", http_container}, {"pin", "", "123456"}});
      std::string rx;
      std::string_view back;
      const double http_open = median_ms(runs, [&] {
        const int status = exchange(request, rx, back);
        if (status != 200 || back.size() != size)
          throw std::runtime_error("/decrypt failed: " + std::to_string(status) + " " + std::string(back.substr(0, 300)));
      });
      if (back != content) throw std::runtime_error("/decrypt gave other bytes than were sealed");
      const long hwm_back_to_back = vm_hwm_kib(helper.pid());
      timed.reset();  // one helper on the port at a time
      const auto [base_, peak] = one_at_a_time_peak_kib(helper_bin, module, config, request);
      char note[240];
      std::snprintf(note, sizeof note,
                    "helper VmHWM %.1f MiB (idle %.1f) = %.2f x content + %.1f MiB; back to back %.1f MiB; unwrap on the fake module",
                    mib_of(peak), mib_of(base_), ratio_of(peak - base_, size), mib_of(base_), mib_of(hwm_back_to_back));
      row("ours over HTTP: POST /decrypt, " + who, http_open, floor_open, note);
    }
    if (n == 1) {
      // /sign-and-encrypt of a PDF of the same size: signed on the fake
      // module (no time-stamp), sealed in place, answered from the body.
      std::optional<Helper> timed(std::in_place, helper_bin, module, config);
      Helper& helper = *timed;
      const std::string pdf = big_pdf(std::string_view(content).substr(0, size - 1024));
      const std::string request =
          form_request("/sign-and-encrypt", {{"file", "big.pdf", pdf}, {"pin", "", "123456"}, {"tsa_url", "", " "},
                                             {"recipients_json", "", recipients.dump()}});
      std::string rx;
      std::string_view got;
      const double http_sae = median_ms(runs, [&] {
        const int status = exchange(request, rx, got);
        if (status != 200)
          throw std::runtime_error("/sign-and-encrypt failed: " + std::to_string(status) + " " +
                                   std::string(got.substr(0, 300)));
      });
      const long hwm_back_to_back = vm_hwm_kib(helper.pid());
      timed.reset();  // one helper on the port at a time
      const auto [base_, peak] = one_at_a_time_peak_kib(helper_bin, module, config, request);
      char note[240];
      std::snprintf(note, sizeof note,
                    "helper VmHWM %.1f MiB (idle %.1f) = %.2f x content + %.1f MiB; back to back %.1f MiB; signed on the fake module",
                    mib_of(peak), mib_of(base_), ratio_of(peak - base_, pdf.size()), mib_of(base_),
                    mib_of(hwm_back_to_back));
      row("ours over HTTP: POST /sign-and-encrypt, " + who, http_sae, floor_seal, note);
    }
    for (EVP_PKEY* p : pubs) EVP_PKEY_free(p);
    std::printf("\n");
  }
  for (auto& h : holders) EVP_PKEY_free(h.key);
  return 0;
}

// A failure unwinds the stack, so that no helper started here outlives the
// benchmark.
int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quelvar-bench-encbox: %s\n", e.what());
    return 1;
  }
}
