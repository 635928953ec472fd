// POST /sign-pdf-batch through the real helper binary: the checks before the
// token, one login for every document, the archive and its resultado.json,
// documents that fail on their own, and token failures that stop the batch.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine_support.hpp"
#include "signing_http.hpp"
#include "helper/pdfsign/batch.hpp"
#include "helper/pdfsign/zip_archive.hpp"
#include "helper/token/keyops.hpp"
#include "pdf_support.hpp"
#include "support/testsupport.hpp"
#include "tsa_process.hpp"

namespace ts = quelvar::testsupport;
namespace st = quelvar::signtest;
using nlohmann::json;

namespace {

using st::Reply;
using st::text_part;

using st::unzip;
using st::Unzipped;

Reply post(const httplib::MultipartFormDataItems& items) { return st::post_form("/sign-pdf-batch", items, 300); }
std::unique_ptr<ts::HelperProcess> start_helper(const std::string& modules) { return st::start_signing_helper(modules); }

// The field name is the same for each document; a batch is a form that repeats "file".
httplib::MultipartFormData file_part(const std::string& pdf, const std::string& filename) {
  return {"file", pdf, filename, "application/pdf"};
}

// A batch form: the files with their names, the PIN and the fields given;
// no time-stamp unless a "tsa_url" is among them.
httplib::MultipartFormDataItems form(const std::vector<std::pair<std::string, std::string>>& files,
                                     const std::string& pin,
                                     std::vector<std::pair<std::string, std::string>> fields = {}) {
  httplib::MultipartFormDataItems items;
  for (const auto& [name, pdf] : files) items.push_back(file_part(pdf, name));
  items.push_back(text_part("pin", pin));
  st::add_fields(items, fields, " ");
  return items;
}

// qpdf takes the user password, the owner password and the key length in that order. With a user
// password set, the file cannot be opened without one, unlike a file that has only an owner
// password.
std::string encrypted_pdf() {
  ts::TempDir dir;
  ts::write_file(dir.file("plain.pdf"), st::make_pdf(1));
  ts::run_checked({"qpdf", "--encrypt", "user-pw", "owner-pw", "256", "--", dir.file("plain.pdf"),
                   dir.file("locked.pdf")},
                  "qpdf --encrypt");
  return ts::read_file(dir.file("locked.pdf"));
}

class BatchFake : public st::FakeSignerTest {};

}  // namespace

TEST(SignPdfBatchRules, EntryNamesAreSafeAndUnique) {
  using quelvar::pdfsign::batch_entry_names;
  // Matched with the expected list by position, and the order counts: a name is numbered by the
  // equal ones before it. Case is ignored in that comparison but kept in the result, so
  // "Factura.PDF" after "factura.pdf" becomes "Factura (2).pdf", and the next "factura.pdf" gets
  // (3).
  const std::vector<std::optional<std::string>> uploaded = {
      "factura.pdf",
      "Factura.PDF",          // the same name for Windows
      "factura.pdf",          // a third time
      "../../etc/passwd.pdf",  // folders go
      "C:\\Users\\ana\\recibo.pdf",
      "a\r\nb\"c\".pdf",  // CR, LF and quotes go
      "a\xf1o.pdf",       // Latin-1 "año"
      "año.pdf",          // the same name in UTF-8
      "...pdf",           // nothing left
      std::nullopt,       // no name at all
      " .hidden.pdf. ",   // dots and blanks at the ends
      "x<y>z:w|q?*.pdf",  // characters Windows refuses
      std::string(300, 'n') + ".pdf",
  };
  // The extension comes out as lower-case .pdf whatever the upload had. The last name keeps 120 of
  // its 300 letters, with prefix and extension not counted in the 120.
  const std::vector<std::string> expected = {
      "firmado-factura.pdf",
      "firmado-Factura (2).pdf",
      "firmado-factura (3).pdf",
      "firmado-passwd.pdf",
      "firmado-recibo.pdf",
      "firmado-abc.pdf",
      "firmado-año.pdf",
      "firmado-año (2).pdf",
      "firmado-documento.pdf",
      "firmado-documento (2).pdf",
      "firmado-hidden.pdf",
      "firmado-xyzwq.pdf",
      "firmado-" + std::string(120, 'n') + ".pdf",
  };
  EXPECT_EQ(batch_entry_names(uploaded), expected);
}

