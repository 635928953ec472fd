// The soak run: the real helper under a mixed, steady load for a bounded
// time, against a SoftHSM2 token and the test time-stamp service, with every
// answer checked and every product validated by tools we did not write.
//
//   4 clients   POST /sign-pdf, PDFs of several sizes, stamp styles, lock on
//               and off, a time-stamp on most signatures; every signed PDF
//               is validated (pdfsig, qpdf --check, openssl cms and ts)
//   2 clients   POST /encrypt for the SoftHSM2 holder and the holder of a
//               second token, then POST /decrypt of that container on a
//               second helper that serves the second token (the fake PKCS#11
//               module: SoftHSM2 cannot unwrap with OAEP-SHA-256); every
//               container is also opened here with OpenSSL and the SoftHSM2
//               holder's private key
//   10 clients  GET /status, each on its own kept-alive connection
//   1 client    GET /certs
//
// Both helpers listen on 127.0.0.1:5099, each in a network namespace of its
// own: this program runs in one (bench/soak/run.sh starts it under unshare
// -n) and makes the second itself; the container clients switch their
// thread's namespace for each request (setns), so they talk to both.
//
// The signing and container clients keep under the helper's rate limits
// (30 /sign-pdf, 60 /encrypt and 30 /decrypt per 60 s, shared by all
// callers): each client sends on a fixed schedule, so no 429 is expected and
// every 429 counts as a failure.
//
//   quelvar-bench-soak <quelvar-helper> <fake PKCS#11 module> --work DIR
//       [--inputs DIR] [--minutes M] [--max-requests N] [--poll-ms MS] [--certs-ms MS]
//
// Ends with code 0 only when nothing failed: every request answered as
// expected, every signed PDF valid, every container opened by both readers,
// the second token logged in exactly once per /decrypt with no session or
// initialisation left open, the helpers' thread and descriptor counts back to
// where they started and their resident memory grown by less than 64 MiB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/common/stats.hpp"
#include "pdf_support.hpp"
#include "support/testsupport.hpp"
#include "tsa_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = quelvar::testsupport;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.1";
constexpr int kPort = 5099;
constexpr const char* kOrigin = "http://127.0.0.1:5050";

// Schedules under the rate limits: each signing client sends once every
// kSignPeriod (4 clients, ceil(60/9) = 7 each: 28 of 30 per window); each
// container client seals once every kBoxPeriod and opens kBoxPeriod/2 later
// (2 clients, 12 each: 24 of 60 seals and 24 of 30 openings per window).
// A slot is kept when it comes at most 1 s late; a request that reaches the
// helper up to about 2 s after its slot still keeps within the limit.
constexpr auto kSignPeriod = std::chrono::seconds(9);
constexpr auto kBoxPeriod = std::chrono::seconds(5);
constexpr int kSigners = 4;
constexpr int kBoxClients = 2;
constexpr int kPollers = 10;
// A kept-alive connection idle this long is not reused: the helper closes
// idle connections after 5 s, and a request sent just then would meet the
// closing socket (browsers do the same).
constexpr auto kReuseLimit = std::chrono::seconds(4);
// Idle time before the helpers' figures are read, so idle connections close.
constexpr auto kSettle = std::chrono::seconds(6);
constexpr int kThreadSlack = 2;  // threads, and open descriptors
constexpr long kRssGrowthLimitKiB = 64 * 1024;

struct Options {
  std::string helper;
  std::string fake_module;
  std::string inputs;
  std::string work;
  double minutes = 10;
  long max_requests = 1000000;
  int poll_ms = 100;
  int certs_ms = 250;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- stopping -----------------------------------------------------------------

std::atomic<bool> g_stop{false};
std::atomic<long> g_sent{0};
long g_max_requests = 0;
Clock::time_point g_deadline;

void on_signal(int) { g_stop = true; }

bool stopping() { return g_stop.load() || Clock::now() >= g_deadline; }

// Counts one request against the request bound; false once it is reached.
bool take_request() {
  if (stopping()) return false;
  if (g_sent.fetch_add(1) + 1 > g_max_requests) {
    g_stop = true;
    return false;
  }
  return true;
}

// Sleeps until `t`; false when the run ends first.
bool sleep_until(Clock::time_point t) {
  while (!stopping()) {
    const auto now = Clock::now();
    if (now >= t) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(t - now, std::chrono::milliseconds(200)));
  }
  return false;
}

