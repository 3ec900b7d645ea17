#include <gtest/gtest.h>

#include <csignal>

// The TLS library writes to sockets on its own; a peer that went away must not end the test run.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
