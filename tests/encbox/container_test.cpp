// Sealing for recipients and opening with the token, in process. The unwrap
// runs on the fake module (which does RSA-OAEP with SHA-256 itself, and can
// be made to refuse it) and on SoftHSM2 (which offers it with SHA-1 only, so
// the helper unwraps with raw RSA).
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "encbox_support.hpp"
#include "helper/app/layers.hpp"
#include "helper/encbox/combined.hpp"
#include "helper/encbox/container.hpp"
#include "helper/encbox/endpoints.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"
#include "helper/token/pkcs11.hpp"
#include "support/testsupport.hpp"
#include "token_env.hpp"

namespace eb = quelvar::encbox;
namespace ts = quelvar::testsupport;
namespace tk = quelvar::token;
using nlohmann::json;
using nlohmann::ordered_json;
using quelvar::encboxtest::failure_of;
using quelvar::encboxtest::recipient;
using quelvar::encboxtest::unwrap_with_pem;
using quelvar::encboxtest::upper_with_colons;
using quelvar::encboxtest::with_header;

namespace {

// Each certificate helper keeps its result in a function-local static, so the pair is issued on
// the first call and shared by the tests of the process. The tests rely on that: a container
// sealed for ana() can be opened later with ana().key_pem_path, and the fingerprint stays the same
// between calls.
const ts::IssuedCert& ana() {
  static const ts::IssuedCert c = ts::issue_cert({.cn = "Ana Pérez", .key_usage = {"keyEncipherment"}});
  return c;
}
const ts::IssuedCert& beto() {
  static const ts::IssuedCert c = ts::issue_cert({.cn = "Beto"});
  return c;
}
// The key is elliptic-curve, which RSA-OAEP cannot wrap to, so this holder serves the cases where
// sealing must refuse a recipient.
const ts::IssuedCert& ec_holder() {
  static const ts::IssuedCert c = ts::issue_cert({.cn = "Curva", .key_type = ts::KeyType::ec});
  return c;
}

// Reads the big-endian length at bytes 8 to 11, so 00 00 01 2C gives 256 + 44 = 300. The cast to
// uint8_t comes first because char may be signed, and a byte of 0x80 or more would otherwise
// spread ones over the higher bits. The string must hold at least 12 bytes.
uint32_t header_length(const std::string& c) {
  return (uint32_t(uint8_t(c[8])) << 24) | (uint32_t(uint8_t(c[9])) << 16) | (uint32_t(uint8_t(c[10])) << 8) |
         uint32_t(uint8_t(c[11]));
}

// The same container with `wrapped` as its first recipient's wrapped key.
std::string with_wrapped(const std::string& container, const std::string& wrapped) {
  // Takes the raw block and encodes it here, so a case built this way has valid Base64 and fails
  // on the block itself. The case with broken Base64 goes through with_header instead.
  return with_header(container,
                     [&](ordered_json& h) { h["recipients"][0]["wrapped_key_b64"] = eb::base64_encode(wrapped); });
}

// A valid RSA-OAEP-SHA-256 block for `cert` holding `content` (a key other
// than the container's).
std::string oaep_for(const ts::IssuedCert& cert, const std::string& content) {
  // d2i_X509 moves the pointer it is given past the bytes it reads, so it gets a local copy and
  // not the vector's own data pointer.
  const auto* p = cert.der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.der.size()));
  EVP_PKEY* pub = X509_get_pubkey(x);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  // 512 bytes is only the room offered. EVP_PKEY_encrypt takes len as the capacity and sets it to
  // the bytes written, and the resize at the end cuts the string to that, 256 for a 2048-bit key.
  std::string out(512, '\0');
  size_t len = out.size();
  EVP_PKEY_encrypt_init(ctx);
  // The padding mode is set before the digests because those are parameters of OAEP. Without them
  // OpenSSL would use SHA-1, and the block would fail for its digest and not for the key it holds,
  // which is what the callers want to test.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(content.data()), content.size());
  // X509_get_pubkey hands out its own reference, so the key is freed as well as the certificate.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  X509_free(x);
  out.resize(len);
  return out;
}

// A wrong length is reported but does not stop the helper, since a fatal assertion cannot be used
// in a function that returns a value. The copy is bounded by the shorter of the two sizes, and a
// short input leaves zeros at the end of the key.
eb::Key key_of(const std::string& raw) {
  eb::Key k{};
  EXPECT_EQ(raw.size(), k.size());
  std::copy_n(raw.begin(), std::min(raw.size(), k.size()), k.begin());
  return k;
}

class Writer : public ::testing::Test {
 protected:
  // Availability outlives a single test: one test below ends with the second flag off, which makes
  // sealing fail. Setting all three before each test keeps the order of the tests from mattering.
  void SetUp() override { quelvar::common::set_availability({true, true, true}); }
};

}  // namespace