// A client's fixed schedule: start + k * period. A slot missed by more than
// a little (up to half a period, at most 1 s) because the previous work ran
// long is skipped, never made up for.
class Schedule {
 public:
  Schedule(Clock::time_point start, Clock::duration period)
      : start_(start), period_(period), grace_(std::min<Clock::duration>(period / 2, std::chrono::seconds(1))) {}
  // The next slot not yet missed.
  Clock::time_point next() {
    const auto now = Clock::now();
    Clock::time_point t = start_ + k_ * period_;
    if (t + grace_ < now) {
      k_ = (now - start_ + period_ - Clock::duration(1)) / period_;
      t = start_ + k_ * period_;
    }
    ++k_;
    return t;
  }

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::duration grace_;
  long k_ = 0;
};

// ---- figures ---------------------------------------------------------------------

struct Endpoint {
  explicit Endpoint(std::string n) : name(std::move(n)) {}
  std::string name;
  std::mutex mu;
  std::vector<double> latencies;
  long requests = 0;
  long failures = 0;
  std::vector<std::string> first_failures;

  void record(double ms, const std::string& failure) {
    std::lock_guard<std::mutex> lock(mu);
    ++requests;
    latencies.push_back(ms);
    if (failure.empty()) return;
    ++failures;
    if (first_failures.size() < 5) first_failures.push_back(failure);
    if (failures <= 20) std::fprintf(stderr, "[soak] %s: %s\n", name.c_str(), failure.c_str());
  }
};

// A count of checks with the first failures kept.
struct Checks {
  std::mutex mu;
  long done = 0;
  long failed = 0;
  std::vector<std::string> first_failures;
  void record(const std::string& what, const std::string& failure) {
    std::lock_guard<std::mutex> lock(mu);
    ++done;
    if (failure.empty()) return;
    ++failed;
    if (first_failures.size() < 5) first_failures.push_back(what + ": " + failure);
    if (failed <= 20) std::fprintf(stderr, "[soak] %s: %s\n", what.c_str(), failure.substr(0, 2000).c_str());
  }
};

struct ProcFigures {
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
};

ProcFigures read_proc(pid_t pid) {
  ProcFigures f;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++f.fds;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
  }
  return f;
}

// ---- network namespaces ------------------------------------------------------------

int open_netns() {
  int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("no puedo abrir el espacio de red: ") + std::strerror(errno));
  return fd;
}

void enter_netns(int fd) {
  if (::setns(fd, CLONE_NEWNET) != 0)
    throw std::runtime_error(std::string("setns falló: ") + std::strerror(errno));
}

// Makes a new network namespace with its loopback up, returns it and leaves
// the calling thread where it was.
int make_netns(int home) {
  if (::unshare(CLONE_NEWNET) != 0)
    throw std::runtime_error(std::string("unshare(CLONE_NEWNET) falló (¿sin root?): ") + std::strerror(errno));
  const int fd = open_netns();
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) ::close(s);
  enter_netns(home);
  if (!up) throw std::runtime_error("no pude levantar lo en el segundo espacio de red");
  return fd;
}

// ---- HTTP -------------------------------------------------------------------------

// A kept-alive client that does not reuse a connection idle for too long.
class Client {
 public:
  Client() : cli_(kHost, kPort) {
    cli_.set_keep_alive(true);
    cli_.set_connection_timeout(std::chrono::seconds(5));
    cli_.set_read_timeout(std::chrono::seconds(120));
    cli_.set_write_timeout(std::chrono::seconds(120));
  }
  httplib::Client& get() {
    if (Clock::now() - last_ > kReuseLimit) cli_.stop();
    return cli_;
  }
  void used() { last_ = Clock::now(); }

 private:
  httplib::Client cli_;
  Clock::time_point last_{};
};

std::string describe(const httplib::Result& r) {
  if (!r) return "sin respuesta (" + httplib::to_string(r.error()) + ")";
  std::string body = r->body.substr(0, 300);
  for (auto& c : body)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return "HTTP " + std::to_string(r->status) + " " + body;
}

httplib::MultipartFormData file_part(const std::string& content, const std::string& name, const std::string& type) {
  return {"file", content, name, type};
}
httplib::MultipartFormData text_part(const std::string& name, const std::string& value) { return {name, value, "", ""}; }

// ---- containers, opened without the helper ------------------------------------------

std::string b64decode(const std::string& in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0 || in.size() % 4 != 0) throw std::runtime_error("Base64 inválido");
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, 2));
  return out;
}

