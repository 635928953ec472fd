#include "helper/token/discovery.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "helper/common/availability.hpp"
#include "helper/token/pkcs11.hpp"

namespace quelvar::token {

namespace {

std::mutex g_cache_lock;  // guards g_cache only; never held during a probe
DllCache g_cache;
std::function<double()> g_clock;

// Seconds on the steady clock (the cache's age must not follow the
// computer's clock being set).
double steady_seconds() {
  if (g_clock) return g_clock();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void store_cache(DllCache c) {
  std::lock_guard<std::mutex> lock(g_cache_lock);
  g_cache = std::move(c);
}

// Every release step on its own: a failing finalise never hides the answer.
template <class F>
auto with_module(const std::string& path, F&& f) {
  Module m = Module::load(path);
  auto result = f(m);
  detail::quietly([&] { m.release(); });
  return result;
}

}  // namespace

bool file_exists(const std::string& path) {
  std::error_code ec;
  // The error code overload reports a missing or unreachable path as false instead of throwing.
  return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec);
}

DllCache dll_cache_snapshot() {
  std::lock_guard<std::mutex> lock(g_cache_lock);
  return g_cache;
}

void clear_dll_cache() { store_cache(DllCache{}); }

std::optional<std::string> find_dll() {
  for (const auto& p : PKCS11_DLLS())
    if (file_exists(p)) return p;
  return std::nullopt;
}

bool _dll_has_token(const std::string& path) {
  if (!common::PKCS11_OK()) return false;
  try {
    return with_module(path, [](Module& m) { return !m.slots_with_token().empty(); });
  } catch (...) {
    return false;
  }
}

bool _dll_can_read_certs(const std::string& path) {
  if (!common::PKCS11_OK()) return false;
  try {
    return with_module(path, [](Module& m) {
      for (CK_SLOT_ID slot : m.slots_with_token()) {
        try {
          Session s = m.open_session(slot, false);
          bool found = !s.find_objects(class_template(CKO_CERTIFICATE)).empty();
          // Closed quietly because a throwing close would land in the catch below and lose a
          // `found` that is already true.
          detail::quietly([&] { s.close(); });
          if (found) return true;
        } catch (...) {
          // this slot cannot be read; try the next one
        }
      }
      return false;
    });
  } catch (...) {
    return false;
  }
}

DllChoice find_dll_with_token(bool use_cache) {
  const double now = steady_seconds();
  if (use_cache) {
    DllCache c = dll_cache_snapshot();
    if (c.dll && now - c.ts < DLL_CACHE_SECONDS && _dll_has_token(*c.dll)) return {c.dll, c.prov, true};
  }
  std::vector<std::pair<std::string, const provider*>> candidates;
  for (const auto& prov : SUPPORTED_TOKENS())
    for (const auto& path : prov.dlls)
      if (file_exists(path)) candidates.emplace_back(path, &prov);

  for (auto* probe : {&_dll_can_read_certs, &_dll_has_token}) {
    for (const auto& [path, prov] : candidates) {
      if ((*probe)(path)) {
        store_cache(DllCache{path, *prov, now});
        return {path, *prov, true};
      }
    }
  }
  if (!candidates.empty()) return {candidates.front().first, *candidates.front().second};
  return {};
}

std::optional<provider> find_token_provider() {
  for (const auto& prov : SUPPORTED_TOKENS())
    for (const auto& path : prov.dlls)
      if (file_exists(path)) return prov;
  return std::nullopt;
}

std::optional<bool> token_is_present() {
  if (!common::PKCS11_OK()) return std::nullopt;
  try {
    return token_is_present(find_dll_with_token());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<bool> token_is_present(const DllChoice& choice) {
  if (!common::PKCS11_OK() || !choice.dll) return std::nullopt;
  // Present as the inventory sees it: a slot whose token answers and opens.
  // A module that lists a slot with a token it cannot open (a token whose
  // files are gone) shows no token in /slots and /certs, so none here.
  try {
    return with_module(*choice.dll, [](Module& m) {
      for (CK_SLOT_ID slot : m.slots_with_token())
        if (slot_opens(m, slot)) return true;
      return false;
    });
  } catch (...) {
    return std::nullopt;
  }
}

std::pair<DllChoice, std::optional<bool>> find_dll_and_presence() {
  const DllCache c = dll_cache_snapshot();
  if (c.dll && steady_seconds() - c.ts < DLL_CACHE_SECONDS) {
    DllChoice cached{c.dll, c.prov, false};
    std::optional<bool> present = token_is_present(cached);
    if (present == true) {
      cached.token_seen = true;
      return {cached, present};
    }
  }
  DllChoice choice = find_dll_with_token(false);
  return {choice, token_is_present(choice)};
}

namespace testing {
void set_clock(std::function<double()> clock) { g_clock = std::move(clock); }
}  // namespace testing

}  // namespace quelvar::token