// Checks the container from the outside in: fixed prefix, header text, header fields, recipient
// entries, and last the key. The keys are unwrapped from the PEM files, so no token takes part.
TEST_F(Writer, SealsOnceAndWrapsTheKeyForEveryRecipientInOrder) {
  const std::string content = "%PDF-1.7\n contenido de prueba \x00\xff";
  const std::string fp_b = upper_with_colons(beto().fingerprint);
  const ordered_json recipients = {recipient(ana(), "Ana Pérez"), recipient(beto(), std::nullopt, fp_b)};
  const std::string c = eb::_encrypt_for_recipients(content, recipients, "contrato año.pdf",
                                                    ordered_json{{"common_name", "Creadora"}, {"fingerprint", "ff00"}}).str();

  ASSERT_GT(c.size(), 12u);
  // The length 8 is given because the literal holds zero bytes. Without it the string would end at
  // the first of them, after 5 bytes.
  EXPECT_EQ(c.substr(0, 8), std::string("CRBX\x01\x00\x00\x00", 8));
  const uint32_t n = header_length(c);
  // GCM does not pad, so the ciphertext is as long as the content. For 7 bytes of content and a
  // 300-byte header the total is 12 + 300 + 7 + 16 = 335. This is an ASSERT because the substr
  // that follows depends on the length being right.
  ASSERT_EQ(c.size(), 12 + n + content.size() + 16);
  const std::string text = c.substr(12, n);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"filename\": \"contrato año.pdf\""), std::string::npos) << text;  // raw UTF-8, bytes counted

  // Parsing into ordered_json keeps the keys in the order of the text. The plain json type would
  // sort them, and the check of the field order would then say nothing about what was written.
  const ordered_json h = ordered_json::parse(text);
  std::vector<std::string> names;
  for (const auto& [k, v] : h.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"version", "alg", "kdf", "created_at", "filename", "is_zip", "size",
                                             "nonce_b64", "recipients", "creator_cn", "creator_fp"}));
  EXPECT_EQ(h["version"], 1);
  EXPECT_EQ(h["alg"], "AES-256-GCM");
  EXPECT_EQ(h["kdf"], "RSA-OAEP-SHA256");
  EXPECT_EQ(h["is_zip"], false);
  EXPECT_EQ(h["size"], content.size());
  // A 12-byte nonce makes four Base64 groups of three bytes, so 16 characters with no padding.
  EXPECT_EQ(h["nonce_b64"].get<std::string>().size(), 16u);
  EXPECT_EQ(h["creator_cn"], "Creadora");
  EXPECT_EQ(h["creator_fp"], "ff00");
  const std::string created = h["created_at"];
  // The time carries its UTC offset in the last six characters. The T stands at index 10, right
  // after the ten characters of a date such as 2000-01-31.
  EXPECT_EQ(created.substr(created.size() - 6), "+00:00");
  EXPECT_EQ(created[10], 'T');

  ASSERT_EQ(h["recipients"].size(), 2u);
  const auto& ra = h["recipients"][0];
  const auto& rb = h["recipients"][1];
  std::vector<std::string> entry_names;
  for (const auto& [k, v] : ra.items()) entry_names.push_back(k);
  EXPECT_EQ(entry_names, (std::vector<std::string>{"fingerprint", "common_name", "wrapped_key_b64"}));
  EXPECT_EQ(ra["fingerprint"], ana().fingerprint);  // none given: computed from the DER
  EXPECT_EQ(ra["common_name"], "Ana Pérez");
  EXPECT_EQ(rb["fingerprint"], fp_b);  // given: stored unchanged
  EXPECT_EQ(rb["common_name"], "");
  // A 2048-bit key gives a 256-byte block. Base64 writes 4 characters for each started group of 3
  // bytes: 86 groups, 344 characters.
  EXPECT_EQ(ra["wrapped_key_b64"].get<std::string>().size(), 344u);

  const std::string key_a = unwrap_with_pem(ana().key_pem_path, eb::base64_decode(ra["wrapped_key_b64"].get<std::string>(), "a"));
  const std::string key_b = unwrap_with_pem(beto().key_pem_path, eb::base64_decode(rb["wrapped_key_b64"].get<std::string>(), "b"));
  // Equal keys show that one content key was wrapped twice. Opening the payload with it then shows
  // that it is also the key the content was sealed with, which equality alone would not prove.
  EXPECT_EQ(key_a, key_b);
  EXPECT_EQ(eb::open_with_key(eb::parse_container(c), key_of(key_a)).str(), content);
}

TEST_F(Writer, EmptyContentSameCertificateTwiceAndFreshKeys) {
  // The same certificate appears twice, once with an empty fingerprint and once with none, and is
  // not merged: each entry keeps its own wrapped key.
  const ordered_json twice = {recipient(ana(), "A", ""), recipient(ana(), "A")};
  const std::string c = eb::_encrypt_for_recipients("", twice, "vacío", std::nullopt).str();
  const eb::ContainerView v = eb::parse_container(c);
  EXPECT_EQ(v.header["size"], 0);
  // With no content, the payload is the 16-byte GCM tag alone.
  EXPECT_EQ(v.payload.size(), 16u);
  EXPECT_EQ(v.header["creator_cn"], "");
  EXPECT_EQ(v.header["creator_fp"], "");
  const auto& rs = v.header["recipients"];
  EXPECT_EQ(rs[0]["fingerprint"], ana().fingerprint);  // an empty one counts as none
  // OAEP mixes in a random seed, so wrapping one key twice for one certificate gives different
  // blocks. The unwrapped values must still agree.
  EXPECT_NE(rs[0]["wrapped_key_b64"], rs[1]["wrapped_key_b64"]);
  const std::string k0 = unwrap_with_pem(ana().key_pem_path, eb::base64_decode(rs[0]["wrapped_key_b64"].get<std::string>(), "w"));
  EXPECT_EQ(k0, unwrap_with_pem(ana().key_pem_path, eb::base64_decode(rs[1]["wrapped_key_b64"].get<std::string>(), "w")));
  EXPECT_EQ(eb::open_with_key(v, key_of(k0)).str(), "");

  // Another container of the same content gets another key and nonce.
  const eb::ContainerView w = eb::parse_container(eb::_encrypt_for_recipients("", twice, "vacío", std::nullopt).str());
  // GCM must not use a nonce twice under one key, so sealing has to draw new values even when
  // content and recipients are the same. The sealed string was a temporary, and only the parsed
  // header is read from here on.
  EXPECT_NE(w.header["nonce_b64"], v.header["nonce_b64"]);
  EXPECT_NE(unwrap_with_pem(ana().key_pem_path, eb::base64_decode(w.header["recipients"][0]["wrapped_key_b64"].get<std::string>(), "w")),
            k0);
}

