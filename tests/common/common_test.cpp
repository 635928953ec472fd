// The floor's helpers against their rules: strict UTF-8, RFC 4648 Base64,
// trimming and lowering, calendar fields, wiping and the failure trace.
#include <gtest/gtest.h>

#include "build_settings.hpp"

#include <cstdlib>
#include <stdexcept>

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/failure_trace.hpp"
#include "common/local_time.hpp"
#include "common/test_hooks.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/wipe.hpp"

namespace cm = quelvar::common;

namespace {

// The result expected of first_invalid_utf8 when the whole text is valid.
constexpr std::size_t VALID = std::string_view::npos;

// Three functions must agree on each text: the position of the first fault, the yes-or-no answer,
// and whether decoding gives a value. The cases sit on both sides of each limit, such as ED 9F BF
// (valid) against ED A0 80 (a surrogate).
TEST(Utf8, StrictChecker) {
  struct Case {
    const char* name;
    std::string text;
    // Offset where the bad sequence starts, not of the byte that breaks it: E2 28 AC gives 0
    // although 28 is the wrong byte.
    std::size_t first_bad;
  };
  // Some literals are split because a hex escape swallows the hex digits after it: "\xB1" followed
  // directly by b would be read as one escape. The NUL case passes its length, or the string would
  // end at the NUL.
  const Case cases[] = {
      {"empty", "", VALID},
      {"ASCII", "Firma", VALID},
      {"two bytes",
       "a\xC3\xB1"
       "b",
       VALID},
      {"three bytes", "\xE2\x82\xAC", VALID},
      {"last before the surrogates", "\xED\x9F\xBF", VALID},
      {"first after the surrogates", "\xEE\x80\x80", VALID},
      {"four bytes", "\xF0\x9F\x98\x80", VALID},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", VALID},
      {"overlong two bytes (C0)", "a\xC0\xAF", 1},
      {"overlong two bytes (C1)", "\xC1\xBF", 0},
      {"overlong three bytes", "ab\xE0\x80\xAF", 2},
      {"overlong three bytes, highest", "\xE0\x9F\xBF", 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0},
      {"overlong four bytes, highest", "\xF0\x8F\xBF\xBF", 0},
      {"high surrogate", "\xED\xA0\x80", 0},
      {"low surrogate", "x\xED\xBF\xBF", 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0},
      {"FF", "ok\xFF", 2},
      {"lone continuation", "\x80", 0},
      {"cut two bytes", "a\xC3", 1},
      {"cut three bytes", "\xE2\x82", 0},
      {"cut four bytes", "\xF0\x9F\x98", 0},
      {"bad continuation", "\xE2\x28\xAC", 0},
      {"NUL is a character", std::string("a\0b", 3), VALID},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cm::first_invalid_utf8(c.text), c.first_bad) << c.name;
    EXPECT_EQ(cm::is_valid_utf8(c.text), c.first_bad == VALID) << c.name;
    EXPECT_EQ(cm::decode_utf8(c.text).has_value(), c.first_bad == VALID) << c.name;
  }
}

TEST(Utf8, CodePointsAndDroppingInvalidBytes) {
  EXPECT_EQ(cm::decode_utf8("a\xC3\xB1\xE2\x82\xAC\xF4\x8F\xBF\xBF"), std::u32string(U"a\u00F1\u20AC\U0010FFFF"));
  // Offset 1 is the lead byte of the euro sign, behind the x; the length counts bytes, not
  // characters.
  const cm::CodePoint euro = cm::utf8_code_point("x\xE2\x82\xAC", 1);
  EXPECT_EQ(euro.value, U'\u20AC');
  EXPECT_EQ(euro.length, 3u);
  EXPECT_EQ(cm::utf8_code_point("x", 1).length, 0u);  // past the end

  // The whole bad sequence goes, not just its lead: all three surrogate bytes vanish before the z.
  const std::pair<std::string, std::string> dropped[] = {
      {"Firma", "Firma"},
      {"a\xFF"
       "b",
       "ab"},
      {"a\xC3\xB1"
       "b",
       "a\xC3\xB1"
       "b"},
      {"a\xC3", "a"},          // cut sequence
      {"\xED\xA0\x80z", "z"},  // surrogate
      {"\xC0\xAFz", "z"},      // overlong
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& [in, out] : dropped) EXPECT_EQ(cm::utf8_dropping_invalid(in), out) << in;
}

