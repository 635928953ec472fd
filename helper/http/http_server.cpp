// The event loop and the requests' threads of the helper's HTTP server.
#include "helper/http/http_server.hpp"

#include "helper/http/http_connection.hpp"
#include "helper/http/http_writer.hpp"
#include "helper/http/http_wire.hpp"

#include "platform/memory.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace quelvar::http {

namespace {

using namespace wire;
using platform::socket_handle;

// What the event loop reads from a connection at once.
constexpr size_t LOOP_READ = 16 * 1024;
// A connection refused by the loop (503 at the cap, 408 for a slow head) is
// read and thrown away for this long after its answer, so that the client
// reads the answer rather than a reset; at most this many at once.
constexpr int LOOP_DRAIN_MS = 2000;
constexpr size_t LOOP_DRAIN_LIMIT = 1 << 20;
constexpr size_t MAX_DRAINING = 256;
// Sockets kept back for what else the process opens (module, files, log).
constexpr size_t RESERVED_SOCKETS = 64;

}  // namespace

// ---- the server -----------------------------------------------------------------------

HttpServer::HttpServer(Dispatch dispatch, std::function<void(const RequestHead&, Response&)> finish,
                       ServerLimits limits)
    : dispatch_(std::move(dispatch)), finish_(std::move(finish)), limits_(limits) {}

HttpServer::~HttpServer() {
  stop();
  // The requests still running end before the server they use: their
  // connections are shut (a thread waiting for a body or a slow reader wakes
  // at once), a handler at work finishes, and every thread is joined.
  std::unique_lock<std::mutex> lock(mu_);
  for (const socket_handle s : on_threads_) platform::shutdown_both(s);
  threads_done_.wait(lock, [&] { return threads_.empty(); });
  std::list<std::thread> ended;
  ended.swap(finished_);
  lock.unlock();
  for (auto& t : ended) t.join();
}

bool HttpServer::bind(const std::string& address, int port, std::string& error) {
  listener_.reset(platform::listen_tcp(address, port, error));
  return static_cast<bool>(listener_);
}

int HttpServer::port() const { return listener_ ? platform::local_port(listener_.get()) : -1; }

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listener_) platform::shutdown_both(listener_.get());
  wake();
}

void HttpServer::wake() {
  if (!wake_write_) return;
  const char c = 1;
  (void)platform::send_all(wake_write_.get(), &c, 1);
}

void HttpServer::close_now(SlotPtr& slot) {
  platform::shutdown_both(slot->fd());
  drop(slot);
}

void HttpServer::drop(SlotPtr& slot) {
  ready_set_.remove(slot->fd());  // before the socket closes with its slot
  slot.reset();
}

void HttpServer::give_back_memory() {
  // One walk over the heaps at a time, and a few a second at most: the walk
  // costs CPU on the whole process, and clients sending large requests must
  // not be able to buy more of them than the requests themselves cost.
  bool idle = false;
  if (!giving_back_.compare_exchange_strong(idle, true)) {
    give_back_owed_ = true;
    return;
  }
  if (Clock::now() >= next_give_back_) {
    give_back_owed_ = false;
    platform::give_back_free_memory();
    ++give_backs_;
    next_give_back_ = Clock::now() + std::chrono::milliseconds(GIVE_BACK_INTERVAL_MS);
  } else {
    give_back_owed_ = true;  // the event loop does it once the interval has passed
  }
  giving_back_ = false;
}

void HttpServer::refuse(SlotPtr& slot, int status, std::vector<SlotPtr>& closing) {
  RequestHead none;
  Response res;
  res.status = status;
  res.set_content(status_reason(status), "text/plain");
  if (status == 503) res.set_header("Retry-After", "1");
  if (finish_) finish_(none, res);
  std::string out;
  write_response(none, res, true, [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  });
  // A few hundred bytes into an empty send buffer: this does not block.
  (void)platform::send_all(slot->fd(), out.data(), out.size());
  platform::shutdown_send(slot->fd());
  slot->wipe();
  slot->deadline = Clock::now() + std::chrono::milliseconds(LOOP_DRAIN_MS);
  slot->drained = 0;
  if (closing.size() < MAX_DRAINING) closing.push_back(std::move(slot));
  else drop(slot);
}