TEST_F(Writer, FailsWholeWithTheRecipientsProblem) {
  struct Case {
    ordered_json recipients;
    std::string failure;
  };
  // A valid entry, put first in several cases so that the bad one comes later. This shows that one
  // bad recipient stops the whole sealing, and that messages count from 1: the entry at index 1 is
  // "destinatario 2".
  const ordered_json a = recipient(ana(), "Ana");
  // An empty array and an empty object both count as no recipients, while an object with members
  // is refused for not being a list. Lists of one are spelled with ordered_json::array because
  // bare braces around a single value could be read as the value itself. The text of 13 characters
  // fails on length, as 13 leaves 1 when divided by 4, and a good certificate with one byte after
  // it is refused too.
  const Case cases[] = {
      {ordered_json::array(), "Sin destinatarios"},
      {ordered_json::object(), "Sin destinatarios"},
      {{a, recipient(beto(), "Beto"), recipient(ec_holder(), "Curva")}, "Cert de Curva no es RSA"},
      // Without a name given, the refusal names the certificate's holder.
      {ordered_json::array({recipient(ec_holder(), "")}), "Cert de Curva no es RSA"},
      {ordered_json::array({recipient(ec_holder())}), "Cert de Curva no es RSA"},
      {{a, {{"common_name", "Sin cert"}}}, "Falta \"cert_der_b64\" en el destinatario 2."},
      {ordered_json::array({{{"cert_der_b64", "no es base64!"}}}),
       "\"cert_der_b64 del destinatario 1\" no es Base64 válido: su largo (13) no es múltiplo de 4."},
      {ordered_json::array({{{"cert_der_b64", "aG9sYQ=="}}}),
       "El \"cert_der_b64\" del destinatario 1 no es un certificado X.509 en DER."},
      {ordered_json::array(
           {{{"cert_der_b64", eb::base64_encode(std::string(ana().der.begin(), ana().der.end()) + "x")}}}),
       "El \"cert_der_b64\" del destinatario 1 no es un certificado X.509 en DER."},
      {{a, "texto"}, "El destinatario 2 no es un objeto JSON."},
      {{{"cert_der_b64", ana().der_b64}}, "La lista de destinatarios no es una lista JSON de objetos."},
      {"destinatario", "La lista de destinatarios no es una lista JSON de objetos."},
      {ordered_json::array({{{"cert_der_b64", ana().der_b64}, {"fingerprint", 7}}}),
       "El campo \"fingerprint\" del destinatario 1 no es un texto."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { eb::_encrypt_for_recipients("x", c.recipients, "f", std::nullopt).str(); }), c.failure)
        << c.recipients.dump();

  // The recipient is the valid one from above, so the refusal can only come from the flag just
  // turned off.
  quelvar::common::set_availability({true, false, true});
  EXPECT_EQ(failure_of([&] { eb::_encrypt_for_recipients("x", ordered_json::array({a}), "f", std::nullopt).str(); }), "OpenSSL no instalado");
}

// The writer takes as many recipients as the reader reads, and refuses one
// more before it looks at any certificate (these are not even Base64).
TEST_F(Writer, WritesNoContainerItsReaderRefuses) {
  // Fills the list exactly to the limit, alternating two certificates. Passing the result through
  // check_container and header_recipients ties the writer's limit to the reader's.
  ordered_json most = ordered_json::array();
  for (size_t i = 0; i < eb::MAX_RECIPIENTS; ++i) most.push_back(recipient(i % 2 ? ana() : beto()));
  const std::string sealed = eb::_encrypt_for_recipients("x", most, "f", std::nullopt).str();
  EXPECT_EQ(eb::header_recipients(eb::check_container(sealed).view.header).size(), eb::MAX_RECIPIENTS);

  // Built from a vector, so the JSON is an array of 1001 equal objects. Their "%%" would give a
  // Base64 message if it were looked at first, so the message about the count proves the order of
  // the checks.
  const ordered_json too_many(std::vector<ordered_json>(eb::MAX_RECIPIENTS + 1, ordered_json{{"cert_der_b64", "%%"}}));
  EXPECT_EQ(failure_of([&] { eb::_encrypt_for_recipients("x", too_many, "f", std::nullopt).str(); }),
            "Demasiados destinatarios: un contenedor admite hasta 1000.");
  EXPECT_EQ(eb::top_level_items(too_many.dump(), eb::MAX_RECIPIENTS), eb::MAX_RECIPIENTS + 1);
  EXPECT_EQ(eb::top_level_items(most.dump(), eb::MAX_RECIPIENTS), eb::MAX_RECIPIENTS);
  // Only commas and brackets of the outer array count. The fourth text has three items, an object,
  // a string and a number, although the object holds an array and the string holds a comma, a
  // bracket and an escaped quote. Text that is not an array gives 0, and a UTF-8 byte order mark
  // in front is skipped.
  for (const auto& [text, items] : std::vector<std::pair<std::string, size_t>>{{"[]", 0},
                                                                               {" [ ] ", 0},
                                                                               {"[1]", 1},
                                                                               {"[{\"a\": [1, 2]}, \"x,]\\\"\", 3]", 3},
                                                                               {"{\"a\": 1}", 0},
                                                                               {"", 0},
                                                                               {"\xEF\xBB\xBF [1, 2]", 2}})
    EXPECT_EQ(eb::top_level_items(text, 10), items) << text;
}

