#pragma once
// How many threads this process runs now, as the kernel lists them: what shows that every
// thread a component started has ended once its owner is gone.

#include <cstddef>

namespace orv::platform {

// The process's threads (the entries of /proc/self/task); 0 when the list cannot be read.
std::size_t process_thread_count();

}  // namespace orv::platform
