/*
 * Appends one JSON line per answer to a file in the folder a test hook names, and does nothing
 * when the hook gives none. Folder and file name are fixed at first use; the line is built before
 * the lock is taken, which covers only the file write.
 */
#include "helper/http/reply_log.hpp"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "helper/common/test_hooks.hpp"

namespace quelvar::http {

namespace {
std::mutex g_reply_log_lock;

// One file per helper process, so that helpers started side by side never
// write into one another's lines.
const std::string& reply_log_name() {
  static const std::string name = [] {
    std::random_device random;
    char text[32];
    // 8 + 16 + 6 characters make 30, so the name and its terminator fit in the 32 bytes.
    std::snprintf(text, sizeof text, "replies-%08x%08x.jsonl", random(), random());
    return std::string(text);
  }();
  return name;
}

const std::optional<std::string>& reply_log_folder() {
  static const std::optional<std::string> folder = common::test_hook_text("HELPER_TEST_REPLY_LOG");
  return folder;
}
}  // namespace

void record_reply_for_tests(const RequestHead& req, const Response& res) {
  const auto& folder = reply_log_folder();
  if (!folder) return;
  try {
    nlohmann::json line{{"method", req.method}, {"path", req.path}, {"status", res.status}};
    const std::string type = res.get_header_value("Content-Type");
    line["content_type"] = type;
    nlohmann::json headers = nlohmann::json::object();
    for (const char* name :
         {"Retry-After", "Content-Disposition", "Access-Control-Expose-Headers", "Access-Control-Allow-Origin"}) {
      if (res.has_header(name)) headers[name] = res.get_header_value(name);
    }
    line["headers"] = headers;
    // A prefix test, so "application/json; charset=utf-8" counts too; a provider's bytes are not
    // in `res.body`.
    if (type.rfind("application/json", 0) == 0 && !res.has_provider()) {
      line["body"] = nlohmann::json::parse(res.body, nullptr, false);
    }
    // Indent -1 keeps the record on one line; `replace` substitutes invalid UTF-8, which would
    // otherwise throw and lose the record.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const std::string file = *folder + "/" + reply_log_name();
    std::lock_guard<std::mutex> lock(g_reply_log_lock);
    if (FILE* f = std::fopen(file.c_str(), "ab")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  } catch (...) {
    // a record that cannot be written is no failure of the answer
  }
}

}  // namespace quelvar::http
