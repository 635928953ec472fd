// Requests that use the same token at the same moment: a double click on a
// login with a wrong PIN, and one request's clean-up while another one has
// just opened its session. The fake module's delays make the timing sure.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"
#include "support/testsupport.hpp"
#include "token_env.hpp"
#include "support/failure_of.hpp"

namespace tk = quelvar::token;
namespace ts = quelvar::testsupport;
using nlohmann::json;
using quelvar::tokentest::use_modules;

namespace {

using quelvar::testsupport::failure_of;

const tk::Bytes DATA = {'n', 'o', 'n', 'c', 'e'};

}  // namespace

// Two wrong-PIN logins sent together on a token with two tries left: the
// PIN flags are read after the module's login lock is taken, so the second
// one sees the last try and stops before C_Login. The token is left with one
// try, not locked, for both key operations.
TEST(PinSafeguard, TwoConcurrentWrongPinsSpendOneTry) {
  const ts::IssuedCert cert = ts::issue_cert({.cn = "Doble Clic"});
  using Operation = std::function<void(const std::string& pin)>;
  const std::pair<const char*, Operation> operations[] = {
      {"sign", [](const std::string& pin) { tk::sign_with_token(DATA, pin, std::nullopt, std::nullopt); }},
      {"decrypt", [](const std::string& pin) { tk::decrypt_with_token(DATA, pin, 1, std::nullopt); }},
  };
  for (const auto& [name, operation] : operations) {
    ts::FakeModule fake(json{
        {"slots", {{{"id", 1}, {"label", "Fake"}, {"pin_tries", 3}, {"pin_tries_left", 2}, {"objects", json::array()}}}},
        {"delays_ms", {{"C_Login", 150}}}});
    fake.add_cert(1, cert, "01", "Firma");
    use_modules({ts::FakeModule::module_path()});

    std::string answers[2];
    std::thread first([&] { answers[0] = failure_of([&] { operation("000000"); }); });
    std::thread second([&] { answers[1] = failure_of([&] { operation("000000"); }); });
    first.join();
    second.join();

    EXPECT_EQ(std::multiset<std::string>(std::begin(answers), std::end(answers)),
              (std::multiset<std::string>{tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_PIN_INCORRECT)),
                                          tk::PIN_FINAL_TRY_MESSAGE}))
        << name;
    EXPECT_EQ(fake.counters().logins, 1) << name;
    tk::Module m = tk::Module::load(ts::FakeModule::module_path());
    EXPECT_EQ(tk::check_pin_status(m, 1), std::optional<std::string>(tk::PIN_FINAL_TRY_MESSAGE))
        << name << ": the token must keep its last try";
  }
}

// The fake module counts tries as a real token does: what the safeguard
// stands on.
TEST(PinSafeguard, FakeTokenCountsTries) {
  ts::FakeModule fake(json{{"slots", {{{"id", 1}, {"pin_tries", 3}, {"objects", json::array()}}}}});
  tk::Module m = tk::Module::load(ts::FakeModule::module_path());
  auto attempt = [&](const std::string& pin) {
    tk::Session s = m.open_session(1, true);
    std::string answer = failure_of([&] { tk::login_with_safeguard(s, pin); });
    s.close();
    return answer;
  };
  auto pin_bits = [&] {
    return m.token_info(1).flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  };
  EXPECT_EQ(pin_bits(), 0u);
  EXPECT_EQ(attempt("1111"), "CKR_PIN_INCORRECT (0x000000A0)");
  EXPECT_EQ(pin_bits(), CKF_USER_PIN_COUNT_LOW);
  EXPECT_EQ(attempt("123456"), "(no failure)");  // a right PIN restores the tries
  EXPECT_EQ(pin_bits(), 0u);
  EXPECT_EQ(attempt("1111"), "CKR_PIN_INCORRECT (0x000000A0)");
  EXPECT_EQ(attempt("1111"), "CKR_PIN_INCORRECT (0x000000A0)");
  EXPECT_EQ(pin_bits(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  EXPECT_EQ(attempt("123456"), tk::PIN_FINAL_TRY_MESSAGE);  // refused before C_Login
  EXPECT_EQ(fake.counters().logins, 4);
}

// One request's clean-up closes all sessions of the slot when it is the
// module's sole user. A request that loads the module and opens a session
// while that clean-up runs keeps its session.
TEST(ModuleRegistry, CloseAllSessionsSparesASessionOpenedMeanwhile) {
  ts::FakeModule fake(json{{"slots", {{{"id", 1}, {"objects", json::array()}}}},
                           {"delays_ms", {{"C_CloseAllSessions", 200}, {"C_FindObjectsInit", 300}}}});
  fake.add_cert(1, ts::issue_cert({.cn = "Sesión"}), "01", "Firma");
  const std::string path = ts::FakeModule::module_path();

  tk::Module sole = tk::Module::load(path);
  std::thread clean_up([&] {
    sole.close_all_sessions(1);
    sole.release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string answer = failure_of([&] {
    tk::Module other = tk::Module::load(path);
    tk::Session s = other.open_session(1, false);
    if (s.find_objects(tk::class_template(CKO_CERTIFICATE)).size() != 1) throw std::runtime_error("no certificate");
  });
  clean_up.join();
  EXPECT_EQ(answer, "(no failure)");
  auto n = fake.counters();
  EXPECT_EQ(n.open_sessions(), 0);
  EXPECT_EQ(n.initialize, n.finalize);
}
