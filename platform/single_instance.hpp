// One launcher per user session: a named lock held for the life of the process.
#pragma once
#include <string>

namespace quelvar::platform {

// Takes the lock called `name`. Returns false only when another process
// already holds it; when the lock cannot be made at all the caller counts as
// the first instance. Windows: a named mutex (`name` as given, e.g.
// "Global\\..."). POSIX: a file in the user's runtime folder named after the
// part of `name` behind its last backslash, held with flock.
bool single_instance_acquire(const std::string& name);

// Gives the lock up (nothing when none is held). Safe to call from a signal
// handler on POSIX.
void single_instance_release();

}  // namespace quelvar::platform