// Opens a sealed container with the private key of the recipient `fingerprint`
// (PEM file), with OpenSSL only: the byte layout, RSA-OAEP (SHA-256, MGF1
// SHA-256) and AES-256-GCM. Returns "" when it opens to `content` under the
// name `filename`, else what is wrong.
std::string open_with_openssl(const std::string& box, const std::string& key_pem, const std::string& fingerprint,
                              const std::string& content, const std::string& filename) {
  if (box.size() < 12 || box.compare(0, 4, "CRBX") != 0 || box[4] != 1) return "cabecera fija inválida";
  const auto* b = reinterpret_cast<const unsigned char*>(box.data());
  const size_t n = (size_t{b[8]} << 24) | (size_t{b[9]} << 16) | (size_t{b[10]} << 8) | size_t{b[11]};
  if (12 + n + 16 > box.size()) return "largo de encabezado fuera del archivo";
  const json header = json::parse(box.substr(12, n), nullptr, false);
  if (!header.is_object()) return "el encabezado no es JSON";
  if (header.value("filename", "") != filename) return "filename " + header.value("filename", "?");
  if (header.value("size", -1L) != static_cast<long>(content.size())) return "size distinto";
  std::string wrapped;
  for (const auto& r : header.value("recipients", json::array()))
    if (r.value("fingerprint", "") == fingerprint) wrapped = b64decode(r.value("wrapped_key_b64", ""));
  if (wrapped.empty()) return "el destinatario no figura";

  FILE* f = std::fopen(key_pem.c_str(), "r");
  if (!f) return "no puedo leer la clave";
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!pkey) return "clave ilegible";
  unsigned char key[512];
  size_t key_len = sizeof key;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  const bool unwrapped = pctx && EVP_PKEY_decrypt_init(pctx) == 1 &&
                         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                         EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha256()) == 1 &&
                         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
                         EVP_PKEY_decrypt(pctx, key, &key_len, reinterpret_cast<const unsigned char*>(wrapped.data()),
                                          wrapped.size()) == 1;
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(pkey);
  if (!unwrapped || key_len != 32) return "RSA-OAEP no abre la clave envuelta";

  const std::string nonce = b64decode(header.value("nonce_b64", ""));
  const std::string_view sealed(box.data() + 12 + n, box.size() - 12 - n);
  const std::string_view ct = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(sealed.size() - 16));
  std::string plain(ct.size() + 16, '\0');
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const bool opened =
      c && nonce.size() == 12 && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(c, nullptr, nullptr, key, reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(key, sizeof key);
  if (!opened) return "AES-256-GCM no verifica";
  plain.resize(static_cast<size_t>(len + fin));
  return plain == content ? "" : "el contenido abierto difiere";
}

// ---- the run ----------------------------------------------------------------------------

struct Input {
  std::string name;
  std::string bytes;
};

struct SignedJob {
  std::string name;
  std::string pdf;
  bool timestamp = false;
  bool lock = false;
};

// Signed PDFs waiting for the validators.
class ValidationQueue {
 public:
  void push(SignedJob job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  std::optional<SignedJob> pop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    SignedJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  size_t max_depth() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_depth_;
  }
  void note_depth() {
    std::lock_guard<std::mutex> lock(mu_);
    max_depth_ = std::max(max_depth_, jobs_.size());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SignedJob> jobs_;
  bool closed_ = false;
  size_t max_depth_ = 0;
};

// Appearance settings the signing clients take turns with.
const char* const kAppearances[] = {
    "",
    R"({"default_style": "FULL", "reason": "Aprobado", "location": "Salta"})",
    R"({"default_style": "compact", "page": 1, "x": 300, "y": 40, "w": 250, "h": 40, "signer_name": "Firmante Ñandú"})",
    R"({"default_style": "LOGO", "reason": "Conforme", "image_base64": "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII="})",
    R"({"show_date": false, "x": 50, "y": 700, "w": 220, "h": 60, "extra_text": "Expediente 1234/2026"})",
    "null",
};

struct World {
  Options opt;
  int ns_main = -1;    // this program's namespace: the main helper, the TSA
  int ns_second = -1;  // the second helper
  std::string pin;
  std::string fake_pin;
  ts::IssuedCert holder;     // on the SoftHSM2 token
  ts::IssuedCert recipient;  // on the second (fake) token
  std::string tsa_url;
  std::string tsa_ca;
  std::vector<Input> inputs;
  std::string out_dir;