TEST(SignPdfBatchRules, StoredZipReadsBackInAnyRanges) {
  quelvar::pdfsign::StoredZip zip(1766300000);
  // 70000 bytes exceed 65535, so this entry's size does not fit 16 bits, and it cannot fit into
  // one of the 65536-byte ranges read below.
  const std::string a = "uno", b(70000, 'x'), c = "tres";
  zip.add("resultado.json", {"{}"});
  // An entry's data may come in several pieces, in none, or with an empty piece among them; it
  // must read back as the pieces joined.
  zip.add("firmado-año.pdf", {a, b});
  zip.add("vacío.pdf", {});
  zip.add("c.pdf", {c, "", c});
  zip.finish();
  std::string whole;
  // The comma operator lets the callback append its piece and then return true. This single pass
  // gives the bytes the smaller ranges are compared with.
  ASSERT_TRUE(zip.write_range(0, zip.size(), [&](const char* p, size_t n) { return whole.append(p, n), true; }));
  ASSERT_EQ(whole.size(), zip.size());
  // Ranges of every odd size give the same bytes.
  for (size_t step : {1u, 7u, 4096u, 65536u}) {
    std::string pieces;
    // The step is not trimmed for the last range, so write_range has to stop at the end of the
    // archive by itself.
    for (size_t off = 0; off < zip.size(); off += step)
      zip.write_range(off, step, [&](const char* p, size_t n) { return pieces.append(p, n), true; });
    EXPECT_EQ(pieces, whole) << step;
  }
  Unzipped u = unzip(whole);
  ASSERT_EQ(u.problem, "");
  EXPECT_EQ(u.names, (std::vector<std::string>{"resultado.json", "firmado-año.pdf", "vacío.pdf", "c.pdf"}));
  EXPECT_EQ(u.files["firmado-año.pdf"], a + b);
  EXPECT_EQ(u.files["vacío.pdf"], "");
  EXPECT_EQ(u.files["c.pdf"], c + c);
}

TEST_F(BatchFake, RefusesBeforeTheToken) {
  std::vector<std::pair<std::string, std::string>> fifty_one(51, {"a.pdf", pdf_});
  const std::vector<st::Refusal> cases = {
      {"nothing", {}, "Sin archivo"},
      {"file as a text field", {text_part("file", pdf_), text_part("pin", "123456")}, "Sin archivo"},
      {"51 files", form(fifty_one, "123456"), quelvar::pdfsign::TOO_MANY_FILES_MESSAGE},
      {"no PIN", {file_part(pdf_, "a.pdf"), text_part("appearance", "{")}, "Sin PIN"},
      {"broken appearance", form({{"a.pdf", pdf_}}, "123456", {{"appearance", "{"}}), "appearance JSON inválido"},
  };
  fake_.reset_counters();
  st::expect_refusals(post, cases);
  EXPECT_EQ(fake_.counters().initialize, 0);
  EXPECT_EQ(fake_.counters().logins, 0);
}

TEST_F(BatchFake, OneLoginSignsEveryDocument) {
  // The documents have one, two and three pages, so a mix-up between them fails the prefix check
  // of expect_signed.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"../../etc/informe.pdf", pdf_}, {"Factura.PDF", st::make_pdf(2)}, {"factura.pdf", st::make_pdf(3)}};
  fake_.reset_counters();
  Reply r = post(form(files, "123456", {{"appearance", R"({"default_style": "FULL"})"}}));
  ASSERT_EQ(r.status, 200) << r.body << helper_->output();
  EXPECT_EQ(r.content_type, "application/zip");
  EXPECT_EQ(r.disposition, "attachment; filename=\"firmados.zip\"; filename*=UTF-8''firmados.zip");
  const ts::Counters n = fake_.counters();
  EXPECT_EQ(n.logins, 1);
  // One per document, although each signature calls C_Sign twice: the call that asks for the
  // length is not counted.
  EXPECT_EQ(n.signs, 3);
  EXPECT_EQ(n.open_sessions(), 0);

  Unzipped u = unzip(r.body);
  ASSERT_EQ(u.problem, "");
  ASSERT_EQ(u.names, (std::vector<std::string>{"resultado.json", "firmado-informe.pdf", "firmado-Factura.pdf",
                                               "firmado-factura (2).pdf"}));
  // Entry 0 is resultado.json, so document i is entry i + 1.
  for (size_t i = 0; i < files.size(); ++i) st::expect_signed(files[i].second, u.files[u.names[i + 1]], 1);
  // Each its own field name, though they were signed within one login.
  EXPECT_NE(st::sig_fields(u.files["firmado-informe.pdf"])[0].name, st::sig_fields(u.files["firmado-Factura.pdf"])[0].name);
  // Leaves a picture for a person to look at; nothing is asserted on it.
  st::render_page(u.files["firmado-Factura.pdf"], 0, "batch_full");

  const json result = json::parse(u.files["resultado.json"]);
  EXPECT_EQ(result["signed"], 3);
  EXPECT_EQ(result["failed"], 0);
  ASSERT_EQ(result["documents"].size(), 3u);
  // "file" repeats the uploaded name with its folders, while "name" is the entry in the archive.
  // Comparing the whole object also rules out an error field.
  EXPECT_EQ(result["documents"][0], json({{"file", "../../etc/informe.pdf"}, {"ok", true}, {"name", "firmado-informe.pdf"}}));
  EXPECT_EQ(result["documents"][2]["name"], "firmado-factura (2).pdf");
}

