// Time limits shared by the tests. A test waits for something that will
// happen with a limit far beyond what a sanitizer build on a loaded machine
// needs; a bound that tells a fault (waiting for the wrong thing) is set far
// below what the fault would take. Bounds on work are CPU time
// (thread_cpu_time.h), not the wall clock.
#pragma once

#include <chrono>

namespace lumora_test {

// The reply time-out of a client talking to a test's fake server that answers.
inline constexpr std::chrono::seconds kTestReplyTimeout{60};

// A lost or silent server must be reported after the short time-out the test
// set, not after the client's default wait of five minutes: a tenth of that
// tells the two apart on any machine.
inline constexpr std::chrono::seconds kWellBeforeTheDefaultWait{30};

}  // namespace lumora_test