// At the cap, one connection gives way to the newcomer. First the one that
// has waited longest without sending a byte of a request; one whose request
// is already in its socket is never chosen, so no request that was sent goes
// unanswered. Then, when every connection has begun a head, the one whose
// head began longest ago, if that was more than HEAD_GRACE_MS ago: an honest
// client sends its head at once, a slow one only holds the place.
bool HttpServer::make_room(std::vector<SlotPtr>& waiting) {
  std::vector<SlotPtr*> idle;
  for (auto& s : waiting)
    if (s && s->pending.empty()) idle.push_back(&s);
  auto by_since = [](const SlotPtr* a, const SlotPtr* b) { return (*a)->since < (*b)->since; };
  while (!idle.empty()) {
    const auto oldest = std::min_element(idle.begin(), idle.end(), by_since);
    SlotPtr& s = **oldest;
    if (platform::wait_readable(s->fd(), 0) == 0) {
      close_now(s);
      return true;
    }
    // Bytes waiting in its socket are a request on its way: it stays.
    *oldest = idle.back();
    idle.pop_back();
  }
  const auto begun_before = Clock::now() - std::chrono::milliseconds(HEAD_GRACE_MS);
  SlotPtr* slowest = nullptr;
  for (auto& s : waiting)
    if (s && !s->pending.empty() && s->head_since < begun_before &&
        (!slowest || s->head_since < (*slowest)->head_since))
      slowest = &s;
  if (!slowest) return false;
  close_now(*slowest);
  return true;
}

void HttpServer::accept_ready(std::vector<SlotPtr>& waiting, std::vector<SlotPtr>& closing) {
  // Several at once when a burst arrives; the listener is asked again before
  // each further accept, so none of them blocks.
  for (int k = 0; k < 64; ++k) {
    if (k > 0 && platform::wait_readable(listener_.get(), 0) <= 0) return;
    bool fatal = false;
    platform::Socket s(platform::accept_connection(listener_.get(), fatal));
    if (!s) {
      if (fatal) stopping_ = true;
      else accept_pause_ = Clock::now() + std::chrono::milliseconds(20);  // out of descriptors for the moment
      return;
    }
    if (stopping_) return;  // on Windows, the connection stop() made to wake the listener
    platform::tune_connection(s.get(), SEND_TIMEOUT_MS);
    SlotPtr slot;
    try {
      slot = std::make_unique<ConnectionSlot>(std::move(s));
    } catch (...) {
      continue;  // `s` closes
    }
    const auto now = Clock::now();
    slot->since = now;
    slot->deadline = now + std::chrono::milliseconds(limits_.idle_ms);
    if (!ready_set_.add(slot->fd(), slot.get())) continue;  // the slot closes
    size_t held = busy_.load() + closing.size();
    for (const auto& w : waiting) held += w ? 1u : 0u;
    if (held >= cap_ && !make_room(waiting)) {
      refuse(slot, 503, closing);
      continue;
    }
    try {
      waiting.push_back(std::move(slot));
    } catch (...) {
      drop(slot);
    }
  }
}

// Never inlined: its buffer lies below the loop's frame, where the stack
// wipe before each wait reaches it.
[[gnu::noinline]] void HttpServer::read_ready(SlotPtr& slot) {
  char buf[LOOP_READ];
  const long n = platform::receive_some(slot->fd(), buf, sizeof buf);
  if (n <= 0) {
    close_now(slot);
    return;
  }
  std::string_view got(buf, static_cast<size_t>(n));
  if (slot->pending.empty()) {
    got.remove_prefix(skip_empty_lines(got));
    // The first byte of a request: from now on the head has its own time.
    if (!got.empty()) {
      slot->head_since = Clock::now();
      slot->deadline = slot->head_since + std::chrono::milliseconds(limits_.head_ms);
    }
  }
  try {
    if (slot->pending.capacity() < 1024) slot->pending.reserve(1024);
    slot->pending.append(got.data(), got.size());
  } catch (...) {
    OPENSSL_cleanse(buf, sizeof buf);
    close_now(slot);
    return;
  }
  OPENSSL_cleanse(buf, static_cast<size_t>(n));
}