// A document whose page has no room gets an invisible signature, and its
// entry says so; the others' entries stay as they were.
TEST_F(BatchFake, AnInvisibleSignatureIsSaidInItsEntry) {
  const std::string covered = st::page_covered_by_a_link();
  Reply r = post(form({{"uno.pdf", pdf_}, {"lleno.pdf", covered}}, "123456"));
  ASSERT_EQ(r.status, 200) << r.body << helper_->output();
  Unzipped u = unzip(r.body);
  ASSERT_EQ(u.problem, "");
  const json result = json::parse(u.files["resultado.json"]);
  ASSERT_EQ(result["documents"].size(), 2u);
  EXPECT_FALSE(result["documents"][0].contains("stamp")) << result;
  EXPECT_EQ(result["documents"][1].value("stamp", ""), "invisible") << result;
  st::expect_signed(covered, u.files["firmado-lleno.pdf"], 1);
}

TEST_F(BatchFake, DocumentsThatFailDoNotStopTheOthers) {
  const std::string encrypted = encrypted_pdf();
  // The bad files stand between two good ones, so a signed dos.pdf shows that the batch went on
  // after them. certificado.pdf names a certification of level 1, which permits no later changes.
  const std::vector<std::pair<std::string, std::string>> files = {{"uno.pdf", pdf_},
                                                                  {"roto.pdf", "%PDF-1.4\nesto no es un PDF\n"},
                                                                  {"cerrado.pdf", encrypted},
                                                                  {"certificado.pdf", st::make_pdf(1, 1)},
                                                                  {"dos.pdf", st::make_pdf(2)}};
  fake_.reset_counters();
  Reply r = post(form(files, "123456"));
  // Failed documents do not change the status; they are told apart only in resultado.json.
  ASSERT_EQ(r.status, 200) << r.body << helper_->output();
  EXPECT_EQ(fake_.counters().logins, 1);
  Unzipped u = unzip(r.body);
  ASSERT_EQ(u.problem, "");
  // A failed document leaves no entry, so archive positions no longer follow the uploads. The list
  // in resultado.json still has one item per upload, in upload order.
  EXPECT_EQ(u.names, (std::vector<std::string>{"resultado.json", "firmado-uno.pdf", "firmado-dos.pdf"}));
  st::expect_signed(pdf_, u.files["firmado-uno.pdf"], 1);

  const json result = json::parse(u.files["resultado.json"]);
  EXPECT_EQ(result["signed"], 2);
  EXPECT_EQ(result["failed"], 3);
  const json& docs = result["documents"];
  ASSERT_EQ(docs.size(), 5u);
  const bool oks[] = {true, false, false, false, true};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(docs[i]["ok"], oks[i]) << docs[i];
  EXPECT_EQ(docs[1]["error"], "El archivo no parece ser un PDF válido o está dañado. Probá con otro archivo.")
      << docs[1];
  EXPECT_NE(docs[2]["error"].get<std::string>().find("contraseña"), std::string::npos) << docs[2];
  EXPECT_NE(docs[3]["error"].get<std::string>().find("certificación"), std::string::npos) << docs[3];
  EXPECT_FALSE(docs[1].contains("name"));
}

