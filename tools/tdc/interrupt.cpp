/*
 * While an InterruptGuard lives, SIGINT runs a handler that only sets an atomic flag, which
 * interrupted() reads. The destructor puts the previous handler back.
 */
#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace tdctool {
namespace {

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void onInterrupt(int) {
  gInterrupted.store(true);
}

using Handler = void (*)(int);
Handler gPrevious = SIG_DFL;

}  // namespace

InterruptGuard::InterruptGuard() {
  gInterrupted = false;
  gPrevious = std::signal(SIGINT, onInterrupt);
}

InterruptGuard::~InterruptGuard() {
  // SIG_ERR means installing the handler failed, so the default handler is restored instead.
  std::signal(SIGINT, gPrevious == SIG_ERR ? SIG_DFL : gPrevious);
}

bool InterruptGuard::interrupted() {
  return gInterrupted.load();
}

}  // namespace tdctool
