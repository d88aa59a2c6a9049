// Ctrl-C for commands that wait on the instrument: while an InterruptGuard lives, SIGINT sets a
// flag instead of ending the process, so the command can stop the acquisition, restore the
// instrument and exit with kInterrupted.
#pragma once

namespace tdctool {

class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // True once Ctrl-C was pressed.
  static bool interrupted();
};

}  // namespace tdctool
