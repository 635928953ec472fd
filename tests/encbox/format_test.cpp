// The container as bytes: header serialisation, time text, strict Base64,
// and a reader that trusts no length in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "helper/encbox/format.hpp"

namespace eb = quelvar::encbox;
using nlohmann::ordered_json;

namespace {

// Builds the 12 bytes that start a container: four magic bytes, the version, three reserved bytes
// and the header length, big-endian. For n = 19 the last four bytes are 00 00 00 13, as each cast
// keeps just the low eight bits of the shifted value. A custom reserved text must be exactly three
// bytes long, or the length field moves out of place.
std::string prefix(uint32_t n, unsigned char version = 1, std::string reserved = std::string(3, '\0')) {
  std::string p = "CRBX";
  p += static_cast<char>(version);
  p += reserved;
  p += static_cast<char>(n >> 24);
  p += static_cast<char>(n >> 16);
  p += static_cast<char>(n >> 8);
  p += static_cast<char>(n);
  return p;
}

// The declared length is the true header size, so a failure on these bytes comes from what the
// header says and not from a cut.
std::string container_of(const std::string& header, const std::string& payload) {
  return prefix(static_cast<uint32_t>(header.size())) + header + payload;
}

// Turns the outcome of parsing into text, so one table can hold both refusals and successes. Just
// FormatError is caught: another exception type escapes and fails the test that called it.
std::string failure_of(const std::string& bytes) {
  try {
    eb::parse_container(bytes);
  } catch (const eb::FormatError& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace

// Pins the exact text, down to the space after each colon and comma, which the JSON library's own
// compact dump would not write.
TEST(HeaderText, OneLineWithOnlyTheRequiredEscapes) {
  struct Case {
    std::string value;
    std::string json;
  };
  const Case cases[] = {
      {"plain.pdf", R"("plain.pdf")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x7f/<>&'", "\"\x7f/<>&'\""},                   // DEL and HTML-ish characters stay as they are
      {"contrato año ñandú €😀", "\"contrato año ñandú €😀\""},  // raw UTF-8, never \u escapes
  };
  for (const auto& c : cases) EXPECT_EQ(eb::serialise_header(ordered_json{{"k", c.value}}), "{\"k\": " + c.json + "}");

  // ordered_json keeps the order of insertion, which the expected text relies on. The size
  // 12345678901 is above 4294967295, so a number cut to 32 bits would show here.
  const ordered_json header = {{"version", 1},        {"is_zip", false},
                               {"size", 12345678901}, {"recipients", ordered_json::array({{{"a", "x"}}, {{"b", ""}}})},
                               {"empty", ordered_json::array()}};
  EXPECT_EQ(eb::serialise_header(header),
            R"({"version": 1, "is_zip": false, "size": 12345678901, "recipients": [{"a": "x"}, {"b": ""}], "empty": []})");
  // What it writes reads back as the same JSON.
  const std::string odd = eb::serialise_header(ordered_json{{"n", std::string("ñ\x01\"\\\t", 6)}});
  // The length 6 counts bytes: two for the UTF-8 ñ, then one each for 0x01, the quote, the
  // backslash and the tab.
  EXPECT_EQ(ordered_json::parse(odd)["n"], std::string("ñ\x01\"\\\t", 6));
}

// The fraction has either six digits or is left out altogether; the offset is written as +00:00.
TEST(HeaderText, CreatedAtWithMicrosecondsOnlyWhenThereAreAny) {
  using namespace std::chrono;
  const system_clock::time_point t = sys_days{year{2026} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
  EXPECT_EQ(eb::created_at_text(t), "2026-03-05T07:08:09+00:00");
  // 40 microseconds must be padded to .000040; without the leading zeros the text would read as
  // 0.40 seconds.
  EXPECT_EQ(eb::created_at_text(t + microseconds{40}), "2026-03-05T07:08:09.000040+00:00");
  EXPECT_EQ(eb::created_at_text(t + microseconds{999999}), "2026-03-05T07:08:09.999999+00:00");
  // Half a microsecond is cut off, not rounded up, and since no whole microsecond is left the
  // fraction disappears too.
  EXPECT_EQ(eb::created_at_text(t + nanoseconds{500}), "2026-03-05T07:08:09+00:00");
}

// The second argument is the name of the field, which the decoder puts at the start of its failure
// text.
TEST(Base64, StrictDecoding) {
  EXPECT_EQ(eb::base64_decode("", "x"), "");
  EXPECT_EQ(eb::base64_decode("TWFu", "x"), "Man");
  EXPECT_EQ(eb::base64_decode("TWE=", "x"), "Ma");
  EXPECT_EQ(eb::base64_decode("TQ==", "x"), "M");
  EXPECT_EQ(eb::base64_decode("+/8=", "x"), "\xfb\xff");
  // Besides wrong lengths, whitespace, misplaced padding and the URL-safe alphabet, the list has
  // texts whose unused bits are not zero. In "TR==" the R is 17 (010001) and its last four bits
  // belong to no byte, while the Q of "TQ==" is 16 (010000). "TWF=" fails the same way beside
  // "TWE=". Each content thus has a single accepted encoding.
  for (const char* bad : {"TWF", "TWFu\n", " TWFu", "TW=u", "T===", "====", "TWE", "TR==", "TWF=", "TW-_", "TWFuTQ==TWFu"}) {
    try {
      eb::base64_decode(bad, "nonce_b64");
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const eb::FormatError& e) {
      // rfind with position 0 can match at the start alone, so this is a prefix test; the detail
      // after the colon is left free.
      EXPECT_EQ(std::string(e.what()).rfind("\"nonce_b64\" no es Base64 válido: ", 0), 0u) << e.what();
    }
  }
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  // The lengths meet each padding case at both ends of the range: 255 is a multiple of 3, 254
  // leaves two bytes over and 256 leaves one.
  for (size_t n : {0u, 1u, 2u, 3u, 254u, 255u, 256u})
    EXPECT_EQ(eb::base64_decode(eb::base64_encode(all.substr(0, n)), "x"), all.substr(0, n)) << n;
}

// The cases also fix the order of the checks: magic, then lengths, then UTF-8, then JSON, then the
// type of the top value.
TEST(ContainerReader, RefusesEveryMalformedLayoutWithAText) {
  const std::string good_header = R"({"recipients": []})";
  struct Case {
    std::string bytes;
    std::string failure_start;
  };
  // "CRB" is too short to hold the magic and gets the format text, while "CRBX" passes that check
  // and is reported as cut. The 18 bytes after prefix(19) are the whole good header, one less than
  // declared. With 0xFFFFFFFF, adding the 12 prefix bytes in 32 bits would wrap to 11, so the
  // reader must compare without that overflow. Byte 7 counts from zero: {"f": " takes offsets 0 to
  // 6.
  const Case cases[] = {
      {"", "El archivo no es un archivo cifrado válido de Quelvar (formato CRBX)."},
      {"CRB", "El archivo no es un archivo cifrado válido de Quelvar (formato CRBX)."},
      {"PK\x03\x04 not a container", "El archivo no es un archivo cifrado válido de Quelvar (formato CRBX)."},
      {"CRBX", "El contenedor está truncado: tiene 4 bytes"},
      {prefix(0).substr(0, 11), "El contenedor está truncado: tiene 11 bytes"},
      {prefix(19) + good_header.substr(0, 18), "El contenedor está truncado: declara una cabecera de 19 bytes pero solo quedan 18."},
      {prefix(0xFFFFFFFFu) + good_header, "El contenedor está truncado: declara una cabecera de 4294967295 bytes"},
      {container_of("{\"f\": \"\xc3\"}", ""), "La cabecera del contenedor no es UTF-8 válido (byte 7)."},
      {container_of("{\"f\": \"\xed\xa0\x80\"}", ""), "La cabecera del contenedor no es UTF-8 válido"},  // a surrogate
      {container_of("{\"f\": \"\xc0\xaf\"}", ""), "La cabecera del contenedor no es UTF-8 válido"},      // overlong "/"
      {container_of("", ""), "La cabecera del contenedor no es JSON válido: "},
      {container_of("{\"a\": 1", ""), "La cabecera del contenedor no es JSON válido: "},
      {container_of("{\"a\": 1} x", ""), "La cabecera del contenedor no es JSON válido: "},
      {container_of("\xEF\xBB\xBF{\"recipients\": []}", ""),
       "La cabecera del contenedor empieza con una marca de orden de bytes (BOM): no es JSON estricto."},
      {container_of("[1, 2]", ""), "La cabecera del contenedor no es un objeto JSON."},
      {container_of("null", ""), "La cabecera del contenedor no es un objeto JSON."},
      {container_of(std::string(100000, '[') + std::string(100000, ']'), ""),
       "La cabecera del contenedor no es JSON válido: anida más de 32 niveles"},
  };
  // Just the start is compared, because some wanted texts stop before a detail such as the
  // parser's own message.
  for (const auto& c : cases) {
    const std::string failure = failure_of(c.bytes);
    EXPECT_EQ(failure.rfind(c.failure_start, 0), 0u) << "got: " << failure << "\nwanted: " << c.failure_start;
  }
  // Nesting up to the limit is fine; brackets inside strings do not count.
  EXPECT_EQ(failure_of(container_of("{\"a\": " + std::string(31, '[') + std::string(31, ']') + "}", "")), "(no failure)");
  // In the line above, the object and its 31 arrays make exactly 32 levels. Here 100 brackets are
  // plain characters of a string, so a depth count has to follow quotes.
  EXPECT_EQ(failure_of(container_of("{\"a\": \"" + std::string(100, '[') + "\"}", "")), "(no failure)");
}

// The header's "size" of 99 does not match the 20 payload bytes and parsing still succeeds: the
// split depends on the prefix alone.
TEST(ContainerReader, SplitsAtTheDeclaredLengthAndIgnoresVersionAndReservedBytes) {
  const std::string header = R"({"filename": "x", "recipients": [], "size": 99})";
  const std::string payload(20, 'p');
  for (const std::string& p : {prefix(static_cast<uint32_t>(header.size())),
                               prefix(static_cast<uint32_t>(header.size()), 2, "\x01\x02\x03")}) {
    const std::string bytes = p + header + payload;
    const eb::ContainerView v = eb::parse_container(bytes);
    EXPECT_EQ(v.header_text, header);
    EXPECT_EQ(v.payload, payload);
    EXPECT_EQ(v.header["filename"], "x");
  }
  const std::string bare = container_of(header, "");
  // An empty payload is no parse error; its least length is the business of check_payload.
  EXPECT_EQ(eb::parse_container(bare).payload.size(), 0u);
}

// These checks run after parsing, each on its own part, so a container can parse and still be
// refused here.
TEST(ContainerReader, RecipientsNonceAndPayloadChecks) {
  auto recipients_failure = [](const std::string& header) {
    try {
      eb::header_recipients(ordered_json::parse(header));
    } catch (const eb::FormatError& e) {
      return std::string(e.what());
    }
    return std::string("(no failure)");
  };
  EXPECT_EQ(recipients_failure("{}"), "La cabecera del contenedor no tiene \"recipients\".");
  EXPECT_EQ(recipients_failure(R"({"recipients": {"a": 1}})"), "El campo \"recipients\" de la cabecera no es una lista.");
  EXPECT_EQ(recipients_failure(R"({"recipients": [{}, "x"]})"), "Un destinatario de la cabecera no es un objeto JSON.");
  // Empty objects pass: header_recipients looks at the shape of the list and not at the fields of
  // a recipient.
  EXPECT_EQ(recipients_failure(R"({"recipients": [{}, {}]})"), "(no failure)");

  auto nonce_failure = [](const ordered_json& header) {
    try {
      eb::header_nonce(header);
    } catch (const eb::FormatError& e) {
      return std::string(e.what());
    }
    return std::string("(no failure)");
  };
  // Sixteen Base64 characters give 12 bytes. With one "=" at the end, as in the 11-byte case
  // below, the last group gives two bytes instead of three.
  EXPECT_EQ(nonce_failure({{"nonce_b64", "AAAAAAAAAAAAAAAA"}}), "(no failure)");
  EXPECT_EQ(nonce_failure(ordered_json::object()), "La cabecera del contenedor no tiene un \"nonce_b64\" de texto.");
  EXPECT_EQ(nonce_failure({{"nonce_b64", 12}}), "La cabecera del contenedor no tiene un \"nonce_b64\" de texto.");
  EXPECT_EQ(nonce_failure({{"nonce_b64", "AAAAAAAAAAAAAAA="}}), "El nonce del contenedor tiene 11 bytes en lugar de 12.");
  EXPECT_EQ(nonce_failure({{"nonce_b64", "AAAAAAAAAAAAAAA*"}}).rfind("\"nonce_b64\" no es Base64 válido", 0), 0u);

  // The check takes no key and looks at the length: 16 bytes is the shortest payload it lets
  // through.
  EXPECT_THROW(eb::check_payload(std::string(15, 'x')), eb::FormatError);
  EXPECT_NO_THROW(eb::check_payload(std::string(16, 'x')));
}

// Runs with no content, a single byte and a long text, so the case where the payload is nothing
// but the tag is covered as well.
TEST(Payload, SealsAndOpensAndRefusesAnyChangedByte) {
  eb::Key key;
  eb::Nonce nonce;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(0xA0 + i);
  for (const std::string& plain : {std::string(), std::string("x"), std::string(70000, 'z')}) {
    // The caller provides the output buffer, with room for the ciphertext, which is as long as the
    // content, and the tag behind it.
    std::string sealed(plain.size() + eb::TAG_SIZE, '\0');
    eb::seal_payload(plain, key, nonce, reinterpret_cast<unsigned char*>(sealed.data()));
    std::string opened(plain.size(), '\0');
    eb::open_payload(sealed, key, nonce, reinterpret_cast<unsigned char*>(opened.data()));
    EXPECT_EQ(opened, plain);

    // A changed byte of the ciphertext, of the tag, or another key: the tag
    // does not verify and nothing of the content is left in the buffer.
    std::vector<std::pair<std::string, eb::Key>> tries;
    // Empty content has no ciphertext byte to change, so it is tried with just a changed tag and
    // another key.
    if (!plain.empty()) {
      std::string c = sealed;
      c[plain.size() / 2] ^= 1;
      tries.emplace_back(c, key);
    }
    std::string t = sealed;
    t.back() = static_cast<char>(t.back() ^ 0x80);
    tries.emplace_back(t, key);
    eb::Key other = key;
    other[0] ^= 1;
    tries.emplace_back(sealed, other);
    for (const auto& [bytes, k] : tries) {
      // Filled with question marks first, so that the zeros expected below prove the buffer was
      // cleared and not merely left untouched.
      std::string out(plain.size(), '?');
      try {
        eb::open_payload(bytes, k, nonce, reinterpret_cast<unsigned char*>(out.data()));
        ADD_FAILURE() << "opened";
      } catch (const eb::FormatError& e) {
        EXPECT_STREQ(e.what(), eb::TAG_FAILED_TEXT);
      }
      EXPECT_EQ(out, std::string(plain.size(), '\0'));
    }
  }
}

TEST(Payload, PiecesSealAsTheirJoinedContent) {
  eb::Key key{};
  eb::Nonce nonce{};
  key[3] = 7;
  const std::string joined = std::string(70000, 'a') + "bc" + std::string(5, 'z');
  // The views point into joined, which must outlive them. The empty piece in the middle must not
  // change the result or end the sealing early.
  const std::string_view pieces[] = {std::string_view(joined).substr(0, 70000), "", std::string_view(joined).substr(70000)};
  std::string one(joined.size() + eb::TAG_SIZE, '\0'), many(joined.size() + eb::TAG_SIZE, '\0');
  eb::seal_payload(joined, key, nonce, reinterpret_cast<unsigned char*>(one.data()));
  eb::seal_payload(pieces, key, nonce, reinterpret_cast<unsigned char*>(many.data()));
  // Equal bytes can be asked for because both calls use the same key and nonce; the tag at the end
  // is compared too.
  EXPECT_EQ(one, many);
}

// Sealing in place gives the very bytes of sealing into a new buffer, and
// opening in place gives the content back only when the tag verifies.
TEST(Payload, InPlaceSealsAndOpensLikeTheCopyingForm) {
  eb::Key key{};
  eb::Nonce nonce{};
  key[0] = 9;
  nonce[11] = 1;
  const std::string joined = std::string(70000, 'a') + "bc" + std::string(5, 'z');
  std::string copied(joined.size() + eb::TAG_SIZE, '\0');
  eb::seal_payload(joined, key, nonce, reinterpret_cast<unsigned char*>(copied.data()));

  std::string first = joined.substr(0, 70000), second = joined.substr(70000);
  // The spans refer to first and second themselves, so sealing overwrites both strings with
  // ciphertext. The middle span is empty and has a null pointer.
  const std::span<char> pieces[] = {first, std::span<char>(), second};
  std::array<unsigned char, eb::TAG_SIZE> tag{};
  // The tag goes to its own array because the pieces have no room for it; it must be appended
  // after the last piece to form a payload.
  eb::seal_payload_in_place(pieces, key, nonce, tag.data());
  const std::string in_place = first + second + std::string(tag.begin(), tag.end());
  EXPECT_EQ(in_place, copied);

  std::string payload = in_place;
  eb::open_payload_in_place(payload, key, nonce);
  // Opening leaves the string's length as it was, so the content is its first joined.size() bytes;
  // what the tag's place then holds is not checked.
  EXPECT_EQ(payload.substr(0, joined.size()), joined);

  std::string altered = in_place;
  altered[5] ^= 1;
  EXPECT_THROW(eb::open_payload_in_place(altered, key, nonce), eb::FormatError);
  EXPECT_EQ(altered.substr(0, joined.size()), std::string(joined.size(), '\0'));  // wiped, not half-opened
}

TEST(HeaderText, NamesNotInUtf8AreReadAsLatin1) {
  // 0xF1 would open a four-byte UTF-8 sequence, but an "o" follows, so the byte is read as Latin-1
  // ñ and written as C3 B1.
  EXPECT_EQ(eb::utf8_or_latin1("a\xf1o.pdf"), "año.pdf");
  EXPECT_EQ(eb::utf8_or_latin1("\xc3\xb1 ya es UTF-8"), "ñ ya es UTF-8");
  // 0xC3 lacks its continuation byte and becomes Ã, the bracket stays, 0xFF becomes ÿ and the lone
  // 0x80 becomes U+0080, which is C2 80 in UTF-8.
  EXPECT_EQ(eb::utf8_or_latin1("\xc3(\xff\x80"), "Ã(ÿ\xc2\x80");
  EXPECT_EQ(eb::utf8_or_latin1(""), "");
  // Only the bytes that are not UTF-8 are read as Latin-1: the valid part of
  // a mixed name stays as it was.
  EXPECT_EQ(eb::utf8_or_latin1("contrato a\xc3\xb1o \xf1.pdf"), "contrato año ñ.pdf");
  EXPECT_EQ(eb::utf8_or_latin1("\xe2\x82\xac \xe9t\xe9 \xf0\x9f\x98\x80"), "€ été 😀");
  EXPECT_EQ(eb::utf8_or_latin1("\xe2\x82"), "â\xc2\x82");  // a sequence cut short is two Latin-1 bytes
}

// Moved and reassigned buffers keep their bytes and are released once; a
// secret one is wiped by wipe() and when it goes.
TEST(SecretBuffer, MovesKeepTheBytesAndReleaseOnce) {
  // 3 MiB; the other buffer has twice that, so the size at the end tells which of the two was
  // kept.
  constexpr size_t size = size_t{3} << 20;
  eb::SecretBuffer larger(2 * size);
  eb::SecretBuffer small(size, eb::SecretBuffer::Holds::secret);
  std::fill(small.data(), small.data() + size, 0x11);
  eb::SecretBuffer moved(std::move(small));
  // Reading the source after the move is intended: it must be empty, or both objects would release
  // the same memory.
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(std::count(moved.data(), moved.data() + size, 0x11), static_cast<std::ptrdiff_t>(size));
  moved.wipe();
  EXPECT_EQ(std::count(moved.data(), moved.data() + size, 0x11), 0);
  // The target still owns its first block here, so the assignment has to let go of that one before
  // or while it takes over the larger.
  moved = std::move(larger);
  EXPECT_EQ(moved.size(), 2 * size);
}
