// The threads of one AddFiles run: never more at once than the jobs asked
// for, and finders for a large file only when there can be enough of them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "archive/thread_budget.h"

namespace kestrun::testing {
namespace {

TEST(ThreadBudget, FindersOnlyWhenEnoughThreadsAndCores) {
  struct Case {
    unsigned threads, cores, finders;
  };
  const Case cases[] = {
      {1, 8, 0},   {2, 8, 1},  {3, 8, 1},  // one finder parses; two do no better
      {2, 1, 0},   {8, 2, 1},  // one core: no finder; two: one
      {4, 8, 3},   {8, 8, 7},  {8, 4, 3},  {8, 3, 1},  // held to the other cores
      {8, 0, 7},   // cores not known: the jobs decide
      {10, 16, 9}, {15, 15, 9}, {40, 64, 9},  // no more than pay for one file
  };
  for (const Case& c : cases) {
    ThreadBudget budget(c.threads, c.cores);
    const unsigned got = budget.AcquireFinders();
    EXPECT_EQ(got, c.finders) << c.threads << " threads, " << c.cores << " cores";
    budget.ReleaseFinders(got);
  }
}

// Workers hammer the budget while the writer takes it whole now and then:
// the threads at work (workers, and the writer with its finders) never
// exceed it, and the writer's turn comes while workers keep asking.
TEST(ThreadBudget, NeverMoreThreadsAtOnceThanTheBudget) {
  constexpr unsigned kThreads = 5;
  ThreadBudget budget(kThreads, 16);
  std::atomic<int> at_work{0};
  std::atomic<int> most{0};
  std::atomic<bool> done{false};
  auto note = [&](int delta) {
    const int now = at_work.fetch_add(delta) + delta;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  };
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < 2 * kThreads; ++w) {
    workers.emplace_back([&] {
      while (!done.load()) {
        budget.AcquireWorker();
        note(1);
        std::this_thread::yield();
        note(-1);
        budget.ReleaseWorker();
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    const unsigned finders = budget.AcquireFinders();
    ASSERT_EQ(finders, kThreads - 1);
    note(static_cast<int>(finders) + 1);
    EXPECT_EQ(at_work.load(), static_cast<int>(kThreads)) << "no worker runs beside the finders";
    note(-static_cast<int>(finders) - 1);
    budget.ReleaseFinders(finders);
    std::this_thread::yield();
  }
  done = true;
  for (std::thread& t : workers) t.join();
  EXPECT_LE(most.load(), static_cast<int>(kThreads));
}

}  // namespace
}  // namespace kestrun::testing
