// A whole archive, arbitrary bytes, in memory, fed to the C API's reader
// (kestrun_reader_open_memory) and every call on it: the walk of the entries
// and their fields, kestrun_reader_read into a buffer of the entry's size and
// into one a byte too small, kestrun_reader_read_cb, kestrun_reader_test and
// kestrun_reader_extract of every entry into extract/.
//
// The input lies in a heap block of its exact size, so that any read past it
// is caught. Built with the CRC comparisons in place (the strict core).
//
// Properties: no crash, no leak of handles or allocations; results are
// kestrun_result values; a read that reports KESTRUN_OK gave exactly the
// entry's size in bytes whose CRC-16 is the stored one, the same bytes by the
// buffer and by the callback; a buffer too small is always refused; an
// extracted entry is a plain file of its size under extract/, and nothing
// outside extract/ changes.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kestrun/capi.h"

namespace {

using kestrun::fuzz::Bytes;

struct Dirs {
  std::string root, extract;
};

const Dirs& Setup() {
  static Dirs d = [] {
    Dirs x;
    x.root = kestrun::fuzz::ProcessDir("capi");
    mkdir((x.root + "/outside").c_str(), 0755);
    mkdir((x.root + "/extract").c_str(), 0755);
    x.extract = x.root + "/extract";
    const char text[] = "sentinel: must never change\n";
    kestrun::fuzz::WriteAll(x.root + "/outside/sentinel", reinterpret_cast<const std::uint8_t*>(text),
                            sizeof text - 1);
    return x;
  }();
  return d;
}

bool IsResult(kestrun_result r) { return r == KESTRUN_OK || r == KESTRUN_END || (r < 0 && r >= -18); }

int Collect(void* user, const void* data, std::size_t size) {
  Bytes* out = static_cast<Bytes*>(user);
  const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Dirs& d = Setup();
  kestrun::fuzz::EmptyDir(d.extract);
  const kestrun::fuzz::Tree before = kestrun::fuzz::TakeSnapshot(d.root, {"extract"});
  std::uint8_t* bytes = static_cast<std::uint8_t*>(std::malloc(size > 0 ? size : 1));
  if (size > 0) std::memcpy(bytes, data, size);

  kestrun_reader* r = nullptr;
  const kestrun_result opened = kestrun_reader_open_memory(&r, bytes, size);
  FUZZ_CHECK(IsResult(opened) && opened != KESTRUN_END, "open gave %d", opened);
  FUZZ_CHECK(r != nullptr, "no reader");
  FUZZ_CHECK(opened == KESTRUN_OK || kestrun_reader_count(r) == 0, "a failed open offers entries");
  kestrun_reader_set(r, KESTRUN_OPT_OVERWRITE, 1);
  std::size_t walked = 0;
  for (kestrun_result n; (n = kestrun_reader_next(r)) != KESTRUN_END; ++walked) {
    FUZZ_CHECK(n == KESTRUN_OK, "next gave %d", n);
    const char* name = kestrun_reader_entry_name(r);
    FUZZ_CHECK(std::strlen(name) <= 256, "a name of %zu bytes", std::strlen(name));
    const std::int64_t entry_size = kestrun_reader_entry_field(r, KESTRUN_FIELD_SIZE);
    const std::int64_t crc = kestrun_reader_entry_field(r, KESTRUN_FIELD_CRC);
    FUZZ_CHECK(entry_size >= 0 && entry_size <= 0xFFFFFFFFll, "size %lld", static_cast<long long>(entry_size));
    // Sizes beyond what the input could expand to are not worth the memory.
    if (entry_size > 64 * 1024 * 1024) continue;
    Bytes buffer(static_cast<std::size_t>(entry_size) + 1);
    std::size_t got = 0;
    if (entry_size > 0) {
      FUZZ_CHECK(kestrun_reader_read(r, buffer.data(), static_cast<std::size_t>(entry_size) - 1, &got) ==
                     KESTRUN_E_BUFFER_TOO_SMALL,
                 "a small buffer was taken");
    }
    const kestrun_result read = kestrun_reader_read(r, buffer.data(), buffer.size(), &got);
    FUZZ_CHECK(IsResult(read), "read gave %d", read);
    Bytes by_callback;
    const kestrun_result streamed = kestrun_reader_read_cb(r, Collect, &by_callback);
    FUZZ_CHECK((read == KESTRUN_OK) == (streamed == KESTRUN_OK), "read %d, read_cb %d", read, streamed);
    if (read == KESTRUN_OK) {
      FUZZ_CHECK(got == static_cast<std::size_t>(entry_size), "read %zu of %lld bytes", got,
                 static_cast<long long>(entry_size));
      FUZZ_CHECK(kestrun::codec::Crc16(0, buffer.data(), got) == crc, "read OK with another CRC");
      FUZZ_CHECK(by_callback.size() == got && (got == 0 || std::memcmp(by_callback.data(), buffer.data(), got) == 0),
                 "the callback had other bytes");
    }
    const kestrun_result extracted = kestrun_reader_extract(r, d.extract.c_str());
    FUZZ_CHECK(IsResult(extracted), "extract gave %d", extracted);
    if (extracted == KESTRUN_OK) {
      struct stat st;
      const std::string p = d.extract + "/" + name;
      FUZZ_CHECK(read == KESTRUN_OK, "extracted an entry that does not read");
      FUZZ_CHECK(lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                     static_cast<std::int64_t>(st.st_size) == entry_size,
                 "entry '%s' extracted, no plain file of its size", name);
      chmod(p.c_str(), 0644);  // a read-only entry must not stop the next run's clean-up
    }
  }
  FUZZ_CHECK(walked == kestrun_reader_count(r), "walked %zu of %zu", walked, kestrun_reader_count(r));
  FUZZ_CHECK(IsResult(kestrun_reader_test(r)), "test");
  kestrun_reader_close(r);
  std::free(bytes);

  const kestrun::fuzz::Tree after = kestrun::fuzz::TakeSnapshot(d.root, {"extract"});
  const std::string diff = kestrun::fuzz::Diff(before, after);
  FUZZ_CHECK(diff.empty(), "the reader wrote outside extract/: %s", diff.c_str());
  kestrun::fuzz::CheckNoLeaks("kestrun_reader");
  return 0;
}