void HttpServer::advance(SlotPtr& slot, std::vector<SlotPtr>& closing) {
  const HeadScan h = scan_head(slot->pending, slot->scanned);
  if (h.complete) hand_over(slot, closing);
  else if (h.status) refuse(slot, h.status, closing);
}

void HttpServer::hand_over(SlotPtr& slot, std::vector<SlotPtr>& closing) {
  ++busy_;
  ready_set_.remove(slot->fd());  // the thread's now
  ConnectionSlot* raw = slot.release();
  try {
    std::lock_guard<std::mutex> lock(mu_);
    on_threads_.insert(raw->fd());
    try {
      // The thread's place is made first: once it runs, nothing can fail.
      const auto self = threads_.emplace(threads_.end());
      try {
        *self = std::thread([this, raw, self] { request_thread(self, raw); });
      } catch (...) {
        threads_.erase(self);
        throw;
      }
    } catch (...) {
      on_threads_.erase(raw->fd());
      throw;
    }
  } catch (...) {
    // No thread to be had (process or address-space limits): this one
    // request is refused, the helper goes on.
    --busy_;
    slot.reset(raw);
    if (!ready_set_.add(slot->fd(), slot.get())) return slot.reset();
    refuse(slot, 503, closing);
  }
}

void HttpServer::request_thread(std::list<std::thread>::iterator self, ConnectionSlot* raw) {
  run(SlotPtr(raw));
  // Everything the request's handling put on this thread's stack lay in
  // frames below this one: none of it stays in the stack that the system
  // keeps for its next thread.
  platform::wipe_unused_stack();
  // The last the thread does with the server: its std::thread moves to the
  // ended ones, for the event loop (or the destructor) to join.
  std::lock_guard<std::mutex> lock(mu_);
  finished_.splice(finished_.end(), threads_, self);
  threads_done_.notify_all();
}

void HttpServer::give_back(SlotPtr& slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    given_back_.push_back(std::move(slot));  // may fail: the caller then closes the slot
    on_threads_.erase(given_back_.back()->fd());
    --busy_;
  }
  wake();
}

void HttpServer::join_ended() {
  std::list<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended.swap(finished_);
  }
  for (auto& t : ended) t.join();
}