TEST(Base64, Rfc4648Vectors) {
  // FB FF is there for the last two letters of the alphabet: its bits split into 62, 63 and 60,
  // which are +, / and 8.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(cm::base64_encode(raw), text);
    EXPECT_EQ(cm::base64_decode(text), raw) << text;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Lengths 0, 37, 74 and so on up to 222 leave remainders 0, 1 and 2 when divided by 3, so each
  // form of padding is met with bytes outside ASCII.
  for (std::size_t n = 0; n <= all.size(); n += 37)
    EXPECT_EQ(cm::base64_decode(cm::base64_encode(all.substr(0, n))), all.substr(0, n)) << n;
}

// Positions count from 0, and the length is judged first: the text with a line break is refused
// for its 10 characters, not for the \r. For the padding bits, h is 33 (100001), whose low four
// bits should be zero before "==", and 9 is 61 (111101), whose low two should be zero before "=".
TEST(Base64, StrictDecodingSaysWhatIsWrong) {
  const std::pair<std::string, std::string> bad[] = {
      {"Zm9", "su largo (3) no es múltiplo de 4"},
      {"Zm9vY===", "hay un \"=\" fuera del final (posición 5)"},
      {"Zg==Zg==", "hay un \"=\" fuera del final (posición 2)"},
      {"Zm 9", "carácter no permitido en la posición 2"},
      {"Zm9v\r\nYg==", "su largo (10) no es múltiplo de 4"},
      {"Zm-_", "carácter no permitido en la posición 2"},  // the URL alphabet is another
      {"Zh==", "los bits de relleno no son cero"},
      {"Zm9=", "los bits de relleno no son cero"},
  };
  for (const auto& [text, reason] : bad) {
    std::string why;
    EXPECT_EQ(cm::base64_decode(text, &why), std::nullopt) << text;
    EXPECT_EQ(why, reason) << text;
  }
}

TEST(Text, TrimAndLower) {
  const std::pair<std::string, std::string> trims[] = {
      {"  Token A \t\n", "Token A"}, {"   ", ""}, {"", ""}, {"\f\va b\r", "a b"}, {"x", "x"},
  };
  for (const auto& [in, out] : trims) {
    EXPECT_EQ(cm::trim(in), out);
    EXPECT_EQ(cm::trim(std::string_view(in)), out);
  }
  // Ñ keeps its bytes C3 91; lowering it as a letter would give C3 B1.
  EXPECT_EQ(cm::lower("HTTPS://Ñ.Example"), "https://\xC3\x91.example");  // ASCII only
}

