// Writes the published CRBX test vectors: each container with the content,
// the content key, the nonce and the clock it was sealed with, and the
// recipients' certificates and private keys (test-only keys made by
// make-vectors.sh). Run by make-vectors.sh; the vectors test reads the result.
//
//   encbox_make_vectors <vectors folder>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "helper/app/layers.hpp"
#include "helper/encbox/container.hpp"

namespace eb = quelvar::encbox;
using nlohmann::ordered_json;

namespace {

// Binary mode keeps the DER bytes as they are on platforms that translate line ends. A file that
// cannot be opened throws, and since main has no handler the program stops.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two lower-case digits a byte, the high half first: 0xA3 gives "a3".
std::string hex(std::span<const unsigned char> b) {
  static const char* const H = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += H[c >> 4];
    out += H[c & 15];
  }
  return out;
}

// The name serves as the stem of the two input files and as the key under "holders" in the JSON.
struct Holder {
  std::string name;
  std::string cert_der;
  std::string key_pem;
};

// An absent optional leaves its field out of the recipient, while an empty string is still passed
// on as a given field. The fingerprint "UPPER" is a marker that main replaces with the holder's
// own fingerprint.
struct VectorRecipient {
  std::string holder;
  std::optional<std::string> common_name;
  std::optional<std::string> fingerprint;
};

