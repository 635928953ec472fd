// The listening socket and the connected sockets of the helper's HTTP server:
// the few socket calls it makes, with a Windows (winsock2) and a POSIX source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quelvar::platform {

// A socket as an integer wide enough for a POSIX descriptor and a SOCKET.
using socket_handle = std::intptr_t;
inline constexpr socket_handle NO_SOCKET = -1;

// Binds `address` (IPv4 dotted) and `port` exclusively, listening with the
// largest backlog the system allows. NO_SOCKET with the error's text.
socket_handle listen_tcp(const std::string& address, int port, std::string& error);

// The next connection, NO_SOCKET on failure (`fatal` set when the listening
// socket itself is gone, for instance closed by close_socket()).
socket_handle accept_connection(socket_handle listener, bool& fatal);

// Small answers leave at once (no Nagle delay) and a blocked send gives up
// after `send_timeout_ms`.
void tune_connection(socket_handle s, int send_timeout_ms);

// 1 when data (or the end of the stream) can be read within `timeout_ms`,
// 0 on time-out, -1 on error.
int wait_readable(socket_handle s, int timeout_ms);

// One socket of an event loop's wait, and whether it can be read now (data,
// the end of the stream, or an error to collect).
struct Readiness {
  socket_handle s = NO_SOCKET;
  bool ready = false;
};
// Waits at most `timeout_ms` until one of `sockets` can be read and marks
// every one that can. The number marked, 0 on time-out, -1 on error. Scales
// to thousands of sockets (poll on POSIX, WSAPoll on Windows).
int wait_any_readable(std::vector<Readiness>& sockets, int timeout_ms);

// The sockets an event loop waits on, kept by the system between waits where
// it can (epoll on Linux), so that a wait costs what the ready sockets cost,
// not what all of them cost (WSAPoll over the set on Windows). Each socket
// carries a tag of the caller's, handed back when it is ready. A socket must
// leave the set (remove) before it is closed.
class ReadySet {
 public:
  ReadySet();
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;
  bool add(socket_handle s, void* tag);
  void remove(socket_handle s);
  // Waits at most `timeout_ms` for readable sockets (data, the end of the
  // stream, or an error) and puts their tags into `ready` (emptied first).
  // The number of them, 0 on time-out, -1 on error.
  int wait(std::vector<void*>& ready, int timeout_ms);

 private:
  struct State;
  State* state_;
};

// Two connected sockets: a byte sent on `b` makes `a` readable. An event
// loop waits on `a` to be woken by other threads. False when none can be made.
bool socket_pair(socket_handle& a, socket_handle& b);

// Raises the number of sockets the process may hold open as far as the
// system lets it, and returns that number (SIZE_MAX where there is no such
// limit).
size_t raise_socket_limit() noexcept;

// Bytes read (> 0), 0 at the end of the stream, -1 on error.
long receive_some(socket_handle s, char* buf, size_t n);

// Sends everything; false when the peer is gone or the send timed out.
bool send_all(socket_handle s, const char* data, size_t n);

// Sends what it can of [data, data + n) within `timeout_ms` in all, however
// slowly the peer reads: the bytes sent (n, or fewer when the time ran out),
// -1 when the peer is gone.
long send_within(socket_handle s, const char* data, size_t n, int timeout_ms);

// The local port a socket is bound to (a listener bound to port 0), or -1.
int local_port(socket_handle s);

// The socket's close drops what it has not sent yet and resets the
// connection, instead of sending it on to a peer that reads too slowly.
void reset_on_close(socket_handle s);

// No more sending on this socket (the peer reads the end of the stream).
void shutdown_send(socket_handle s);
// Both directions: a thread blocked on this socket wakes up.
void shutdown_both(socket_handle s);
void close_socket(socket_handle s);

// A socket that closes itself: one owner, moved but never copied.
class Socket {
 public:
  Socket() = default;
  explicit Socket(socket_handle s) noexcept : s_(s) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = NO_SOCKET; }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      s_ = other.s_;
      other.s_ = NO_SOCKET;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  socket_handle get() const noexcept { return s_; }
  explicit operator bool() const noexcept { return s_ != NO_SOCKET; }
  void reset(socket_handle s = NO_SOCKET) noexcept {
    if (s_ != NO_SOCKET) close_socket(s_);
    s_ = s;
  }

 private:
  socket_handle s_ = NO_SOCKET;
};

}  // namespace quelvar::platform
