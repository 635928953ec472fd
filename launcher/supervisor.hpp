// Finding, starting and watching the helper.
#pragma once
#include <string>
#include <utility>

#include "launcher/settings.hpp"

namespace quelvar::launcher {

// The Origin the status probe presents (an origin the helper accepts on GET).
inline constexpr const char* PROBE_ORIGIN = "http://127.0.0.1:5050";

// Helper executable: the first existing candidate under `base`
// (default app_dir()), else candidate 1:
//   1 base/{helper_exe}
//   2 base/quelvar-helper/{helper_exe}
//   3 base/../quelvar-helper/{helper_exe}
//   4 base/bravant-helper/bravant-helper[.exe]     (earlier version)
//   5 base/../bravant-helper/bravant-helper[.exe]
std::string find_helper_exe(const Settings& settings);
std::string find_helper_exe(const Settings& settings, const std::string& base);

// Whether a helper executable lies at `path`: a file, or a link to one. A
// folder of that name is no helper (without ".exe", candidate 1 has the name
// of candidate 2's folder).
bool helper_exe_exists(const std::string& path);

// True when a TCP connection is established within the time-out.
bool is_port_open(const std::string& host, int port, double timeout_seconds = 0.5);
bool helper_is_running(int port);

// GET {base_url}/status: true only for a JSON object whose "ok" is true.
bool helper_responds(const std::string& base_url, double timeout_seconds = 2.0);

// Starts the helper detached in its own folder. {ok, error text}.
std::pair<bool, std::string> launch_helper(const std::string& path);

// Probes every 0.4 s until the helper answers or the time is up.
bool wait_for_helper(const std::string& base_url, double timeout_seconds = 15.0);

// One look of the resident launcher at its helper: answering, started again
// (found, launched and answering within 15 s, as at start-up), down and not
// to be started, or the port held by a program that is no helper (none is
// started: it would end at once finding the port taken).
enum class HelperCheck { Answering, Restarted, Down, PortTaken };
HelperCheck check_helper(const Settings& settings);

// The longest wait between two looks of the resident launcher.
inline constexpr int HELPER_CHECK_SECONDS = 5;

}  // namespace quelvar::launcher