// The seeds are the first bytes of the content key and the nonce; main derives the other bytes
// from them. The time counts microseconds since the Unix epoch.
struct Vector {
  std::string name;
  std::string description;
  std::string content;
  std::string filename;
  std::optional<ordered_json> creator;
  std::vector<VectorRecipient> recipients;
  long long created_at_unix_us;
  unsigned char key_seed;
  unsigned char nonce_seed;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: encbox_make_vectors <vectors folder>\n";
    return 2;
  }
  const std::string dir = argv[1];
  quelvar::common::set_availability({true, true, true});

  std::vector<Holder> holders;
  for (const char* name : {"alicia", "bruno"})
    holders.push_back({name, read(dir + "/" + name + ".crt.der"), read(dir + "/" + name + ".key.pem")});
  std::string pattern;
  // 37 is odd, so each run of 256 steps goes through all byte values once: 11, 48, 85 and so on.
  // The content therefore includes zero bytes and bytes that are not UTF-8.
  for (int i = 0; i < 1000; ++i) pattern += static_cast<char>((i * 37 + 11) & 0xFF);
  // The first time, 1767225600 whole seconds, is 2026-01-01T00:00:00 UTC; the second adds 123456
  // microseconds, which brings the fraction into the header.
  const std::vector<Vector> vectors = {
      {"hola", "One recipient, ASCII name, no creator, a time without microseconds.", "Hola, mundo.\n", "hola.txt",
       std::nullopt, {{"alicia", "Alicia Prueba", std::nullopt}}, 1767225600000000LL, 0x00, 0x40},
      {"dos-destinatarios",
       "Two recipients (the second with a fingerprint given in upper case with colons, stored as given), a non-ASCII "
       "file name counted in bytes, a creator record, a time with microseconds, 1000 bytes of binary content.",
       pattern, "contrato año 2026 – versión ñ.pdf",
       ordered_json{{"common_name", "Alicia Prueba"}, {"fingerprint", "c0ffee"}},
       {{"alicia", "Alicia Prueba", std::nullopt}, {"bruno", "Bruno Ñandú", "UPPER"}}, 1767225600123456LL, 0x20, 0x60},
      {"vacio",
       "Empty content (the payload is the tag alone), a recipient without common name, a file name with a quote, a "
       "backslash, a tab and a control character.",
       "", std::string("a\"b\\c\td\x01.bin"), std::nullopt, {{"bruno", std::nullopt, ""}}, 1790000000000001LL, 0x80,
       0xC0},
  };

  ordered_json out_holders = ordered_json::object();
  for (const auto& h : holders) {
    // Seals an empty content for this holder without giving a fingerprint, then reads back the one
    // the library filled in. The published value is thus the library's own, and it has to be known
    // before the loop below can resolve "UPPER".
    const std::string fp = [&] {
      ordered_json probe = ordered_json::array({{{"cert_der_b64", eb::base64_encode(h.cert_der)}}});
      const std::string c = eb::_encrypt_for_recipients("", probe, "", std::nullopt).str();
      return eb::parse_container(c).header["recipients"][0]["fingerprint"].get<std::string>();
    }();
    out_holders[h.name] = {{"cert_der_b64", eb::base64_encode(h.cert_der)},
                           {"fingerprint", fp},
                           {"private_key_pem", h.key_pem}};
  }

  ordered_json out_vectors = ordered_json::array();
  for (const auto& v : vectors) {
    eb::testing::SealSeams seams;
    eb::Key key;
    eb::Nonce nonce;
    // Key bytes go up by one and nonce bytes by three, modulo 256: a nonce seed of 0x40 gives 40,
    // 43, 46.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(v.key_seed + i);
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(v.nonce_seed + 3 * i);
    seams.key = key;
    seams.nonce = nonce;
    seams.now = std::chrono::system_clock::time_point(std::chrono::microseconds(v.created_at_unix_us));

    // Two parallel lists in the same order: inputs carries the certificate for the sealing call,
    // published names the holder instead, so a reader finds the certificate under "holders".
    ordered_json inputs = ordered_json::array(), published = ordered_json::array();
    for (const auto& r : v.recipients) {
      // The holder must be one of the names loaded above, since this lookup adds an entry for an
      // unknown name instead of failing.
      ordered_json in = {{"cert_der_b64", out_holders[r.holder]["cert_der_b64"]}};
      ordered_json pub = {{"holder", r.holder}};
      if (r.common_name) in["common_name"] = pub["common_name"] = *r.common_name;
      if (r.fingerprint) {
        std::string fp = *r.fingerprint;
        if (fp == "UPPER") {
          // Rewrites the hexadecimal text in pairs, with a colon before each pair but the first:
          // "c0ffee" would become "C0:FF:EE". The length must be even.
          const std::string low = out_holders[r.holder]["fingerprint"];
          fp.clear();
          for (size_t i = 0; i < low.size(); i += 2)
            fp += (i ? ":" : "") + std::string{static_cast<char>(std::toupper(low[i])),
                                               static_cast<char>(std::toupper(low[i + 1]))};
        }
        in["fingerprint"] = pub["fingerprint"] = fp;
      }
      inputs.push_back(in);
      published.push_back(pub);
    }
    const std::string container = eb::testing::encrypt_with_seams(v.content, inputs, v.filename, v.creator, seams).str();
    // The temporary stream closes at the end of the statement, so the file is flushed before the
    // next step.
    std::ofstream(dir + "/" + v.name + ".encbox", std::ios::binary).write(container.data(),
                                                                         static_cast<std::streamsize>(container.size()));
    // Content goes in as Base64 because dump throws on strings that are not UTF-8. The header
    // length is read back from the finished container, and the payload begins 12 bytes plus that
    // length into the file. A missing creator is written as null, whereas missing recipient fields
    // are left out.
    out_vectors.push_back({{"name", v.name},
                           {"description", v.description},
                           {"file", v.name + ".encbox"},
                           {"content_b64", eb::base64_encode(v.content)},
                           {"content_key_hex", hex(key)},
                           {"nonce_hex", hex(nonce)},
                           {"created_at_unix_us", v.created_at_unix_us},
                           {"original_filename", v.filename},
                           {"creator_info", v.creator ? *v.creator : ordered_json(nullptr)},
                           {"recipients", published},
                           {"header_length", eb::parse_container(container).header_text.size()},
                           {"container_size", container.size()}});
  }
  std::ofstream(dir + "/vectors.json") << ordered_json{{"format", "CRBX version 1"},
                                                       {"holders", out_holders},
                                                       {"vectors", out_vectors}}
                                              .dump(2)
                                       << "\n";
  return 0;
}
