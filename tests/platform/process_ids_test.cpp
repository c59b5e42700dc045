/*
 * Compares the reported process and user ids with the system's own and checks that a running
 * process does not count as gone.
 */
#include "platform/process_ids.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace orv::platform {
namespace {

TEST(ProcessIds, NameThisProcessAndItsUser) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(current_user_id(), ::getuid());
  EXPECT_FALSE(process_gone(static_cast<long>(current_process_id())));
}

}  // namespace
}  // namespace orv::platform