  Endpoint sign{"/sign-pdf"}, encrypt{"/encrypt"}, decrypt{"/decrypt"}, status{"/status"}, certs{"/certs"};
  Checks pdf_checks, box_openssl, box_helper;
  std::atomic<long> with_timestamp{0}, locked{0};
  ValidationQueue queue;
};

// One /sign-pdf; pushes the signed PDF to the validators. `turn` picks the
// input and settings.
void sign_once(World& w, Client& c, long turn) {
  const Input& in = w.inputs[static_cast<size_t>(turn) % w.inputs.size()];
  const char* appearance = kAppearances[static_cast<size_t>(turn / 2) % std::size(kAppearances)];
  const bool lock = turn % 3 == 0;
  const bool timestamp = turn % 8 != 7;
  const std::string fp = turn % 2 ? w.holder.fingerprint : "";
  httplib::MultipartFormDataItems items = {
      file_part(in.bytes, in.name, "application/pdf"),
      text_part("pin", w.pin),
      text_part("tsa_url", timestamp ? " " + w.tsa_url + " " : "  "),
      text_part("cert_fingerprint", fp),
      text_part("appearance", appearance),
      text_part("lock_document", lock ? (turn % 2 ? " 1 " : "1") : "0"),
  };
  const auto t0 = Clock::now();
  auto r = c.get().Post("/sign-pdf", {{"Origin", kOrigin}}, items);
  const double ms = ms_between(t0, Clock::now());
  c.used();
  std::string failure;
  if (!r || r->status != 200) failure = describe(r);
  else if (r->get_header_value("Content-Type") != "application/pdf" || r->body.compare(0, 5, "%PDF-") != 0)
    failure = "la respuesta no es un PDF";
  else if (r->get_header_value("Content-Disposition").find("firmado.pdf") == std::string::npos)
    failure = "nombre de descarga " + r->get_header_value("Content-Disposition");
  w.sign.record(ms, failure.empty() ? "" : in.name + ": " + failure);
  if (!failure.empty()) return;
  w.queue.push({in.name, std::move(r->body), timestamp, lock});
  w.queue.note_depth();
}

void validate(World& w, SignedJob job, long n) {
  const std::string path = w.out_dir + "/signed-" + std::to_string(n) + ".pdf";
  std::string problems;
  try {
    problems = quelvar::pdftest::validate_signed(path, job.pdf, 1, w.tsa_ca);
    const auto sigs = quelvar::pdftest::find_signatures(job.pdf);
    if (!sigs.empty()) {
      const auto& s = sigs.back();
      if (job.timestamp != !s.timestamp_token.empty())
        problems += job.timestamp ? "sin sello de tiempo\n" : "sello de tiempo no pedido\n";
      if (job.lock != (s.docmdp_p == 1 && s.catalogue_perms))
        problems += job.lock ? "sin bloqueo DocMDP\n" : "bloqueo no pedido\n";
    }
  } catch (const std::exception& e) {
    problems += std::string("validación: ") + e.what();
  }
  if (problems.empty()) {
    std::error_code ec;
    fs::remove(path, ec);  // failures stay for a look
    if (job.timestamp) ++w.with_timestamp;
    if (job.lock) ++w.locked;
  }
  w.pdf_checks.record(path + " (" + job.name + ")", problems);
}

void signer(World& w, int i, Clock::time_point start) {
  Client c;
  Schedule s(start, kSignPeriod);
  for (long k = 0;; ++k) {
    if (!sleep_until(s.next()) || !take_request()) return;
    sign_once(w, c, k * kSigners + i);
  }
}

// One seal on the main helper, checked with OpenSSL; then, at `open_at`, the
// same container opened by the second helper.
void box_once(World& w, Client& main_cli, Client& second_cli, long turn, Clock::time_point open_at) {
  static const size_t kSizes[] = {1024, 0, 64 * 1024, 1024 * 1024, 3 * 1024 * 1024 + 17};
  std::string content(kSizes[static_cast<size_t>(turn) % std::size(kSizes)], '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(content.data()), static_cast<int>(content.size()));
  const std::string name = turn % 2 ? "informe año ñandú " + std::to_string(turn) + ".txt" : "datos-" + std::to_string(turn) + ".bin";
  json a = {{"cert_der_b64", w.holder.der_b64}, {"common_name", "Firmante Soak"}};
  json b = {{"cert_der_b64", w.recipient.der_b64}, {"common_name", "Destinataria Soak"}};
  if (turn % 3 != 0) {  // else the helper computes the fingerprints
    a["fingerprint"] = w.holder.fingerprint;
    b["fingerprint"] = w.recipient.fingerprint;
  }
  const json recipients = turn % 2 ? json::array({a, b}) : json::array({b, a});

  enter_netns(w.ns_main);
  auto t0 = Clock::now();
  const httplib::MultipartFormDataItems seal = {file_part(content, "x.bin", "application/octet-stream"),
                                                 text_part("original_name", name),
                                                 text_part("recipients_json", recipients.dump())};
  auto r = main_cli.get().Post("/encrypt", {{"Origin", kOrigin}}, seal);
  double ms = ms_between(t0, Clock::now());
  main_cli.used();
  std::string failure;
  if (!r || r->status != 200) failure = describe(r);
  else if (r->body.compare(0, 4, "CRBX") != 0) failure = "la respuesta no es un contenedor";
  w.encrypt.record(ms, failure);
  if (!failure.empty()) return;
  const std::string box = std::move(r->body);
  w.box_openssl.record("contenedor " + std::to_string(turn) + " con OpenSSL",
                       open_with_openssl(box, w.holder.key_pem_path, w.holder.fingerprint, content, name));

  // Every container sealed is opened, even when the run ends meanwhile (the
  // wait is at most half a period, and the request bound may be passed by
  // one opening per container client).
  std::this_thread::sleep_until(open_at);
  g_sent.fetch_add(1);
  enter_netns(w.ns_second);
  t0 = Clock::now();
  const httplib::MultipartFormDataItems open = {file_part(box, "x.encbox", "application/octet-stream"),
                                                 text_part("pin", w.fake_pin)};
  auto d = second_cli.get().Post("/decrypt", {{"Origin", kOrigin}}, open);
  ms = ms_between(t0, Clock::now());
  second_cli.used();
  enter_netns(w.ns_main);
  failure.clear();
  if (!d || d->status != 200) failure = describe(d);
  else if (d->body != content) failure = "el contenido abierto difiere";
  w.decrypt.record(ms, failure);
  w.box_helper.record("contenedor " + std::to_string(turn) + " en el segundo helper", failure);
}

void box_client(World& w, int i, Clock::time_point start) {
  Client main_cli, second_cli;
  Schedule s(start, kBoxPeriod);
  for (long k = 0;; ++k) {
    const auto t = s.next();
    if (!sleep_until(t) || !take_request()) return;
    box_once(w, main_cli, second_cli, k * kBoxClients + i, t + kBoxPeriod / 2);
  }
}

std::string check_status(const httplib::Result& r) {
  if (!r || r->status != 200) return describe(r);
  const json j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || j.value("ok", false) != true || j.value("token_present", json()) != true ||
      j.value("service", "") != "quelvar-helper")
    return "respuesta inesperada: " + r->body.substr(0, 300);
  return "";
}

std::string check_certs(const httplib::Result& r, const std::string& fingerprint) {
  if (!r || r->status != 200) return describe(r);
  const json j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || j.value("ok", false) != true || !j["certs"].is_array() || j["certs"].size() != 1 ||
      j["certs"][0].value("fingerprint", "") != fingerprint)
    return "respuesta inesperada: " + r->body.substr(0, 300);
  return "";
}

