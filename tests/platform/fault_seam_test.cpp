// The fault-injection seam other suites build their failure sweeps on.
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::Bytes;
using kestrun::testing::ReadBytes;
using kestrun::testing::TempDirTest;
using kestrun::testing::WriteBytes;

// The armed fault and the counts of calls, open handles and blocks outlive a single test. The
// fixture disarms after each one, so a test that stops early at an ASSERT can't leave its fault to
// the next.
class FaultSeam : public TempDirTest {
 protected:
  void TearDown() override {
    // Disarmed before the base class tears down, so that nothing it does there can meet a fault
    // still armed.
    fault::Disarm();
    TempDirTest::TearDown();
  }
};

TEST_F(FaultSeam, NthReadFailsAndCountingGoesOn) {
  const std::string path = Path("f");
  WriteBytes(path, Bytes(100, 5));
  const Handle h = OpenFile(path.c_str(), OpenMode::Read);
  ASSERT_NE(h, kInvalidHandle);
  // Calls are counted from Arm on, starting at one: reads 1 and 2 pass, read 3 fails, read 4
  // passes again.
  fault::Arm(fault::kRead, 3);
  char buf[10];
  std::uint32_t got = 0;
  EXPECT_TRUE(ReadFile(h, buf, 10, &got));
  EXPECT_TRUE(ReadFile(h, buf, 10, &got));
  EXPECT_FALSE(fault::Fired());
  // Two reads of 10 put the position at 20. Had this seek been counted, it would have been call 3
  // and taken the fault meant for the read.
  EXPECT_EQ(Seek(h, 0, Origin::Current), 20) << "seeks are not of the armed kind";
  EXPECT_FALSE(ReadFile(h, buf, 10, &got));
  // got still held 10 from the read before, so the 0 shows that a failed read sets it too.
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(fault::Fired());
  EXPECT_TRUE(ReadFile(h, buf, 10, &got));
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(fault::Calls(), 4u);
  fault::Disarm();
  EXPECT_TRUE(Close(h));
}

TEST_F(FaultSeam, ShortTransfersMoveHalfAndReportSuccess) {
  const std::string path = Path("f");
  const Handle h = OpenFile(path.c_str(), OpenMode::Create);
  ASSERT_NE(h, kInvalidHandle);
  // Both kinds share one count, so the write below is call 1 and uses up the fault. Half of 11
  // bytes is 5, rounded down.
  fault::Arm(fault::kWrite | fault::kRead, 1, fault::Effect::Short);
  std::uint32_t put = 0;
  EXPECT_TRUE(WriteFile(h, "0123456789A", 11, &put));
  EXPECT_EQ(put, 5u);
  EXPECT_TRUE(WriteFile(h, "abc", 3, &put));
  EXPECT_EQ(put, 3u) << "only the nth call is short";
  ASSERT_EQ(Seek(h, 0, Origin::Begin), 0);
  // Arming again starts a new count, which makes the next read call 1: 4 of its 8 bytes arrive.
  fault::Arm(fault::kRead, 1, fault::Effect::Short);
  char buf[8];
  std::uint32_t got = 0;
  EXPECT_TRUE(ReadFile(h, buf, 8, &got));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Other kinds fail outright under Short.
  fault::Arm(fault::kSeek, 1, fault::Effect::Short);
  EXPECT_EQ(Seek(h, 0, Origin::Begin), -1);
  fault::Disarm();
  EXPECT_TRUE(Close(h));
  // The short write moved the position by 5 only, so abc follows 01234 directly: 5 + 3 = 8 bytes.
  EXPECT_EQ(ReadBytes(path), Bytes({'0', '1', '2', '3', '4', 'a', 'b', 'c'}));
}

