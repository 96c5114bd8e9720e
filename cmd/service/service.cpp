// service: stays alive until SIGINT or SIGTERM, then exits 0. Reads nothing,
// writes nothing. Signal set: SIGINT and SIGTERM are blocked and taken
// synchronously; every other signal keeps its default.
#include <cerrno>
#include <csignal>

int main() {
  // Blocking the two signals and waiting for them is simpler than a handler:
  // no handler state, and one that arrives before the wait stays pending.
  sigset_t stop;
  if (sigemptyset(&stop) != 0 || sigaddset(&stop, SIGINT) != 0 || sigaddset(&stop, SIGTERM) != 0) {
    return 1;
  }
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
  // An ignored disposition inherited from the parent is replaced, so that
  // the two signals are queued for the wait whatever the parent set.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  if (sigemptyset(&dfl.sa_mask) != 0 || sigaction(SIGINT, &dfl, nullptr) != 0 ||
      sigaction(SIGTERM, &dfl, nullptr) != 0) {
    return 1;
  }
  for (;;) {
    if (sigwaitinfo(&stop, nullptr) > 0) return 0;
    if (errno != EINTR) return 1;
  }
}
