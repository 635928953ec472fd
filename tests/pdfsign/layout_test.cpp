// Where the signature field lies, what its stamp says, and how it is drawn.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>

#include "helper/pdfsign/layout.hpp"

namespace ps = quelvar::pdfsign;
namespace pdf = quelvar::pdf;
using nlohmann::json;

namespace {

// Checks how an appearance request and a certificate turn into a signature stamp: its page,
// rectangle, style, text, font size and template. The Layout tests pass JSON to _layout_appearance
// together with a fake document that answers with fixed counts and one page box, so they need no
// PDF. They share a clock fixed before each test, because the stamp text carries the date. The
// LayoutText tests call the text helpers directly and use neither clock nor document. The tables
// pair inputs with expected results, and a trace or message shows the input that failed.
class FakeDocument : public pdf::Document {
 public:
  // An empty `pages` stands for a page count that cannot be read. `sigs_fail` makes counting the
  // signature fields throw, whatever `sigs` says.
  FakeDocument(std::optional<long long> pages, size_t sigs, bool sigs_fail = false)
      : pages_(pages), sigs_(sigs), sigs_fail_(sigs_fail) {}
  std::optional<long long> declared_page_count() const override { return pages_; }
  size_t signature_field_count() const override {
    // Throws the PDF library's own error type, which _count_existing_signatures is expected to
    // turn into a count of zero.
    if (sigs_fail_) throw pdf::PdfError("cannot enumerate the form");
    return sigs_;
  }
  // 595 by 842 for whatever index is asked, so the expected rectangles do not depend on the page
  // chosen.
  pdf::Rect page_box(size_t) const override { return {0, 0, 595, 842}; }
  // Kept apart from the declared count: it stays empty until a test sets real_count_, even when
  // pages_ is known. That lets one fake stand both for a document whose pages can be checked and
  // for one where a page number past the end goes through.
  std::optional<size_t> real_page_count() const override {
    if (!pages_ || !real_count_) return std::nullopt;
    return static_cast<size_t>(*pages_);
  }
  // Off by default, so a table may ask for page 9 of a one-page document and get index 8. The
  // refusal test turns it on.
  bool real_count_ = false;

 private:
  std::optional<long long> pages_;
  size_t sigs_;
  bool sigs_fail_;
};

// An empty CUIT or email matters to the FULL style, which leaves out the line of a missing value:
// cert_of("Bea") gives a stamp with neither.
quelvar::token::cert_info cert_of(std::string cn, std::string cuit = "", std::string email = "") {
  quelvar::token::cert_info c;
  c.common_name = std::move(cn);
  c.cuit = std::move(cuit);
  c.email = std::move(email);
  return c;
}

// Must match the time set in Layout::SetUp, written day/month/year; changing one without the other
// breaks the expected stamp texts.
const char* const DATE = "05/03/2025 14:07";

// Fixes the time for each test, so that the date in a stamp can be compared as plain text.
class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    ps::testing::set_clock([] {
      std::tm tm{};
      // std::tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025.
      tm.tm_year = 125;
      tm.tm_mon = 2;
      tm.tm_mday = 5;
      tm.tm_hour = 14;
      tm.tm_min = 7;
      return tm;
    });
  }
  // The clock is set outside the fixture object and would otherwise outlive it, so it is reset
  // after each test.
  void TearDown() override { ps::testing::set_clock(nullptr); }
};

// Two opposite corners, not a corner and a size. The layout holds x, y, wd and ht, so the test
// adds the size to the corner before comparing.
struct Rect {
  double x1, y1, x2, y2;
};

std::string show(const json& j) { return j.dump(); }

}  // namespace

