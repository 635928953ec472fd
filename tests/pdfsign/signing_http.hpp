// The real helper binary for the signing endpoints' tests: started on a
// module, and a multipart POST with the parts of its answer a test reads.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_support.hpp"
#include "support/pdf_objects.hpp"
#include "support/testsupport.hpp"

namespace quelvar::signtest {

inline const std::string HELPER_ORIGIN = "http://127.0.0.1:5050";

inline std::unique_ptr<testsupport::HelperProcess> start_signing_helper(const std::string& modules,
                                                                        std::map<std::string, std::string> env = {}) {
  env.emplace("HELPER_PKCS11_MODULES", modules);
  auto h = std::make_unique<testsupport::HelperProcess>(QUELVAR_HELPER_BIN, env);
  EXPECT_TRUE(h->wait_until_listening()) << h->output();
  return h;
}

struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json json_body;
  std::string content_type, disposition;
  std::string stamp;  // X-Quelvar-Stamp
};

inline Reply post_form(const std::string& path, const httplib::MultipartFormDataItems& items, int read_timeout_s) {
  httplib::Client c("127.0.0.1", 5099);
  c.set_read_timeout(read_timeout_s);
  auto r = c.Post(path, {{"Origin", HELPER_ORIGIN}}, items);
  if (!r) return {};
  return {r->status,
          r->body,
          nlohmann::json::parse(r->body, nullptr, false),
          r->get_header_value("Content-Type"),
          r->get_header_value("Content-Disposition"),
          r->get_header_value("X-Quelvar-Stamp")};
}

inline httplib::MultipartFormData text_part(const std::string& name, const std::string& value) {
  return {name, value, "", ""};
}

// Appends the fields to a signing form; without a "tsa_url" among them, the
// blank one given (no time-stamp, never the network).
inline void add_fields(httplib::MultipartFormDataItems& items,
                       const std::vector<std::pair<std::string, std::string>>& fields, const std::string& blank_tsa) {
  bool tsa = false;
  for (const auto& [k, v] : fields) {
    tsa = tsa || k == "tsa_url";
    items.push_back(text_part(k, v));
  }
  if (!tsa) items.push_back(text_part("tsa_url", blank_tsa));
}

// One page that a link annotation covers whole: no room for a visible stamp.
inline std::string page_covered_by_a_link() {
  return testsupport::pdf_of_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Annots [4 0 R] >>",
      "<< /Type /Annot /Subtype /Link /Rect [0 0 595 842] /Border [0 0 0] >>",
  });
}

// A form the endpoint refuses with 400 and `error` before it reaches the token.
struct Refusal {
  std::string what;
  httplib::MultipartFormDataItems items;
  std::string error;
};

// Posts each refusal's form through `post` and checks the 400 reply: a
// reason word (the reason table's business) and the refusal's sentence.
template <typename Post>
void expect_refusals(Post&& post, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    Reply r = post(c.items);
    EXPECT_EQ(r.status, 400) << c.what;
    nlohmann::json body = r.json_body;
    EXPECT_TRUE(body.value("reason", nlohmann::json()).is_string()) << c.what;
    body.erase("reason");
    EXPECT_EQ(body, nlohmann::json({{"ok", false}, {"error", c.error}})) << c.what << ": " << r.body;
  }
}

// The fake module with one signing certificate ("Ana Pérez", CKA_ID a1),
// the helper on it, and a one-page PDF.
class FakeSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.add_cert(1, cert_, "a1", "Firma");
    helper_ = start_signing_helper(testsupport::FakeModule::module_path());
  }
  testsupport::IssuedCert cert_ = testsupport::issue_cert({.cn = "Ana Pérez"});
  testsupport::FakeModule fake_;
  std::unique_ptr<testsupport::HelperProcess> helper_;
  const std::string pdf_ = make_pdf(1);
};

// The archive as an independent reader sees it: Python's zipfile checks
// every entry's CRC and gives the names in order.
struct Unzipped {
  std::vector<std::string> names;
  std::map<std::string, std::string> files;
  std::string problem;  // "" when the archive reads cleanly
};

inline Unzipped unzip(const std::string& zip) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("a.zip"), zip);
  const std::string script =
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "bad = z.testzip()\n"
      "if bad: sys.exit('bad entry ' + bad)\n"
      "names = z.namelist()\n"
      "for i, n in enumerate(names):\n"
      "    open(sys.argv[2] + '/' + str(i), 'wb').write(z.read(n))\n"
      "print(json.dumps(names))\n";
  testsupport::CommandResult r = testsupport::run_command({"python3", "-c", script, dir.file("a.zip"), dir.path()});
  Unzipped u;
  if (r.exit_code != 0) {
    u.problem = r.output;
    return u;
  }
  for (const auto& n : nlohmann::json::parse(r.output)) u.names.push_back(n.get<std::string>());
  for (size_t i = 0; i < u.names.size(); ++i) u.files[u.names[i]] = testsupport::read_file(dir.file(std::to_string(i)));
  return u;
}

}  // namespace quelvar::signtest
