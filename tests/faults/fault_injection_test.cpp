// The token pulled at every PKCS#11 call of the operations that log in (a
// PDF signature, a /sign-challenge login, a /decrypt unwrap, and the unwrap
// and signature of /decrypt-sign-encrypt), in process, one test each.
//
// Each operation first runs once on a healthy token while the fake module
// records its calls. Then, for every call of that sequence and for both
// CKR_DEVICE_REMOVED and CKR_TOKEN_NOT_PRESENT, the operation runs again with
// that call answering the code and the token gone from then on. A new call in
// the code is covered without touching this file. Each run must give the
// user the sentence of its step, leave no session open (each closed by the
// helper, not left for C_Finalize) and no initialisation without its
// finalisation, reach C_Login after the pull only where the safeguard could
// not read the PIN flags (the module, the token gone, answers it without
// spending a try), and the operation must work again once the token is back.
//
// With QUELVAR_FAULT_TABLE naming a folder, each operation's outcomes are
// written there ("sign-pdf.md", ...) as the rows of a Markdown table (the
// header comes first in "sign-pdf.md"), consecutive calls with the same
// outcome on one row.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "fault_support.hpp"
#include "helper/encbox/endpoints.hpp"
#include "helper/pdfsign/engine.hpp"
#include "helper/token/inventory.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"

namespace tk = quelvar::token;
using namespace quelvar::faulttest;

namespace {

const char* const CODES[] = {"CKR_DEVICE_REMOVED", "CKR_TOKEN_NOT_PRESENT"};

std::string raw_text(const std::string& code) {
  return tk::Pkcs11Error(code == "CKR_DEVICE_REMOVED" ? CKR_DEVICE_REMOVED : CKR_TOKEN_NOT_PRESENT).what();
}
std::string login_text(const std::string& code) {
  return tk::friendly_pkcs11_error(tk::Pkcs11Error(code == "CKR_DEVICE_REMOVED" ? CKR_DEVICE_REMOVED
                                                                                : CKR_TOKEN_NOT_PRESENT));
}

// The step of an operation each call of its recorded sequence belongs to.
// Calls read "C_Xxx" or "C_Xxx detail" (see FakeModule::calls()).
enum class Step {
  discovery,       // finding the module that sees the token, presence probes
  safeguard,       // the engine's PIN safeguard on a module of its own
  inv_list,        // an inventory loading the module and listing its slots
  inv_read,        // ... reading the slot's token information, opening its session, finding its certificates
  inv_count,       // ... counting objects and keys, reading a certificate's CKA_VALUE
  inv_quiet,       // ... reading CKA_LABEL and CKA_ID (failures give an empty value)
  inv_close,       // ... closing the slot's session
  inv_release,     // ... closing all sessions and releasing the module
  key_open,        // the key session: C_OpenSession (read-write)
  pin_flags,       // the PIN flags read under the login lock
  login,           // C_Login
  cert_value,      // the certificate's CKA_VALUE after the login (fingerprint match)
  key_use,         // everything else up to the signature or the unwrap
  clean_up,        // after the key was used
};

const char* step_name(Step s) {
  switch (s) {
    case Step::discovery: return "discovery";
    case Step::safeguard: return "PIN safeguard";
    case Step::inv_list: return "inventory: slot list";
    case Step::inv_read: return "inventory: token, session, certificate search";
    case Step::inv_count: return "inventory: object counts, CKA_VALUE";
    case Step::inv_quiet: return "inventory: CKA_LABEL, CKA_ID";
    case Step::inv_close: return "inventory: session close";
    case Step::inv_release: return "inventory: release";
    case Step::key_open: return "key session: C_OpenSession";
    case Step::pin_flags: return "key session: PIN flags";
    case Step::login: return "key session: C_Login";
    case Step::cert_value: return "key session: certificate value";
    case Step::key_use: return "key session: key use";
    case Step::clean_up: return "clean-up";
  }
  return "?";
}

std::string fn_of(const std::string& call) { return call.substr(0, call.find(' ')); }

struct StepMap {
  std::vector<Step> step;
  std::vector<int> inventory;  // which inventory (1, 2, ...) a call belongs to; 0: none
};

StepMap steps_of(Op op, const std::vector<std::string>& seq) {
  const size_t n = seq.size();
  StepMap m{std::vector<Step>(n, Step::discovery), std::vector<int>(n, 0)};
  size_t key_use = n;
  for (size_t i = 0; i < n; ++i)
    if (fn_of(seq[i]) == (op == Op::Decrypt ? "C_Decrypt" : "C_Sign")) key_use = i;
  int inventories = 0;
  bool in_key_session = false, logged_in = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string fn = fn_of(seq[i]);
    if (i > key_use) {
      m.step[i] = Step::clean_up;
      continue;
    }
    if (seq[i] == "C_OpenSession rw") {
      in_key_session = true;
      logged_in = false;
      m.step[i] = Step::key_open;
      continue;
    }
    if (in_key_session) {
      if (fn == "C_Finalize") in_key_session = false;  // the key session's module released
      if (fn == "C_GetTokenInfo" && !logged_in) m.step[i] = Step::pin_flags;
      else if (fn == "C_Login") m.step[i] = Step::login, logged_in = true;
      else if (seq[i] == "C_GetAttributeValue CKA_VALUE") m.step[i] = Step::cert_value;
      else m.step[i] = Step::key_use;
      continue;
    }
    if (fn == "C_GetTokenInfo" && !(i + 1 < n && seq[i + 1] == "C_OpenSession ro")) {
      m.step[i] = Step::safeguard;
      if (i > 0 && fn_of(seq[i - 1]) == "C_Initialize") m.step[i - 1] = Step::safeguard;
      if (i + 1 < n && fn_of(seq[i + 1]) == "C_Finalize") m.step[++i] = Step::safeguard;
      continue;
    }
    // An inventory reads a slot: its token information, then a read-only session.
    if (fn == "C_GetTokenInfo" && i + 1 < n && seq[i + 1] == "C_OpenSession ro") {
      const int inv = ++inventories;
      size_t b = i;
      for (int lists = 0; b > 0 && lists < 2 && fn_of(seq[b - 1]) == "C_GetSlotList"; ++lists) --b;
      if (b > 0 && fn_of(seq[b - 1]) == "C_Initialize") --b;
      for (size_t k = b; k < i; ++k) m.step[k] = Step::inv_list, m.inventory[k] = inv;
      Step s = Step::inv_read;
      size_t k = i;
      for (; k < n && k <= key_use; ++k) {
        const std::string& c = seq[k];
        const std::string f = fn_of(c);
        if (f == "C_FindObjectsInit" && c != "C_FindObjectsInit certificates") s = Step::inv_count;
        if (c == "C_GetAttributeValue CKA_VALUE") s = Step::inv_count;
        if (c == "C_GetAttributeValue CKA_LABEL" || c == "C_GetAttributeValue CKA_ID") s = Step::inv_quiet;
        if (f == "C_CloseSession") s = Step::inv_close;
        if (f == "C_CloseAllSessions" || f == "C_Finalize") s = Step::inv_release;
        if (s == Step::inv_release && f != "C_CloseAllSessions" && f != "C_Finalize") break;
        if (s == Step::inv_close && f != "C_CloseSession") break;
        m.step[k] = s;
        m.inventory[k] = inv;
      }
      i = k - 1;
    }
  }
  return m;
}

