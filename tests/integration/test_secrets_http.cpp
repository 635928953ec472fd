// No secret outlives its request: every endpoint is called once with a known
// PIN and known content, and then every line the helper wrote, every reply
// (body and header fields) and the helper's memory are searched for the PIN,
// the content keys and the plaintext.
//
// Two runs: the installed (packaged) program on a SoftHSM2 token for the
// endpoints that sign, seal or answer without a token, with its log file;
// the development program on the fake module for the unwraps (SoftHSM2 2.6
// cannot unwrap with RSA-OAEP-SHA-256), with its console output. The fake
// module holds only the PIN's SHA-256 and wipes what it decrypts, and
// SoftHSM2 keeps no copy of the PIN, so whatever the scan finds is the
// helper's own. Freed memory counts: the sanitizer build keeps freed blocks
// aside for a while, so there the scan sees every copy freed unwiped.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "helper/app/layers.hpp"
#include "helper/encbox/container.hpp"
#include "encbox/encbox_support.hpp"
#include "http_fixture.hpp"
#include "raw_http.hpp"
#include "support/fake_module.hpp"
#include "support/memory_scan.hpp"
#include "support/pdf_objects.hpp"
#include "support/softhsm.hpp"
#include "support/test_ca.hpp"

using namespace quelvar;
using namespace quelvar::itest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace eb = quelvar::encbox;
namespace ts = quelvar::testsupport;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Long enough that no string keeps it inline and that its tail is
// distinctive on its own, with a character that JSON text escapes.
const std::string kPin = "Qv\"7-pin-secreto-90417-cola-KMWZRTBXJQ";

std::string hex_of(std::string_view bytes) {
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
  }
  return out;
}

// A freed block's first 16 bytes hold the allocator's own links (glibc's
// tcache, the sanitizer's quarantine): a secret that began such a block is
// found by what follows them.
ts::Needle tail_of(const ts::Needle& n) { return {n.name + " (but its first 16 bytes)", n.bytes.substr(16)}; }

// The forms in which a secret can lie in the helper: the bytes themselves,
// and the text forms a request, a reply or a log line would give them.
std::vector<ts::Needle> pin_needles() {
  const std::string json_text = json(kPin).dump();
  const ts::Needle raw{"PIN", kPin}, text{"PIN as JSON text", json_text.substr(1, json_text.size() - 2)};
  return {raw, text, tail_of(raw), tail_of(text)};
}
std::vector<ts::Needle> key_needles(const std::string& what, const std::string& key) {
  const ts::Needle raw{what, key};
  return {raw, tail_of(raw), {what + " (base64)", eb::base64_encode(key)}, {what + " (hex)", hex_of(key)}};
}
std::vector<ts::Needle> content_needles(const std::string& what, const std::string& marker) {
  const ts::Needle raw{what, marker};
  return {raw, tail_of(raw), {what + " (hex)", hex_of(marker)}};
}

// A one-page PDF whose page content, uncompressed, shows `marker`.
std::string pdf_showing(const std::string& marker) {
  const std::string content = "BT /F1 18 Tf 72 720 Td (" + marker + ") Tj ET\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  return quelvar::testsupport::pdf_of_objects(objects, "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
}

// The content key of a container, recovered with one recipient's own key.
std::string content_key_of(const std::string& container, const ts::IssuedCert& holder) {
  const eb::ContainerView v = eb::parse_container(container);
  for (const auto& r : v.header["recipients"])
    if (r["fingerprint"] == holder.fingerprint)
      return quelvar::encboxtest::unwrap_with_pem(holder.key_pem_path,
                                                  eb::base64_decode(r["wrapped_key_b64"].get<std::string>(), "w"));
  return {};
}

std::string opened_with(const std::string& container, const std::string& key) {
  const eb::ContainerView v = eb::parse_container(container);
  eb::Key k{};
  if (key.size() != k.size()) return {};
  std::copy(key.begin(), key.end(), k.begin());
  return eb::open_with_key(v, k).str();
}

