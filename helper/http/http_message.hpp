// The server's own request head and response: what the framing reads off
// the wire and what handlers fill in. Field names compare without regard to
// case; values are kept as they came.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quelvar::http {

struct FieldNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// Header fields in the order they came, any name repeatable.
using Headers = std::multimap<std::string, std::string, FieldNameLess>;

// A request line and its header fields, parsed.
struct RequestHead {
  std::string method;
  std::string target;   // as sent
  std::string version;  // "HTTP/1.1"
  std::string path;     // the target's path, percent-escapes decoded
  std::string query;    // after '?', as sent; empty when none
  Headers headers;

  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
  // The first field of that name, or `fallback`.
  std::string get_header_value(std::string_view name, const std::string& fallback = "") const;
};

// Where a content provider writes the answer's bytes.
struct DataSink {
  std::function<bool(const char* data, size_t n)> write;
  std::function<bool()> is_writable;
  std::function<void()> done;
};

// Writes the answer from `offset` on, at most `length` bytes of it, and
// returns false on failure (the connection then ends).
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;
// An answer of no announced length: written until it calls sink.done().
using StreamProvider = std::function<bool(size_t offset, DataSink& sink)>;
// Runs once the provider is no longer needed; `success` says whether the
// whole answer was written.
using ProviderRelease = std::function<void(bool success)>;

// An answer. Status -1 (never set) is sent as 200.
class Response {
 public:
  int status = -1;
  Headers headers;
  std::string body;

  Response() = default;
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
  std::string get_header_value(std::string_view name, const std::string& fallback = "") const;
  // Replaces every field of that name. Values with CR or LF are dropped.
  void set_header(std::string_view name, std::string_view value);

  void set_content(std::string content, const std::string& content_type);
  void set_content(const char* data, size_t n, const std::string& content_type);
  // An answer of `length` bytes written by `provider` as it is sent.
  void set_content_provider(size_t length, const std::string& content_type, ContentProvider provider,
                            ProviderRelease release = nullptr);
  // An answer streamed until the provider is done; the connection then closes.
  void set_content_provider(const std::string& content_type, StreamProvider provider,
                            ProviderRelease release = nullptr);

  // Whether the answer comes from a provider, its announced length (0 for
  // a stream), and a stream's end marked by the connection's end.
  bool has_provider() const { return static_cast<bool>(provider_) || static_cast<bool>(stream_); }
  bool is_stream() const { return static_cast<bool>(stream_); }
  size_t provider_length() const { return provider_length_; }
  // Runs the provider for bytes [offset, offset + length) (a stream ignores
  // length).
  bool provide(size_t offset, size_t length, DataSink& sink);
  // Records whether the whole answer was written; the release step hears it.
  void set_provider_success(bool success) { provider_success_ = success; }

 private:
  void release_provider();

  ContentProvider provider_;
  StreamProvider stream_;
  ProviderRelease release_;
  size_t provider_length_ = 0;
  bool provider_success_ = false;
};

// "%41" becomes "A"; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace quelvar::http
