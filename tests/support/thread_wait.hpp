#pragma once
// How a test knows that another of its threads has reached a blocking call (an accept, a read,
// a wait on a lock or condition) before it does what must wake that call: the kernel shows each
// thread's state and current system call under /proc, so the test waits for that instead of
// sleeping and hoping the thread got there.
//
//   std::atomic<pid_t> tid{0};
//   std::thread t([&] { tid = testsupport::current_tid(); blocking_call(); });
//   ASSERT_TRUE(testsupport::eventually([&] { return testsupport::sleeps_in(tid, {SYS_accept4}); }));

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace orv::testsupport {

// The calling thread's kernel id, for another thread to watch.
inline pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of this process is asleep inside one of the system calls `calls`.
inline bool sleeps_in(pid_t tid, std::initializer_list<long> calls) {
  if (tid <= 0) return false;
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  // The state follows the parenthesised command name, which may itself hold spaces.
  std::ifstream stat_file(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S') return false;
  // "running", "-1 …" outside any call, or the number of the call the thread is in.
  std::ifstream syscall_file(task + "/syscall");
  std::string first;
  if (!(syscall_file >> first)) return false;
  long number = -1;
  if (!(std::istringstream(first) >> number)) return false;
  for (long call : calls)
    if (call == number) return true;
  return false;
}

}  // namespace orv::testsupport