// Unlike a bad document, a token failure ends the whole request with 400 and a JSON body instead
// of an archive; "signed" tells how many documents were done by then.
TEST_F(BatchFake, TokenFailuresStopTheBatch) {
  const std::vector<std::pair<std::string, std::string>> files(4, {"a.pdf", pdf_});
  // A wrong PIN: one login, no document signed.
  fake_.reset_counters();
  Reply wrong = post(form(files, "987654"));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json_body.value("error_code", ""), "sign_failed");
  EXPECT_NE(wrong.json_body.value("error", "").find("PIN incorrecto"), std::string::npos) << wrong.body;
  // The default of -1 is no possible count, so a missing field fails instead of passing as 0.
  EXPECT_EQ(wrong.json_body.value("signed", -1), 0) << wrong.body;
  // A wrong PIN must not be tried again for the other three documents, since a real token locks
  // after a few wrong attempts.
  EXPECT_EQ(fake_.counters().logins, 1);
  EXPECT_EQ(fake_.counters().signs, 0);
  EXPECT_EQ(helper_->output().find("987654"), std::string::npos);

  // The token pulled while the third document is signed (each signature
  // asks C_Sign for its length first).
  fake_.add_failure({{"fn", "C_Sign"}, {"after", 4}, {"rv", "CKR_DEVICE_REMOVED"}, {"pull_token", true}});
  fake_.reset_counters();
  Reply pulled = post(form(files, "123456"));
  EXPECT_EQ(pulled.status, 400);
  EXPECT_EQ(pulled.json_body.value("error", ""),
            "No se detecta el token. Parece que se desconectó o se quitó durante la firma. Conectalo bien al puerto "
            "USB y reintentá.")
      << pulled.body;
  // At two C_Sign calls a document, calls 1 to 4 finish the first two. Call 5, the length query of
  // the third, meets the failure, which leaves 2 signed.
  EXPECT_EQ(pulled.json_body.value("signed", -1), 2) << pulled.body;
  EXPECT_EQ(fake_.counters().logins, 1);
  EXPECT_EQ(fake_.counters().open_sessions(), 0);
}

TEST(SignPdfBatchSoftHsm, OneAndFiftyDocumentsWithTimeStamps) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  hsm.add_token("Token A");
  auto cert = ts::issue_cert({.cn = "Ana Pérez", .serial_number = "CUIT 20123456789"});
  hsm.import("Token A", "123456", cert, "a1", "Firma");
  quelvar::pdftest::TsaProcess tsa;
  auto helper = start_helper(ts::SoftHsm::module_path());

  // A lone document, then the greatest number accepted, since 51 are refused.
  for (size_t count : {1u, 50u}) {
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < count; ++i)
      files.push_back({"doc " + std::to_string(i) + ".pdf", st::make_pdf(1 + static_cast<int>(i % 3))});
    Reply r = post(form(files, "123456",
                        {{"cert_fingerprint", cert.fingerprint},
                         {"tsa_url", tsa.url()},
                         {"appearance", R"({"default_style": "DEFAULT", "reason": "Lote"})"},
                         {"lock_document", "1"}}));
    ASSERT_EQ(r.status, 200) << count << ": " << r.body << helper->output();
    Unzipped u = unzip(r.body);
    ASSERT_EQ(u.problem, "");
    // One entry more than the documents, for resultado.json.
    ASSERT_EQ(u.names.size(), count + 1);
    ts::TempDir dir;
    for (size_t i = 0; i < count; ++i) {
      // operator[] makes an empty string for a missing name, so an absent document shows up as a
      // failed prefix check below.
      const std::string& out = u.files["firmado-doc " + std::to_string(i) + ".pdf"];
      ASSERT_EQ(out.compare(0, files[i].second.size(), files[i].second), 0) << i;
      // pdfsig, qpdf --check, openssl cms -verify and openssl ts -verify.
      EXPECT_EQ(quelvar::pdftest::validate_signed(dir.file("s.pdf"), out, 1, tsa.ca_file()), "") << i;
      auto sigs = quelvar::pdftest::find_signatures(out);
      // An ASSERT, because the lines below read sigs[0].
      ASSERT_EQ(sigs.size(), 1u);
      EXPECT_FALSE(sigs[0].timestamp_token.empty()) << i;  // one time-stamp per document
      // The effect of lock_document: permission level 1, no changes allowed after signing.
      EXPECT_EQ(sigs[0].docmdp_p, 1) << i;
    }
    EXPECT_EQ(json::parse(u.files["resultado.json"])["signed"], count);
  }
}