TEST_F(FaultSeam, EachKindCanFail) {
  const std::string file = Path("file"), other = Path("other");
  WriteBytes(file, Bytes(10, 1));
  WriteBytes(other, Bytes(3, 2));
  const Handle h = OpenFile(file.c_str(), OpenMode::Update);
  ASSERT_NE(h, kInvalidHandle);
  char out[kMaxPath];
  FileInfo info{};
  FindData data;
  struct Case {
    const char* what;
    std::uint32_t kind;
    // A plain function pointer, so the lambdas capture nothing and get the handle, paths and
    // buffers as arguments. It returns true when the operation worked.
    bool (*call)(Handle, const std::string&, const std::string&, char*, FileInfo*, FindData*);
  };
  // The loop below makes each call three times on the same files, so a row has to leave them fit
  // for its next run and for the rows after it.
  const Case cases[] = {
      {"open", fault::kOpen, [](Handle, const std::string&, const std::string& o, char*, FileInfo*, FindData*) {
         const Handle x = OpenFile(o.c_str(), OpenMode::Read);
         // The result of Close is ignored: when the other kinds are armed, this close may take the
         // fault, and the row is about the open alone.
         if (x != kInvalidHandle) Close(x);
         return x != kInvalidHandle;
       }},
      {"exclusive", fault::kOpen, [](Handle, const std::string& f, const std::string&, char*, FileInfo*, FindData*) {
         const std::string p = f + ".new";
         const Handle x = CreateExclusive(p.c_str());
         if (x != kInvalidHandle) Close(x);
         // Removed so that the next run finds the name free again.
         DeletePath(p.c_str());
         return x != kInvalidHandle;
       }},
      {"seek", fault::kSeek, [](Handle x, const std::string&, const std::string&, char*, FileInfo*, FindData*) { return Seek(x, 0, Origin::Begin) == 0; }},
      {"flush", fault::kFlush, [](Handle x, const std::string&, const std::string&, char*, FileInfo*, FindData*) { return Flush(x); }},
      {"truncate", fault::kTruncate, [](Handle x, const std::string&, const std::string&, char*, FileInfo*, FindData*) { return Truncate(x); }},
      {"info", fault::kAttr, [](Handle x, const std::string&, const std::string&, char*, FileInfo* i, FindData*) { return GetFileInfo(x, i); }},
      {"size", fault::kAttr, [](Handle x, const std::string&, const std::string&, char*, FileInfo*, FindData*) {
         std::uint64_t n = 0;
         return GetFileSize(x, &n);
       }},
      {"short path", fault::kAttr, [](Handle, const std::string& f, const std::string&, char* o, FileInfo*, FindData*) { return GetShortPath(f.c_str(), o, kMaxPath) != 0; }},
      {"get attributes", fault::kAttr, [](Handle, const std::string& f, const std::string&, char*, FileInfo*, FindData*) { return GetAttributes(f.c_str()) != kInvalidAttributes; }},
      {"path info", fault::kAttr, [](Handle, const std::string& f, const std::string&, char*, FileInfo* i, FindData*) { return GetInfo(f.c_str(), i); }},
      {"set attributes", fault::kAttr, [](Handle, const std::string& f, const std::string&, char*, FileInfo*, FindData*) { return SetAttributes(f.c_str(), ATTR_ARCHIVE); }},
      {"time", fault::kTime, [](Handle x, const std::string&, const std::string&, char*, FileInfo*, FindData*) { return SetLastWriteDos(x, 0x21, 0); }},
      {"find", fault::kFind, [](Handle, const std::string& f, const std::string&, char*, FileInfo*, FindData* d) {
         FindHandle fh = FindFirst(f.c_str(), d);
         FindClose(fh);
         return fh != nullptr;
       }},
      {"alloc", fault::kAlloc, [](Handle, const std::string&, const std::string&, char*, FileInfo*, FindData*) {
         void* p = Allocate(16);
         Free(p);
         return p != nullptr;
       }},
      {"rename", fault::kRename, [](Handle, const std::string&, const std::string& o, char*, FileInfo*, FindData*) {
         // Moved away and back, so that the file keeps its name. If the first rename fails, &&
         // skips the second and the file is still in place.
         return ReplaceFile(o.c_str(), (o + ".moved").c_str()) && ReplaceFile((o + ".moved").c_str(), o.c_str());
       }},
      {"delete", fault::kDelete, [](Handle, const std::string&, const std::string& o, char*, FileInfo*, FindData*) {
         const std::string p = o + ".del";
         // Written on each run, since a delete that worked has taken the file away.
         kestrun::testing::WriteText(p, "x");
         return DeletePath(p.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With 0 no call fails. This run shows that the operation works by itself, so a failure in the
    // next run is due to the fault.
    fault::Arm(c.kind, 0);
    EXPECT_TRUE(c.call(h, file, other, out, &info, &data)) << "fails without a fault";
    fault::Arm(c.kind, 1);
    EXPECT_FALSE(c.call(h, file, other, out, &info, &data)) << "the armed fault did not fire";
    EXPECT_TRUE(fault::Fired());
    // The XOR takes this kind out of the full set and arms the others, so a fault at their first
    // call must not reach this operation.
    fault::Arm(c.kind ^ fault::kAll, 1);
    EXPECT_TRUE(c.call(h, file, other, out, &info, &data)) << "a fault of another kind fired";
  }
  // The last Arm may still be waiting for its first call, and closes are among its kinds, so
  // Close(h) could fail without this.
  fault::Disarm();
  EXPECT_TRUE(Close(h));
  EXPECT_EQ(ReadBytes(other), Bytes(3, 2));
}

TEST_F(FaultSeam, FailedCloseStillReleasesTheHandle) {
  const std::string path = Path("f");
  // Counts are compared with a value taken at the start, so handles open elsewhere in the process
  // don't matter.
  const int before = fault::OpenHandles();
  const Handle h = OpenFile(path.c_str(), OpenMode::Create);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(fault::OpenHandles(), before + 1);
  fault::Arm(fault::kClose, 1);
  EXPECT_FALSE(Close(h));
  fault::Disarm();
  // Close reported failure, yet the handle is gone from the count, so h is not closed a second
  // time.
  EXPECT_EQ(fault::OpenHandles(), before);
  const Handle again = OpenFile(path.c_str(), OpenMode::Create);
  EXPECT_NE(again, kInvalidHandle) << "the share table still holds the closed file";
  EXPECT_TRUE(Close(again));
}

TEST_F(FaultSeam, CountsHandlesAndAllocations) {
  const int handles = fault::OpenHandles();
  const int blocks = fault::LiveAllocations();
  const std::string path = Path("f");
  const Handle h = OpenFile(path.c_str(), OpenMode::Create);
  FindData data;
  FindHandle f = FindFirst(Path("*").c_str(), &data);
  void* p = Allocate(64);
  const Handle refused = OpenFile(path.c_str(), OpenMode::Read);
  EXPECT_EQ(refused, kInvalidHandle);
  // The two are h and the enumeration f; the refused open adds nothing.
  EXPECT_EQ(fault::OpenHandles(), handles + 2) << "an enumeration counts as an open handle";
  EXPECT_EQ(fault::LiveAllocations(), blocks + 1);
  Free(p);
  // Freeing null must not lower the count, or the last check would find one block too few.
  Free(nullptr);
  FindClose(f);
  Close(h);
  EXPECT_EQ(fault::OpenHandles(), handles);
  EXPECT_EQ(fault::LiveAllocations(), blocks);
}

// Counting is shared by all threads and loses no call.
TEST_F(FaultSeam, CountsCallsFromSeveralThreads) {
  fault::Arm(fault::kAlloc, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      // Only Allocate is a call of the armed kind: 4 threads times 1000 gives 4000, and the frees
      // add nothing.
      for (int i = 0; i < 1000; ++i) Free(Allocate(8));
    });
  }
  // All threads have to be done before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(fault::Calls(), 4000u);
  EXPECT_FALSE(fault::Fired());
}

}  // namespace
}  // namespace kestrun::platform