struct Expected {
  int status = 0;
  std::string error;  // exact; empty with status 200
  bool login_after_pull = false;
};

// The sentence the user reads, by step. `code` is the pulled call's answer.
Expected expected_for(Op op, Step step, int inventory, bool before_inventories, const std::string& code) {
  if (step == Step::clean_up) return {200, ""};
  switch (op) {
    case Op::SignPdf:
    case Op::CoSign:
      // Every failure of the signing road meets friendly_signing_error,
      // which looks at the token first and finds it gone.
      return {400, tk::TOKEN_GONE_MESSAGE, step == Step::pin_flags};
    case Op::Challenge:
      // The reply carries sign_with_token's own failure: its inventory's
      // error, its not-found message, the login's user message, or the
      // token-layer error of any other call.
      switch (step) {
        case Step::inv_list: return {500, "Pkcs11Error: " + raw_text(code)};
        case Step::inv_count:
          return {500, "No se encontró el certificado con fingerprint " + FaultFixture::cert_fp16() +
                           "... en el token. Tenés 0 cert(s) disponibles en 1 slot(s)."};
        case Step::inv_quiet: return {500, raw_text("CKR_TOKEN_NOT_PRESENT")};  // the key session's C_OpenSession
        case Step::key_open: return {500, raw_text(code)};
        case Step::pin_flags: return {500, login_text("CKR_DEVICE_REMOVED"), true};
        case Step::login: return {500, login_text(code)};
        case Step::cert_value:
          return {500, "El cert con fingerprint " + FaultFixture::cert_fp16() + "... no se pudo cargar del slot."};
        case Step::key_use: return {500, raw_text(code)};
        default: return {500, tk::NO_TOKEN_MESSAGE};
      }
    case Op::Decrypt:
      // The endpoint's own inventory answers 500 with its error, or 403
      // when the slot lost its certificate; anything later is the fixed
      // message.
      if (inventory == 0 && before_inventories) return {500, tk::NO_TOKEN_MESSAGE};
      if (inventory == 1) {
        switch (step) {
          case Step::inv_list: return {500, "Pkcs11Error: " + raw_text(code)};
          case Step::inv_read:
          case Step::inv_close: return {500, tk::NO_TOKEN_MESSAGE};
          case Step::inv_count: return {403, "Tu token no figura entre los destinatarios"};
          default: break;
        }
      }
      return {400, quelvar::encbox::DECRYPT_FAILED_TEXT, step == Step::pin_flags};
  }
  return {};
}

