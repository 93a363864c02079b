#pragma once

// Waiting on a pumped thread object for real sockets, always under a watchdog of real
// time: until a condition holds, or until everything queued so far has run.

#include <functional>

class ACmThread;

namespace testsupport {

// Pumps the thread (on its bound thread) until aDone holds; false when aMillis of real
// time pass first.
bool PumpUntil(ACmThread& aThread, const std::function<bool()>& aDone, int aMillis = 5000);

// Pumps until a sentinel posted behind everything the thread has queued so far has run.
// What a closed socket, a cancelled connect, a deferred release or a due timer of the
// manual clock still had to report is queued before it, so none of that can follow. (A
// peer's bytes still on their way are not: for those the peer sends a sentinel of its own
// after them, and the test waits for it.)
bool PumpUntilSettled(ACmThread& aThread, int aMillis = 5000);

}  // namespace testsupport
