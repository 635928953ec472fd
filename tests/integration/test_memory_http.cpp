// The helper gives back the memory of large requests once they are answered:
// a long-running helper that has served many documents holds no more than
// one that has just started.
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "http_fixture.hpp"
#include "support/test_ca.hpp"

using namespace quelvar;
using namespace quelvar::itest;

namespace {

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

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
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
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
