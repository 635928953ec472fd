// Starting a program that outlives us: no console window, no inherited
// handles, standard streams on the null device, never waited for.
#pragma once
#include <string>
#include <vector>

namespace quelvar::platform {

// Starts argv[0] with the arguments argv[1..] in `workdir` ("" keeps ours).
// With `search_path` a bare program name is looked up on PATH. Returns false
// and the system's reason in `error` when the program could not be started.
// POSIX: the program runs in a session of its own and is reparented away
// from us, so no zombie is left when it ends. Windows: CREATE_NO_WINDOW |
// DETACHED_PROCESS.
bool start_detached(const std::vector<std::string>& argv, const std::string& workdir, bool search_path,
                    std::string& error);

}  // namespace quelvar::platform
