// One connection of the helper's HTTP server: its slot while the event loop
// waits for its next request, and its bytes while a thread serves it (the
// request's head, the body with its framing, chunked included, and the
// answer with its deadline). Internal to the server.
#pragma once

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/http/http_server.hpp"
#include "helper/common/wipe.hpp"
#include "helper/http/http_wire.hpp"
#include "platform/server_socket.hpp"

namespace quelvar::http {

// A connection, in the event loop while it waits for a request head, or on
// the thread of its request.
struct HttpServer::ConnectionSlot {
  explicit ConnectionSlot(platform::Socket s) : socket(std::move(s)) {}
  platform::socket_handle fd() const { return socket.get(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  void wipe() {
    common::wipe(pending);
    scanned = 0;
  }

  platform::Socket socket;             // closed with the slot
  std::string pending;                 // bytes of the next request received so far
  size_t scanned = 0;                  // of `pending`, looked at for the head's end
  wire::Clock::time_point since;       // since when it waits for a request
  wire::Clock::time_point head_since;  // since when its head arrives (with `pending` not empty)
  wire::Clock::time_point deadline;    // the idle close, the head's time-out once it began, or the end of draining
  size_t drained = 0;                  // bytes thrown away after a refusal
  bool readable = false;  // marked by the loop's last wait
  bool fresh = false;     // given back by its thread: its bytes are to be looked at
  common::WipeGuard<std::string> wipe_pending{pending};  // with the slot
};

// The bytes of one connection while a thread serves its requests, and the
// body of the current one.
class HttpServer::Connection : public BodySource {
  // Bytes of the connection buffer: a head, or a stretch of a body.
  static constexpr size_t BUFFER_SIZE = 64 * 1024;
  // Longest chunk-size line of a chunked body (size and extensions).
  static constexpr size_t MAX_CHUNK_LINE = 1024;

 public:
  Connection(ConnectionSlot& slot, const ServerLimits& limits, std::atomic<size_t>& stalled)
      : slot_(slot), buf_(BUFFER_SIZE), head_ms_(limits.head_ms), limits_(limits), stalled_(stalled) {
    // What the event loop received: the head, and what followed it.
    const size_t n = std::min(slot.pending.size(), buf_.size());
    std::memcpy(buf_.data(), slot.pending.data(), n);
    end_ = n;
    slot.wipe();
  }
  ~Connection() override { end_answer(); }

  // Whether the bytes at hand hold the next request's whole head (or enough
  // to refuse it), so that this thread can go on without waiting.
  bool next_head_ready() {
    pos_ += wire::skip_empty_lines(std::string_view(buf_.data() + pos_, end_ - pos_));
    size_t scanned = 0;
    return scan_head(std::string_view(buf_.data() + pos_, end_ - pos_), scanned).ready();
  }

  // Gives what is left of the stream (the start of the next request) to the
  // slot for the event loop, and wipes the buffer.
  void hand_back(std::string& pending) {
    pending.assign(buf_.data() + pos_, end_ - pos_);
    pos_ = end_ = 0;
    OPENSSL_cleanse(buf_.data(), buf_.size());
  }

  // Reads one request head. Returns its text (without the closing empty
  // line), or sets `status` to the refusal (0 with nothing to answer: the
  // client went away).
  bool read_head(std::string& head, int& status) {
    status = 0;
    const auto deadline = wire::Clock::now() + std::chrono::milliseconds(head_ms_);
    size_t scanned = 0;
    for (;;) {
      const size_t skipped = wire::skip_empty_lines(std::string_view(buf_.data() + pos_, end_ - pos_));
      if (skipped) {
        pos_ += skipped;
        scanned = 0;
      }
      const std::string_view data(buf_.data() + pos_, end_ - pos_);
      const HeadScan h = scan_head(data, scanned);
      if (h.complete) {
        head.assign(data.data(), h.length);
        pos_ += h.end;
        return true;
      }
      if (h.status) return status = h.status, false;
      // Room to read: move what is pending to the front of the buffer.
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        OPENSSL_cleanse(buf_.data() + (end_ - pos_), pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      const int left = wire::remaining_ms(deadline);
      if (left == 0) return status = 408, false;
      const int r = platform::wait_readable(slot_.fd(), left);
      if (r == 0) return status = 408, false;
      if (r < 0) return false;
      const long n = platform::receive_some(slot_.fd(), buf_.data() + end_, buf_.size() - end_);
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
    }
  }

  // ---- the body of the current request ----

  void begin_body(const BodyFraming& framing) {
    framing_ = framing;
    left_in_chunk_ = 0;
    chunk_open_ = false;
    body_ended_ = !framing.has_body();
    remaining_ = framing.chunked ? 0 : framing.length;
    continue_sent_ = false;
    body_taken_ = 0;
    body_deadline_ = wire::Clock::now() + std::chrono::milliseconds(BODY_TIMEOUT_MS);
  }
  bool body_ended() const { return body_ended_; }
  // Bytes of the current request's body handed to the handler so far.
  size_t body_taken() const { return body_taken_; }

  std::optional<size_t> length() const override {
    if (framing_.chunked) return std::nullopt;
    return framing_.length;
  }

  void start() override {
    if (framing_.expect_continue && !continue_sent_) {
      continue_sent_ = true;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!platform::send_all(slot_.fd(), kContinue, sizeof kContinue - 1)) throw BodyIncomplete();
    }
  }

  size_t read(char* dst, size_t n) override {
    if (body_ended_ || n == 0) return 0;
    if (!framing_.chunked) {
      const size_t got = take(dst, std::min(n, remaining_));
      body_taken_ += got;
      remaining_ -= got;
      if (remaining_ == 0) body_ended_ = true;
      return got;
    }
    if (left_in_chunk_ == 0) {
      if (chunk_open_) expect_line_end();
      left_in_chunk_ = chunk_size();
      chunk_open_ = true;
      if (left_in_chunk_ == 0) {
        skip_trailers();
        body_ended_ = true;
        return 0;
      }
    }
    const size_t got = take(dst, std::min(n, left_in_chunk_));
    body_taken_ += got;
    left_in_chunk_ -= got;
    return got;
  }

  // An answer of `length` bytes of body (0 for a stream, whose end is the
  // connection's) is about to be written: it has ANSWER_GRACE_MS plus the
  // time its size takes at ANSWER_MIN_RATE, whatever its client reads.
  void begin_answer(size_t length, bool stream) {
    end_answer();
    answer_start_ = wire::Clock::now();
    answer_deadline_ = answer_start_ + std::chrono::milliseconds(limits_.answer_grace_ms) + time_at_min_rate(length);
    answer_stream_ = stream;
    answer_left_ = length;
  }
  // The answer is written or given up: it holds nothing for its client any more.
  void end_answer() {
    stalled_ -= std::exchange(counted_stalled_, 0);
    answer_left_ = 0;
  }

  // Sends bytes of the answer; false when the client is gone or too slow to
  // read it by the answer's deadline.
  bool send(const char* data, size_t n) {
    while (n > 0) {
      count_if_stalled();
      const int left = wire::remaining_ms(answer_deadline_);
      if (left == 0) return false;
      // Short waits, so that a stalled answer is counted soon.
      const long r = platform::send_within(slot_.fd(), data, n, std::min(left, std::max(limits_.answer_stall_ms, 1)));
      if (r < 0) return false;
      const size_t k = static_cast<size_t>(r);
      data += k;
      n -= k;
      sent(k);
      if (answer_stream_) answer_deadline_ += time_at_min_rate(k);
    }
    return true;
  }

  // Wipes what the request left in the buffer and keeps what follows it (a
  // pipelined request) at the front.
  void finish_request() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      OPENSSL_cleanse(buf_.data() + (end_ - pos_), pos_);
      end_ -= pos_;
      pos_ = 0;
    }
  }

