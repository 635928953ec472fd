#!/bin/sh
# Runs a test in a network namespace of its own, with only a loopback
# interface, so tests that serve on the helper's fixed port 5099 run side by
# side without meeting each other. Where namespaces cannot be made (no
# privileges), the test runs as it is and ctest's RESOURCE_LOCK on port5099
# keeps such tests apart.
if [ -z "$QUELVAR_IN_NETNS" ] && command -v unshare >/dev/null 2>&1 &&
   unshare -n true 2>/dev/null; then
  QUELVAR_IN_NETNS=1 exec unshare -n sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "$@"
fi
exec "$@"
