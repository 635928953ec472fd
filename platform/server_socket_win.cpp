/*
 * Wraps blocking Winsock TCP over IPv4 in functions that pass a socket_handle around and report
 * failure through their results. A listener comes from listen_tcp, which also starts Winsock; the
 * other functions do not start it and count on that having happened. Connections come from
 * accept_connection or socket_pair and can be waited on with WSAPoll one at a time, as a caller's
 * list, or through a ReadySet that keeps its sockets between waits. Reads and writes go out in
 * capped pieces because Winsock takes int lengths.
 */
#include "platform/server_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "platform/poll_set.hpp"
#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {
SOCKET as_socket(socket_handle s) { return static_cast<SOCKET>(s); }
}  // namespace

// Port 0 lets the system pick a port, which local_port can read back. `address` must be dotted
// IPv4 text, so a host name is refused. `error` is written only on failure.
socket_handle listen_tcp(const std::string& address, int port, std::string& error) {
  WSADATA wsa;
  // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on until Winsock
  // has started.
  if (int rc = WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) {
    error = win_error_text(static_cast<DWORD>(rc));
    return NO_SOCKET;
  }
  // Not inheritable: a child process holding a copy would keep the port taken after this process
  // closed its own.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = win_error_text(static_cast<DWORD>(WSAGetLastError()));
    return NO_SOCKET;
  }
  // No other process may bind the port while the helper holds it.
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    // inet_pton answers 0 for malformed text without setting an error code, hence a fixed message.
    error = "dirección inválida";
    closesocket(s);
    return NO_SOCKET;
  }
  // SOMAXCONN asks winsock for its largest backlog.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
    // Read before closesocket, which may set an error code of its own.
    error = win_error_text(static_cast<DWORD>(WSAGetLastError()));
    closesocket(s);
    return NO_SOCKET;
  }
  return static_cast<socket_handle>(s);
}