void getter(World& w, Endpoint& e, const char* path, int interval_ms, Clock::time_point start) {
  Client c;
  Schedule s(start, std::chrono::milliseconds(interval_ms));
  while (sleep_until(s.next()) && take_request()) {
    const auto t0 = Clock::now();
    auto r = c.get().Get(path, {{"Origin", kOrigin}});
    const double ms = ms_between(t0, Clock::now());
    c.used();
    e.record(ms, &e == &w.status ? check_status(r) : check_certs(r, w.holder.fingerprint));
  }
}

// Signed PDFs and containers of the warm-up: one of each request.
void warm_up(World& w) {
  Client c, second;
  c.get().Get("/status", {{"Origin", kOrigin}});
  c.get().Get("/certs", {{"Origin", kOrigin}});
  const auto far = Clock::now() + std::chrono::hours(1);
  g_deadline = far;
  // The largest inputs, so that the figures at the start already hold the
  // memory such requests take.
  size_t big = 0;
  for (size_t i = 0; i < w.inputs.size(); ++i)
    if (w.inputs[i].bytes.size() > w.inputs[big].bytes.size()) big = i;
  sign_once(w, c, static_cast<long>(big));
  box_once(w, c, second, 4, Clock::now());
  if (w.sign.failures || w.encrypt.failures || w.decrypt.failures)
    throw std::runtime_error("el calentamiento falló: el entorno no sirve (ver arriba)");
}

Options parse(int argc, char** argv) {
  Options o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw std::runtime_error(std::string("falta el valor de ") + argv[i]);
    return argv[++i];
  };
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes") o.minutes = std::stod(value(i));
    else if (a == "--max-requests") o.max_requests = std::stol(value(i));
    else if (a == "--poll-ms") o.poll_ms = std::stoi(value(i));
    else if (a == "--certs-ms") o.certs_ms = std::stoi(value(i));
    else if (a == "--inputs") o.inputs = value(i);
    else if (a == "--work") o.work = value(i);
    else if (a.rfind("--", 0) == 0) throw std::runtime_error("argumento desconocido: " + a);
    else positional.push_back(a);
  }
  if (positional.size() != 2) throw std::runtime_error("uso: quelvar-bench-soak <quelvar-helper> <módulo falso> --inputs DIR");
  o.helper = positional[0];
  o.fake_module = positional[1];
  if (o.work.empty()) throw std::runtime_error("falta --work DIR");
  if (o.minutes <= 0 || o.max_requests <= 0 || o.poll_ms <= 0 || o.certs_ms <= 0)
    throw std::runtime_error("los límites deben ser positivos");
  return o;
}