TEST(RecipientMatch, NormalisedFullOrFirst32AndNotAfterSeparators) {
  const std::string fp = ana().fingerprint;
  // Both candidates sit in slot 7, so a match must name the certificate by its index in this list
  // and not by its slot.
  const std::vector<eb::Candidate> candidates = {{7, beto().fingerprint, {}}, {7, fp, {}}};
  struct Case {
    ordered_json recipients;
    // The index of the recipient, then the index of the candidate.
    std::optional<std::pair<size_t, size_t>> match;
  };
  // After normalising, the full fingerprint or exactly its first 32 characters match, while
  // prefixes of 20 and 33 do not. A fingerprint of separators alone becomes empty and must match
  // nothing, so the search goes on to recipient 1. Entries with no fingerprint or with a number
  // are passed over but still counted, hence index 2 in the case with beto().
  const Case cases[] = {
      {{{{"fingerprint", fp}}}, std::pair<size_t, size_t>{0, 1}},  // the second certificate of the slot
      {{{{"fingerprint", upper_with_colons(fp)}}}, std::pair<size_t, size_t>{0, 1}},
      {{{{"fingerprint", "  " + fp.substr(0, 32) + "  "}}}, std::pair<size_t, size_t>{0, 1}},
      {{{{"fingerprint", fp.substr(0, 20)}}}, std::nullopt},
      {{{{"fingerprint", fp.substr(0, 33)}}}, std::nullopt},
      {{{{"fingerprint", ":::"}}, {{"fingerprint", fp}}}, std::pair<size_t, size_t>{1, 1}},
      {{ordered_json::object(), {{"fingerprint", 5}}, {{"fingerprint", beto().fingerprint}}}, std::pair<size_t, size_t>{2, 0}},
      {ordered_json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(eb::match_recipient(c.recipients, candidates), c.match) << c.recipients.dump();

  // The text shows the first 16 characters after normalising: "AB:CD:" becomes "abcd", followed by
  // the next 12. An entry without a fingerprint still shows, as an empty pair of quotes.
  EXPECT_EQ(eb::not_a_recipient_text({{{"fingerprint", "AB:CD:" + fp.substr(4)}}, ordered_json::object()}, candidates),
            "Tu token no figura entre los destinatarios. Tu(s) cert(s) en el token: ['" + beto().fingerprint.substr(0, 16) +
                "', '" + fp.substr(0, 16) + "']. El doc esperaba: ['abcd" + fp.substr(4, 12) + "', ''].");
  EXPECT_EQ(eb::not_a_recipient_text(ordered_json::array(), {}),
            "Tu token no figura entre los destinatarios. Tu(s) cert(s) en el token: []. El doc esperaba: [].");

  // However many recipients a container lists, ten of each side are shown.
  ordered_json many = ordered_json::array();
  // The digit changes with i, so the ten shown can be told apart and their order is checked.
  // 110000 less 10 leaves 109990, and the eleven candidates leave 1.
  for (int i = 0; i < 110000; ++i) many.push_back({{"fingerprint", std::string(64, "0123456789abcdef"[i % 16])}});
  const std::vector<eb::Candidate> eleven(11, eb::Candidate{7, fp, {}});
  std::string token_side, doc_side;
  for (int i = 0; i < 10; ++i) {
    token_side += (i ? ", '" : "'") + fp.substr(0, 16) + "'";
    doc_side += (i ? ", '" : "'") + std::string(16, "0123456789abcdef"[i]) + "'";
  }
  EXPECT_EQ(eb::not_a_recipient_text(many, eleven), "Tu token no figura entre los destinatarios. Tu(s) cert(s) en el token: [" +
                                                        token_side + "] y 1 más. El doc esperaba: [" + doc_side +
                                                        "] y 109990 más.");
}

// The raw-RSA unwrap's padding check: OpenSSL's OAEP decoding of a block,
// every bad block failing alike.
TEST(RawUnwrap, OaepPaddingRemovedOrOneFailureForEveryBadBlock) {
  const std::string key(32, 'k');
  // A raw block: RSA without padding of an OAEP-wrapped key, with the test key.
  auto raw_block_of = [&](const std::string& wrapped) {
    FILE* f = std::fopen(ana().key_pem_path.c_str(), "r");
    EVP_PKEY* pk = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
    tk::Bytes out(256);
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    // Without padding, decryption returns the whole block as it was encrypted, with the OAEP
    // encoding still in place. That is the input oaep_sha256_unpad has to work on.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pk);
    out.resize(len);
    return out;
  };
  quelvar::common::set_availability({true, true, true});
  const eb::ContainerView v =
      eb::parse_container(eb::_encrypt_for_recipients("x", ordered_json::array({recipient(ana())}), "f", std::nullopt).str());
  const std::string wrapped = eb::base64_decode(v.header["recipients"][0]["wrapped_key_b64"].get<std::string>(), "w");
  const tk::Bytes block = raw_block_of(wrapped);
  ASSERT_EQ(block.size(), 256u);
  // An OAEP encoding begins with a zero byte. The case further down that drops this byte only
  // makes sense if it is zero.
  ASSERT_EQ(block[0], 0);
  const std::string content_key = unwrap_with_pem(ana().key_pem_path, wrapped);

  // oaep_sha256_unpad overwrites the block it is given, so it works on a copy and `block` stays
  // whole for the cases below.
  tk::Bytes whole = block;
  const tk::Bytes unpadded = tk::oaep_sha256_unpad(whole, 256);
  EXPECT_EQ(std::string(unpadded.begin(), unpadded.end()), content_key);
  EXPECT_EQ(whole, tk::Bytes(256, 0));  // the raw block is wiped
  tk::Bytes short_block(block.begin() + 1, block.end());  // a token that leaves out the leading zero
  EXPECT_EQ(tk::oaep_sha256_unpad(short_block, 256), unpadded);

  // One expected text for all the cases: a caller must not learn from the failure which of the
  // checks the block did not pass.
  const std::string same = tk::Pkcs11Error(CKR_ENCRYPTED_DATA_INVALID).what();
  struct Case {
    std::string name;
    std::function<void(tk::Bytes&)> change;
    size_t modulus;
  };
  // For 256 bytes the encoding is the zero byte, the masked seed at 1 to 32 and the masked data at
  // 33 to 255, which opens with the label hash. Index 5 is thus in the seed and 40 in the hash.
  // The seed is unmasked with a digest of the masked data, so changing its last byte spoils the
  // rest too. With SHA-256, OAEP needs at least 2 * 32 + 2 = 66 bytes, so 60 cannot hold it.
  const Case cases[] = {
      {"leading byte not zero", [](tk::Bytes& b) { b[0] = 1; }, 256},
      {"masked seed changed", [](tk::Bytes& b) { b[5] ^= 0x10; }, 256},
      {"label hash changed", [](tk::Bytes& b) { b[40] ^= 0x01; }, 256},
      {"last byte changed", [](tk::Bytes& b) { b[255] ^= 0x01; }, 256},
      {"longer than the modulus", [](tk::Bytes& b) { b.push_back(0); }, 256},
      {"empty", [](tk::Bytes& b) { b.clear(); }, 256},
      {"modulus too small for OAEP", [](tk::Bytes& b) { b.resize(60); }, 60},
  };
  for (const auto& c : cases) {
    // Both the change and the unpadding write to the block, so each case starts from a new copy.
    tk::Bytes b = block;
    c.change(b);
    EXPECT_EQ(failure_of([&] { tk::oaep_sha256_unpad(b, c.modulus); }), same) << c.name;
  }
}

// The reader on a token (fake module): slot 1 holds two certificates with
// keys, slot 2 none.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<ts::FakeModule>(json{{"slots",
                                                   {{{"id", 1}, {"label", "Uno"}, {"objects", json::array()}},
                                                    {{"id", 2}, {"label", "Vacío"}, {"objects", json::array()}}}}});
    // The order matters: beto() is listed before ana() in the messages the tests expect, and is
    // the one the creator record takes.
    fake_->add_cert(1, beto(), "01", "Beto");
    fake_->add_cert(1, ana(), "02", "Ana");
    quelvar::tokentest::use_modules({ts::FakeModule::module_path()});
  }
  // Going through a vector makes the JSON an array even for a single recipient.
  std::string seal_for(const std::vector<ordered_json>& recipients, const std::string& content = "secreto") {
    return eb::_encrypt_for_recipients(content, ordered_json(recipients), "doc.pdf", std::nullopt).str();
  }
  std::unique_ptr<ts::FakeModule> fake_;
};