  // Ends the connection after an answer while the client may still be
  // sending: no more answers, the rest of the stream is read and thrown away
  // for a bounded time, then the socket closes. Nothing of it is parsed.
  void linger() {
    platform::shutdown_send(slot_.fd());
    const auto deadline = wire::Clock::now() + std::chrono::milliseconds(DRAIN_TIMEOUT_MS);
    size_t total = 0;
    while (total < DRAIN_LIMIT) {
      const int left = wire::remaining_ms(deadline);
      if (left == 0 || platform::wait_readable(slot_.fd(), std::min(left, 1000)) <= 0) break;
      const long n = platform::receive_some(slot_.fd(), buf_.data(), buf_.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    pos_ = end_ = 0;
    OPENSSL_cleanse(buf_.data(), buf_.size());
  }

 private:
  // Makes at least one more byte available in the buffer.
  void fill() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (end_ == buf_.size()) finish_request();
    const int left = std::min(wire::remaining_ms(body_deadline_), BODY_READ_TIMEOUT_MS);
    if (left == 0 || platform::wait_readable(slot_.fd(), left) <= 0) throw BodyIncomplete();
    const long n = platform::receive_some(slot_.fd(), buf_.data() + end_, buf_.size() - end_);
    if (n <= 0) throw BodyIncomplete();
    end_ += static_cast<size_t>(n);
  }

  // Body bytes: first what the buffer holds, then straight from the socket
  // into the caller's memory for large reads.
  size_t take(char* dst, size_t n) {
    if (pos_ < end_) {
      const size_t k = std::min(n, end_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      OPENSSL_cleanse(buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (n >= buf_.size() / 2) {
      const int left = std::min(wire::remaining_ms(body_deadline_), BODY_READ_TIMEOUT_MS);
      if (left == 0 || platform::wait_readable(slot_.fd(), left) <= 0) throw BodyIncomplete();
      const long r = platform::receive_some(slot_.fd(), dst, n);
      if (r <= 0) throw BodyIncomplete();
      return static_cast<size_t>(r);
    }
    fill();
    return take(dst, n);
  }

  char next_byte() {
    if (pos_ == end_) fill();
    return buf_[pos_++];
  }

  // One line of chunk framing, without its line end.
  std::string framing_line(size_t limit) {
    std::string line;
    for (;;) {
      char c = next_byte();
      if (c == '\n') break;
      if (line.size() > limit) throw BodyIncomplete();  // room for the CR
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  void expect_line_end() {
    if (!framing_line(0).empty()) throw BodyIncomplete();
  }

  size_t chunk_size() {
    const std::string line = framing_line(MAX_CHUNK_LINE);
    const std::string_view size = wire::trim(std::string_view(line).substr(0, line.find(';')));
    if (size.empty() || size.size() > 15) throw BodyIncomplete();
    size_t v = 0;
    for (char c : size) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) throw BodyIncomplete();
      v = v * 16 +
          static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return v;
  }

  void skip_trailers() {
    size_t total = 0;
    for (;;) {
      const std::string line = framing_line(MAX_REQUEST_HEAD);
      if (line.empty()) return;
      total += line.size();
      if (total > MAX_REQUEST_HEAD) throw BodyIncomplete();
    }
  }

  std::chrono::milliseconds time_at_min_rate(size_t bytes) const {
    const size_t per_ms = std::max<size_t>(limits_.answer_min_rate / 1000, 1);
    return std::chrono::milliseconds(static_cast<long long>(std::min<size_t>(bytes / per_ms, 1u << 30)));
  }

  // An answer still on its way after the stall time is held for a client
  // that reads slowly: what is left of it counts against the server's cap
  // on such bytes until it is sent.
  void count_if_stalled() {
    if (counted_stalled_ > 0 || answer_left_ == 0) return;
    if (wire::Clock::now() - answer_start_ < std::chrono::milliseconds(limits_.answer_stall_ms)) return;
    counted_stalled_ = answer_left_;
    stalled_ += counted_stalled_;
  }
  void sent(size_t n) {
    const size_t done = std::min(n, answer_left_);
    answer_left_ -= done;
    const size_t less = std::min(done, counted_stalled_);
    counted_stalled_ -= less;
    stalled_ -= less;
  }

  ConnectionSlot& slot_;
  std::vector<char> buf_;
  common::WipeGuard<std::vector<char>> wipe_buf_{buf_};  // after end_answer()
  int head_ms_;
  const ServerLimits& limits_;
  std::atomic<size_t>& stalled_;
  size_t counted_stalled_ = 0;
  size_t answer_left_ = 0;
  bool answer_stream_ = false;
  wire::Clock::time_point answer_start_, answer_deadline_ = wire::Clock::time_point::max();
  size_t body_taken_ = 0;
  size_t pos_ = 0, end_ = 0;
  BodyFraming framing_;
  size_t remaining_ = 0;
  size_t left_in_chunk_ = 0;
  bool chunk_open_ = false;
  bool body_ended_ = true;
  bool continue_sent_ = false;
  wire::Clock::time_point body_deadline_;
};

}  // namespace quelvar::http