TEST(LocalTime, FieldsAndOffsetFollowTheTimeZone) {
  const char* saved = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string restore = saved ? saved : "";
  // In a POSIX TZ value the number counts hours west of Greenwich, so 3 means UTC-3 and the offset
  // comes out as -180 minutes.
  setenv("TZ", "ART3", 1);  // three hours behind UTC, no summer time
  tzset();
  // Two hours past midnight UTC is 23:00 of the day before at UTC-3, so the day must change along
  // with the hour.
  const std::time_t when = 86400 + 2 * 3600;  // 1970-01-02 02:00 UTC
  const std::tm local = cm::local_time(when);
  const std::tm utc = cm::utc_time(when);
  EXPECT_EQ(utc.tm_mday, 2);
  EXPECT_EQ(utc.tm_hour, 2);
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_hour, 23);
  EXPECT_EQ(cm::utc_offset_minutes(when), -180);
  // An unset TZ and an empty one mean different things, so a variable that was not there is
  // removed again. Later tests in the same process would otherwise run in this zone.
  if (saved) setenv("TZ", restore.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Wipe, ClearsTheWholeStorageOfAString) {
  // What a longer value left behind beyond the current size goes too.
  std::string secret(64, 'k');
  // Shrinking keeps the storage: the terminator lands at index 4 and the k's from 5 to 63 stay
  // behind it.
  secret.resize(4);
  // Taken before the wipe; the loop below relies on wipe emptying the string without giving up its
  // buffer.
  const char* storage = secret.data();
  const std::size_t capacity = secret.capacity();
  cm::wipe(secret);
  EXPECT_TRUE(secret.empty());
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(storage[i], '\0') << i;

  std::vector<unsigned char> key(32, 0xAB);
  // 24 bytes of 0xAB remain past the new size, and the check covers all 32.
  key.resize(8);
  const unsigned char* bytes = key.data();
  cm::wipe(key);
  for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(Wipe, WithinTouchesOnlyAPartOfTheWhole) {
  std::string body = "pin=123456&x=1";
  // The view points into body itself, which is what makes it part of the whole.
  cm::wipe_within(body, std::string_view(body).substr(4, 6));
  // 4 + 6 + 4 bytes; the explicit length keeps the NULs from ending the literal.
  EXPECT_EQ(body, std::string("pin=\0\0\0\0\0\0&x=1", 14));
  const std::string other = "123456";
  // The same digits stored elsewhere: membership goes by address, not by content.
  cm::wipe_within(body, other);  // not inside: left alone
  EXPECT_EQ(other, "123456");
  EXPECT_EQ(body.substr(10), "&x=1");
}

TEST(Wipe, AGuardWipesEachStringOfAContainerAndACopyLeavesTheBodyAtOnce) {
  std::vector<std::string> updates = {std::string(100, 'u'), std::string(5000, 'v')};
  std::vector<std::pair<const char*, std::size_t>> storage;
  // Recorded while the values are still there, since the sizes are zero after the guard has run.
  for (const std::string& u : updates) storage.emplace_back(u.data(), u.capacity());
  { const cm::WipeGuard<std::vector<std::string>> guard{updates}; }
  ASSERT_EQ(updates.size(), 2u);  // the strings stay, emptied, their storage cleared
  for (const auto& [at, capacity] : storage)
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(at[i], '\0') << i;

  std::string body = "pin=123456&x=1";
  {
    // The copy has the value while the body has already lost it, before the copy itself goes out
    // of scope.
    const cm::SecretCopy pin(body, std::string_view(body).substr(4, 6));
    EXPECT_EQ(pin.value(), "123456");
    EXPECT_EQ(body, std::string("pin=\0\0\0\0\0\0&x=1", 14));
  }
  // A field that is missing gives an empty value.
  const cm::SecretCopy absent(body, std::nullopt);
  EXPECT_EQ(absent.value(), "");
}

// The whole text must be a number above zero: "1.5s" fails for its tail, "nan" because it is no
// usable number. A build without TEST_HOOKS expects nothing even for "2.5".
TEST(TestHooks, APositiveNumberInATestBuildOnly) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"2.5", 2.5},           {"10", 10.0},       {"0", std::nullopt},   {"-1", std::nullopt},
      {"1.5s", std::nullopt}, {"", std::nullopt}, {"nan", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    setenv("QUELVAR_TEST_HOOK_PROBE", text, 1);
    EXPECT_EQ(cm::test_hook_number("QUELVAR_TEST_HOOK_PROBE"), quelvar::build::TEST_HOOKS ? value : std::nullopt)
        << text;
  }
  // Absent is checked apart from the empty value above.
  unsetenv("QUELVAR_TEST_HOOK_PROBE");
  EXPECT_EQ(cm::test_hook_number("QUELVAR_TEST_HOOK_PROBE"), std::nullopt);
}

class Refused : public quelvar::Error {
 public:
  using Error::Error;
  // This text heads the last line of the trace, as in "Refused: no".
  std::string_view kind() const noexcept override { return "Refused"; }
};

// next() renames the running step and does not nest a new one, so a failure in the second stage
// shows no "first stage". Only the inner TraceStep adds a level.
void stages(bool fail_in_second) {
  cm::TraceStep step("first stage");
  step.next("second stage");
  if (fail_in_second) throw Refused("no");
  step.next("third stage");
  {
    cm::TraceStep inner("inner step");
    throw std::runtime_error("deep");
  }
}

TEST(FailureTrace, ChainOfTheStepsAFailureLeft) {
  cm::TraceStep outer("handler");
  try {
    stages(true);
  } catch (const std::exception& e) {
    // Outermost step first. The handler step is still open here, yet it is listed along with the
    // one the exception has already left.
    EXPECT_EQ(cm::take_failure_trace(e), "Traceback (pasos en curso):\n  en handler\n  en second stage\nRefused: no");
  }
  try {
    stages(false);
  } catch (const std::exception& e) {
    // A standard exception has no kind() and is expected under the name RuntimeError.
    EXPECT_EQ(cm::take_failure_trace(e),
              "Traceback (pasos en curso):\n  en handler\n  en third stage\n  en inner step\nRuntimeError: deep");
  }
  // Taken once: a later failure outside any step has only its last line.
  EXPECT_EQ(cm::take_failure_trace(std::logic_error("x")), "Traceback (pasos en curso):\nLogicError: x");
}

}  // namespace
