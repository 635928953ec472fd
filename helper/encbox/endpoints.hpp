// The container endpoints: POST /encrypt and POST /decrypt.
#pragma once


#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper/http/http_app.hpp"
#include "helper/encbox/format.hpp"

namespace quelvar::encbox {

inline constexpr const char* DECRYPT_FAILED_TEXT =
    "No se pudo descifrar el archivo. Verificá que sea un archivo cifrado válido de Quelvar y que el certificado de "
    "tu token sea el correcto.";

class OpenFailure;

// At most this many requests seal a container at once (/encrypt,
// /sign-and-encrypt, /decrypt-sign-encrypt): reading a list of recipients'
// certificates and wrapping the key for each costs memory and time with the
// list. A further request waits for a turn, as documents wait for the
// PDF-signing layer; a turn is taken before a recipient list is parsed and
// before a document is opened, never the other way round.
inline constexpr int MAX_SEALING_AT_ONCE = 2;
class SealingTurn {
 public:
  SealingTurn();
  ~SealingTurn();
  SealingTurn(const SealingTurn&) = delete;
  SealingTurn& operator=(const SealingTurn&) = delete;

  // Turns held now, requests waiting for one, the most held at once.
  struct Counts {
    int open = 0, waiting = 0, peak = 0;
  };
  static Counts counts();
};

void encrypt_endpoint(http::Request& req, http::Response& res);
void decrypt_endpoint(http::Request& req, http::Response& res);

// The one answer, on every endpoint that opens containers, to a container
// addressed to the token that could not be opened: one log line under `tag`
// with the container's size and number of recipients, and a 400 whose
// "error" (DECRYPT_FAILED_TEXT), "reason" ("container_invalid") and
// "_debug" are the same whatever failed; "error_code" is the endpoint's.
void send_open_failure(http::Response& res, const std::string& tag, const OpenFailure& e, size_t container_size,
                       size_t recipients, const char* error_code);

// Sends `bytes` as an application/octet-stream attachment named `filename`,
// straight from the buffer (no copy). A buffer that holds a secret is wiped
// when the response lets go of it.
void send_download(http::Response& res, SecretBuffer&& bytes, const std::string& filename);

// An attachment made of pieces in order, each either a view into the
// request's body or a text of its own (a container's head and tag, a signed
// PDF's update).
class Attachment {
 public:
  void add_own(std::string bytes) {
    own_.push_back(std::move(bytes));
    pieces_.push_back(own_.back());
  }
  void add_view(std::string_view bytes) { pieces_.push_back(bytes); }
  // The body holds nothing secret any more (a sealed upload: its content is
  // now ciphertext), so it need not be wiped before it is freed.
  void body_not_secret() { body_secret_ = false; }

 private:
  friend void send_from_body(http::Request&, http::Response&, Attachment&&, const std::string&);
  std::deque<std::string> own_;  // a deque: adding never moves the ones before
  std::vector<std::string_view> pieces_;
  bool body_secret_ = true;
};

// Answers the attachment as an application/octet-stream download named
// `filename`, served where its pieces lie: the response takes the request's
// body over and keeps it until the last byte has gone, then wipes and frees
// it with the attachment's own texts. The one place that knows how a body
// outlives its request.
void send_from_body(http::Request& req, http::Response& res, Attachment&& attachment, const std::string& filename);

// The part's bytes as a writable span of the request body (parts are views
// into it); nullopt when the part does not lie inside `body`.
std::optional<std::span<char>> writable_in(std::string& body, std::string_view part);

}  // namespace quelvar::encbox