TEST_F(Reader, OpensForAnyCertificateOfTheTokenByTheNormalisedRule) {
  for (const std::string& given : {ana().fingerprint, upper_with_colons(ana().fingerprint), ana().fingerprint.substr(0, 32)}) {
    // Set to zero in each round, so the single decrypt expected below belongs to this container.
    // The sealing needs only the certificate and not the token.
    fake_->reset_counters();
    const std::string c = seal_for({{{"cert_der_b64", ana().der_b64}, {"fingerprint", given}}});
    const eb::OpenedContainer opened = eb::_decrypt_encbox(c, "123456");
    EXPECT_EQ(opened.content.str(), "secreto") << given;
    EXPECT_EQ(opened.header["filename"], "doc.pdf");
    EXPECT_EQ(opened.header["recipients"][0]["fingerprint"], given);
    EXPECT_EQ(fake_->counters().decrypts, 1);
  }
  // Empty content, with an outside recipient listed first.
  ts::IssuedCert outsider = ts::issue_cert({.cn = "Otro"});
  // The outsider comes first, so the reader has to go past an entry that is not on the token and
  // unwrap the key of the second.
  EXPECT_EQ(eb::_decrypt_encbox(seal_for({recipient(outsider), recipient(ana())}, ""), "123456").content.str(), "");
  auto n = fake_->counters();
  // No session stays open, and each initialisation of the module has its finalisation.
  EXPECT_EQ(n.open_sessions(), 0);
  EXPECT_EQ(n.initialize, n.finalize);
}

