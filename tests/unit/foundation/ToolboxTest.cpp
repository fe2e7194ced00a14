#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "toolbox/Exception.h"
#include "toolbox/OS.h"
#include "toolbox/OString.h"
#include "toolbox/Thread.h"
#include "toolbox/ThreadMutex.h"
#include "toolbox/TimeValue.h"

using toolbox::OS;

namespace {

TEST(ToolboxTest, Atoi32) {
  // Leading whitespace and one sign are accepted, and parsing stops at the first other character.
  // Null or text without digits gives 0, and values out of range stick to the nearest limit:
  // 2147483648 becomes INT32_MAX.
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {nullptr, 0},         {"", 0},
      {"abc", 0},           {"-", 0},
      {"0", 0},             {"42", 42},
      {"-5", -5},           {"+7", 7},
      {"  12", 12},         {"\t\n-3", -3},
      {"12abc", 12},        {"1 2", 1},
      {"007", 7},           {"--1", 0},
      {"2147483647", INT32_MAX},  {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},  {"-2147483649", INT32_MIN},
      {"99999999999999999999", INT32_MAX},
  };
  // Streaming a null char pointer is undefined, hence the substitute text.
  for (const Case& c : cases) EXPECT_EQ(OS::atoi32(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(ToolboxTest, Atoi64) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {nullptr, 0},
      {"x1", 0},
      {"-5", -5},
      {"4294967296", INT64_C(4294967296)},
      {"-2147483649", INT64_C(-2147483649)},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775809", INT64_MIN},
      {"  +123456789012kb", INT64_C(123456789012)},
  };
  for (const Case& c : cases) EXPECT_EQ(OS::atoi64(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(ToolboxTest, OStringBasics) {
  toolbox::OString s("C:/svc/bin/tarvikd");
  EXPECT_EQ(s.getSize(), 18u);
  EXPECT_EQ(s.rfind('/'), 10u);
  // The second argument is the last index considered: the slash at 10 is passed over and the one
  // at 6 found.
  EXPECT_EQ(s.rfind('/', 9), 6u);
  EXPECT_EQ(s.rfind('#'), toolbox::OString::npos);
  toolbox::OString t(s);
  t += "/x";
  EXPECT_EQ(t, "C:/svc/bin/tarvikd/x");
  EXPECT_EQ(s, "C:/svc/bin/tarvikd");
  // The cast selects the C string constructor, for which null means an empty string.
  toolbox::OString n(static_cast<const char*>(nullptr));
  EXPECT_EQ(n.getSize(), 0u);
}

TEST(ToolboxTest, ExceptionDumpStack) {
  mdw::Exception e("broken", "File.cpp", 12);
  EXPECT_EQ(e.dumpStack(false), "broken");
  EXPECT_EQ(e.dumpStack(true), "broken (at File.cpp:12)");
}

// ---- Threads and mutexes --------------------------------------------------

struct Counter {
  toolbox::ThreadMutex mutex;
  // A plain long, so the total is exact only if the mutex really keeps the other threads out.
  long value = 0;
};

void* CountNested(void* arg) {
  Counter* c = static_cast<Counter*>(arg);
  for (int i = 0; i < 20000; ++i) {
    c->mutex.acquire();
    c->mutex.acquire();  // the holder may take it again
    ++c->value;
    // Both releases are needed; after one, the thread would still hold the mutex.
    c->mutex.release();
    c->mutex.release();
  }
  return arg;
}

TEST(ToolboxTest, ThreadMutexIsReentrantAndExcludesOthers) {
  Counter counter;
  toolbox::ThreadID_t a = nullptr, b = nullptr;
  ASSERT_EQ(toolbox::Thread::Create(CountNested, &counter, a), 0);
  ASSERT_EQ(toolbox::Thread::Create(CountNested, &counter, b), 0);
  // The test thread competes as the third worker, which gives 3 * 20000 = 60000.
  CountNested(&counter);
  EXPECT_EQ(toolbox::Thread::Join(a), 0);
  EXPECT_EQ(toolbox::Thread::Join(b), 0);
  EXPECT_EQ(toolbox::Thread::Destroy(a), 0);
  EXPECT_EQ(a, nullptr);
  toolbox::Thread::Destroy(b);
  counter.mutex.acquire();
  EXPECT_EQ(counter.value, 3 * 20000);
  counter.mutex.release();
  EXPECT_EQ(counter.mutex.remove(), 0);
}

// Threads started and let go at once, a few at a time as the device
// managers start their opens, each round waited for: every one runs. (The
// threads library of the Windows build, winpthreads, lost some of those
// that std::thread detached before they had started.)
TEST(ToolboxTest, EveryDetachedThreadRuns) {
  struct Round {
    std::mutex lock;
    std::condition_variable done;
    int ran = 0;
  };
  const int kRounds = 2000, kThreads = 3;
  for (int r = 0; r < kRounds; ++r) {
    auto round = std::make_shared<Round>();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(toolbox::Thread::CreateDetached([round] {
        std::lock_guard<std::mutex> g(round->lock);
        ++round->ran;
        round->done.notify_all();
      }), 0);
    }
    std::unique_lock<std::mutex> g(round->lock);
    ASSERT_TRUE(round->done.wait_for(g, std::chrono::seconds(20), [&] { return round->ran == kThreads; }))
        << "round " << r << ": " << round->ran << " of " << kThreads << " threads ran";
  }
}

TEST(ToolboxTest, SignalBeforeWaitEndsTheNextWait) {
  toolbox::ThreadMutex mutex;
  toolbox::CondThreadMutex cond(mutex);
  // Nobody is waiting yet, so the signal has to be remembered. The last argument of wait says
  // whether the caller already holds the mutex.
  cond.signal();
  // A lost signal would make this wait run its full minute and return 1.
  EXPECT_EQ(cond.wait(toolbox::TimeValue(60, 0), false), 0);
  // The signal was consumed by that wait.
  EXPECT_EQ(cond.wait(toolbox::TimeValue(0, 20000), false), 1);

  mutex.acquire();
  cond.signal();
  EXPECT_EQ(cond.wait(toolbox::TimeValue(60, 0), true), 0);
  mutex.release();
}

struct Handshake {
  toolbox::ThreadMutex mutex;
  // Must stay below the mutex: members are constructed in declaration order, and this one is built
  // from it.
  toolbox::CondThreadMutex cond{mutex};
  bool ready = false;
};

void* SignalUnderTheMutex(void* arg) {
  Handshake* h = static_cast<Handshake*>(arg);
  h->mutex.acquire();  // possible only while the waiter has released it
  h->ready = true;
  h->cond.signal();
  h->mutex.release();
  return nullptr;
}

TEST(ToolboxTest, WaitReleasesTheMutexAndTakesItBack) {
  Handshake h;
  // Taken before the thread exists, so the thread cannot set the flag until wait lets go of the
  // mutex.
  h.mutex.acquire();
  toolbox::ThreadID_t t = nullptr;
  ASSERT_EQ(toolbox::Thread::Create(SignalUnderTheMutex, &h, t), 0);
  // The loop checks the flag again after each wake-up, and a timeout makes rc 1 and ends it
  // instead of hanging.
  int rc = 0;
  while (!h.ready && rc == 0) rc = h.cond.wait(toolbox::TimeValue(60, 0), true);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(h.ready);
  h.mutex.release();
  toolbox::Thread::Join(t);
  toolbox::Thread::Destroy(t);
}

TEST(ToolboxTest, WaitTimesOutWithoutASignal) {
  toolbox::ThreadMutex mutex;
  toolbox::CondThreadMutex cond(mutex);
  EXPECT_EQ(cond.wait(toolbox::TimeValue(0, 1000), false), 1);
  // A default TimeValue is a zero timeout and reports 1 as well.
  EXPECT_EQ(cond.wait(toolbox::TimeValue(), false), 1);
}

}  // namespace
