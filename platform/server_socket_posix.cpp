/*
 * Carries the helper's TCP traffic over the POSIX socket calls, from opening a listener to closing
 * a connection. Handles are plain descriptors that nothing here owns, so each one stays open until
 * close_socket. The event loop's set lives in the kernel through epoll on Linux and in a PollSet
 * passed to poll elsewhere; both report errors and hang-ups as readiness, so the following read
 * collects them. Reads, sends and waits cut short by a signal are retried here, while
 * accept_connection reports that as a failure that is not fatal.
 */
#include "platform/server_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#if defined(__linux__)
#include <sys/epoll.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/poll_set.hpp"

namespace quelvar::platform {

socket_handle listen_tcp(const std::string& address, int port, std::string& error) {
  // Close-on-exec keeps the listener out of programs the process starts; an inherited copy would
  // hold the port after the helper has ended.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return NO_SOCKET;
  }
  // Lets a new helper bind right after the previous one ended (TIME_WAIT);
  // on Linux it never lets two listeners share the port.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    error = "dirección inválida";
    close(fd);
    return NO_SOCKET;
  }
  // The kernel caps the backlog at its own maximum (net.core.somaxconn).
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, INT_MAX) != 0) {
    // Read before close(), which may overwrite errno.
    error = std::strerror(errno);
    close(fd);
    return NO_SOCKET;
  }
  return fd;
}

socket_handle accept_connection(socket_handle listener, bool& fatal) {
  fatal = false;
  int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  // These errors mean the descriptor can't accept any more (on Linux, EINVAL follows a shutdown of
  // the listener). Others, such as ECONNABORTED or EMFILE, leave it usable for a later call.
  fatal = errno == EBADF || errno == EINVAL || errno == ENOTSOCK;
  return NO_SOCKET;
}

void tune_connection(socket_handle s, int send_timeout_ms) {
  int yes = 1;
  setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. Zero means no time-out
  // at all.
  timeval tv{send_timeout_ms / 1000, (send_timeout_ms % 1000) * 1000};
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int wait_readable(socket_handle s, int timeout_ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
  }
}

int wait_any_readable(std::vector<Readiness>& sockets, int timeout_ms) {
  // Kept per thread, so repeated waits reuse its memory and threads don't share it.
  thread_local std::vector<pollfd> fds;
  fds.resize(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) fds[i] = pollfd{static_cast<int>(sockets[i].s), POLLIN, 0};
  int r;
  do {
    r = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
  } while (r < 0 && errno == EINTR);
  // On time-out or error the `ready` flags keep their earlier values; they count only after a
  // positive result.
  if (r <= 0) return r < 0 ? -1 : 0;
  for (size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = fds[i].revents != 0;
  return r;
}

#if defined(__linux__)
struct ReadySet::State {
  int epoll = -1;
  // The most one wait can report. With 3000 sockets ready, 1024 tags come back; the others stay
  // ready, as the set is level-triggered, and come with later waits.
  std::vector<epoll_event> events = std::vector<epoll_event>(1024);
};

// If this fails the descriptor stays -1, and add and wait then report failure themselves.
ReadySet::ReadySet() : state_(new State) { state_->epoll = epoll_create1(EPOLL_CLOEXEC); }
ReadySet::~ReadySet() {
  if (state_->epoll >= 0) close(state_->epoll);
  delete state_;
}
bool ReadySet::add(socket_handle s, void* tag) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = tag;
  return epoll_ctl(state_->epoll, EPOLL_CTL_ADD, static_cast<int>(s), &e) == 0;
}
// Needs the descriptor still open: epoll_ctl refuses a closed one. Tags an earlier wait handed out
// stay in the caller's vector.
void ReadySet::remove(socket_handle s) {
  epoll_event e{};
  (void)epoll_ctl(state_->epoll, EPOLL_CTL_DEL, static_cast<int>(s), &e);
}
int ReadySet::wait(std::vector<void*>& ready, int timeout_ms) {
  ready.clear();
  int n;
  do {
    n = epoll_wait(state_->epoll, state_->events.data(), static_cast<int>(state_->events.size()), timeout_ms);
  } while (n < 0 && errno == EINTR);
  // epoll_event is packed: its pointer is read by value, never bound to a
  // reference (push_back's), which would be misaligned.
  for (int i = 0; i < n; ++i) {
    void* const tag = state_->events[static_cast<size_t>(i)].data.ptr;
    ready.push_back(tag);
  }
  return n;
}
#else
struct ReadySet::State : PollSet<pollfd> {};

ReadySet::ReadySet() : state_(new State) {}
ReadySet::~ReadySet() { delete state_; }
bool ReadySet::add(socket_handle s, void* tag) {
  state_->add(pollfd{static_cast<int>(s), POLLIN, 0}, tag);
  return true;
}
void ReadySet::remove(socket_handle s) { state_->remove(static_cast<int>(s)); }
int ReadySet::wait(std::vector<void*>& ready, int timeout_ms) {
  ready.clear();
  int r;
  do {
    r = poll(state_->fds.data(), static_cast<nfds_t>(state_->fds.size()), timeout_ms);
  } while (r < 0 && errno == EINTR);
  return state_->collect(r, ready);
}
#endif

bool socket_pair(socket_handle& a, socket_handle& b) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  a = fds[0];
  b = fds[1];
  return true;
}

size_t raise_socket_limit() noexcept {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    // The soft limit counts as raised only once the system accepts it: 1024 with a hard limit of
    // 4096 gives 4096, or 1024 if refused.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return l.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(l.rlim_cur);
}

// `n` must be above zero, or the resulting 0 would read as the end of the stream.
long receive_some(socket_handle s, char* buf, size_t n) {
  for (;;) {
    ssize_t r = recv(static_cast<int>(s), buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<long>(r);
  }
}

bool send_all(socket_handle s, const char* data, size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which ends the process by
    // default. The send time-out applies to each call, not to the whole buffer, and part of the
    // data may be out when false is returned.
    ssize_t r = send(static_cast<int>(s), data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

long send_within(socket_handle s, const char* data, size_t n, int timeout_ms) {
  const int fd = static_cast<int>(s);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < n) {
    // Never blocks, whatever the socket's mode, so waiting happens only in the poll below, bounded
    // by the deadline.
    const ssize_t r = send(fd, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A lost peer gives -1 even when earlier bytes went out; the partial count is only for time
    // running out.
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    // Recomputed before each wait, so a peer that drains a little at a time can't restart the
    // clock. Less than a whole millisecond rounds to 0 and ends the loop.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    const int w = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (w < 0 && errno != EINTR) return -1;
    if (w == 0) break;
  }
  return static_cast<long>(done);
}

int local_port(socket_handle s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

void reset_on_close(socket_handle s) {
  // Lingering switched on with zero seconds is what turns close into a reset, so this must come
  // before close_socket.
  linger l{1, 0};
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void shutdown_send(socket_handle s) { shutdown(static_cast<int>(s), SHUT_WR); }
void shutdown_both(socket_handle s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
// The system may give the same number to the next socket opened, so the handle must not be used
// afterwards.
void close_socket(socket_handle s) { close(static_cast<int>(s)); }

}  // namespace quelvar::platform
