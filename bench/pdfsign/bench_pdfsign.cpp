// Signing large PDFs: the layer's sign_document with an in-memory key, side
// by side with the floor (openssl dgst -sha256 of the file, then cp of it),
// podofosign and pdfsig -add-signature. Every row is a whole process started
// by this program and awaited with wait4: wall time and peak RSS (ru_maxrss,
// the kernel's VmHWM of the process) include reading the input and writing
// the output. Run it as bench/pdfsign/run.sh (see bench/README.md).
//
//   quelvar-bench-pdfsign --key K --cert C [--nssdir D] [--engine-pin P [--helper H]] [--runs N] --work W file.pdf...
//   quelvar-bench-pdfsign --sign-once IN OUT KEY CERT     (one signing, used by the above)
//   quelvar-bench-pdfsign --engine-once IN OUT PIN        (the engine on a SoftHSM2 token named by
//                                                          HELPER_PKCS11_MODULES and SOFTHSM2_CONF)
//
// With --helper, the end-to-end row: a fresh helper binary per input (same
// token), POST /sign-pdf of the file over loopback with a blank time-stamp
// URL, wall time of each request from connect to the last byte of the
// download, and the helper's VmHWM after the runs. The helper serves on
// 127.0.0.1:5099: run.sh runs this program in a network namespace of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "bench/common/child_process.hpp"
#include "bench/common/echo_server.hpp"
#include "bench/common/mapped_input.hpp"
#include "bench/common/pem_signer.hpp"
#include "bench/common/stats.hpp"
#include "helper/app/layers.hpp"
#include "helper/pdfsign/engine.hpp"
#include "helper/pdfsign/pdf/pdf_layer.hpp"

namespace {

namespace pdf = quelvar::pdf;

using quelvar::bench::MappedInput;
using quelvar::bench::PemSigner;

// Writes a signed output as the helper sends it: the original bytes, here
// copied in the kernel like cp does (from `original` on another file
// system), then the update. 0, or 3 when it cannot be written.
int write_output(const MappedInput& input, const char* out_path, std::string_view original, std::string_view update) {
  int o = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0) return 3;
  const size_t size = input.size();
  loff_t from = 0;
  size_t left = size;
  while (left > 0) {
    ssize_t n = copy_file_range(input.fd(), &from, o, nullptr, left, 0);
    if (n <= 0) {
      if (write(o, original.data() + (size - left), left) != static_cast<ssize_t>(left)) return 3;
      break;
    }
    left -= static_cast<size_t>(n);
  }
  if (write(o, update.data(), update.size()) != static_cast<ssize_t>(update.size())) return 3;
  close(o);
  return 0;
}

// Reads the input through a read-only mapping (no copy), signs it, and
// writes the output as the helper sends it: the original bytes, here copied
// in the kernel like cp does, then the update.
int sign_once(const char* in, const char* out_path, const char* key, const char* cert) {
  const MappedInput input(in);
  if (!input.ok()) return 2;
  const std::string_view bytes = input.bytes();
  PemSigner signer(key, cert);
  auto doc = pdf::Document::open(bytes);
  pdf::StampStyle style;
  style.text = "Firmado digitalmente por:\n%(signer)s\nFecha: %(ts)s";
  style.font_size = 7;
  pdf::SignatureMeta meta{"Sig_1", "Firma digital", "Argentina", false};
  pdf::SignedPdf out;
  pdf::sign_document(*doc, meta, signer, nullptr, &style, {"Sig_1", 0, {315, 30, 565, 88}}, out);
  return write_output(input, out_path, bytes, out.update);
}

// The whole engine against a SoftHSM2 token: presence check, inventory, PIN
// flags, session and login, signature by the token, default stamp.
int engine_once(const char* in, const char* out_path, const char* pin_text, const char* fingerprint) {
  const MappedInput input(in);
  if (!input.ok()) return 2;
  const std::string pin = pin_text;
  quelvar::common::set_availability({true, true, true});  // all three layers are linked in
  quelvar::pdfsign::sign_pdf_args args{input.bytes(), pin};
  if (fingerprint && *fingerprint) args.cert_fingerprint = std::string(fingerprint);
  pdf::SignedPdf out = quelvar::pdfsign::_sign_pdf_bytes(args);
  return write_output(input, out_path, out.original, out.update);
}

using quelvar::bench::median;
using quelvar::bench::run_measured;
using quelvar::bench::Sample;

// ---- the end-to-end row over HTTP ----

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connect_helper() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5099);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

struct Exchange {
  int status = 0;  // the HTTP status, 0 when the exchange broke
  double sent_ms = 0, first_byte_ms = 0, done_ms = 0;  // since connect
};

