#include "helper/pdfsign/batch.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>

#include "helper/http/download.hpp"
#include "helper/http/form.hpp"
#include "helper/common/log_line.hpp"
#include "helper/pdfsign/endpoint.hpp"
#include "helper/pdfsign/engine.hpp"
#include "helper/common/failure_trace.hpp"
#include "helper/common/wipe.hpp"
#include "helper/pdfsign/layout.hpp"
#include "helper/pdfsign/zip_archive.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"

namespace quelvar::pdfsign {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t MAX_STEM_BYTES = 120;

// Length of the UTF-8 sequence starting at text[i], or 0 when none starts
// there (strict: no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // Bounds for the second byte only, narrowed by the lead byte below. E0 80 80 fails because E0
  // needs at least A0 (overlong), and ED A0 80 fails because ED allows at most 9F (surrogate).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  // n is at least 2 here, so this check must come before b(i + 1) is read; a sequence cut off by
  // the end of the text counts as invalid.
  if (i + n > text.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A name as UTF-8: valid UTF-8 stays, anything else is read as Latin-1.
std::string as_utf8(std::string_view name) {
  if (is_utf8(name)) return std::string(name);
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // A Latin-1 byte is its own code point, so two bytes always suffice: 0xE9 (é) gives 0xC0 | 3
      // = 0xC3 and 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Matches ASCII bytes only. stem_of can therefore filter byte by byte without breaking a
// multi-byte character, whose bytes are all 0x80 or above.
bool refused_in_names(unsigned char c) {
  return c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string stem_of(const std::optional<std::string>& uploaded) {
  std::string name = as_utf8(uploaded.value_or(""));
  // No folders: what follows the last separator of either system.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  std::string kept;
  for (char ch : name)
    if (!refused_in_names(static_cast<unsigned char>(ch))) kept.push_back(ch);
  const auto trim_ends = [](std::string& s) {
    const auto edge = [](char c) { return c == ' ' || c == '.'; };
    while (!s.empty() && edge(s.back())) s.pop_back();
    std::size_t first = 0;
    while (first < s.size() && edge(s[first])) ++first;
    s.erase(0, first);
  };
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '.') &&
         !(kept.size() >= 4 && token::lowered(kept.substr(kept.size() - 4)) == ".pdf"))
    kept.pop_back();
  // One ending is removed, in any letter case: "Acta.PDF" gives "Acta", but "a.pdf.pdf" keeps
  // "a.pdf". Trimming again afterwards turns "a .pdf" into "a", and a bare ".pdf" into nothing,
  // which becomes "documento".
  if (kept.size() >= 4 && token::lowered(kept.substr(kept.size() - 4)) == ".pdf") kept.resize(kept.size() - 4);
  trim_ends(kept);
  // Long names are cut on a character boundary.
  if (kept.size() > MAX_STEM_BYTES) {
    std::size_t cut = 0;
    for (std::size_t i = 0; i < kept.size();) {
      // kept is still valid UTF-8 here, so n is never 0 and the loop advances. With 119 ASCII
      // bytes followed by a two-byte character, 119 + 2 exceeds 120 and the cut stays at 119.
      const std::size_t n = utf8_sequence(kept, i);
      if (i + n > MAX_STEM_BYTES) break;
      i += n;
      cut = i;
    }
    kept.resize(cut);
    trim_ends(kept);
  }
  return kept.empty() ? "documento" : kept;
}

// What one batch answers: the request body (which holds the originals), the
// signatures' updates and the result list, laid out as one archive. Every
// buffer is wiped before it is freed.
struct BatchReply {
  std::string body;
  std::vector<std::string> updates;
  std::string result_json;
  StoredZip zip{std::time(nullptr)};
  common::WipeGuard<std::string> wipe_body{body};
  common::WipeGuard<std::vector<std::string>> wipe_updates{updates};
};

// The documents signed so far, their updates wiped when they are let go
// (those that reach the reply have moved on).
struct SignedDocuments {
  std::vector<pdf::SignedPdf> all;
  SignedDocuments() = default;
  SignedDocuments(const SignedDocuments&) = delete;
  SignedDocuments& operator=(const SignedDocuments&) = delete;
  ~SignedDocuments() {
    for (pdf::SignedPdf& d : all) common::wipe(d.update);
  }
};

// A failure that concerns one document, not the token: the batch goes on.
bool is_document_failure(const std::exception& e) {
  // Both tests must pass: an error of a document type whose text reads like a missing token still
  // stops the batch.
  if (!dynamic_cast<const pdf::PdfError*>(&e) && !dynamic_cast<const AppearanceError*>(&e)) return false;
  return !token::_looks_like_token_gone(token::lowered(e.what()));
}

}  // namespace

std::vector<std::string> batch_entry_names(const std::vector<std::optional<std::string>>& uploaded_names) {
  std::vector<std::string> names;
  std::set<std::string> taken;  // lowered: Windows and macOS fold letter case
  for (const auto& uploaded : uploaded_names) {
    const std::string stem = "firmado-" + stem_of(uploaded);
    std::string name = stem + ".pdf";
    // Every name given out is checked, numbered ones included. "Acta.pdf", "acta.pdf" and
    // "ACTA.pdf" become "firmado-Acta.pdf", "firmado-acta (2).pdf" and "firmado-ACTA (3).pdf".
    for (int n = 2; taken.count(token::lowered(name)); ++n) name = stem + " (" + std::to_string(n) + ").pdf";
    taken.insert(token::lowered(name));
    names.push_back(std::move(name));
  }
  return names;
}

void sign_pdf_batch_endpoint(http::Request& req, http::Response& res) {
  const http::Form form = http::Form::read(req);  // the body limit strikes here (413)
  std::string& body = req.body();
  std::vector<const http::FormPart*> files;
  for (const http::FormPart& part : form.parts())
    if (part.name == "file" && part.is_file()) files.push_back(&part);
  SigningFields fields;
  const std::optional<FieldRefusal> refusal = read_signing_fields(form, body, fields);
  if (files.empty()) return http::send_error(res, 400, "Sin archivo");
  if (files.size() > MAX_BATCH_FILES) return http::send_error(res, 400, TOO_MANY_FILES_MESSAGE);
  if (refusal) return http::send_error(res, 400, refusal->sentence, refusal->reason);
  std::string level;
  if (auto bad_level = read_level(form, level)) return http::send_error(res, 400, *bad_level);

  std::vector<std::optional<std::string>> uploaded;
  for (const http::FormPart* f : files) uploaded.push_back(f->filename);
  const std::vector<std::string> names = batch_entry_names(uploaded);

  auto reply = std::make_shared<BatchReply>();
  reply->updates.reserve(files.size());
  std::vector<std::size_t> signed_index;  // the upload each update belongs to
  ordered_json documents = ordered_json::array();
  SignedDocuments signed_docs;
  std::vector<std::chrono::system_clock::time_point> signed_at;
  common::log_line("[sign] Lote de " + std::to_string(files.size()) + " documentos");
  if (!req.admit(res)) return;  // the rate budget, now that the input is checked
  try {
    common::TraceStep step("_sign_pdf_batch");
    for (const http::FormPart* f : files) check_appearance_before_login(fields.appearance, f->data);
    sign_pdf_args args = fields.args({});
    args.level = level;
    SigningRun run(args);
    for (std::size_t i = 0; i < files.size(); ++i) {
      ordered_json entry{{"file", as_utf8(uploaded[i].value_or(""))}};
      try {
        pdf::SignedPdf out = run.sign(files[i]->data, fields.appearance, fields.lock);
        signed_at.push_back(std::chrono::system_clock::now());
        entry["ok"] = true;
        entry["name"] = names[i];
        if (out.stamp != "visible") entry["stamp"] = out.stamp;
        signed_docs.all.push_back(std::move(out));
        signed_index.push_back(i);
      } catch (const std::exception& e) {
        if (!is_document_failure(e)) throw;
        ordered_json failure = signing_failure_body(e);
        entry["ok"] = false;
        entry["error"] = failure["error"];
        entry["reason"] = failure["reason"];
        entry["_debug"] = failure["_debug"];
      }
      documents.push_back(std::move(entry));
    }
    // The validation data once every document is signed: answers fetched
    // for the first document are then newer than every signature, and each
    // responder is asked once for the whole batch.
    if (!level.empty()) {
      common::TraceStep level_step("nivel de firma del lote");
      for (std::size_t k = 0; k < signed_docs.all.size(); ++k) {
        const LevelReached reached = run.raise_level(signed_docs.all[k], signed_at[k]);
        ordered_json& entry = documents[signed_index[k]];
        entry["level"] = reached.level;
        if (!reached.reason.empty()) entry["level_reason"] = reached.reason;
      }
      common::log_line("[sign] Lote: " + std::to_string(run.validation_fetches()) +
                       " consultas de datos de validación");
    }
    for (pdf::SignedPdf& out : signed_docs.all) reply->updates.push_back(std::move(out.update));
  } catch (const std::exception& e) {
    ordered_json failure = signing_failure_body(e);
    failure["signed"] = signed_docs.all.size();
    return http::send_json(res, 400, failure);
  } catch (...) {
    ordered_json failure = signing_failure_body(std::runtime_error("fallo desconocido al firmar"));
    failure["signed"] = signed_docs.all.size();
    return http::send_json(res, 400, failure);
  }
  token::wipe(fields.pin);

  const std::size_t done = reply->updates.size();
  common::log_line("[sign] Lote: " + std::to_string(done) + " de " + std::to_string(files.size()) +
                   " documentos firmados");
  reply->result_json = ordered_json{{"ok", true},
                                    {"signed", done},
                                    {"failed", files.size() - done},
                                    {"documents", std::move(documents)}}
                           .dump(2);
  reply->result_json += '\n';

  // The originals are views into the body: it moves into the reply with its
  // buffer, so the views stay valid.
  std::vector<std::string_view> originals;
  for (std::size_t k = 0; k < done; ++k) originals.push_back(files[signed_index[k]]->data);
  reply->body = std::move(body);
  reply->zip.add("resultado.json", {reply->result_json});
  for (std::size_t k = 0; k < done; ++k) reply->zip.add(names[signed_index[k]], {originals[k], reply->updates[k]});
  reply->zip.finish();

  res.status = 200;
  res.set_header("Content-Disposition", http::content_disposition("firmados.zip"));
  res.set_content_provider(reply->zip.size(), "application/zip",
                           [reply](std::size_t offset, std::size_t length, http::DataSink& sink) {
                             return reply->zip.write_range(offset, length, [&](const char* p, std::size_t n) {
                               return sink.write(p, n);
                             });
                           });
}

}  // namespace quelvar::pdfsign
