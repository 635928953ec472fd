// The helper gives back the memory of large requests once they are answered:
// a long-running helper that has served many documents holds no more than
// one that has just started.
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "http_fixture.hpp"
#include "raw_http.hpp"
#include "support/test_ca.hpp"

using namespace quelvar;
using namespace quelvar::itest;

namespace {

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// Seals `mib` MiB on one connection, `rounds` times; true when all answered 200.
bool seal_rounds(const std::string& recipients, int mib, int rounds) {
  auto c = client();
  const std::string content(static_cast<size_t>(mib) << 20, 'q');
  for (int i = 0; i < rounds; ++i) {
    auto r = c.Post("/encrypt", origin(kAllowed),
                    httplib::MultipartFormDataItems{{"file", content, "doc.bin", "application/octet-stream"},
                                                    {"recipients_json", recipients, "", ""}});
    if (!r || r->status != 200) return false;
  }
  return true;
}

}  // namespace

// After one 12 MiB document, eight pages sealing 4 MiB documents at once,
// three times each: every request holds its body and its container on a
// thread of its own. The allocator used to keep such blocks in each thread's
// heap (its threshold for giving blocks back rises with the largest block
// freed), so the helper stayed 50-65 MiB larger after the burst.
TEST(HelperMemory, GivesBackTheMemoryOfLargeRequests) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under a sanitizer the helper hands no memory back (mallopt and malloc_trim are left out of "
                  "sanitizer builds), and the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  auto helper = start_helper();
  const auto cert = testsupport::issue_cert({.cn = "Destinataria"});
  const std::string recipients = nlohmann::json::array({{{"cert_der_b64", cert.der_b64}}}).dump();
  // One large document first: what the allocator keeps depends on the
  // largest block it has given back so far.
  ASSERT_TRUE(seal_rounds(recipients, 12, 1)) << helper->output();
  const long before = rss_kib(helper->pid());

  constexpr int kPages = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> pages;
  for (int i = 0; i < kPages; ++i)
    pages.emplace_back([&] {
      if (seal_rounds(recipients, 4, 3)) ++ok;
    });
  for (auto& t : pages) t.join();
  ASSERT_EQ(ok, kPages) << helper->output();

  // The connections are closed; their threads end right after.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_kib(helper->pid());
  EXPECT_LT(after - before, 24 * 1024) << "resident memory before the burst " << before << " KiB, after " << after
                                       << " KiB";
}

// Memory follows the bytes that came, not the length a client announced:
// sixteen connections that announce 50 MiB bodies and send one byte each
// used to make the helper take 800 MiB at once (the whole buffer was
// faulted in and zeroed before a byte was read), and the wipe of a body cut
// short brought every page in once more.
TEST(HelperMemory, BodyMemoryFollowsTheBytesReceived) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under a sanitizer the helper hands no memory back (mallopt and malloc_trim are left out of "
                  "sanitizer builds), and the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  auto helper = start_helper();
  const long before = rss_kib(helper->pid());
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 16; ++i) {
    conns.push_back(std::make_unique<RawConn>());
    ASSERT_TRUE(conns.back()->send(request("POST /encrypt HTTP/1.1", "Origin: " + kAllowed +
                                                                         "\r\nContent-Type: multipart/form-data; "
                                                                         "boundary=b\r\nContent-Length: 52428800\r\n") +
                                   "-"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const long waiting = rss_kib(helper->pid());
  conns.clear();  // the bodies end short: wiped and freed
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long peak_growth = status_kib(helper->pid(), "VmHWM") - before;
  EXPECT_LT(waiting - before, 32 * 1024) << "resident before " << before << " KiB, with the bodies waiting " << waiting;
  EXPECT_LT(peak_growth, 64 * 1024) << "the wipe of the short bodies brought their pages in";
  EXPECT_TRUE(helper->running());
}

// A 50 MiB JSON body of empty objects is refused by its count before any of
// it is built: the helper's peak stays near the body itself, where building
// it took 38 times its size.
TEST(HelperMemory, WideJsonIsRefusedBeforeItIsBuilt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under a sanitizer the helper hands no memory back (mallopt and malloc_trim are left out of "
                  "sanitizer builds), and the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  auto helper = start_helper();
  const long before = status_kib(helper->pid(), "VmHWM");
  std::string body = R"({"nonce":"n","pin":"1234","x":[{})";
  body.reserve(50u << 20);
  while (body.size() < (50u << 20) - 8) body += ",{}";
  body += "]}";
  auto c = client();
  auto r = c.Post("/sign-challenge", origin(kAllowed), body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json_of(r)["error"], "El cuerpo del pedido tiene más de 200000 valores JSON.");
  const long growth = status_kib(helper->pid(), "VmHWM") - before;
  EXPECT_LT(growth, 3 * 50 * 1024 + 20 * 1024) << "peak grew by " << growth << " KiB for a 50 MiB body";
}
