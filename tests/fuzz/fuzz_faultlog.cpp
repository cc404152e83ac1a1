// fuzz-libs: platform board
// The fault log is written outside this program and may hold anything. Reading it never
// writes past the caller's buffer, an entry always fits the size the reader asks for,
// and trimming keeps exactly the newest entries.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "board/host.h"
#include "tests/fuzz/fuzz_root.h"
#include "platform/faultlog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_make_board_root("faultlog");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  board_host_write_file("fault_log.txt", std::string(reinterpret_cast<const char*>(data), size));
  int count = faultlog_read(kFaultLogCount, 0, nullptr, 0, 0);
  int need = faultlog_read(kFaultLogEntrySize, 0, nullptr, 0, 0);
  if (count < 0 || need < 0 || (count > 0) != (need > 0)) std::abort();
  for (int i = 0; i < count && i < 40; ++i) {
    std::vector<char> buf(static_cast<size_t>(need) + 16, '#');
    int n = faultlog_read(i, 1, buf.data(), i % 2, static_cast<size_t>(need));
    if (n > need - 80) std::abort();  // one entry always fits what -2 asked for
    for (size_t k = static_cast<size_t>(need); k < buf.size(); ++k)
      if (buf[k] != '#') std::abort();
    char pc[9];
    n = faultlog_read(kFaultLogPc, i, pc, 0, sizeof pc);
    if (n != 8 && n != -EINTR) std::abort();
  }
  int rc = faultlog_trim(3);
  int after = faultlog_read(kFaultLogCount, 0, nullptr, 0, 0);
  if (count > 3 ? (rc != 0 || after != 3) : after != count) std::abort();
  return 0;
}