// One POST /sign-pdf of the file (sent from the page cache with sendfile),
// the download (Content-Length bytes, as a browser reads it) written to
// `out`.
Exchange post_sign_pdf(const std::string& input, const std::string& out, const std::string& pin,
                       const std::string& fingerprint) {
  Exchange x;
  const int in = open(input.c_str(), O_RDONLY);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0) return x;
  const std::string b = "----quelvarbench7d2f";
  auto text_part = [&](const char* name, const std::string& value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string head_parts = text_part("pin", pin) + text_part("tsa_url", " ") +
                                 (fingerprint.empty() ? "" : text_part("cert_fingerprint", fingerprint)) + "--" + b +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pdf\"\r\n"
                                 "Content-Type: application/pdf\r\n\r\n";
  const std::string tail = "\r\n--" + b + "--\r\n";
  const size_t length = head_parts.size() + static_cast<size_t>(st.st_size) + tail.size();
  const std::string head = "POST /sign-pdf HTTP/1.1\r\nHost: 127.0.0.1:5099\r\nOrigin: http://127.0.0.1:5050\r\n"
                           "Content-Type: multipart/form-data; boundary=" + b + "\r\nContent-Length: " +
                           std::to_string(length) + "\r\nConnection: close\r\n\r\n" + head_parts;
  const auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(); };
  const int fd = connect_helper();
  if (fd >= 0 && write_all(fd, head.data(), head.size())) {
    off_t off = 0;
    while (off < st.st_size)
      if (sendfile(fd, in, &off, static_cast<size_t>(st.st_size - off)) <= 0) break;
    if (off == st.st_size && write_all(fd, tail.data(), tail.size())) {
      x.sent_ms = since();
      std::string got;
      std::vector<char> buf(1 << 20);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      size_t body_at = std::string::npos, left = 0;
      bool ok = o >= 0;
      for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (x.first_byte_ms == 0) x.first_byte_ms = since();
        const char* data = buf.data();
        size_t size = static_cast<size_t>(n);
        if (body_at == std::string::npos) {
          got.append(data, size);
          body_at = got.find("\r\n\r\n");
          if (body_at == std::string::npos) continue;
          if (got.rfind("HTTP/1.1 ", 0) == 0) x.status = std::atoi(got.c_str() + 9);
          const size_t cl = got.find("Content-Length: ");
          left = cl < body_at ? std::strtoull(got.c_str() + cl + 16, nullptr, 10) : SIZE_MAX;
          data = got.data() + body_at + 4;
          size = got.size() - body_at - 4;
        }
        size = std::min(size, left);
        ok = ok && write(o, data, size) == static_cast<ssize_t>(size);
        left -= size;
        if (left == 0) break;
      }
      x.done_ms = since();
      if (!ok || left != 0) x.status = 0;
      if (o >= 0) close(o);
    }
  }
  if (fd >= 0) close(fd);
  close(in);
  return x;
}

using quelvar::bench::vm_hwm_kib;

// The helper started with its output to /dev/null.
pid_t start_quiet_helper(const std::string& helper) {
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 1);
    dup2(fileno(null), 2);
    execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Whether the helper accepts a connection within 5 s.