std::string random_pin() {
  unsigned char b[6];
  RAND_bytes(b, sizeof b);
  std::string pin;
  for (unsigned char x : b) pin.push_back(static_cast<char>('0' + x % 10));
  return pin;
}

std::vector<Input> load_inputs(const std::string& dir) {
  std::vector<Input> out;
  out.push_back({"1 página, tabla xref", quelvar::pdftest::make_test_pdf(1, false)});
  out.push_back({"7 páginas, xref stream", quelvar::pdftest::make_test_pdf(7, true)});
  std::vector<fs::path> files;
  if (!dir.empty() && fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".pdf") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // Only inputs that are sound to begin with: a complaint about the output
    // must be the signature's.
    if (!quelvar::pdftest::qpdf_check(f.string()).empty()) {
      std::fprintf(stderr, "[soak] %s no pasa qpdf --check: queda fuera\n", f.c_str());
      continue;
    }
    out.push_back({f.filename().string(), ts::read_file(f.string())});
  }
  return out;
}

void print_row(const Endpoint& e) {
  const auto s = quelvar::bench::summarise(e.latencies, 0.99);
  std::printf("| %-22s | %8ld | %10ld | %9.1f | %9.1f | %9.1f |\n", e.name.c_str(), e.requests, e.failures, s.median,
              s.tail, s.max);
}