struct Row {
  Op op;
  size_t index;
  std::string call, code, step;
  Outcome outcome;
  int open_sessions, unfinalised, logins_after_pull;
};

// "login" events after the refused call: C_Login calls the module served
// once the token was gone.
int logins_after(const ts::FakeModule& fake, const std::string& fn) {
  std::ifstream in(fake.counters_path());
  std::string line;
  bool pulled = false;
  int n = 0;
  while (std::getline(in, line)) {
    if (line == "refused " + fn) pulled = true;
    else if (pulled && line == "login") ++n;
  }
  return n;
}

std::string md_escape(std::string s) {
  for (size_t p = s.find('|'); p != std::string::npos; p = s.find('|', p + 2)) s.replace(p, 1, "\\|");
  return s;
}

// The outcome with the pulled call's code written as "⟨code⟩", so that the
// two codes of one call can share a row.
std::string generic(const Row& r) {
  std::string t = r.outcome.error;
  for (const std::string& needle : {r.code.empty() ? std::string("\x01") : raw_text(r.code), r.code}) {
    if (needle.empty()) continue;
    const std::string with = needle == r.code ? "⟨code⟩" : "⟨code⟩ (0x…)";
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + with.size()))
      t.replace(p, needle.size(), with);
  }
  std::ostringstream key;
  key << r.outcome.status << " " << (t.empty() ? std::string("(done)") : "\"" + md_escape(t) + "\"") << " | "
      << r.open_sessions << " | " << r.unfinalised << " | " << r.logins_after_pull;
  return key.str();
}

void write_table(Op op, const std::vector<Row>& rows, const std::map<Op, std::vector<std::string>>& sequences) {
  const char* dir = std::getenv("QUELVAR_FAULT_TABLE");
  if (!dir || !*dir) return;
  const std::string path = std::string(dir) + "/" + op_name(op) + ".md";
  // One line per call: both codes together when they come out alike.
  struct Line {
    Op op;
    size_t index;
    std::string call, step, codes, outcome;
  };
  std::vector<Line> lines;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Row* twin = i + 1 < rows.size() && rows[i + 1].op == r.op && rows[i + 1].index == r.index ? &rows[i + 1] : nullptr;
    if (twin && (generic(*twin) == generic(r) || twin->outcome.error == r.outcome.error)) {
      Row plain = r;
      if (twin->outcome.error == r.outcome.error) plain.code.clear();  // nothing to write as ⟨code⟩
      lines.push_back({r.op, r.index, r.call, r.step, "both", generic(plain)});
      ++i;
      continue;
    }
    lines.push_back({r.op, r.index, r.call, r.step, r.code, generic(r)});
  }
  std::ofstream out(path);
  if (op == ALL_OPS[0])
    out << "| Operation | Step | PKCS#11 calls (index in the recorded sequence) | Code | Reply and sentence | "
         "Sessions open after | Initialise − finalise | C_Login after the pull |\n|---|---|---|---|---|---|---|---|\n";
  for (size_t i = 0; i < lines.size();) {
    size_t j = i;
    while (j + 1 < lines.size() && lines[j + 1].op == lines[i].op && lines[j + 1].codes == lines[i].codes &&
           lines[j + 1].outcome == lines[i].outcome && lines[j + 1].index == lines[j].index + 1)
      ++j;
    const Line& l = lines[i];
    const std::string steps = l.step == lines[j].step ? l.step : l.step + " … " + lines[j].step;
    out << "| " << op_name(l.op) << " (" << sequences.at(l.op).size() << " calls) | " << steps << " | " << l.index
        << " " << l.call;
    if (j > i) out << " … " << lines[j].index << " " << lines[j].call;
    out << " | " << l.codes << " | " << l.outcome << " |\n";
    i = j + 1;
  }
}

}  // namespace

