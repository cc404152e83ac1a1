// Emulated "/dev/mem": the board's internal-register window and the DSP memory and
// read-only areas that the Ethernet driver reports, each mapped shared onto a file
// below the board root, so what the firmware writes there is in the file and what a
// test writes in the file the firmware reads. Any other mapping fails.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "board/board_opt.h"
#include "board/device.h"
#include "board/host.h"

namespace {

unsigned long area_value(const std::string& text, const char* key, unsigned long fallback) {
  std::string v = board_host_kv_get(text, key, "");
  return v.empty() ? fallback : std::strtoul(v.c_str(), nullptr, 0);
}

class DevMem : public EmulatedDevice {
 public:
  int ioctl(unsigned long, void*) override {
    errno = EINVAL;
    return -1;
  }

  void* mmap(size_t len, int prot, int flags, long offset) override {
    BoardMemArea reg{kMemRegBase, kMemRegSize}, msp{}, ro{};
    board_mem_area(0, &msp);
    board_mem_area(1, &ro);
    const char* file = nullptr;
    unsigned long size = 0;
    unsigned long off = static_cast<unsigned long>(offset);
    if (off == reg.base && len <= reg.size) {
      file = "dev/mem.regs";
      size = reg.size;
    } else if (msp.base != 0 && off == msp.base && len <= msp.size) {
      file = "dev/mem.msp";
      size = msp.size;
    } else if (ro.base != 0 && off == ro.base && len <= ro.size) {
      file = "dev/mem.ro";
      size = ro.size;
    }
    if (file == nullptr || len == 0) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    int fd = ::open(board_host_file(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return MAP_FAILED;
    struct stat st {};
    if (fstat(fd, &st) != 0 || (static_cast<unsigned long>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
      int e = errno;
      ::close(fd);
      errno = e;
      return MAP_FAILED;
    }
    void* p = ::mmap(nullptr, len, prot, flags, fd, 0);
    int e = errno;
    ::close(fd);
    errno = e;
    return p;
  }
};

}  // namespace

bool board_mem_area(int selector, BoardMemArea* out) {
  std::string text;
  board_host_read_file("dev/mem.areas", text);
  std::string refuse = board_host_kv_get(text, "refuse", "");
  const char* name = selector == 0 ? "msp" : "ro";
  if (selector < 0 || selector > 1 || refuse == "all" || refuse == name) return false;
  if (selector == 0) {
    out->base = area_value(text, "msp_base", kMemMspBase);
    out->size = area_value(text, "msp_size", kMemMspSize);
  } else {
    out->base = area_value(text, "ro_base", kMemRoBase);
    out->size = area_value(text, "ro_size", kMemRoSize);
  }
  return true;
}

std::shared_ptr<EmulatedDevice> board_devmem() { return board_device_instance<DevMem>(); }