void HttpServer::serve() {
  const size_t sockets = platform::raise_socket_limit();
  cap_ = limits_.max_connections;
  if (sockets != SIZE_MAX && sockets < cap_ + RESERVED_SOCKETS)
    cap_ = sockets > 2 * RESERVED_SOCKETS ? sockets - RESERVED_SOCKETS : RESERVED_SOCKETS;
  // Without a wake-up pair the loop looks for given-back connections often.
  socket_handle a = platform::NO_SOCKET, b = platform::NO_SOCKET;
  if (platform::socket_pair(a, b)) {
    wake_read_.reset(a);
    wake_write_.reset(b);
  }

  // Tags of the wake-up socket and the listener; a connection's is its slot.
  static char wake_tag, listener_tag;
  if (wake_read_) (void)ready_set_.add(wake_read_.get(), &wake_tag);
  bool listening = listener_ && ready_set_.add(listener_.get(), &listener_tag);

  std::vector<SlotPtr> waiting, closing;
  std::vector<void*> ready;
  auto drop_closed = [](std::vector<SlotPtr>& v) { std::erase_if(v, [](const SlotPtr& p) { return !p; }); };
  while (!stopping_) {
    try {
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& s : given_back_) {
          if (!ready_set_.add(s->fd(), s.get())) continue;  // closes with given_back_
          waiting.push_back(std::move(s));
        }
        given_back_.clear();
      }
      join_ended();
      if (give_back_owed_) give_back_memory();
      // Time-outs: an idle connection closes, a head too slow gets 408, a
      // refused one has drained long enough.
      auto now = Clock::now();
      for (auto& s : waiting) {
        if (!s) continue;
        if (now < s->deadline) {
          // A head given back whole by its thread, or completed by the loop.
          if (!s->pending.empty() && s->fresh) advance(s, closing);
          if (s) s->fresh = false;
          continue;
        }
        if (s->pending.empty()) close_now(s);
        else refuse(s, 408, closing);
      }
      for (auto& s : closing)
        if (s && now >= s->deadline) drop(s);
      drop_closed(waiting);
      drop_closed(closing);

      // Out of descriptors a moment ago: the listener waits outside the set.
      if (!listening && listener_ && now >= accept_pause_) listening = ready_set_.add(listener_.get(), &listener_tag);
      auto next = now + std::chrono::milliseconds(!wake_read_ ? 50 : 1000);
      if (give_back_owed_) next = std::min(next, now + std::chrono::milliseconds(GIVE_BACK_INTERVAL_MS));
      if (!listening) next = std::min(next, accept_pause_);
      for (const auto& s : waiting) next = std::min(next, s->deadline);
      for (const auto& s : closing) next = std::min(next, s->deadline);
      // The loop waits with nothing of the bytes it read on its stack: the
      // steps that handled them (reads, scans, hand-overs, the loader's own
      // saves on a library function's first call) ran in frames below this.
      platform::wipe_unused_stack();
      const int r = ready_set_.wait(ready, remaining_ms(next) + 1);
      if (stopping_) break;
      if (r < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (r == 0) continue;

      bool accept_now = false;
      for (void* tag : ready) {
        if (tag == &wake_tag) {
          char drain[256];
          (void)platform::receive_some(wake_read_.get(), drain, sizeof drain);
        } else if (tag == &listener_tag) {
          accept_now = true;
        } else {
          static_cast<ConnectionSlot*>(tag)->readable = true;
        }
      }
      for (auto& s : waiting) {
        if (!s || !s->readable) continue;
        s->readable = false;
        read_ready(s);
        if (s) advance(s, closing);
      }
      for (auto& s : closing) {
        if (!s || !s->readable) continue;
        s->readable = false;
        char sink[LOOP_READ];
        const long n = platform::receive_some(s->fd(), sink, sizeof sink);
        OPENSSL_cleanse(sink, sizeof sink);
        s->drained += n > 0 ? static_cast<size_t>(n) : 0;
        if (n <= 0 || s->drained > LOOP_DRAIN_LIMIT) drop(s);
      }
      drop_closed(waiting);
      drop_closed(closing);
      if (accept_now) {
        accept_ready(waiting, closing);
        if (now < accept_pause_ && listening) {
          ready_set_.remove(listener_.get());
          listening = false;
        }
      }
    } catch (...) {
      // Out of memory for the loop's own lists: let the requests in flight
      // finish and try again.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (auto& s : waiting)
    if (s) close_now(s);
  for (auto& s : closing)
    if (s) drop(s);
  if (listener_) ready_set_.remove(listener_.get());
  listener_.reset();
  // The wake-up pair stays open: a request's thread may still wake it (it
  // closes with the server, once every request's thread has ended).
}

// Never inlined into its thread's function, which wipes the stack below it.
[[gnu::noinline]] void HttpServer::run(SlotPtr slot) {
  bool keep = false;
  try {
    Connection conn(*slot, limits_, stalled_answer_bytes_);
    auto send = [&](const char* d, size_t n) { return conn.send(d, n); };
    for (;;) {
      std::string head;
      int refusal = 0;
      const bool got = conn.read_head(head, refusal);
      ParsedHead parsed;
      BodyFraming framing;
      if (got) {
        parsed = parse_request_head(head);
        OPENSSL_cleanse(head.data(), head.size());
        refusal = parsed.status;
        if (!refusal) {
          framing = body_framing(parsed.req);
          refusal = framing.status;
        }
        // Clients that do not read their answers hold too much already: a
        // large request now would add another answer of its size.
        if (!refusal && (framing.chunked || framing.length >= platform::LARGE_BLOCK) &&
            stalled_answer_bytes_.load() >= limits_.max_stalled_answer_bytes)
          refusal = 503;
      }
      if (!got && refusal == 0) break;  // gone: nothing to answer
      RequestHead& raw = parsed.req;

      if (refusal) {
        Response res;
        res.status = refusal;
        res.set_content(status_reason(refusal), "text/plain");
        if (refusal == 503) res.set_header("Retry-After", "5");
        if (finish_) finish_(raw, res);
        conn.begin_answer(res.body.size(), false);
        write_response(raw, res, true, send);
        conn.end_answer();
        conn.linger();
        break;
      }

      conn.begin_body(framing);
      Response res;
      bool close = raw.version == "HTTP/1.0";
      for (const auto& token : list_values(raw, "Connection")) close = close || token == "close";
      std::vector<std::function<void()>> after;
      bool consumed = true;
      {
        Request req(raw, conn);
        req.set_body_consumed(!framing.has_body());
        try {
          dispatch_(req, res);
        } catch (const BodyIncomplete&) {
          res = Response();
          res.status = 400;
          res.set_content(status_reason(400), "text/plain");
          if (finish_) finish_(raw, res);
          close = true;
        } catch (...) {
          res = Response();
          res.status = 500;
          res.set_content(status_reason(500), "text/plain");
          if (finish_) finish_(raw, res);
          close = true;
        }
        consumed = conn.body_ended();
        after.swap(req.after_response_steps());
      }                                        // the request's body is wiped here
      if (res.status == -1) res.status = 200;  // a handler that only set content
      if (res.is_stream()) close = true;
      close = close || !consumed || wants_close(res) || stopping_;
      const size_t answer_size = res.has_provider() ? res.provider_length() : res.body.size();
      conn.begin_answer(res.is_stream() ? 0 : answer_size, res.is_stream());
      const bool written = write_response(raw, res, close, send);
      conn.end_answer();
      for (auto& step : after) {
        try {
          step();
        } catch (...) {
        }
      }
      // A request that held much memory (its body, what was parsed from it,
      // its answer) leaves free memory in the heaps that the system would
      // otherwise not get back; the answer has left, so nobody waits for
      // this. What a request only announced it never held.
      if (std::max(conn.body_taken(), answer_size) >= platform::LARGE_BLOCK) {
        res = Response();
        give_back_memory();
      }
      if (!written) {
        // Given up (a client too slow, or gone): what the system still holds
        // of the answer goes too.
        platform::reset_on_close(slot->fd());
        break;
      }
      if (close) {
        if (!consumed) conn.linger();
        break;
      }
      conn.finish_request();
      // The next request waits in the event loop unless its head is here.
      if (!conn.next_head_ready()) {
        conn.hand_back(slot->pending);
        keep = true;
        break;
      }
    }
  } catch (...) {
    // A connection's failure (no memory for a buffer) ends that connection only.
  }
  if (keep && !stopping_) {
    try {
      const auto now = Clock::now();
      slot->since = now;
      slot->head_since = now;
      slot->scanned = 0;
      slot->deadline = now + std::chrono::milliseconds(slot->pending.empty() ? limits_.idle_ms : limits_.head_ms);
      slot->fresh = true;  // the loop looks at what it already holds
      give_back(slot);
      return;
    } catch (...) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    on_threads_.erase(slot->fd());
    --busy_;
  }
  platform::shutdown_send(slot->fd());
}  // the socket closes with its slot

}  // namespace quelvar::http