bool helper_answers() {
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_helper();
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void stop_helper(pid_t pid) {
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
}

struct HttpRow {
  double median_ms = 0;
  double sent_ms = 0, first_byte_ms = 0;  // medians: upload done, first byte of the answer
  long hwm_kib = 0;
  int failed = 0;  // the last status other than 200, or -1 when the helper did not start
};

// A fresh helper (its output to /dev/null), `runs` signings of the input,
// then its peak RSS; the helper is ended by its pid.
HttpRow http_row(const std::string& helper, const std::string& input, const std::string& out, const std::string& pin,
                 const std::string& fingerprint, int runs) {
  HttpRow row;
  const pid_t pid = start_quiet_helper(helper);
  const bool up = helper_answers();
  std::vector<double> walls, sent, first;
  if (!up) row.failed = -1;
  for (int r = 0; up && r < runs; ++r) {
    unlink(out.c_str());
    const Exchange x = post_sign_pdf(input, out, pin, fingerprint);
    walls.push_back(x.done_ms);
    sent.push_back(x.sent_ms);
    first.push_back(x.first_byte_ms);
    if (x.status != 200) row.failed = x.status;
  }
  row.sent_ms = median(sent);
  row.first_byte_ms = median(first);
  row.hwm_kib = vm_hwm_kib(pid);
  stop_helper(pid);
  row.median_ms = walls.empty() ? 0 : median(walls);
  return row;
}

// A fresh helper, `uploads` POST /sign-pdf of the input at the same time
// (one thread each), then its peak RSS. `failed` counts the answers other
// than 200.
struct ConcurrentRow {
  double wall_ms = 0;
  long hwm_kib = 0;
  int failed = 0;
};
ConcurrentRow concurrent_row(const std::string& helper, const std::string& input, const std::string& work,
                             const std::string& pin, const std::string& fingerprint, int uploads) {
  ConcurrentRow row;
  const pid_t pid = start_quiet_helper(helper);
  const bool up = helper_answers();
  if (!up) {
    row.failed = uploads;
  } else {
    std::vector<int> status(static_cast<size_t>(uploads), 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < uploads; ++i)
      threads.emplace_back([&, i] {
        const std::string out = work + "/concurrent-" + std::to_string(i) + ".pdf";
        status[static_cast<size_t>(i)] = post_sign_pdf(input, out, pin, fingerprint).status;
        unlink(out.c_str());
      });
    for (auto& t : threads) t.join();
    row.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (int s : status) row.failed += s != 200;
  }
  row.hwm_kib = vm_hwm_kib(pid);
  stop_helper(pid);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--engine-once") == 0) {
    try {
      return engine_once(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    }
  }
  if (argc == 6 && std::strcmp(argv[1], "--sign-once") == 0) {
    try {
      return sign_once(argv[2], argv[3], argv[4], argv[5]);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    }
  }
  std::string key, cert, nssdir, work = "/tmp", engine_pin, helper, engine_fp, engine_ec_fp, concurrent;
  int runs = 5;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) key = argv[++i];
    else if (a == "--cert" && i + 1 < argc) cert = argv[++i];
    else if (a == "--nssdir" && i + 1 < argc) nssdir = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--engine-pin" && i + 1 < argc) engine_pin = argv[++i];
    else if (a == "--helper" && i + 1 < argc) helper = argv[++i];
    else if (a == "--engine-fp" && i + 1 < argc) engine_fp = argv[++i];
    else if (a == "--engine-ec-fp" && i + 1 < argc) engine_ec_fp = argv[++i];
    else if (a == "--concurrent" && i + 1 < argc) concurrent = argv[++i];
    else inputs.push_back(a);
  }
  if (key.empty() || cert.empty() || inputs.empty()) {
    std::cerr << "usage: quelvar-bench-pdfsign --key K --cert C [--nssdir D] [--runs N] --work W file.pdf...\n";
    return 2;
  }
  const std::string self = argv[0];
  bool goals_met = true;
  for (const auto& input : inputs) {
    struct stat st {};
    stat(input.c_str(), &st);
    const double input_mib = static_cast<double>(st.st_size) / 1048576.0;
    const std::string out = work + "/signed.pdf";
    struct Row {
      std::string name;
      std::vector<std::vector<std::string>> steps;  // run one after the other; times add, RSS is the largest
    };
    std::vector<Row> rows = {
        {"floor: openssl dgst -sha256 + cp", {{"openssl", "dgst", "-sha256", input}, {"cp", input, out}}},
        {"quelvar sign_document (stamp, in-memory key)", {{self, "--sign-once", input, out, key, cert}}},
        {"podofosign", {{"podofosign", "-in", input, "-out", out, "-cert", cert, "-pkey", key, "-digest", "SHA256"}}},
    };
    if (!engine_pin.empty()) {
      std::vector<std::string> once = {self, "--engine-once", input, out, engine_pin};
      if (!engine_fp.empty()) once.push_back(engine_fp);
      rows.insert(rows.begin() + 2, Row{"quelvar engine (SoftHSM2 token, default stamp)", {once}});
      // The same signature with the token's EC P-256 key (CKM_ECDSA over
      // SHA-256, the signature checked against the certificate).
      if (!engine_ec_fp.empty())
        rows.insert(rows.begin() + 3, Row{"quelvar engine, EC P-256 key (SoftHSM2)",
                                          {{self, "--engine-once", input, out, engine_pin, engine_ec_fp}}});
    }
    // poppler 22.12 cannot add /ETSI.CAdES.detached signatures: it makes
    // adbe.pkcs7.detached ones.
    if (!nssdir.empty())
      rows.push_back({"pdfsig -add-signature",
                      {{"pdfsig", "-nssdir", nssdir, "-nick", "bench", "-add-signature", input, out}}});
    std::printf("\n%s (%.1f MiB), median of %d runs\n", input.c_str(), input_mib, runs);
    std::printf("  %-46s %10s %14s %10s %10s\n", "", "wall ms", "peak RSS MiB", "x floor", "RSS/input");
    double floor_ms = 0, engine_ms = 0;
    for (const auto& row : rows) {
      std::vector<double> walls;
      long rss = 0;
      int failed = 0;
      for (int r = 0; r < runs; ++r) {
        unlink(out.c_str());
        double wall = 0;
        for (const auto& step : row.steps) {
          Sample s = run_measured(step);
          wall += s.wall_ms;
          rss = std::max(rss, s.rss_kib);
          if (s.status != 0) failed = s.status;
        }
        walls.push_back(wall);
      }
      const double ms = median(walls);
      if (floor_ms == 0) floor_ms = ms;
      if (row.name.rfind("quelvar engine", 0) == 0 && !failed) engine_ms = ms;
      const double rss_mib = static_cast<double>(rss) / 1024.0;
      std::printf("  %-46s %10.1f %14.1f %10.2f %10.2f%s\n", row.name.c_str(), ms, rss_mib, ms / floor_ms,
                  rss_mib / input_mib, failed ? ("  (exit " + std::to_string(failed) + ")").c_str() : "");
      if (row.name.rfind("quelvar sign_document", 0) == 0) {
        const bool time_ok = ms <= 1.3 * floor_ms, rss_ok = rss_mib <= 1.5 * input_mib + 20;
        std::printf("  goals: time <= 1.3 x floor %s; peak RSS <= 1.5 x input + 20 MiB (%.1f) %s\n",
                    time_ok ? "met" : "MISSED", 1.5 * input_mib + 20, rss_ok ? "met" : "MISSED");
        goals_met = goals_met && time_ok && rss_ok && !failed;
      }
    }
    if (!helper.empty() && !engine_pin.empty()) {
      // The floor of any HTTP path: the same request to a server that only
      // reads it and sends its body back.
      std::vector<double> echoes;
      {
        quelvar::bench::LoopbackEcho echo_server;
        for (int r = 0; r < runs; ++r) echoes.push_back(post_sign_pdf(input, out, engine_pin, engine_fp).done_ms);
      }
      const double echo_ms = median(echoes);
      std::printf("  %-46s %10.1f\n", "loopback echo: the same request's body back", echo_ms);
      const HttpRow h = http_row(helper, input, out, engine_pin, engine_fp, runs);
      const double rss_mib = static_cast<double>(h.hwm_kib) / 1024.0;
      std::printf("  %-46s %10.1f %14.1f %10.2f %10.2f%s\n", "quelvar helper, POST /sign-pdf (SoftHSM2)",
                  h.median_ms, rss_mib, h.median_ms / floor_ms, rss_mib / input_mib,
                  h.failed ? ("  (status " + std::to_string(h.failed) + ")").c_str() : "");
      std::printf("  %-46s upload done %.1f ms, first byte of the answer %.1f ms\n", "", h.sent_ms, h.first_byte_ms);
      const bool time_ok = engine_ms > 0 && h.median_ms <= 2.0 * engine_ms;
      const bool rss_ok = rss_mib <= 2.5 * input_mib + 20;
      std::printf("  goals: time <= 2 x engine (%.2f x) %s; peak RSS <= 2.5 x input + 20 MiB (%.1f) %s\n",
                  engine_ms > 0 ? h.median_ms / engine_ms : 0.0, time_ok ? "met" : "MISSED",
                  2.5 * input_mib + 20, rss_ok ? "met" : "MISSED");
      goals_met = goals_met && time_ok && rss_ok && !h.failed;
      std::printf("  against the echo: %.2f x (echo + engine) (goal <= 1.3)\n",
                  engine_ms > 0 ? h.median_ms / (echo_ms + engine_ms) : 0.0);
    }
  }
  if (!concurrent.empty() && !helper.empty() && !engine_pin.empty()) {
    constexpr int uploads = 8;
    struct stat st {};
    stat(concurrent.c_str(), &st);
    const double input_mib = static_cast<double>(st.st_size) / 1048576.0;
    const ConcurrentRow c = concurrent_row(helper, concurrent, work, engine_pin, engine_fp, uploads);
    const double rss_mib = static_cast<double>(c.hwm_kib) / 1024.0;
    std::printf("\n%s (%.1f MiB), %d POST /sign-pdf at once, one run\n", concurrent.c_str(), input_mib, uploads);
    std::printf("  %-46s %10s %14s %10s\n", "", "wall ms", "peak RSS MiB", "failed");
    std::printf("  %-46s %10.1f %14.1f %10d\n", "quelvar helper, concurrent uploads (SoftHSM2)", c.wall_ms, rss_mib,
                c.failed);
    const bool ok = rss_mib <= 1536 && c.failed == 0;
    std::printf("  goals: helper peak RSS <= 1.5 GiB, every upload signed: %s\n", ok ? "met" : "MISSED");
    goals_met = goals_met && ok;
  }
  return goals_met ? 0 : 1;
}
