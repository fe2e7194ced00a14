// What a POSIX child gets from ChildProcess: the default handling of the
// stop signals, whatever the parent blocked, so that a program with no
// handler of its own (a shell loop) ends on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include "platform/ChildProcess.h"

TEST(ChildProcess, PosixChildStartsWithTheDefaultSignals) {
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &previous);
  platform::ChildProcess p;
  std::string error;
  const bool started = p.start("/bin/sh", {"-c", "while :; do sleep 0.05; done"}, {}, "", "", &error);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started) << error;
  ASSERT_TRUE(p.terminate());
  int code = 0;
  ASSERT_TRUE(p.wait(10000, &code));
  EXPECT_EQ(128 + SIGTERM, code);
}