int run(const Options& o) {
  if (ts::port_is_open(kPort)) {
    std::fprintf(stderr, "Algo ya escucha en %s:%d: corré el soak en su propio espacio de red (bench/soak/run.sh).\n",
                 kHost, kPort);
    return 2;
  }
  World w;
  w.opt = o;
  g_max_requests = o.max_requests;
  w.ns_main = open_netns();
  w.ns_second = make_netns(w.ns_main);
  w.pin = random_pin();
  w.fake_pin = random_pin();
  w.out_dir = o.work + "/signed";
  fs::create_directories(w.out_dir);

  // The token: SoftHSM2 with one signing certificate and its key.
  ts::SoftHsm hsm;
  hsm.add_token("Soak", w.pin);
  w.holder = ts::issue_cert({.cn = "Firmante Soak", .serial_number = "CUIT 20123456786", .email = "firmante@quelvar.example"});
  hsm.import("Soak", w.pin, w.holder, "01", "Firma");
  // The second token: the fake module with a recipient's key, counting PIN tries.
  w.recipient = ts::issue_cert({.cn = "Destinataria Soak", .key_usage = {"keyEncipherment", "digitalSignature"}});
  json fake_config = ts::FakeModule::default_config();
  fake_config["slots"][0]["pin"] = w.fake_pin;
  fake_config["slots"][0]["pin_tries"] = 3;
  ts::FakeModule fake(fake_config);
  fake.add_cert(1, w.recipient, "02", "Cifrado");

  quelvar::pdftest::TsaProcess tsa;
  w.tsa_url = tsa.url();
  w.tsa_ca = tsa.ca_file();
  w.inputs = load_inputs(o.inputs);

  ts::HelperProcess main_helper(o.helper, {{"HELPER_PKCS11_MODULES", ts::SoftHsm::module_path()}});
  if (!main_helper.wait_until_listening()) throw std::runtime_error("el helper principal no escucha:\n" + main_helper.output());
  enter_netns(w.ns_second);
  auto second_helper = std::make_unique<ts::HelperProcess>(o.helper, std::map<std::string, std::string>{{"HELPER_PKCS11_MODULES", o.fake_module}});
  const bool second_up = second_helper->wait_until_listening();
  enter_netns(w.ns_main);
  if (!second_up) throw std::runtime_error("el segundo helper no escucha:\n" + second_helper->output());

  std::printf("soak: %.2f min (at most %ld requests), %u CPUs; %zu PDF inputs:", o.minutes, o.max_requests,
              std::thread::hardware_concurrency(), w.inputs.size());
  for (const auto& in : w.inputs) std::printf(" %s (%zu KiB);", in.name.c_str(), in.bytes.size() / 1024);
  std::printf("\n%d signing clients (one /sign-pdf every %lld s each), %d container clients (/encrypt + /decrypt every %lld s each), "
              "%d /status pollers (every %d ms each), 1 /certs client (every %d ms)\n",
              kSigners, static_cast<long long>(kSignPeriod.count()), kBoxClients, static_cast<long long>(kBoxPeriod.count()),
              kPollers, o.poll_ms, o.certs_ms);
  std::fflush(stdout);

  const auto fake_before = fake.counters();
  warm_up(w);
  std::this_thread::sleep_for(kSettle);
  const ProcFigures main_start = read_proc(main_helper.pid()), second_start = read_proc(second_helper->pid());

  std::vector<std::thread> validators;
  const unsigned pool = std::max(2u, std::min(4u, std::thread::hardware_concurrency() / 2));
  std::atomic<long> validated{0};
  for (unsigned i = 0; i < pool; ++i)
    validators.emplace_back([&] {
      while (auto job = w.queue.pop()) validate(w, std::move(*job), validated++);
    });

  const auto start = Clock::now();
  g_deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<60>>(o.minutes));
  ProcFigures main_peak = main_start, second_peak = second_start;
  // Resident memory once a tenth of the run is over: the working set is
  // made by then, so what grows after it is what a long run keeps.
  ProcFigures main_early = main_start, second_early = second_start;
  std::mutex peak_mu;
  std::thread sampler([&] {
    const auto early_at = start + (g_deadline - start) / 10;
    bool early = false;
    while (sleep_until(Clock::now() + std::chrono::seconds(1))) {
      const auto a = read_proc(main_helper.pid()), b = read_proc(second_helper->pid());
      std::lock_guard<std::mutex> lock(peak_mu);
      if (!early && Clock::now() >= early_at) {
        early = true;
        main_early = a;
        second_early = b;
      }
      main_peak = {std::max(main_peak.rss_kib, a.rss_kib), std::max(main_peak.threads, a.threads),
                   std::max(main_peak.fds, a.fds)};
      second_peak = {std::max(second_peak.rss_kib, b.rss_kib), std::max(second_peak.threads, b.threads),
                     std::max(second_peak.fds, b.fds)};
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kSigners; ++i) clients.emplace_back(signer, std::ref(w), i, start);
  for (int i = 0; i < kBoxClients; ++i) clients.emplace_back(box_client, std::ref(w), i, start);
  for (int i = 0; i < kPollers; ++i)
    clients.emplace_back(getter, std::ref(w), std::ref(w.status), "/status", o.poll_ms,
                         start + std::chrono::milliseconds(o.poll_ms * i / kPollers));
  clients.emplace_back(getter, std::ref(w), std::ref(w.certs), "/certs", o.certs_ms, start);

  // Clients still busy 3 minutes after the end mean a helper that stopped
  // answering: its output is shown and both helpers are killed, which ends
  // the clients' requests.
  std::atomic<bool> joined{false}, hung{false};
  std::thread hang_guard([&] {
    while (!joined) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (!joined && !hung && Clock::now() > g_deadline + std::chrono::minutes(3)) {
        hung = true;
        std::fprintf(stderr, "[soak] los clientes no terminaron 3 minutos después del final: el helper no responde\n"
                             "--- helper principal ---\n%s\n--- segundo helper ---\n%s\n",
                     main_helper.output().c_str(), second_helper->output().c_str());
        main_helper.kill();
        second_helper->kill();
      }
    }
  });
  for (auto& t : clients) t.join();
  const double run_s = ms_between(start, Clock::now()) / 1000;
  joined = true;
  hang_guard.join();
  g_stop = true;
  sampler.join();
  w.queue.close();
  for (auto& t : validators) t.join();

  std::this_thread::sleep_for(kSettle);
  const ProcFigures main_end = read_proc(main_helper.pid()), second_end = read_proc(second_helper->pid());
  const bool main_alive = main_helper.running(), second_alive = second_helper->running();
  const auto fake_after = fake.counters();
  const long logins = fake_after.logins - fake_before.logins;

  // ---- the figures ----
  std::printf("\nran %.1f s\n\n", run_s);
  std::printf("| %-22s | %8s | %10s | %9s | %9s | %9s |\n", "endpoint", "requests", "unexpected", "p50 ms", "p99 ms", "max ms");
  std::printf("|%s|---------:|-----------:|----------:|----------:|----------:|\n", std::string(24, '-').c_str());
  for (const Endpoint* e : {&w.sign, &w.encrypt, &w.decrypt, &w.status, &w.certs}) print_row(*e);
  const long requests = w.sign.requests + w.encrypt.requests + w.decrypt.requests + w.status.requests + w.certs.requests;
  const long failures = w.sign.failures + w.encrypt.failures + w.decrypt.failures + w.status.failures + w.certs.failures;
  std::printf("| %-22s | %8ld | %10ld | %9s | %9s | %9s |\n", "all", requests, failures, "", "", "");

  auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf("\n| %-20s | %9s | %10s | %9s | %9s | %9s | %13s | %3s | %4s | %9s | %3s | %4s |\n", "helper",
              "RSS start", "RSS at 10%", "RSS end", "RSS peak", "growth", "threads start", "end", "peak", "fds start",
              "end", "peak");
  std::printf("|%s|----------:|-----------:|----------:|----------:|----------:|--------------:|----:|-----:|----------:|"
              "----:|-----:|\n",
              std::string(22, '-').c_str());
  auto proc_row = [&](const char* name, const ProcFigures& a, const ProcFigures& e, const ProcFigures& z,
                      const ProcFigures& p) {
    std::printf("| %-20s | %5.1f MiB | %6.1f MiB | %5.1f MiB | %5.1f MiB | %+5.1f MiB | %13ld | %3ld | %4ld | %9ld | %3ld "
                "| %4ld |\n",
                name, mib(a.rss_kib), mib(e.rss_kib), mib(z.rss_kib), mib(p.rss_kib), mib(z.rss_kib - a.rss_kib),
                a.threads, z.threads, p.threads, a.fds, z.fds, p.fds);
  };
  proc_row("main (SoftHSM2)", main_start, main_early, main_end, main_peak);
  proc_row("second (fake token)", second_start, second_early, second_end, second_peak);

  std::printf("\nsigned PDFs validated: %ld of %ld valid (%ld with a time-stamp, %ld locked; pdfsig \"Signature is Valid.\" "
              "and \"Total document signed\", qpdf --check clean, openssl cms -verify, openssl ts -verify); deepest queue %zu\n",
              w.pdf_checks.done - w.pdf_checks.failed, w.pdf_checks.done, w.with_timestamp.load(), w.locked.load(),
              w.queue.max_depth());
  std::printf("containers opened: %ld of %ld by the second helper's /decrypt, %ld of %ld with OpenSSL and the holder's key\n",
              w.box_helper.done - w.box_helper.failed, w.encrypt.requests - w.encrypt.failures,
              w.box_openssl.done - w.box_openssl.failed, w.encrypt.requests - w.encrypt.failures);
  std::printf("second token: %ld logins for %ld /decrypt; sessions left open %d, initialisations left open %d\n", logins,
              w.decrypt.requests, fake_after.open_sessions(), fake_after.initialize - fake_after.finalize);

  std::vector<std::string> verdict;
  if (failures) verdict.push_back(std::to_string(failures) + " unexpected failures");
  if (w.pdf_checks.failed) verdict.push_back(std::to_string(w.pdf_checks.failed) + " signed PDFs invalid");
  const long sealed = w.encrypt.requests - w.encrypt.failures;
  if (w.box_openssl.done - w.box_openssl.failed != sealed) verdict.push_back("containers OpenSSL could not open");
  if (w.box_helper.done - w.box_helper.failed != sealed) verdict.push_back("containers the second helper did not open");
  if (logins != w.decrypt.requests) verdict.push_back("the second token's logins differ from the /decrypt requests");
  if (fake_after.open_sessions() != 0 || fake_after.initialize != fake_after.finalize)
    verdict.push_back("the second token has sessions or initialisations left open");
  if (main_end.threads > main_start.threads + kThreadSlack || second_end.threads > second_start.threads + kThreadSlack)
    verdict.push_back("thread count grew");
  if (main_end.fds > main_start.fds + kThreadSlack || second_end.fds > second_start.fds + kThreadSlack)
    verdict.push_back("open file descriptors grew");
  if (main_end.rss_kib - main_start.rss_kib > kRssGrowthLimitKiB || second_end.rss_kib - second_start.rss_kib > kRssGrowthLimitKiB)
    verdict.push_back("resident memory grew by more than 64 MiB");
  if (hung) verdict.push_back("the clients hung");
  if (!main_alive || !second_alive) verdict.push_back("a helper ended during the run");
  if (w.sign.requests == 0 || w.encrypt.requests == 0 || w.status.requests == 0 || w.certs.requests == 0)
    verdict.push_back("an endpoint was never called");
  for (const Endpoint* e : {&w.sign, &w.encrypt, &w.decrypt, &w.status, &w.certs})
    for (const auto& f : e->first_failures) std::printf("  %s: %s\n", e->name.c_str(), f.c_str());
  for (Checks* c : {&w.pdf_checks, &w.box_openssl, &w.box_helper})
    for (const auto& f : c->first_failures) std::printf("  %s\n", f.substr(0, 2000).c_str());

  if (verdict.empty()) {
    std::printf("\nsoak: PASS\n");
    return 0;
  }
  std::printf("\nsoak: FAIL:");
  for (const auto& v : verdict) std::printf(" %s;", v.c_str());
  std::printf("\n");
  if (w.pdf_checks.failed) std::printf("invalid PDFs kept in %s\n", w.out_dir.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[soak] %s\n", e.what());
    return 1;
  }
}