class TokenPulled : public FaultFixture, public ::testing::WithParamInterface<Op> {};

TEST_P(TokenPulled, AtEveryCall) {
  std::vector<Row> rows;
  std::map<Op, std::vector<std::string>> sequences;
  {
    const Op op = GetParam();
    fake_->set_config(base_config());
    fake_->reset_counters();
    ASSERT_TRUE(run(op).ok());
    const std::vector<std::string> seq = fake_->calls();
    sequences[op] = seq;
    const StepMap steps = steps_of(op, seq);
    ASSERT_NE(std::find(steps.step.begin(), steps.step.end(), Step::login), steps.step.end());
    ASSERT_NE(std::find(steps.step.begin(), steps.step.end(), Step::clean_up), steps.step.end())
        << "no C_Sign / C_Decrypt delivered the result";
    ASSERT_NE(std::find(steps.inventory.begin(), steps.inventory.end(), 1), steps.inventory.end());
    const size_t first_inventory = std::find(steps.inventory.begin(), steps.inventory.end(), 1) - steps.inventory.begin();

    std::map<std::string, unsigned long> seen;  // calls of each function before index i
    for (size_t i = 0; i < seq.size(); ++i) {
      const std::string fn = fn_of(seq[i]);
      const unsigned long earlier = seen[fn]++;
      for (const std::string code : CODES) {
        SCOPED_TRACE("call " + std::to_string(i) + " " + fn + " answers " + code);
        json cfg = base_config();
        cfg["failures"] = {{{"fn", fn}, {"rv", code}, {"after", earlier}, {"times", 1}, {"pull_token", true}}};
        fake_->set_config(cfg);
        fake_->reset_counters();
        const Outcome got = run(op);
        const Expected want = expected_for(op, steps.step[i], steps.inventory[i], i < first_inventory, code);
        const std::string step = step_name(steps.step[i]);

        ts::Counters n = fake_->counters();
        ASSERT_EQ(n.count("refused " + fn), 1) << "the sequence changed before the pulled call";
        EXPECT_EQ(got.status, want.status) << step << ": " << got.error << " " << got.debug;
        EXPECT_EQ(got.error, want.error) << step << " / " << got.debug;
        EXPECT_EQ(n.open_sessions(), 0) << step;
        // Every session is closed by the helper itself, not by the final
        // C_Finalize, unless the module refused the C_CloseSession: then
        // C_CloseAllSessions (where nobody else uses the module) or the
        // C_Finalize at the end of the request closes it.
        if (fn != "C_CloseSession") {
          EXPECT_EQ(n.left_open, 0) << step << ": a session was left for C_Finalize to close";
        }
        // A refused last C_Finalize leaves the module initialised in this
        // process: the helper asked, the module said no.
        const bool last_finalize_refused = fn == "C_Finalize" && i + 1 == seq.size();
        EXPECT_EQ(n.initialize - n.finalize, last_finalize_refused ? 1 : 0) << step;
        const int after = logins_after(*fake_, fn);
        EXPECT_EQ(after, want.login_after_pull ? 1 : 0) << step;
        EXPECT_LE(n.logins, logins_of(op)) << step;
        rows.push_back({op, i, seq[i], code, step, got, n.open_sessions(), n.initialize - n.finalize, after});

        if (last_finalize_refused) {
          // Finalise what the module kept, so that the next load reads the
          // configuration afresh.
          tk::Module m = tk::Module::load(ts::FakeModule::module_path());
          m.release();
        }
        // The token is put back: the same operation works again (once per
        // call, after its last code).
        if (code != CODES[std::size(CODES) - 1]) continue;
        fake_->set_config(base_config());
        fake_->reset_counters();
        const Outcome again = run(op);
        EXPECT_TRUE(again.ok()) << "after the token came back: " << again.status << " " << again.error << " "
                                << again.debug;
        n = fake_->counters();
        EXPECT_EQ(n.open_sessions(), 0);
        EXPECT_EQ(n.initialize, n.finalize);
      }
    }
  }
  write_table(GetParam(), rows, sequences);
}

