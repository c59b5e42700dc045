#include "platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orv::platform {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_stop_signal() {
  const sigset_t set = stop_set();
  for (;;) {
    int signo = 0;
    if (::sigwait(&set, &signo) == 0) return signo;
  }
}

void exit_by_signal(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signo);
  // Not reached for a signal whose default is to end the process; 128 + signo is what a shell
  // reports for one that was.
  std::_Exit(128 + signo);
}

}  // namespace orv::platform