socket_handle accept_connection(socket_handle listener, bool& fatal) {
  fatal = false;
  SOCKET s = accept(as_socket(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) return static_cast<socket_handle>(s);
  const int e = WSAGetLastError();
  // These codes concern the listener itself: not a socket, not listening, or its call interrupted.
  // For others, such as WSAECONNRESET from a client that left early, `fatal` stays false and the
  // caller can accept again.
  fatal = e == WSAENOTSOCK || e == WSAEINVAL || e == WSAEINTR;
  return NO_SOCKET;
}

void tune_connection(socket_handle s, int send_timeout_ms) {
  BOOL yes = TRUE;
  setsockopt(as_socket(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  // Winsock takes this timeout as a DWORD of milliseconds, not as a timeval; 0 means no limit.
  DWORD ms = static_cast<DWORD>(send_timeout_ms);
  setsockopt(as_socket(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// Returns 1 also when the peer closed or the socket failed, since WSAPoll counts those events too;
// the read that follows tells which. 0 is a timeout, and a negative timeout_ms waits without
// limit.
int wait_readable(socket_handle s, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = as_socket(s);
  p.events = POLLRDNORM;
  int r = WSAPoll(&p, 1, timeout_ms);
  if (r < 0) return -1;
  return r > 0 ? 1 : 0;
}

int wait_any_readable(std::vector<Readiness>& sockets, int timeout_ms) {
  // Kept per thread, so repeated waits reuse the storage and threads need no lock.
  thread_local std::vector<WSAPOLLFD> fds;
  fds.resize(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    fds[i] = WSAPOLLFD{};
    fds[i].fd = as_socket(sockets[i].s);
    fds[i].events = POLLRDNORM;
  }
  const int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  // On a timeout or an error the `ready` flags keep their former values; they are fresh only after
  // a positive result.
  if (r <= 0) return r < 0 ? -1 : 0;
  // Any event counts, hang-ups and errors included, so a dead socket is handed to its reader
  // instead of being waited on again.
  for (size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = fds[i].revents != 0;
  return r;
}

// Winsock has no socketpair(): a loopback listener of our own, one
// connection to it, and the listener closed again.
struct ReadySet::State : PollSet<WSAPOLLFD> {};

ReadySet::ReadySet() : state_(new State) {}
ReadySet::~ReadySet() { delete state_; }
bool ReadySet::add(socket_handle s, void* tag) {
  state_->add(WSAPOLLFD{as_socket(s), POLLRDNORM, 0}, tag);
  return true;
}
void ReadySet::remove(socket_handle s) { state_->remove(as_socket(s)); }
int ReadySet::wait(std::vector<void*>& ready, int timeout_ms) {
  ready.clear();
  // WSAPoll fails on an empty array, so the wait is a plain sleep. A negative timeout returns at
  // once here, as no socket could ever end it.
  if (state_->fds.empty()) {
    Sleep(static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
    return 0;
  }
  const int r = WSAPoll(state_->fds.data(), static_cast<ULONG>(state_->fds.size()), timeout_ms);
  return state_->collect(r, ready);
}

bool socket_pair(socket_handle& a, socket_handle& b) {
  SOCKET l = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (l == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The system picks a free port; getsockname then writes it into `addr`, which connect uses
  // below.
  addr.sin_port = 0;
  int len = sizeof addr;
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(l, 1) == 0 &&
      getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    c = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    // The connection completes against the listener's backlog before accept is called, so one
    // thread can do both ends in turn.
    if (c != INVALID_SOCKET && connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      s = accept(l, nullptr, nullptr);
  }
  closesocket(l);
  // `s` is valid only when every step worked, so this one test covers all failures; `a` and `b`
  // are then left untouched.
  if (s == INVALID_SOCKET) {
    if (c != INVALID_SOCKET) closesocket(c);
    return false;
  }
  a = static_cast<socket_handle>(s);
  b = static_cast<socket_handle>(c);
  return true;
}

// Winsock sockets are not bounded by a descriptor table.
size_t raise_socket_limit() noexcept { return SIZE_MAX; }

long receive_some(socket_handle s, char* buf, size_t n) {
  // recv takes an int length, so a larger request is cut to 1 GiB. The result may be short in any
  // case; 0 means the peer ended its side.
  const int chunk = n > 1 << 30 ? 1 << 30 : static_cast<int>(n);
  int r = recv(as_socket(s), buf, chunk, 0);
  return r == SOCKET_ERROR ? -1 : static_cast<long>(r);
}

bool send_all(socket_handle s, const char* data, size_t n) {
  while (n > 0) {
    const int chunk = n > 1 << 30 ? 1 << 30 : static_cast<int>(n);
    int r = send(as_socket(s), data, chunk, 0);
    // After a failure part of the data may already be out, and the caller is not told how much.
    if (r == SOCKET_ERROR || r == 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Returns the bytes sent, fewer than n when time runs out, or -1 on an error even if some had gone
// out. With a timeout of 0 or less the deadline has already passed at the first check, so nothing
// is sent and the result is 0.
long send_within(socket_handle s, const char* data, size_t n, int timeout_ms) {
  // After each wait for room, a piece no larger than a send buffer: a
  // blocking send of it returns soon, so the time is kept to within it.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
  size_t done = 0;
  while (done < n) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    WSAPOLLFD p{as_socket(s), POLLWRNORM, 0};
    const int w = WSAPoll(&p, 1, static_cast<INT>(deadline - now));
    if (w < 0) return -1;
    if (w == 0) break;
    // For n = 40000 the pieces are at most 16384, 16384 and 7232 bytes, each after its own wait
    // for the time still left.
    const int chunk = n - done > 16 * 1024 ? 16 * 1024 : static_cast<int>(n - done);
    const int r = send(as_socket(s), data + done, chunk, 0);
    if (r == SOCKET_ERROR || r == 0) return -1;
    done += static_cast<size_t>(r);
  }
  return static_cast<long>(done);
}

int local_port(socket_handle s) {
  sockaddr_in a{};
  int len = sizeof a;
  if (getsockname(as_socket(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

void reset_on_close(socket_handle s) {
  // Lingering on with a time of zero: closesocket drops unsent data and resets the connection
  // instead of closing it in order.
  linger l{1, 0};
  setsockopt(as_socket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void shutdown_send(socket_handle s) { shutdown(as_socket(s), SD_SEND); }
void shutdown_both(socket_handle s) {
  // winsock's shutdown() leaves a thread blocked in accept() on a listening
  // socket where it is: a connection of our own to it wakes that thread,
  // which then sees that the server stops.
  BOOL listening = FALSE;
  int len = sizeof listening;
  // SO_ACCEPTCONN is true only for a listening socket; a connected one goes on to the plain
  // shutdown at the end.
  if (getsockopt(as_socket(s), SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len) == 0 &&
      listening) {
    sockaddr_in a{};
    int alen = sizeof a;
    if (getsockname(as_socket(s), reinterpret_cast<sockaddr*>(&a), &alen) != 0) return;
    SOCKET w = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (w == INVALID_SOCKET) return;
    connect(w, reinterpret_cast<sockaddr*>(&a), alen);
    closesocket(w);
    return;
  }
  shutdown(as_socket(s), SD_BOTH);
}
void close_socket(socket_handle s) { closesocket(as_socket(s)); }

}  // namespace quelvar::platform