namespace {

// POST /sign-challenge, answered within `timeout_s` or not at all.
Reply challenge(const std::string& pin, const std::string& fingerprint, int timeout_s) {
  httplib::Client c("127.0.0.1", 5099);
  c.set_read_timeout(timeout_s);
  const json body = {{"nonce", "n-123"}, {"pin", pin}, {"cert_fingerprint", fingerprint}};
  auto r = c.Post("/sign-challenge", {{"Origin", st::HELPER_ORIGIN}}, body.dump(), "application/json");
  if (!r) return {};
  return {r->status, r->body, json::parse(r->body, nullptr, false), r->get_header_value("Content-Type"), "", ""};
}

template <class Done>
bool wait_for(Done&& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace

// While a batch waits for a slow time-stamp service it holds no login: a
// login challenge sent meanwhile is answered at once, and the batch then
// goes on with the token and stamps every document.
TEST(SignPdfBatchSoftHsm, ALoginIsAnsweredWhileTheBatchWaitsForItsTimeStamp) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  hsm.add_token("Token A");
  auto cert = ts::issue_cert({.cn = "Ana Pérez"});
  hsm.import("Token A", "123456", cert, "a1", "Firma");
  quelvar::pdftest::TsaProcess tsa("--hold");
  auto helper = start_helper(ts::SoftHsm::module_path());

  const std::vector<std::pair<std::string, std::string>> files = {{"a.pdf", st::make_pdf(1)},
                                                                  {"b.pdf", st::make_pdf(2)}};
  Reply batch;
  std::thread signing([&] {
    batch = post(form(files, "123456", {{"cert_fingerprint", cert.fingerprint}, {"tsa_url", tsa.url()}}));
  });
  ASSERT_TRUE(wait_for([&] { return tsa.holds_a_request(); })) << helper->output();
  // The service holds the first document's request: the time-stamp client
  // would wait 30 s for it, the login must not.
  Reply login = challenge("123456", cert.fingerprint, 10);
  tsa.release();
  signing.join();
  EXPECT_EQ(login.status, 200) << login.body << helper->output();
  EXPECT_EQ(login.json_body.value("ok", false), true) << login.body;

  ASSERT_EQ(batch.status, 200) << batch.body << helper->output();
  Unzipped u = unzip(batch.body);
  ASSERT_EQ(u.problem, "");
  ts::TempDir dir;
  for (const auto& [name, pdf] : files) {
    const std::string& out = u.files["firmado-" + name];
    EXPECT_EQ(quelvar::pdftest::validate_signed(dir.file("s.pdf"), out, 1, tsa.ca_file()), "") << name;
    auto sigs = quelvar::pdftest::find_signatures(out);
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_FALSE(sigs[0].timestamp_token.empty()) << name;
  }
}

// Every wait for the token's login has its bound and its sentence: a login
// that finds the token busy with a slow signature past its wait, and a batch
// that, back from its time-stamp, finds the token busy with that login.
TEST(SignPdfBatchFake, WaitsForTheTokenEndWithTheirOwnSentences) {
  ts::FakeModule fake;
  auto cert = ts::issue_cert({.cn = "Ana Pérez"});
  fake.add_cert(1, cert, "a1", "Firma");
  fake.config()["delays_ms"] = {{"C_Sign", 1500}};
  fake.write();
  quelvar::pdftest::TsaProcess tsa("--hold");
  ts::HelperProcess helper(QUELVAR_HELPER_BIN, {{"HELPER_PKCS11_MODULES", ts::FakeModule::module_path()},
                                                {"QUELVAR_TEST_LOGIN_WAIT_SECONDS", "0.3"}});
  ASSERT_TRUE(helper.wait_until_listening()) << helper.output();

  // 1. A batch without time-stamp keeps its login while it signs: the
  // login challenge waits 0.3 s and gives up.
  fake.reset_counters();
  Reply busy_batch;
  std::thread first([&] { busy_batch = post(form({{"a.pdf", st::make_pdf(1)}}, "123456")); });
  ASSERT_TRUE(wait_for([&] { return fake.counters().logins == 1; }));
  Reply refused = challenge("123456", cert.fingerprint, 20);
  first.join();
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.json_body.value("error", ""), quelvar::token::LOGIN_WAIT.sentence) << refused.body;
  EXPECT_EQ(busy_batch.status, 200) << busy_batch.body;

  // 2. A batch with a time-stamp gives its login back while the service
  // holds the request; a login challenge takes the token and signs slowly;
  // the batch, back for its second document, waits 0.3 s and stops.
  fake.reset_counters();
  Reply batch;
  std::thread second([&] {
    batch = post(form({{"a.pdf", st::make_pdf(1)}, {"b.pdf", st::make_pdf(2)}}, "123456", {{"tsa_url", tsa.url()}}));
  });
  ASSERT_TRUE(wait_for([&] { return tsa.holds_a_request(); })) << helper.output();
  Reply login;
  std::thread third([&] { login = challenge("123456", cert.fingerprint, 20); });
  ASSERT_TRUE(wait_for([&] { return fake.counters().logins == 2; }));
  tsa.release();
  second.join();
  third.join();
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(batch.status, 400) << batch.body;
  EXPECT_EQ(batch.json_body.value("error", ""), quelvar::token::RESUME_WAIT.sentence) << batch.body;
  EXPECT_EQ(batch.json_body.value("signed", -1), 1) << batch.body;
  EXPECT_EQ(fake.counters().open_sessions(), 0);
}
