#pragma once
// Tests that fork wait for their children without waiting for ever: at the
// timeout, the native stack of every thread of the hung process and of its
// descendants is printed (gdb in batch mode, or what the kernel shows where
// gdb is absent), and then they are killed, so that a hang explains itself.

#include <sys/types.h>

#include <chrono>

namespace geomcore::testing {

// A forked child's exit status (0 to 255), 128 + the signal that ended it,
// or `hung` once it has not ended within `timeout` (its stacks printed, it
// and its descendants killed).
inline constexpr int hung = -1;
int wait_for_child(pid_t child, std::chrono::seconds timeout);

// The stacks of every thread of `pid` and of its descendants, on stderr.
void print_stacks(pid_t pid);

// While one exists, the process itself has until `timeout` to destroy it: if
// it has not by then, the stacks of the process and its descendants are
// printed and the process ends (a hang in the parent explains itself too).
class HangWatch {
public:
    explicit HangWatch(std::chrono::seconds timeout);
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;
    ~HangWatch();

private:
    struct State;
    State* state_;
};

}  // namespace geomcore::testing