// A container sealed under a content key of the test's own choosing.
std::string sealed_under(const std::string& key, const std::string& content, const ts::IssuedCert& recipient,
                         const std::string& filename) {
  eb::testing::SealSeams seams;
  seams.key.emplace();
  if (key.size() != seams.key->size()) throw std::invalid_argument("a content key is 32 bytes");
  std::copy(key.begin(), key.end(), seams.key->begin());
  const ordered_json recipients = ordered_json::array(
      {{{"cert_der_b64", recipient.der_b64}, {"common_name", recipient.spec.cn}, {"fingerprint", recipient.fingerprint}}});
  return eb::testing::encrypt_with_seams(content, recipients, filename, std::nullopt, seams).str();
}

httplib::MultipartFormData file_part(const std::string& content, const std::string& filename) {
  return {"file", content, filename, "application/octet-stream"};
}
httplib::MultipartFormData text_part(const std::string& name, const std::string& value) { return {name, value, "", ""}; }

httplib::Result post_form(const std::string& path, const httplib::MultipartFormDataItems& items) {
  return client().Post(path.c_str(), origin(kAllowed), items);
}

// What one endpoint answered: the status, the header fields and the body.
struct Answer {
  std::string endpoint;
  int status = 0;
  std::string head;
  std::string body;
};

Answer answer_of(const std::string& endpoint, const httplib::Result& r) {
  Answer a;
  a.endpoint = endpoint;
  if (!r) return a;
  a.status = r->status;
  for (const auto& [name, value] : r->headers) a.head += name + ": " + value + "\n";
  a.body = r->body;
  return a;
}

// The needles of a run and what it has seen so far, with a memory scan after
// every request.
class SecretsRun {
 public:
  explicit SecretsRun(ts::HelperProcess& helper) : helper_(helper) {}

  void add(const std::vector<ts::Needle>& needles, const std::string& allowed_in = {}) {
    for (const auto& n : needles) {
      if (std::any_of(needles_.begin(), needles_.end(), [&](const ts::Needle& m) { return m.bytes == n.bytes; })) continue;
      needles_.push_back(n);
      allowed_in_.push_back(allowed_in);
    }
  }

  // The answer is searched for every needle but those that belong in it;
  // then, once the request has ended, the helper's memory for all of them.
  void check(const Answer& a) {
    SCOPED_TRACE(a.endpoint);
    for (size_t i = 0; i < needles_.size(); ++i) {
      const auto& n = needles_[i];
      EXPECT_EQ(a.head.find(n.bytes), std::string::npos) << n.name << " in the header fields of " << a.endpoint;
      if (allowed_in_[i] != a.endpoint) {
        EXPECT_EQ(a.body.find(n.bytes), std::string::npos) << n.name << " in the reply of " << a.endpoint;
      }
    }
    // The connection's thread lets go of the request once the reply is out;
    // what it still holds a moment later is a copy left behind.
    std::vector<ts::MemoryHit> hits;
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    do {
      std::this_thread::sleep_for(200ms);
      hits = ts::scan_memory(helper_.pid(), needles_);
    } while (!hits.empty() && std::chrono::steady_clock::now() < give_up);
    EXPECT_TRUE(hits.empty()) << "the helper's memory after " << a.endpoint << ":\n" << ts::describe(hits);
  }

  void check_lines(const std::string& where, const std::string& text) {
    for (const auto& n : needles_) EXPECT_EQ(text.find(n.bytes), std::string::npos) << n.name << " in " << where;
  }