// Covers both ways of placing a stamp. Without "x" the stamp is stacked by the number of existing
// fields; with a custom position that number plays no part, as the COMPACT row with three fields
// shows. Page numbers in the request start at 1 while page_idx starts at 0, and a custom position
// asking for page 0 or -4 lands on the first page.
TEST_F(Layout, PlacementAndStyle) {
  struct Case {
    json appearance;
    std::optional<long long> pages;
    size_t existing;
    long long page_idx;
    Rect rect;
    std::string style;
  };
  // Automatic stamps end at x = 565, start at y = 30 and rise by their height plus 8 per field:
  // DEFAULT is 58 high, so two fields give 30 + 2 * 66 = 162. A custom COMPACT of 100 by 20 at x =
  // 500 grows to 200 by 32, then moves left to 595 - 200 = 395 to stay on the page. A FULL stamp
  // 700 wide cannot fit in 595, so it starts at 0 and runs past the right edge.
  const Case cases[] = {
      // No usable appearance: the default stamp on the last page, one place up per field.
      {nullptr, 4, 2, 3, {315, 162, 565, 220}, "DEFAULT"},
      {json::object(), 4, 2, 3, {315, 162, 565, 220}, "DEFAULT"},
      {false, 1, 0, 0, {315, 30, 565, 88}, "DEFAULT"},
      {0, 1, 0, 0, {315, 30, 565, 88}, "DEFAULT"},
      {"", 1, 0, 0, {315, 30, 565, 88}, "DEFAULT"},
      {json::array(), 1, 0, 0, {315, 30, 565, 88}, "DEFAULT"},
      {{{"signer_name", "Otro"}}, 2, 0, 1, {315, 30, 565, 88}, "DEFAULT"},
      {nullptr, std::nullopt, 1, 0, {315, 96, 565, 154}, "DEFAULT"},  // page count unreadable
      // Automatic placement by style.
      {{{"default_style", "compact"}}, 3, 0, 2, {365, 30, 565, 65}, "COMPACT"},
      {{{"default_style", "Full"}}, 1, 1, 0, {305, 138, 565, 238}, "FULL"},
      {{{"default_style", "LOGO"}}, 1, 2, 0, {345, 206, 565, 286}, "LOGO"},
      // The page asked for, also without "x" (a count the document cannot give checks nothing).
      {{{"default_style", "compact"}, {"page", 9}, {"page_width", "x"}}, 1, 0, 8, {365, 30, 565, 65}, "COMPACT"},
      {{{"page", "2"}}, 4, 0, 1, {315, 30, 565, 88}, "DEFAULT"},
      // The stack does not wrap.
      {{{"default_style", "FULL"}}, 1, 9, 0, {305, 1002, 565, 1102}, "FULL"},
      // Custom position: enlarged and kept on the page for COMPACT, FULL, LOGO.
      {{{"x", 500}, {"y", 800}, {"w", 100}, {"h", 20}, {"default_style", "COMPACT"}},
       5,
       3,
       0,
       {395, 800, 595, 832},
       "COMPACT"},
      {{{"x", -5}, {"y", 835}, {"w", 10}, {"h", 10}}, 5, 0, 0, {-5, 835, 5, 845}, "DEFAULT"},  // partly inside
      {{{"x", -20}, {"y", -5}, {"w", 300}, {"h", 90}, {"default_style", "logo"}}, 5, 0, 0, {0, 0, 300, 90}, "LOGO"},
      {{{"x", 10}, {"y", 10}, {"w", 700}, {"h", 50}, {"default_style", "FULL"}}, 5, 0, 0, {0, 10, 700, 110}, "FULL"},
      {{{"x", 300}, {"y", 10}, {"w", 100}, {"h", 20}, {"default_style", "COMPACT"}, {"page_width", "400"}},
       5,
       0,
       0,
       {200, 10, 400, 42},
       "COMPACT"},
      {{{"x", 10}, {"y", 700}, {"w", 10}, {"h", 10}, {"default_style", "FULL"}, {"page_height", 0}},
       5,
       0,
       0,
       {10, 700, 270, 800},
       "FULL"},
      {{{"x", "1.5"}, {"y", " 2 "}, {"w", 3}, {"h", 4}, {"default_style", ""}}, 5, 0, 0, {1.5, 2, 4.5, 6}, "DEFAULT"},
      // Page of a custom position.
      {{{"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}, {"page", 0}}, 5, 0, 0, {1, 1, 2, 2}, "DEFAULT"},
      {{{"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}, {"page", -4}}, 5, 0, 0, {1, 1, 2, 2}, "DEFAULT"},
      {{{"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}, {"page", 3}}, 5, 0, 2, {1, 1, 2, 2}, "DEFAULT"},
      {{{"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}, {"page", 2.7}}, 5, 0, 1, {1, 1, 2, 2}, "DEFAULT"},
      {{{"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}, {"page", "3"}}, 5, 0, 2, {1, 1, 2, 2}, "DEFAULT"},
  };
  for (const auto& c : cases) {
    FakeDocument doc(c.pages, c.existing);
    // The empty second argument means no legacy position, which leaves the placement to the
    // appearance and the document.
    ps::appearance_layout l = ps::_layout_appearance(c.appearance, std::nullopt, cert_of("Ana"), doc);
    SCOPED_TRACE(show(c.appearance));
    EXPECT_EQ(l.page_idx, c.page_idx);
    EXPECT_DOUBLE_EQ(l.x, c.rect.x1);
    EXPECT_DOUBLE_EQ(l.y, c.rect.y1);
    EXPECT_DOUBLE_EQ(l.x + l.wd, c.rect.x2);
    EXPECT_DOUBLE_EQ(l.y + l.ht, c.rect.y2);
    EXPECT_EQ(l.active_style, c.style);
  }
}

// A legacy position is used as given, with its page index already counted from 0, and yields no
// stamp text and hence no stamp style. The signature still gets its default reason.
TEST_F(Layout, LegacyPositionAndUncountableFields) {
  FakeDocument doc(3, 0, /*sigs_fail=*/true);
  ps::appearance_layout l = ps::_layout_appearance(nullptr, ps::sig_position{1, 10, 20, 30, 40}, cert_of("Ana"), doc);
  EXPECT_EQ(l.page_idx, 1);
  EXPECT_DOUBLE_EQ(l.x, 10);
  EXPECT_DOUBLE_EQ(l.ht, 40);
  EXPECT_FALSE(l.stamp_text.has_value());
  EXPECT_EQ(l.reason_text, "Firma digital");
  EXPECT_FALSE(ps::_build_stamp_style(nullptr, l).has_value());

  // Fields that cannot be enumerated count as none.
  EXPECT_EQ(ps::_count_existing_signatures(doc), 0u);
  // With the count failing, the stamp takes the first place, y = 30, instead of the error reaching
  // the caller.
  l = ps::_layout_appearance(nullptr, std::nullopt, cert_of("Ana"), doc);
  EXPECT_DOUBLE_EQ(l.y, 30);
}

// Checks the visible text apart from the reason and location the signature records, because a
// style may leave out values that are still recorded: COMPACT shows only name and date yet keeps
// "Aprobado" and "Córdoba". A false, 0, null or "" in show_date drops the date where the style
// heeds it, while the string "false" keeps it.
TEST_F(Layout, StampTexts) {
  const auto ana = cert_of("Ana Pérez", "20123456789", "ana@example.com");
  const std::string d = DATE;
  struct Case {
    json appearance;
    quelvar::token::cert_info cert;
    // An empty string is a stamp with no text, which differs from having no value, the result for
    // a legacy position.
    std::optional<std::string> text;
    // The reason and location recorded when the request sends none; rows that leave them out
    // expect these.
    std::string reason = "Firma digital";
    std::string location = "Argentina";
  };
  // The padding around the name and the reason is there to show that both are trimmed.
  const json full_keys = {{"signer_name", "  Juan  "}, {"reason", " Aprobado "}, {"location", "Córdoba"}};
  // Takes `base` by value, so the shared objects stay unchanged from row to row; a key in `more`
  // replaces the same key in `base`.
  auto with = [](json base, json more) {
    base.update(more);
    return base;
  };
  const json custom = {{"x", 10}, {"y", 10}, {"w", 300}, {"h", 100}};
  const Case cases[] = {
      {nullptr, ana, "Firmado digitalmente por:\nAna Pérez\nFecha: " + d},
      // Neither "x" nor a style: the sent name plays no part; the reason is recorded.
      {{{"signer_name", "Otro"}, {"reason", "R"}}, ana, "Firmado digitalmente por:\nAna Pérez\nFecha: " + d, "R"},
      // Whatever the style draws, the signature records the reason and location sent.
      {with(full_keys, {{"default_style", "COMPACT"}}), ana, "Juan \u00B7 " + d, "Aprobado", "Córdoba"},
      {nullptr, cert_of(""), "Firmado digitalmente por:\nFecha: " + d},
      // Automatic placement.
      {{{"default_style", "COMPACT"}}, ana, "Ana Pérez \u00B7 " + d},
      {{{"default_style", "COMPACT"}, {"show_date", false}, {"signer_name", "Juan"}}, ana, "Juan"},
      {{{"default_style", "COMPACT"}, {"show_date", 0}}, cert_of(""), ""},
      {with(full_keys, {{"default_style", "FULL"}, {"show_date", "false"}}), ana,
       "Firmado digitalmente por:\nJuan\nCUIT: 20123456789\nEmail: ana@example.com\nFecha: " + d +
           "\nMotivo: Aprobado\nUbicación: Córdoba",
       "Aprobado", "Córdoba"},
      {{{"default_style", "FULL"}, {"show_date", nullptr}}, cert_of("Bea"), "Firmado digitalmente por:\nBea"},
      {{{"default_style", "LOGO"}, {"reason", "Aprobado"}}, ana, "Ana Pérez\nAprobado\n" + d, "Aprobado"},
      {{{"default_style", "LOGO"}, {"signer_name", "   "}, {"show_date", ""}}, ana, ""},
      {{{"default_style", "LOGO"}, {"signer_name", "   "}, {"reason", "R"}}, ana, "\nR\n" + d, "R"},
      {{{"default_style", "DEFAULT"}, {"show_date", false}}, ana, "Firmado digitalmente por:\nAna Pérez\nFecha: " + d},
      // Custom position.
      {with(custom, {{"show_date", false}}), ana, "Firmado digitalmente por:\nAna Pérez\nFecha: " + d},
      {with(custom, {{"signer_name", "Juan"}, {"show_date", false}}), ana, "Juan"},
      {with(custom, {{"reason", "Visto"}, {"location", "Salta"}}), ana, d + "\nMotivo: Visto\nSalta", "Visto", "Salta"},
      {with(custom, {{"signer_name", "Juan"}, {"extra_text", "  uno  \n   \n\n  dos "}}), ana,
       "Juan\n" + d + "\nuno\ndos"},
      {with(custom, {{"extra_text", "solo"}, {"show_date", false}}), ana, "solo"},
      {with(with(custom, full_keys), {{"default_style", "LOGO"}}), ana, "Juan\nAprobado\n" + d + "\nCórdoba",
       "Aprobado", "Córdoba"},
      {with(with(custom, full_keys), {{"default_style", "compact"}}), ana, "Juan \u00B7 " + d, "Aprobado", "Córdoba"},
      {with(custom, {{"default_style", "FULL"}, {"location", "  "}}), cert_of("Bea"),
       "Firmado digitalmente por:\nBea\nFecha: " + d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.appearance));
    FakeDocument doc(1, 0);
    ps::appearance_layout l = ps::_layout_appearance(c.appearance, std::nullopt, c.cert, doc);
    EXPECT_EQ(l.stamp_text, c.text);
    EXPECT_EQ(l.reason_text, c.reason);
    EXPECT_EQ(l.location_text, c.location);
  }
}

// What the signing would change without a word is refused, with a sentence
// for the user and the reply's reason, before any login.
TEST_F(Layout, RequestsThatCannotBeCarriedOutAreRefused) {
  // The reason is the machine-readable word for the reply, and the sentence part is a piece of the
  // message for the user. Only a piece is compared, so the rest of the wording may change.
  struct Case {
    json appearance;
    const char* reason;
    const char* sentence_part;
  };
  const Case cases[] = {
      {{{"default_style", "rare"}}, "appearance_invalid", "DEFAULT, COMPACT, FULL o LOGO"},
      {{{"default_style", " Otro "}, {"x", 1}, {"y", 1}, {"w", 100}, {"h", 50}},
       "appearance_invalid",
       "\"Otro\" no existe"},
      {{{"x", -50}, {"y", 900}, {"w", 10}, {"h", 10}},
       "appearance_invalid",
       "fuera de la parte visible de la página 1"},
      {{{"x", 600}, {"y", 10}, {"w", 10}, {"h", 10}}, "appearance_invalid", "fuera de la parte visible"},
      {{{"x", 10}, {"y", -30}, {"w", 10}, {"h", 30}},
       "appearance_invalid",
       "fuera de la parte visible"},  // touches only
      {{{"page", 9}}, "page_out_of_range", "tiene 3 página(s): no hay página 9"},
      {{{"default_style", "FULL"}, {"page", "4"}}, "page_out_of_range", "no hay página 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.appearance));
    FakeDocument doc(3, 0);
    // Needed for the page_out_of_range rows: without a real count the layout has nothing to check
    // page 9 against and accepts it.
    doc.real_count_ = true;
    try {
      (void)ps::_layout_appearance(c.appearance, std::nullopt, cert_of("Ana"), doc);
      // Reached only if the layout returned normally. An exception of a type not derived from
      // AppearanceRefused is not caught here and fails the test by itself.
      ADD_FAILURE() << "accepted";
    } catch (const ps::AppearanceRefused& e) {
      EXPECT_EQ(quelvar::reason_word(e.reason(), 400), c.reason);
      EXPECT_NE(std::string(e.what()).find(c.sentence_part), std::string::npos) << e.what();
    }
  }
  // A rectangle of no area asks for no stamp, and one partly inside shows.
  for (const json& a :
       {json{{"x", -50}, {"y", 900}, {"w", 0}, {"h", 0}}, json{{"x", 590}, {"y", 5}, {"w", 200}, {"h", 50}}}) {
    // The second rectangle runs from x = 590 to 790 on a page 595 wide, so a strip of 5 is visible
    // and that is enough.
    FakeDocument doc(3, 0);
    EXPECT_NO_THROW((void)ps::_layout_appearance(a, std::nullopt, cert_of("Ana"), doc)) << show(a);
  }
}

// Input of the wrong shape raises AppearanceError. Empty values such as 0, false, "" and [] count
// as no appearance in the placement test, but 5, true, "x" and [1] fail here. Likewise the number
// 2.7 is accepted as page 2, whereas the string "2.5" is not a page.
TEST_F(Layout, MalformedAppearanceFails) {
  const json custom = {{"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}};
  // Starts from a valid custom position, so the added key is the sole cause of the failure.
  auto with = [&](json more) {
    json j = custom;
    j.update(more);
    return j;
  };
  const json bad[] = {
      5,
      true,
      "x",
      json::array({1}),
      {{"x", 1}, {"y", 1}, {"w", 1}},  // no "h"
      {{"x", nullptr}, {"y", 1}, {"w", 1}, {"h", 1}},
      {{"x", "uno"}, {"y", 1}, {"w", 1}, {"h", 1}},
      with({{"page", "abc"}}),
      with({{"page", nullptr}}),
      with({{"page", "2.5"}}),
      with({{"default_style", 5}}),
      with({{"signer_name", 5}, {"default_style", "DEFAULT"}}),
      with({{"extra_text", json::array()}}),
      with({{"default_style", "FULL"}, {"page_width", "ancho"}}),
      {{"default_style", json::array({"FULL"})}},
      {{"default_style", "FULL"}, {"reason", true}},
      {{"default_style", "LOGO"}, {"location", 3}},
      {{"default_style", "LOGO"}, {"signer_name", 7}},
      // The reason and location are read in every case: the signature records them.
      {{"default_style", "COMPACT"}, {"page", "abc"}},
      {{"default_style", ""}, {"reason", true}},
      {{"default_style", "COMPACT"}, {"reason", true}, {"location", 2}},
      {{"default_style", "COMPACT"}, {"signer_name", json::object({{"a", 1}})}},
  };
  for (const auto& a : bad) {
    FakeDocument doc(1, 0);
    EXPECT_THROW(ps::_layout_appearance(a, std::nullopt, cert_of("Ana"), doc), ps::AppearanceError) << show(a);
  }
  // A key the chosen case does not use is not looked at.
  const json fine[] = {
      with({{"page_width", "ancho"}}),  // style DEFAULT keeps the rectangle as sent
      {{"signer_name", 5}},             // default stamp
      with({{"default_style", false}, {"image_base64", 7}}),
      {{"default_style", "FULL"}, {"extra_text", 5}},  // automatic stamps never show extra_text
      {{"default_style", "LOGO"}, {"signer_name", false}, {"extra_text", 1}},
  };
  for (const auto& a : fine) {
    FakeDocument doc(1, 0);
    // Passing means the odd value was never converted; should a style start to use one of these
    // keys, its row belongs in the table above.
    EXPECT_NO_THROW(ps::_layout_appearance(a, std::nullopt, cert_of("Ana"), doc)) << show(a);
  }
}

// The size depends on the box, the number of lines, the longest line and the style. The rows also
// pin the limits: three lines in a 50 by 20 box still get 6, a 1000 by 1000 box stops at 28 for
// DEFAULT, and blank text gets 8 whatever the box or style tried here.
TEST(LayoutText, FontSizes) {
  struct Case {
    std::string text;
    double w, h;
    std::string style;
    int size;
  };
  const std::string three = "Firmado digitalmente por:\nAna Pérez\nFecha: 05/03/2025 14:07";
  const Case cases[] = {
      {three, 250, 58, "DEFAULT", 7},
      {three, 250, 58, "RARE", 6},
      {"Juan Pérez \u00B7 05/03/2025 14:07", 200, 35, "COMPACT", 7},
      {three, 400, 200, "DEFAULT", 24},
      {three, 1000, 1000, "DEFAULT", 28},
      {three, 50, 20, "DEFAULT", 6},
      {"  \n ", 250, 58, "DEFAULT", 8},
      {"", 250, 58, "LOGO", 8},
      // Empty inner lines count: six lines.
      {"a\n\n\n\n\nb", 1000, 100, "DEFAULT", 7},
      // A long line is measured in characters, not bytes.
      {std::string(30, 'a'), 330, 1000, "DEFAULT", 16},
      {"ñññññññññññññññññññññññññññññ", 330, 1000, "DEFAULT", 17},
  };
  for (const auto& c : cases) {
    // Supplies the style's largest size and its reference line length. The same text and box give
    // 7 for DEFAULT but 6 for the unknown style RARE, so an unknown name still gets usable values.
    const ps::style_ref r = ps::style_ref_of(c.style);
    EXPECT_EQ(ps::_fit_font_size(c.text, c.w, c.h, r.style_max, r.ref_chars), c.size) << c.text << " " << c.style;
  }
}

// A lone "%" is doubled so that it stays literal in the template, but text holding a %(signer)s or
// %(ts)s placeholder is passed on untouched, its other "%" included. Characters beyond Latin-1 are
// removed without closing the gap, which is why the "Precio" row keeps two spaces.
TEST(LayoutText, TemplateText) {
  struct Case {
    // No stamp and an empty stamp both give an empty template.
    std::optional<std::string> stamp;
    std::string tmpl;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"Motivo: 100% visto", "Motivo: 100%% visto"},
      {"%(signer)s al 100%", "%(signer)s al 100%"},
      {"%(ts)s", "%(ts)s"},
      {"Precio 5\u20AC, \U0001F600 ñandú · ÿ", "Precio 5,  ñandú · ÿ"},
      {"\u20AC\u20AC", ""},
      {"Línea 1\nLínea 2", "Línea 1\nLínea 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ps::stamp_template(c.stamp), c.tmpl) << c.stamp.value_or("(none)");
  EXPECT_EQ(ps::_sanitize_stamp_text(""), "");
}

// Only well-formed UTF-8 reaches the stamp: an overlong form of a Latin-1
// character, a surrogate or a code point above U+10FFFF is left out, never
// kept as the bytes it came in.
TEST(LayoutText, SanitizingKeepsOnlyWellFormedLatin1) {
  // Each pair is the input and what must remain. The literals are split because a hex escape in
  // C++ takes in every hex digit that follows: written as one literal, "\x81b" would be a single
  // escape and not a byte followed by "b".
  const std::pair<std::string, std::string> cases[] = {
      {"Firma ñ ÿ", "Firma ñ ÿ"},
      {"a\xC1\x81"
       "b",
       "ab"},  // overlong "A" in two bytes
      {"a\xC0\xAF"
       "b",
       "ab"},  // overlong "/"
      {"\xE0\x81\x81"
       "c",
       "c"},  // overlong "A" in three bytes
      {"\xF0\x80\x81\x81"
       "d",
       "d"},  // overlong "A" in four bytes
      {"\xC0\x80"
       "e",
       "e"},  // overlong NUL
      {"\xED\xA0\x80"
       "f",
       "f"},  // surrogate
      {"\xF4\x90\x80\x80"
       "g",
       "g"},           // above U+10FFFF
      {"h\xC3", "h"},  // cut sequence
      {"\xE2\x82\xAC"
       "i",
       "i"},  // well formed, beyond Latin-1
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ps::_sanitize_stamp_text(in), out) << in;
}

// Lenient about white space only: line breaks and blanks inside the data are skipped, but the
// padding must be exact. "SG9sYQ==" carries four bytes, a full group of three plus one, so it
// needs two "="; with one or three it fails, and "SG9s", already a full group, may have none. A
// single character holds six bits, too few for a byte.
TEST(LayoutText, Base64Decoding) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: fails
  };
  const Case cases[] = {
      {"SG9sYQ==", "Hola"},
      {"SG9s\r\nYQ ==", "Hola"},
      {"SG9sYSE", std::nullopt},  // one "=" missing
      {"SG9sYQ=", std::nullopt},
      {"SG9sYQ===", std::nullopt},
      {"SG9s", "Hol"},
      {"SG9s=", std::nullopt},
      {"S", std::nullopt},
      {"SG9s\xC3\xA1YQ==", std::nullopt},  // non-ASCII
      {"SG==9s", std::nullopt},            // data after the padding
      {"", ""},
  };
  for (const auto& c : cases) {
    // An empty expected string is a successful decoding of nothing, so the test asks whether a
    // value is present and not whether it is empty.
    if (c.out) {
      EXPECT_EQ(ps::decode_base64_lenient(c.in), *c.out) << c.in;
    } else {
      EXPECT_THROW(ps::decode_base64_lenient(c.in), std::runtime_error) << c.in;
    }
  }
}
