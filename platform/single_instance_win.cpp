/*
 * Uses the existence of a named mutex as the lock; nobody ever waits on it or owns it. The system
 * removes the name when its last handle closes, at the latest when the process ends.
 */
#include "platform/single_instance.hpp"

#include <windows.h>

#include <atomic>

#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {
std::atomic<HANDLE> g_mutex{nullptr};
}

bool single_instance_acquire(const std::string& name) {
  HANDLE h = CreateMutexW(nullptr, FALSE, to_wide(name).c_str());
  if (!h) return true;  // no mutex to be had: count as the first
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  HANDLE old = g_mutex.exchange(h);
  if (old) CloseHandle(old);
  return true;
}

void single_instance_release() {
  HANDLE h = g_mutex.exchange(nullptr);
  if (h) CloseHandle(h);
}

}  // namespace quelvar::platform
