// Entry of the integration-test program: GoogleTest's filters and listing apply; with no
// arguments both brain-restart tests run.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  // The tests must never touch the real data root: point it at a private directory before
  // any broker or runtime thread exists.
  std::string home = "/tmp/orv-itest-XXXXXX";
  if (::mkdtemp(home.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  ::setenv("ORV_HOME", home.c_str(), 1);
  if (::getenv("ORV_NTP_SERVER") == nullptr) ::setenv("ORV_NTP_SERVER", "off", 1);
  std::signal(SIGPIPE, SIG_IGN);

  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // Every broker a test served ended with that test, its runtimes and session threads joined,
  // so the program leaves the ordinary way and ThreadSanitizer sees any thread left behind.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
