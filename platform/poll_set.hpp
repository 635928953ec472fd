// The sockets of a ReadySet where the system keeps no set between waits
// (poll on POSIX systems without epoll, WSAPoll on Windows): the poll records
// and the caller's tag of each, side by side. Shared by the two sources of
// server_socket; `Record` is the system's poll record, with `fd` and
// `revents`.
#pragma once

#include <cstddef>
#include <vector>

namespace quelvar::platform {

template <class Record>
struct PollSet {
  std::vector<Record> fds;
  std::vector<void*> tags;

  void add(const Record& r, void* tag) {
    fds.push_back(r);
    tags.push_back(tag);
  }
  // The last record takes the place of the one removed.
  template <class Fd>
  void remove(Fd fd) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd != fd) continue;
      fds[i] = fds.back();
      tags[i] = tags.back();
      fds.pop_back();
      tags.pop_back();
      return;
    }
  }
  // After a poll that returned `r`: the tags of the sockets it marked into
  // `ready`, and their number; -1 on error.
  int collect(int r, std::vector<void*>& ready) const {
    if (r <= 0) return r < 0 ? -1 : 0;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) ready.push_back(tags[i]);
    return static_cast<int>(ready.size());
  }
};

}  // namespace quelvar::platform
