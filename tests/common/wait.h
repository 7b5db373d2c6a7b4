// Waiting in tests: a test waits for the condition it checks and gives up
// only after a deadline generous enough for a loaded machine or an emulator,
// and then says what it saw. The deadline is counted in seconds of a native
// run, multiplied by SDM_TEST_TIME_FACTOR (a cross build's tests, which run
// under qemu, set it).
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace sdm_test {

// How many times slower than a native build this run may be (at least 1).
inline double time_factor() {
  const char* text = std::getenv("SDM_TEST_TIME_FACTOR");
  double factor = text != nullptr ? std::atof(text) : 1.0;
  return factor >= 1.0 ? factor : 1.0;
}

// The deadline `seconds` (of a native run) from now, for this run.
inline std::chrono::steady_clock::time_point deadline_in(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds * time_factor()));
}

// Calls `done` every `poll` until it returns true (then true) or the deadline
// passes (then false).
template <typename Done>
bool wait_until(Done done, double seconds,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  auto end = deadline_in(seconds);
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
}

// How long waits in these tests give up after, in seconds of a native run:
// far beyond what any condition takes on a quiet machine, so that only a
// real fault reaches it.
constexpr double kPatience = 120;

}  // namespace sdm_test
