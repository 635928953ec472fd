// The signature report of a large PDF with several signatures, side by side
// with pdfsig on the same file. Each row is a whole process started by this
// program and awaited with wait4: wall time and peak RSS (ru_maxrss) include
// reading the input. Run it as bench/pdfsign/run-verify.sh (see
// bench/pdfsign/README.md).
//
//   quelvar-bench-verify --make IN OUT KEY CERT N   (signs IN N times, one revision each)
//   quelvar-bench-verify --report-once FILE         (prints the report's JSON)
//   quelvar-bench-verify --open-once FILE           (opens FILE for signing, as /sign-pdf does)
//   quelvar-bench-verify --runs N FILE... [--refused FILE]...
//                                                   (the rows for each file; a refused file must be refused
//                                                    by both the report and signing, within its bytes)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/common/child_process.hpp"
#include "bench/common/mapped_input.hpp"
#include "bench/common/pem_signer.hpp"
#include "bench/common/stats.hpp"
#include "helper/pdfsign/pdf/pdf_layer.hpp"
#include "helper/pdfsign/verify.hpp"

namespace {

namespace pdf = quelvar::pdf;

using quelvar::bench::MappedInput;
using quelvar::bench::PemSigner;
using quelvar::bench::run_measured;
using quelvar::bench::Sample;

using quelvar::bench::read_file;

// Each round signs the result of the previous one, so later signatures cover the earlier
// revisions. With n = 0 the input is written out unchanged.
int make(const char* in, const char* out_path, const char* key, const char* cert, int n) {
  PemSigner signer(key, cert);
  std::string bytes = read_file(in);
  if (bytes.empty()) return 2;
  pdf::StampStyle style;
  style.text = "Firmado digitalmente por:\n%(signer)s\nFecha: %(ts)s";
  style.font_size = 7;
  for (int i = 0; i < n; ++i) {
    auto doc = pdf::Document::open(bytes);
    const std::string name = "Sig_" + std::to_string(i + 1);
    pdf::SignatureMeta meta{name, "Firma digital", "Argentina", false};
    pdf::SignedPdf out;
    // Stacks the stamps upwards on the same page without overlap: each is 58 high with a gap of 4,
    // so i = 0 spans 30 to 88 and i = 1 spans 92 to 150.
    const double y = 30 + 62.0 * i;
    pdf::sign_document(*doc, meta, signer, nullptr, &style, {name, 0, {315, y, 565, y + 58}}, out);
    std::string update = std::move(out.update);
    // Appending may reallocate bytes, so the document opened on it is destroyed first; the update
    // has already been moved out.
    doc.reset();
    bytes += update;
  }
  std::ofstream(out_path, std::ios::binary) << bytes;
  return 0;
}

// Maps the file read-only (no copy), as the helper holds the request body.
int report_once(const char* path) {
  const MappedInput input(path);
  if (!input.ok()) return 2;
  int status = 0;
  try {
    auto report = quelvar::pdfsign::pdf_signature_report(input.bytes());
    std::cout << report.dump(1) << std::endl;
  } catch (const quelvar::pdfsign::VerifyRefused& e) {
    std::cout << e.what() << "\n" << e.detail() << std::endl;
    status = 3;
  }
  return status;
}

// Opens the file through the PDF layer for an update, as signing does first.
int open_once(const char* path) {
  std::string bytes = read_file(path);
  if (bytes.empty()) return 2;
  try {
    auto doc = pdf::Document::open(bytes);
  } catch (const pdf::PdfError& e) {
    std::cout << e.what() << std::endl;
    return 3;
  }
  return 0;
}

struct Row {
  double median_ms = 0;
  double rss_mib = 0;
  bool failed = false;
  int status = 0;  // of the last run
};

Row measure(const std::vector<std::string>& argv, int runs) {
  std::vector<double> walls;
  Row row;
  for (int i = 0; i < runs; ++i) {
    Sample s = run_measured(argv);
    row.failed = row.failed || s.status != 0;
    row.status = s.status;
    walls.push_back(s.wall_ms);
    row.rss_mib = std::max(row.rss_mib, static_cast<double>(s.rss_kib) / 1024.0);
  }
  row.median_ms = quelvar::bench::median(walls);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 7 && std::strcmp(argv[1], "--make") == 0) return make(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]));
    if (argc == 3 && std::strcmp(argv[1], "--report-once") == 0) return report_once(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--open-once") == 0) return open_once(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  int runs = 5;
  std::vector<std::string> inputs, refused;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--refused" && i + 1 < argc) refused.push_back(argv[++i]);
    else inputs.push_back(a);
  }
  if (inputs.empty() && refused.empty()) {
    std::cerr << "usage: quelvar-bench-verify --runs N file.pdf...\n";
    return 2;
  }
  bool goals_met = true;
  std::printf("| Input | Row | wall ms | peak RSS MiB | x pdfsig | RSS / input |\n");
  std::printf("|---|---|---:|---:|---:|---:|\n");
  for (const auto& input : inputs) {
    struct stat st {};
    stat(input.c_str(), &st);
    const double mib = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
    Row ours = measure({argv[0], "--report-once", input}, runs);
    Row theirs = measure({"pdfsig", input}, runs);
    const std::string name = input.substr(input.find_last_of('/') + 1);
    std::printf("| %s (%.1f MiB) | pdfsig | %.1f | %.1f | 1.00 | %.2f |\n", name.c_str(), mib, theirs.median_ms,
                theirs.rss_mib, theirs.rss_mib / mib);
    std::printf("| | quelvar report | %.1f | %.1f | %.2f | %.2f |%s\n", ours.median_ms, ours.rss_mib,
                ours.median_ms / theirs.median_ms, ours.rss_mib / mib, ours.failed ? " FAILED" : "");
    const bool time_ok = ours.median_ms <= 1.5 * theirs.median_ms;
    const bool rss_ok = ours.rss_mib <= 1.5 * mib + 20;
    goals_met = goals_met && time_ok && rss_ok && !ours.failed;
    std::printf("\ngoal time <= 1.5 x pdfsig: %s; goal peak RSS <= %.1f MiB: %s\n\n", time_ok ? "met" : "MISSED",
                1.5 * mib + 20, rss_ok ? "met" : "MISSED");
  }
  // Files that declare more than their bytes can back: refused by both
  // roads, each within 3 x the file + 64 MiB.
  for (const auto& input : refused) {
    struct stat st {};
    stat(input.c_str(), &st);
    const double mib = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
    const std::string name = input.substr(input.find_last_of('/') + 1);
    Row theirs = measure({"pdfsig", input}, runs);
    Row report = measure({argv[0], "--report-once", input}, runs);
    Row open = measure({argv[0], "--open-once", input}, runs);
    std::printf("| %s (%.2f MiB) | pdfsig | %.1f | %.1f | 1.00 | %.2f |\n", name.c_str(), mib, theirs.median_ms,
                theirs.rss_mib, theirs.rss_mib / mib);
    std::printf("| | quelvar report (refuses) | %.1f | %.1f | %.2f | %.2f |%s\n", report.median_ms, report.rss_mib,
                report.median_ms / theirs.median_ms, report.rss_mib / mib, report.status == 3 ? "" : " NOT REFUSED");
    std::printf("| | quelvar signing's open (refuses) | %.1f | %.1f | %.2f | %.2f |%s\n", open.median_ms, open.rss_mib,
                open.median_ms / theirs.median_ms, open.rss_mib / mib, open.status == 3 ? "" : " NOT REFUSED");
    const double limit = 3 * mib + 64;
    const bool ok = report.status == 3 && open.status == 3 && report.rss_mib <= limit && open.rss_mib <= limit;
    goals_met = goals_met && ok;
    std::printf("\ngoal: refused by both, peak RSS <= %.1f MiB: %s\n\n", limit, ok ? "met" : "MISSED");
  }
  return goals_met ? 0 : 1;
}
