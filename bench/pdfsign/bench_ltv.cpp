// Long-term validation data on a large PDF: the signing engine on a SoftHSM2
// token at B-T, B-LT and B-LTA, with the test time-stamp service and a test
// PKI's OCSP responder, caIssuers and CRL on loopback. Each signing is a
// whole process awaited with wait4 (median wall time, largest ru_maxrss);
// then the validation data's gathering alone, in this process, on the B-T
// output's signature: what the responders' round trips cost. Run it as
// bench/pdfsign/run-ltv.sh (see bench/pdfsign/README.md).
//
//   quelvar-bench-ltv --pin P --tsa URL --ca-bundle ROOT.pem [--runs N] --work W file.pdf
//   quelvar-bench-ltv --sign-once IN OUT PIN TSA LEVEL   (one signing; exit 4 when LEVEL is not reached)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/child_process.hpp"
#include "bench/common/mapped_input.hpp"
#include "bench/common/stats.hpp"
#include "helper/app/layers.hpp"
#include "helper/pdfsign/engine.hpp"
#include "helper/pdfsign/pdf/ltv.hpp"
#include "helper/pdfsign/pdf/pdf_layer.hpp"

namespace {

namespace pdf = quelvar::pdf;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The engine as /sign-pdf runs it at `level`; the output written as the
// helper sends it (the original, then the updates).
int sign_once(const char* in, const char* out_path, const char* pin_text, const char* tsa, const char* level) {
  const quelvar::bench::MappedInput input(in);
  if (!input.ok()) return 2;
  const std::string pin = pin_text;
  quelvar::common::set_availability({true, true, true});  // all three layers are linked in
  quelvar::pdfsign::sign_pdf_args args{input.bytes(), pin};
  args.tsa_url = std::string(tsa);
  args.level = level;
  quelvar::pdfsign::LevelReached reached;
  const pdf::SignedPdf out = quelvar::pdfsign::_sign_pdf_bytes(args, &reached);
  const int o = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || !write_all(o, out.original) || !write_all(o, out.update)) return 3;
  close(o);
  if (reached.level != level) {
    std::cerr << "reached " << reached.level << " (" << reached.reason << ")\n";
    return 4;
  }
  return 0;
}

using quelvar::bench::median;

using quelvar::bench::read_file;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--sign-once") == 0) {
    try {
      return sign_once(argv[2], argv[3], argv[4], argv[5], argv[6]);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    }
  }
  std::string pin, tsa, bundle, work = "/tmp", input;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pin" && i + 1 < argc) pin = argv[++i];
    else if (a == "--tsa" && i + 1 < argc) tsa = argv[++i];
    else if (a == "--ca-bundle" && i + 1 < argc) bundle = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
    else input = a;
  }
  if (pin.empty() || tsa.empty() || bundle.empty() || input.empty()) {
    std::cerr << "usage: quelvar-bench-ltv --pin P --tsa URL --ca-bundle ROOT.pem [--runs N] --work W file.pdf\n";
    return 2;
  }
  struct stat st {};
  stat(input.c_str(), &st);
  const double input_mib = static_cast<double>(st.st_size) / 1048576.0;
  std::printf("\n%s (%.1f MiB), median of %d runs\n", input.c_str(), input_mib, runs);
  std::printf("  %-46s %10s %14s %10s\n", "", "wall ms", "peak RSS MiB", "x B-T");
  struct Level {
    const char* name;
    double ms = 0, rss_mib = 0;
    int failed = 0;
  };
  Level levels[] = {{"B-T"}, {"B-LT"}, {"B-LTA"}};
  const std::string bt_out = work + "/signed-B-T.pdf";
  for (Level& l : levels) {
    const std::string out = work + "/signed-" + l.name + ".pdf";
    std::vector<double> walls;
    long rss = 0;
    for (int r = 0; r < runs; ++r) {
      const quelvar::bench::Sample s =
          quelvar::bench::run_measured({argv[0], "--sign-once", input, out, pin, tsa, l.name});
      walls.push_back(s.wall_ms);
      rss = std::max(rss, s.rss_kib);
      if (s.status != 0) l.failed = s.status;
    }
    l.ms = median(walls);
    l.rss_mib = static_cast<double>(rss) / 1024.0;
    std::printf("  %-46s %10.1f %14.1f %10.2f%s\n", (std::string("quelvar engine at ") + l.name).c_str(), l.ms,
                l.rss_mib, l.ms / levels[0].ms, l.failed ? ("  (exit " + std::to_string(l.failed) + ")").c_str() : "");
  }

  // The fetches alone: the B-T output's signature, its chains and answers
  // gathered as B-LT gathers them (every run asks the responders again).
  const std::string signed_bt = read_file(bt_out);
  const auto last = pdf::last_timestamp(signed_bt);
  std::vector<double> gathers;
  bool complete = last.has_value();
  if (last) {
    pdf::LtvSources sources;
    sources.certs_der = pdf::read_pem_bundle(bundle);
    sources.allow_loopback = true;
    for (int r = 0; r < runs; ++r) {
      const auto start = std::chrono::steady_clock::now();
      const pdf::ValidationData data = pdf::gather_validation_data(last->contents, sources, last->time);
      gathers.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      complete = complete && data.complete;
    }
  }
  const double rt = median(gathers);
  std::printf("  %-46s %10.1f%s\n", "validation data alone (the round trips)", rt, complete ? "" : "  (incomplete)");

  const Level& bt = levels[0];
  const Level& lt = levels[1];
  const bool time_ok = lt.ms <= 1.3 * bt.ms + rt, rss_ok = lt.rss_mib <= bt.rss_mib + 20;
  std::printf("  goals: B-LT <= 1.3 x B-T + round trips (%.1f ms) %s; peak RSS <= B-T + 20 MiB (%.1f) %s\n",
              1.3 * bt.ms + rt, time_ok ? "met" : "MISSED", bt.rss_mib + 20, rss_ok ? "met" : "MISSED");
  const bool ok = time_ok && rss_ok && complete && !bt.failed && !lt.failed && !levels[2].failed;
  return ok ? 0 : 1;
}
