#pragma once

// Starting programs for the host and stopping a named process, without the races that
// pids invite: children are reaped through their pidfd (by one reaper thread, so no
// SIGCHLD handler and no wait for "any child" that could take another owner's child),
// and a kill goes through a pidfd that was checked to name the process.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dorn/dorn_export.h"

namespace dorn::os {

struct SpawnOutcome {
    pid_t pid = 0;     // the child, 0 when none was started
    int error = 0;     // errno of the last failed attempt
    int attempts = 0;  // spawn calls made: 1, or 2 after a failure
};

// Starts `path` (no PATH search, no shell) with argv = path followed by `arguments`,
// each one argv entry as it stands, in this environment and folder. The child gets
// descriptors 0-2 only, an empty signal mask, default signal actions, and the real ids
// in place of raised effective ones (POSIX_SPAWN_RESETIDS). A failed spawn is tried once
// more. A path or argument holding a NUL is refused with EINVAL before any attempt.
// The child runs on its own; it is reaped when it ends.
DORN_API SpawnOutcome SpawnDetached(const std::string& path, const std::vector<std::string>& arguments);

enum class KillOutcome {
    kNoMatch,         // no process has that id and executable name (nothing was sent)
    kKilled,          // SIGKILL was delivered
    kFailed,          // a matching process could not be signalled (error says why)
    kNoProcessTable,  // /proc cannot be read
};
struct KillResult {
    KillOutcome outcome = KillOutcome::kNoMatch;
    int error = 0;
};

// Sends SIGKILL to process `pid` when its executable file name (os/process_table.h) is
// exactly `executable`. The name is checked again after a pidfd is opened, and the
// signal goes through that pidfd, so a process that takes over the id meanwhile is never
// hit. An empty name matches nothing.
DORN_API KillResult KillByNameAndId(const std::string& executable, uint32_t pid);

}  // namespace dorn::os