INSTANTIATE_TEST_SUITE_P(Operations, TokenPulled, ::testing::ValuesIn(ALL_OPS), [](const auto& info) {
  std::string name = op_name(info.param);
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
});

// ---- PIN flags on the three operations -------------------------------------

class PinFlags : public FaultFixture {};

// Locked and last try stop every operation before C_Login with its own
// sentence; few tries left only warns in silence, and the operation logs in.
TEST_F(PinFlags, RefuseBeforeTheLoginOrGoAhead) {
  const std::string locked_signing = tk::friendly_signing_error(std::string(tk::PIN_LOCKED_MESSAGE));
  const std::string final_signing = tk::friendly_signing_error(std::string(tk::PIN_FINAL_TRY_MESSAGE));
  struct Case {
    const char* flag;
    Op op;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"CKF_USER_PIN_LOCKED", Op::SignPdf, 400, locked_signing},
      {"CKF_USER_PIN_FINAL_TRY", Op::SignPdf, 400, final_signing},
      {"CKF_USER_PIN_COUNT_LOW", Op::SignPdf, 200, ""},
      {"CKF_USER_PIN_LOCKED", Op::Challenge, 500, tk::PIN_LOCKED_MESSAGE},
      {"CKF_USER_PIN_FINAL_TRY", Op::Challenge, 500, tk::PIN_FINAL_TRY_MESSAGE},
      {"CKF_USER_PIN_COUNT_LOW", Op::Challenge, 200, ""},
      // /decrypt names a PIN refusal as the signing endpoints do.
      {"CKF_USER_PIN_LOCKED", Op::Decrypt, 400, locked_signing},
      {"CKF_USER_PIN_FINAL_TRY", Op::Decrypt, 400, final_signing},
      {"CKF_USER_PIN_COUNT_LOW", Op::Decrypt, 200, ""},
      {"CKF_USER_PIN_LOCKED", Op::CoSign, 400, locked_signing},
      {"CKF_USER_PIN_FINAL_TRY", Op::CoSign, 400, final_signing},
      {"CKF_USER_PIN_COUNT_LOW", Op::CoSign, 200, ""},
  };
  EXPECT_EQ(locked_signing, tk::PIN_LOCKED_MESSAGE);
  EXPECT_EQ(final_signing,
            "ATENCIÓN: al token le queda UN SOLO intento de PIN antes de bloquearse. Verifique muy bien su PIN antes "
            "de reintentar.");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(op_name(c.op)) + " with " + c.flag);
    json cfg = base_config();
    cfg["slots"][0]["flags"] = {"CKF_RNG", "CKF_LOGIN_REQUIRED", "CKF_USER_PIN_INITIALIZED", "CKF_TOKEN_INITIALIZED",
                                c.flag};
    fake_->set_config(cfg);
    fake_->reset_counters();
    const Outcome got = run(c.op);
    EXPECT_EQ(got.status, c.status) << got.error;
    EXPECT_EQ(got.error, c.error);
    const ts::Counters n = fake_->counters();
    EXPECT_EQ(n.logins, c.status == 200 ? logins_of(c.op) : 0);
    EXPECT_EQ(n.open_sessions(), 0);
    EXPECT_EQ(n.initialize, n.finalize);
  }
}

// ---- a module that says it is initialised already ---------------------------

class AlreadyInitialized : public FaultFixture {};

// Every C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED (another user
// in the process initialised the module): the module is usable, every
// operation works, and each load is still finalised once.
TEST_F(AlreadyInitialized, EveryLoadWorksAndIsFinalised) {
  for (Op op : ALL_OPS) {
    SCOPED_TRACE(op_name(op));
    json cfg = base_config();
    cfg["failures"] = {{{"fn", "C_Initialize"}, {"rv", "CKR_CRYPTOKI_ALREADY_INITIALIZED"}}};
    fake_->set_config(cfg);
    fake_->reset_counters();
    const Outcome got = run(op);
    EXPECT_TRUE(got.ok()) << got.status << " " << got.error << " " << got.debug;
    const ts::Counters n = fake_->counters();
    const auto calls = fake_->calls();
    EXPECT_GT(n.count("refused C_Initialize"), 0);
    EXPECT_EQ(n.finalize, std::count(calls.begin(), calls.end(), "C_Initialize"));
    EXPECT_EQ(n.open_sessions(), 0);
    EXPECT_EQ(n.logins, logins_of(op));
  }
}