TEST_F(Reader, FailuresAndWhatTheyCost) {
  ts::IssuedCert outsider = ts::issue_cert({.cn = "Otro"});
  const std::string for_ana = seal_for({recipient(ana())});
  std::string altered = for_ana;
  // "secreto" has 7 bytes and the tag 16, so the ciphertext runs from 23 to 17 bytes before the
  // end. Offset 20 falls inside it and leaves the tag alone.
  altered[altered.size() - 20] ^= 0x01;  // a ciphertext byte
  std::string bad_tag = for_ana;
  bad_tag.back() ^= 0x01;

  struct Case {
    std::string name;
    std::string bytes;
    std::string pin;
    std::string failure;
    int decrypts;  // unwraps on the token
    int logins;
  };
  const std::string wanted_20 = ana().fingerprint.substr(0, 16);
  // The counts show how far each case gets. Listing the certificates needs no login, so a
  // container for someone else costs none, and a wrong PIN stops after the login with no unwrap.
  // Bytes of 0xff form the largest 2048-bit number, so no such modulus is above it. The truncated
  // payload had 7 + 16 = 23 bytes and keeps 15.
  const Case cases[] = {
      {"wrong magic", "XXXX" + for_ana.substr(4), "123456",
       "El archivo no es un archivo cifrado válido de Quelvar (formato CRBX).", 0, 0},
      {"not addressed", seal_for({{{"cert_der_b64", ana().der_b64}, {"fingerprint", ana().fingerprint.substr(0, 20)}}}),
       "123456",
       "Tu token no figura entre los destinatarios. Tu(s) cert(s) en el token: ['" + beto().fingerprint.substr(0, 16) +
           "', '" + ana().fingerprint.substr(0, 16) + "']. El doc esperaba: ['" + wanted_20 + "'].",
       0, 0},
      // Everything after the match that fails reads the same.
      {"altered payload", altered, "123456", eb::OPEN_FAILED_TEXT, 1, 1},
      {"altered tag", bad_tag, "123456", eb::OPEN_FAILED_TEXT, 1, 1},
      {"a block that is no OAEP", with_wrapped(for_ana, "\x01" + std::string(255, 'b')), "123456", eb::OPEN_FAILED_TEXT,
       1, 1},
      {"OAEP of another key", with_wrapped(for_ana, oaep_for(ana(), std::string(32, 'k'))), "123456",
       eb::OPEN_FAILED_TEXT, 1, 1},
      {"OAEP of a short key", with_wrapped(for_ana, oaep_for(ana(), "corta")), "123456", eb::OPEN_FAILED_TEXT, 1, 1},
      // Blocks that can never unwrap cost no login.
      {"a block not below the modulus", with_wrapped(for_ana, std::string(256, '\xff')), "123456", eb::OPEN_FAILED_TEXT,
       0, 0},
      {"a block of another length", with_wrapped(for_ana, std::string(128, '\x01')), "123456", eb::OPEN_FAILED_TEXT, 0,
       0},
      {"not Base64", with_header(for_ana, [](ordered_json& h) { h["recipients"][0]["wrapped_key_b64"] = "%%%%"; }),
       "123456", eb::OPEN_FAILED_TEXT, 0, 0},
      {"more recipients than a container holds",
       with_header(for_ana,
                   [](ordered_json& h) {
                     // Adds 1000 copies to the one already there, so the header lists 1001, one
                     // over the limit.
                     for (size_t i = 0; i < eb::MAX_RECIPIENTS; ++i) h["recipients"].push_back(h["recipients"][0]);
                   }),
       "123456", "Demasiados destinatarios: un contenedor admite hasta 1000.", 0, 0},
      {"wrong PIN", for_ana, "000000", tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_PIN_INCORRECT)), 0, 1},
      {"truncated", for_ana.substr(0, for_ana.size() - 8), "123456",
       "El contenido cifrado está truncado: tiene 15 bytes y solo la etiqueta GCM ocupa 16.", 0, 0},
  };
  for (const auto& c : cases) {
    // The counters go back to zero so that the logins and decrypts belong to this case alone.
    fake_->reset_counters();
    const std::string failure = failure_of([&] { eb::_decrypt_encbox(c.bytes, c.pin); });
    EXPECT_EQ(failure, c.failure) << c.name;
    const auto n = fake_->counters();
    EXPECT_EQ(n.decrypts, c.decrypts) << c.name;
    EXPECT_EQ(n.logins, c.logins) << c.name;
    EXPECT_EQ(n.open_sessions(), 0) << c.name;
  }
}