 private:
  ts::HelperProcess& helper_;
  std::vector<ts::Needle> needles_;
  std::vector<std::string> allowed_in_;
};

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { common::set_availability({true, true, true}); }

  // A fake token that holds only the PIN's hash, so the module itself keeps
  // no copy of the PIN in the helper's memory.
  static json fake_token_config() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(kPin.data(), kPin.size(), md, &n, EVP_sha256(), nullptr);
    const std::string pin_hash = hex_of(std::string_view(reinterpret_cast<const char*>(md), n));
    return json{{"slots", json::array({json{{"id", 1}, {"label", "Quelvar Secretos"}, {"pin_sha256", pin_hash}}})}};
  }

  ts::IssuedCert signer_ = ts::issue_cert({.cn = "Ana Secreta"});
  ts::IssuedCert outsider_ = ts::issue_cert({.cn = "Carla Externa"});
};

}  // namespace

// /status, /slots, /certs, /sign-challenge, /sign-pdf, /sign-pdf-batch,
// /encrypt, /sign-and-encrypt and /shutdown, on a SoftHSM2 token, by the packaged
// program that writes a log file.
TEST_F(Secrets, SigningAndSealingLeaveNothingBehind) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  hsm.add_token("Quelvar Secretos", kPin);
  hsm.import("Quelvar Secretos", kPin, signer_, "01", "Firma");

  ts::TempDir root;
  fs::create_directories(root.file("program"));
  const std::string exe = root.file("program/quelvar-helper");
  fs::copy_file(QUELVAR_HELPER_PACKAGED_BIN, exe);
  const fs::path log_path = fs::path(root.file("appdata")) / "Quelvar" / "logs" / "helper.log";
  auto h = start_helper({{"LOCALAPPDATA", root.file("appdata")}, {"HELPER_PKCS11_MODULES", ts::SoftHsm::module_path()}},
                        exe);
  SecretsRun run(*h);
  run.add(pin_needles());

  const std::string recipients = json::array({{{"cert_der_b64", outsider_.der_b64}, {"common_name", "Carla"}}}).dump();
  for (const char* path : {"/status", "/slots", "/certs"}) run.check(answer_of(path, client().Get(path, origin(kAllowed))));

  {
    // The page's nonce, as long as the web application makes it.
    const std::string body = json{{"nonce", std::string(64, 'n')}, {"pin", kPin}, {"cert_fingerprint", signer_.fingerprint}}.dump();
    const Answer a = answer_of("/sign-challenge", client().Post("/sign-challenge", origin(kAllowed), body, "application/json"));
    ASSERT_EQ(a.status, 200) << a.body;
    run.check(a);
  }
  {
    const std::string marker = "QVSECRETO-firma-pdf-8c41d2";
    run.add(content_needles("the document of /sign-pdf", marker), "/sign-pdf");
    const Answer a = answer_of("/sign-pdf", post_form("/sign-pdf",
                                                          {file_part(pdf_showing(marker), "contrato.pdf"),
                                                           text_part("pin", kPin), text_part("tsa_url", " ")}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(marker), std::string::npos) << "the signed document is the reply";
    run.check(a);
  }
  {
    // A batch: two documents signed in one login, answered as one archive
    // laid over the request body.
    const std::string marker1 = "QVSECRETO-lote-uno-41a9c7", marker2 = "QVSECRETO-lote-dos-7d03be";
    run.add(content_needles("the first document of /sign-pdf-batch", marker1), "/sign-pdf-batch");
    run.add(content_needles("the second document of /sign-pdf-batch", marker2), "/sign-pdf-batch");
    const Answer a = answer_of("/sign-pdf-batch", post_form("/sign-pdf-batch",
                                                            {file_part(pdf_showing(marker1), "uno.pdf"),
                                                             file_part(pdf_showing(marker2), "dos.pdf"),
                                                             text_part("pin", kPin), text_part("tsa_url", " ")}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(marker2), std::string::npos) << "the signed documents are the reply";
    run.check(a);
  }
  {
    const std::string content = "QVSECRETO-contenido-encrypt-5e1f9a " + std::string(100000, 'c');
    run.add(content_needles("the content of /encrypt", content.substr(0, 34)));
    const Answer a = answer_of("/encrypt", post_form("/encrypt",
                                                         {file_part(content, "datos.bin"),
                                                          text_part("recipients_json", recipients)}));
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string key = content_key_of(a.body, outsider_);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(opened_with(a.body, key), content);
    run.add(key_needles("the content key of /encrypt", key));
    run.check(a);
  }
  {
    const std::string marker = "QVSECRETO-firma-y-sello-3b77e0";
    run.add(content_needles("the document of /sign-and-encrypt", marker));
    const Answer a = answer_of("/sign-and-encrypt",
                               post_form("/sign-and-encrypt",
                                             {file_part(pdf_showing(marker), "contrato.pdf"), text_part("pin", kPin),
                                              text_part("tsa_url", " "), text_part("recipients_json", recipients)}));
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string key = content_key_of(a.body, outsider_);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_NE(opened_with(a.body, key).find(marker), std::string::npos);
    run.add(key_needles("the content key of /sign-and-encrypt", key));
    run.check(a);
  }

  run.check_lines("the log file", ts::read_file(log_path.string()));
  run.check_lines("the console", h->output());
  struct stat st{};
  ASSERT_EQ(stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const Answer bye = answer_of("/shutdown", client().Post("/shutdown", origin(kAllowed), "", "text/plain"));
  EXPECT_EQ(bye.status, 200);
  run.check_lines("the reply of /shutdown", bye.head + bye.body);
  EXPECT_EQ(h->wait_exit(3s), 0);
  run.check_lines("the log file at the end", ts::read_file(log_path.string()));
}

// /decrypt and /decrypt-sign-encrypt, on the fake module, by the
// development program that writes to its console.
TEST_F(Secrets, UnwrappingLeavesNothingBehind) {
  ts::FakeModule fake(fake_token_config());
  fake.add_cert(1, signer_, "01", "Firma");
  auto h = start_helper({{"HELPER_PKCS11_MODULES", ts::FakeModule::module_path()}});
  SecretsRun run(*h);
  run.add(pin_needles());

  {
    const std::string key = "QVclave-decrypt-Zk3Lm9Pq2Rs7Tv4W";
    const std::string content = "QVSECRETO-contenido-decrypt-91c3aa " + std::string(100000, 'd');
    run.add(key_needles("the content key of /decrypt", key));
    run.add(content_needles("the content of /decrypt", content.substr(0, 34)), "/decrypt");
    const Answer a = answer_of(
        "/decrypt", post_form("/decrypt",
                                  {file_part(sealed_under(key, content, signer_, "datos.bin"), "datos.bin.encbox"),
                                   text_part("pin", kPin)}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, content);
    run.check(a);
  }
  {
    const std::string key = "QVclave-cofirma-Hj6Nb1Xc8Vd5Fg0Y";
    const std::string marker = "QVSECRETO-cofirma-sellada-44d0b9";
    run.add(key_needles("the content key the co-signed document came under", key));
    run.add(content_needles("the document of /decrypt-sign-encrypt", marker));
    const std::string extra = json::array({{{"cert_der_b64", signer_.der_b64}, {"fingerprint", signer_.fingerprint}},
                                           {{"cert_der_b64", outsider_.der_b64}}})
                                  .dump();
    const Answer a = answer_of(
        "/decrypt-sign-encrypt",
        post_form("/decrypt-sign-encrypt",
                      {file_part(sealed_under(key, pdf_showing(marker), signer_, "contrato.pdf"), "contrato.pdf.encbox"),
                       text_part("pin", kPin), text_part("tsa_url", " "), text_part("extra_recipients_json", extra)}));
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string resealed = content_key_of(a.body, outsider_);
    ASSERT_EQ(resealed.size(), 32u);
    EXPECT_NE(opened_with(a.body, resealed).find(marker), std::string::npos);
    run.add(key_needles("the content key of /decrypt-sign-encrypt", resealed));
    run.check(a);
  }
  EXPECT_EQ(fake.counters().decrypts, 2);
  run.check_lines("the console", h->output());
}

// The same endpoints failing once they hold the PIN, a content key or the
// content: a body cut short, a certificate that is not on the token, a
// document that is not a PDF, a sealed payload altered after sealing, a
// recipient the content cannot be sealed for. Failures are logged with their
// reason and trace, and answered with a diagnostic: neither may carry a
// secret, and nothing may stay behind.
TEST_F(Secrets, FailuresLeaveNothingBehind) {
  ts::FakeModule fake(fake_token_config());
  fake.add_cert(1, signer_, "01", "Firma");
  auto h = start_helper({{"HELPER_PKCS11_MODULES", ts::FakeModule::module_path()}});
  SecretsRun run(*h);
  run.add(pin_needles());

  const ts::IssuedCert curve = ts::issue_cert({.cn = "Curva", .key_type = ts::KeyType::ec});
  const std::string ec_list = json::array({{{"cert_der_b64", curve.der_b64}}}).dump();
  const std::string not_pdf = "QVSECRETO-no-es-un-pdf-e7a3c1 " + std::string(2000, 'x');
  const std::string altered_key = "QVclave-alterada-Pw2Ks8Dn4Mf6Lh0";
  std::string altered = sealed_under(altered_key, "QVSECRETO-alterado-5d9e02 " + std::string(3000, 'a'), signer_, "a.bin");
  altered[altered.size() - 100] ^= 0x01;
  const std::string inner_key = "QVclave-interior-Jt5Rc9Vb3Nq7Gy1";
  const std::string sealed_text = sealed_under(inner_key, "QVSECRETO-sobre-sin-pdf-a41f77 " + std::string(3000, 's'), signer_, "s.pdf");

  run.add(content_needles("the document that is not a PDF", not_pdf.substr(0, 29)));
  run.add(key_needles("the content key of the altered container", altered_key));
  run.add(content_needles("the content of the altered container", "QVSECRETO-alterado-5d9e02"));
  run.add(key_needles("the content key of the sealed text", inner_key));
  run.add(content_needles("the sealed text", "QVSECRETO-sobre-sin-pdf-a41f77"));
  run.add(content_needles("the document sealed for a curve", "QVSECRETO-curva-b0c6f4"));

  const std::string cut = json{{"nonce", std::string(64, 'n')}, {"pin", kPin}}.dump();
  {
    const Answer a = answer_of("/sign-challenge (cut short)",
                               client().Post("/sign-challenge", origin(kAllowed), cut.substr(0, cut.size() - 1), "application/json"));
    EXPECT_EQ(a.status, 400) << a.body;
    run.check(a);
  }
  {
    const std::string body = json{{"nonce", std::string(64, 'n')}, {"pin", kPin}, {"cert_fingerprint", curve.fingerprint}}.dump();
    const Answer a = answer_of("/sign-challenge (certificate not on the token)",
                               client().Post("/sign-challenge", origin(kAllowed), body, "application/json"));
    EXPECT_EQ(a.status, 500) << a.body;
    run.check(a);
  }
  struct Case {
    std::string name;
    std::string path;
    httplib::MultipartFormDataItems items;
    int status;
  };
  const Case cases[] = {
      {"/sign-pdf (not a PDF)",
       "/sign-pdf",
       {file_part(not_pdf, "x.pdf"), text_part("pin", kPin), text_part("tsa_url", " ")},
       400},
      {"/decrypt (altered after sealing)", "/decrypt", {file_part(altered, "a.encbox"), text_part("pin", kPin)}, 400},
      {"/decrypt-sign-encrypt (not a PDF inside)",
       "/decrypt-sign-encrypt",
       {file_part(sealed_text, "s.encbox"), text_part("pin", kPin), text_part("tsa_url", " "),
        text_part("extra_recipients_json", json::array({{{"cert_der_b64", outsider_.der_b64}}}).dump())},
       400},
      {"/sign-and-encrypt (a recipient it cannot seal for)",
       "/sign-and-encrypt",
       {file_part(pdf_showing("QVSECRETO-curva-b0c6f4"), "c.pdf"), text_part("pin", kPin), text_part("tsa_url", " "),
        text_part("recipients_json", ec_list)},
       400},
      {"/encrypt (a recipient it cannot seal for)",
       "/encrypt",
       {file_part(not_pdf, "x.bin"), text_part("recipients_json", ec_list)},
       400},
  };
  for (const auto& c : cases) {
    const Answer a = answer_of(c.name, post_form(c.path, c.items));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    run.check(a);
  }
  EXPECT_EQ(fake.counters().decrypts, 2);
  EXPECT_EQ(fake.counters().signs, 0);  // a recipient it cannot seal for is refused before the signature
  run.check_lines("the console", h->output());
}

// A login however its bytes come: the whole request in one packet (head and
// body read together by the event loop), the head first and the body later
// (the body read on the request's thread), a chunked body with a chunk
// boundary inside the PIN, and two logins pipelined in one packet (the
// second read with the first, and handed from the thread back to the loop).
// After each, every thread stack of the helper (the event loop's, the
// stacks kept from the request threads that ended) and the rest of its
// memory hold no copy of the PIN.
TEST_F(Secrets, NoShapeOfALoginLeavesThePinOnAnyStack) {
  ts::FakeModule fake(fake_token_config());
  fake.add_cert(1, signer_, "01", "Firma");
  auto h = start_helper({{"HELPER_PKCS11_MODULES", ts::FakeModule::module_path()}});
  SecretsRun run(*h);
  run.add(pin_needles());

  const std::string body = json{{"nonce", std::string(64, 'n')}, {"pin", kPin}}.dump();
  const std::string login = "POST /sign-challenge HTTP/1.1";
  const std::string fields = "Origin: " + kAllowed + "\r\nContent-Type: application/json\r\n";
  const std::string head = request(login, fields + "Content-Length: " + std::to_string(body.size()) + "\r\n");
  // Chunks of 7 bytes: several boundaries fall inside the PIN.
  std::string chunked = request(login, fields + "Transfer-Encoding: chunked\r\n");
  for (size_t at = 0; at < body.size(); at += 7) {
    const std::string piece = body.substr(at, 7);
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    chunked += size_line + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";

  struct Shape {
    std::string name;
    std::vector<std::string> packets;  // sent one after the other
    int answers;
  };
  const Shape shapes[] = {
      {"the whole request in one packet", {head + body}, 1},
      {"the head, then the body", {head, body}, 1},
      {"a chunked body", {chunked}, 1},
      {"two logins pipelined in one packet", {head + body + head + body}, 2},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    RawConn conn;
    ASSERT_TRUE(conn.connected());
    for (size_t i = 0; i < shape.packets.size(); ++i) {
      // A packet of its own: the helper has read the one before.
      if (i > 0) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(conn.send(shape.packets[i]));
    }
    Answer a{"/sign-challenge (" + shape.name + ")", 0, "", ""};
    for (int k = 0; k < shape.answers; ++k) {
      const auto got = conn.read_answer(10000);
      ASSERT_TRUE(got) << "answer " << k + 1;
      EXPECT_EQ(got->status, 200) << got->body;
      a.status = got->status;
      a.head += got->head;
      a.body += got->body;
    }
    run.check(a);
  }
  EXPECT_EQ(fake.counters().signs, 5);
  // The scan reached the stacks: the loop's and those the request threads
  // left.
  const auto stacks = ts::thread_stacks(h->pid());
  EXPECT_TRUE(
      std::any_of(stacks.begin(), stacks.end(), [](const ts::ThreadStack& s) { return s.whose == "the main thread"; }));
  EXPECT_GE(std::count_if(stacks.begin(), stacks.end(),
                          [](const ts::ThreadStack& s) { return s.whose != "the main thread"; }),
            1);
}
