// Many request threads loading, using and releasing the same module at once:
// every initialisation is matched by one finalisation, no session is left
// open, and no thread sees "already initialised" or a finalised module.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helper/token/keyops.hpp"
#include "helper/token/pkcs11.hpp"
#include "support/fake_module.hpp"
#include "support/test_ca.hpp"

using namespace quelvar::token;
using quelvar::testsupport::FakeModule;

TEST(ModuleRegistry, ConcurrentUsersShareOneInitialisation) {
  FakeModule fake;
  fake.add_cert(1, quelvar::testsupport::issue_cert({}), "01", "Firma");
  const std::string path = FakeModule::module_path();
  std::atomic<int> failures{0};
  std::atomic<int> sessions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          Module m = Module::load(path);
          auto slots = m.slots_with_token();
          if (t % 2 == 0 && !slots.empty()) {
            Session s = m.open_session(slots.front(), t % 4 == 0);
            if (s.find_objects(class_template(CKO_CERTIFICATE)).size() != 1) ++failures;
            ++sessions;
            s.close();
          }
          m.release();  // others may still be using it
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto c = fake.counters();
  EXPECT_GE(c.initialize, 1);
  EXPECT_EQ(c.initialize, c.finalize);
  EXPECT_EQ(c.sessions_opened, sessions.load());
  EXPECT_EQ(c.open_sessions(), 0);
  EXPECT_EQ(c.count("refused C_Initialize"), 0);
}

TEST(ModuleRegistry, SessionLeftOpenIsClosedByFinalisationAndNeverTouchedAfter) {
  FakeModule fake;
  const std::string path = FakeModule::module_path();
  std::optional<Session> late;
  {
    Module m = Module::load(path);
    late.emplace(m.open_session(m.slots_with_token().front(), false));
    m.release();
  }
  EXPECT_NO_THROW(late->close());  // the module is gone: nothing is called
  auto c = fake.counters();
  EXPECT_EQ(c.initialize, 1);
  EXPECT_EQ(c.finalize, 1);
  EXPECT_EQ(c.open_sessions(), 0);
}

// A bare or relative name would be looked up along the library search path
// (on Windows the current folder and PATH too): only absolute paths load.
TEST(ModuleRegistry, OnlyAbsolutePathsLoad) {
  FakeModule fake;
  const std::string path = FakeModule::module_path();
  const std::string name = path.substr(path.rfind('/') + 1);
  for (const std::string& given : {name, "./" + name, std::string("libsofthsm2.so")})
    EXPECT_THROW(Module::load(given), ModuleLoadError) << given;
  EXPECT_EQ(fake.counters().initialize, 0);
  EXPECT_NO_THROW(Module::load(path));
}

TEST(ModuleRegistry, FailingCallsCarryTheirReturnValue) {
  FakeModule fake;
  fake.add_failure({{"fn", "C_GetSlotList"}, {"rv", "CKR_DEVICE_REMOVED"}});
  Module m = Module::load(FakeModule::module_path());
  try {
    m.slots_with_token();
    FAIL() << "no error";
  } catch (const Pkcs11Error& e) {
    EXPECT_EQ(e.rv(), CKR_DEVICE_REMOVED);
    EXPECT_STREQ(e.what(), "CKR_DEVICE_REMOVED (0x00000032)");
  }
}

// Requests that log in at the same time share the module's login state: each
// waits for the other's logout, and no one's clean-up closes another's
// session.
TEST(ModuleRegistry, ConcurrentLoginsDoNotDisturbEachOther) {
  FakeModule fake;
  auto cert = quelvar::testsupport::issue_cert({});
  fake.add_cert(1, cert, "01", "Firma");
  const std::string path = FakeModule::module_path();
  std::atomic<int> signatures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        try {
          Module m = Module::load(path);
          CK_SLOT_ID slot = m.slots_with_token().front();
          Session s = m.open_session(slot, true);
          login_with_safeguard(s, "123456");
          auto keys = s.find_objects(class_and_id_template(CKO_PRIVATE_KEY, Bytes{0x01}));
          if (keys.size() == 1 && !s.sign(keys.front(), Bytes{'n', 'o', 'n', 'c', 'e'}).empty()) ++signatures;
          s.logout();
          s.close();
          m.close_all_sessions(slot);
          m.release();
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(signatures, 80);
  auto c = fake.counters();
  EXPECT_EQ(c.initialize, c.finalize);
  EXPECT_EQ(c.open_sessions(), 0);
  EXPECT_EQ(c.logins, 80);
}