// A token that refuses RSA-OAEP with SHA-256 at C_DecryptInit, in any of the
// ways tokens do, is unwrapped with raw RSA; any other refusal, or a key
// that allows no raw RSA either, fails as any unwrap that fails.
TEST_F(Reader, TokensWithoutOaepSha256UnwrapWithRawRsa) {
  struct Case {
    std::string name;
    std::string rv;
    // The helper calls C_DecryptInit for OAEP first and for raw RSA second. With 1 the second
    // attempt goes through; with 2 both are refused.
    int times;  // C_DecryptInit calls refused: 1 the OAEP one, 2 the raw one too
    std::string failure;  // "" when it opens
  };
  const Case cases[] = {
      {"mechanism invalid", "CKR_MECHANISM_INVALID", 1, ""},
      {"parameters invalid", "CKR_MECHANISM_PARAM_INVALID", 1, ""},
      {"arguments bad (SoftHSM2)", "CKR_ARGUMENTS_BAD", 1, ""},
      {"no raw RSA either", "CKR_MECHANISM_INVALID", 2, eb::OPEN_FAILED_TEXT},
      {"key may not decrypt", "CKR_KEY_FUNCTION_NOT_PERMITTED", 1, eb::OPEN_FAILED_TEXT},
  };
  const std::string c = seal_for({recipient(ana())});
  for (const auto& k : cases) {
    // Replaces the failures of the case before and writes them out before the container is opened,
    // so that the module meets the refusal on this run.
    fake_->config()["failures"] = json::array({{{"fn", "C_DecryptInit"}, {"rv", k.rv}, {"times", k.times}}});
    fake_->write();
    fake_->reset_counters();
    const std::string failure = failure_of([&] {
      const eb::OpenedContainer opened = eb::_decrypt_encbox(c, "123456");
      EXPECT_EQ(opened.content.str(), "secreto") << k.name;
    });
    // failure_of returns "(no failure)" when nothing is thrown, so the empty text of the table is
    // turned into that here.
    EXPECT_EQ(failure, k.failure.empty() ? "(no failure)" : k.failure) << k.name;
    EXPECT_EQ(fake_->counters().open_sessions(), 0) << k.name;
  }

  // A wrapped key that is not this key's fails alike on both roads.
  const std::string other = [&] {
    eb::ContainerView v = eb::parse_container(c);
    ordered_json h = v.header;
    std::string w = eb::base64_decode(h["recipients"][0]["wrapped_key_b64"].get<std::string>(), "w");
    // Flips one bit and keeps the length, so the block is still a well-formed input for the token
    // but no longer unwraps to the key.
    w[100] ^= 0x40;
    h["recipients"][0]["wrapped_key_b64"] = eb::base64_encode(w);
    // The header is serialised again and its length may differ, so the prefix is written anew from
    // the size of the text. The payload is carried over byte for byte.
    const std::string text = eb::serialise_header(h);
    std::string out(12, '\0');
    eb::write_prefix(reinterpret_cast<unsigned char*>(out.data()), text.size());
    return out + text + std::string(v.payload);
  }();
  fake_->config()["failures"] = json::array();
  fake_->write();
  const std::string on_token = failure_of([&] { eb::_decrypt_encbox(other, "123456"); });
  // The first opening ran with no refusal, so OAEP was done on the token. Refusing one
  // C_DecryptInit now sends the same container through raw RSA, and the text must not tell the two
  // apart.
  fake_->config()["failures"] = json::array({{{"fn", "C_DecryptInit"}, {"rv", "CKR_ARGUMENTS_BAD"}, {"times", 1}}});
  fake_->write();
  EXPECT_EQ(failure_of([&] { eb::_decrypt_encbox(other, "123456"); }), on_token);
  EXPECT_EQ(on_token, eb::OPEN_FAILED_TEXT);
}

TEST_F(Reader, EmptyTokenAndLayers) {
  // Replaces the whole configuration, so the two certificates of SetUp are gone and the token's
  // side of the message is an empty list.
  fake_->set_config(json{{"slots", {{{"id", 1}, {"label", "Vacío"}, {"objects", json::array()}}}}});
  const std::string c = seal_for({recipient(ana())});
  EXPECT_EQ(failure_of([&] { eb::_decrypt_encbox(c, "123456"); }),
            "Tu token no figura entre los destinatarios. Tu(s) cert(s) en el token: []. El doc esperaba: ['" +
                ana().fingerprint.substr(0, 16) + "'].");
  // The container was sealed before this, while sealing was still possible. Turning off the first
  // or the second flag gives the same refusal, ahead of the message about recipients that this
  // token would otherwise get.
  quelvar::common::set_availability({false, true, true});
  EXPECT_EQ(failure_of([&] { eb::_decrypt_encbox(c, "123456"); }), eb::NO_CRYPTO_LIBS_TEXT);
  quelvar::common::set_availability({true, false, true});
  EXPECT_EQ(failure_of([&] { eb::_decrypt_encbox(c, "123456"); }), eb::NO_CRYPTO_LIBS_TEXT);
}

TEST_F(Reader, CreatorRecordIsTheFirstSlotWithCertificatesOrNone) {
  const auto creator = eb::_creator_record();
  ASSERT_TRUE(creator);
  EXPECT_EQ(*creator, (ordered_json{{"common_name", "Beto"}, {"fingerprint", beto().fingerprint}}));
  // A token without certificates and a module that cannot be loaded both give an empty result and
  // not an exception, so a caller has one case to handle when there is no creator.
  fake_->set_config(json{{"slots", {{{"id", 1}, {"label", "Vacío"}, {"objects", json::array()}}}}});
  EXPECT_FALSE(eb::_creator_record());
  quelvar::tokentest::use_modules({quelvar::tokentest::NO_MODULE});  // the inventory fails
  EXPECT_FALSE(eb::_creator_record());
}

// The reader on SoftHSM2, which refuses RSA-OAEP with SHA-256: both
// certificates of the token open their containers through raw RSA, copied
// out or in place; a changed payload byte leaves nothing of the content.
TEST(ReaderOnSoftHsm, OpensForEitherCertificateThroughRawRsa) {
  SKIP_IF_NO_SOFTHSM();
  quelvar::common::set_availability({true, true, true});
  ts::SoftHsm hsm;
  hsm.add_token("Uno");
  hsm.import("Uno", "123456", beto(), "01", "Beto");
  hsm.import("Uno", "123456", ana(), "02", "Ana");
  quelvar::tokentest::use_modules({ts::SoftHsm::module_path()});
  // Each holder gets a container of its own. The second round shows that the reader picks the key
  // that belongs to the matching certificate and not simply the first on the token.
  for (const ts::IssuedCert* holder : {&beto(), &ana()}) {
    const std::string c =
        eb::_encrypt_for_recipients("contenido de " + holder->spec.cn, ordered_json::array({recipient(*holder)}), "f.txt",
                                    std::nullopt)
            .str();
    EXPECT_EQ(eb::_decrypt_encbox(c, "123456").content.str(), "contenido de " + holder->spec.cn);
    std::string in_place = c;
    const eb::OpenedInPlace opened = eb::_decrypt_encbox_in_place(in_place, "123456");
    EXPECT_EQ(opened.content, "contenido de " + holder->spec.cn);
    // The content is a view into the caller's buffer, ending right where the tag begins, so
    // in_place must outlive it and stay unchanged while it is read.
    EXPECT_EQ(opened.content.data(), in_place.data() + (in_place.size() - opened.content.size() - eb::TAG_SIZE));
    EXPECT_EQ(opened.header["filename"], "f.txt");

    std::string altered = c;
    // The last ciphertext byte, just before the tag.
    altered[altered.size() - eb::TAG_SIZE - 1] ^= 1;
    EXPECT_EQ(failure_of([&] { eb::_decrypt_encbox_in_place(altered, "123456"); }), eb::OPEN_FAILED_TEXT);
    const size_t n = opened.content.size();
    // GCM can only confirm the tag after the data has been decrypted, and in place that puts
    // plaintext in the caller's buffer. On failure that stretch must therefore be zeros. Its
    // length is taken from the good opening, as both buffers have the same size.
    EXPECT_EQ(altered.substr(altered.size() - eb::TAG_SIZE - n, n), std::string(n, '\0'));
  }
  EXPECT_EQ(failure_of([&] {
              eb::_decrypt_encbox(eb::_encrypt_for_recipients("x", ordered_json::array({recipient(ana())}), "f",
                                                              std::nullopt)
                                      .str(),
                                  "000000");
            }),
            tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_PIN_INCORRECT)));
}

// Six requests that seal at once: two hold a turn, four wait, and each
// waiting one gets a turn as one is given back.
TEST(SealingTurn, AtMostTwoAtOnceTheOthersWait) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int inside = 0, done = 0;
  std::vector<std::thread> requests;
  for (int i = 0; i < 6; ++i) {
    requests.emplace_back([&] {
      // Taken before the lock, since a thread waiting for its turn with m held would block the
      // ones inside. Being declared first it is also destroyed last, so m is free again before the
      // turn is given back.
      const eb::SealingTurn turn;
      std::unique_lock<std::mutex> lock(m);
      ++inside;
      cv.notify_all();
      // Waiting lets go of m, which is how two threads can be counted inside at the same time.
      cv.wait(lock, [&] { return release; });
      --inside;
      ++done;
    });
  }
  // Returns only when both counts match in one reading, so the steps after it start from a settled
  // state: two turns held and four threads waiting.
  auto counts_are = [](int open, int waiting) {
    for (;;) {  // until the threads have got where they are going
      const auto c = eb::SealingTurn::counts();
      if (c.open == open && c.waiting == waiting) return true;
      std::this_thread::yield();
    }
  };
  EXPECT_TRUE(counts_are(2, 4));
  {
    std::unique_lock<std::mutex> lock(m);
    // A held turn does not yet mean that its thread has raised `inside`, so this waits for both to
    // get there. `release` is then set under m, so a thread about to sleep cannot miss it, and the
    // four that come later find it true and go straight on.
    cv.wait(lock, [&] { return inside == 2; });
    release = true;
  }
  cv.notify_all();
  for (auto& t : requests) t.join();
  EXPECT_EQ(done, 6);
  // The peak is read after all six have run. A third turn given out at any moment, even during the
  // handover, would still show here.
  EXPECT_EQ(eb::SealingTurn::counts().peak, eb::MAX_SEALING_AT_ONCE);
  EXPECT_EQ(eb::SealingTurn::counts().open, 0);
}
