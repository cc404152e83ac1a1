// The emulated board's device table: board device paths to their emulations, and the
// descriptors handed out for them.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "board/device.h"
#include "board/host.h"

namespace {

// Opening a listed path reserves a real descriptor and records it in one locked table, and each
// later call on a descriptor finds its device there by number. The lookup copies the shared
// pointer and drops the table's lock before the device is called, so a device that blocks does not
// hold up calls on other descriptors. A number that is not in the table fails with EBADF. Closing
// removes the entry, tells the device and then closes the real descriptor.
struct DeviceEntry {
  const char* path;
  DeviceInstance instance;
};

const DeviceEntry kDevices[] = {
    {"/dev/devgpio", board_devgpio},
    {"/dev/bootenv", board_devbootenv},
    {"/dev/devNetc", board_devnetc},
    {"/dev/mem", board_devmem},
};

struct OpenTable {
  std::mutex lock;
  std::map<int, std::shared_ptr<EmulatedDevice>> fds;
};
OpenTable& open_table() { return board_immortal<OpenTable>(); }

std::shared_ptr<EmulatedDevice> find(int fd) {
  OpenTable& t = open_table();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.fds.find(fd);
  return it == t.fds.end() ? nullptr : it->second;
}

}  // namespace

int board_dev_open(const char* path, int flags) {
  (void)flags;
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  for (const auto& entry : kDevices) {
    if (std::strcmp(entry.path, path) != 0) continue;
    std::shared_ptr<EmulatedDevice> dev = entry.instance();
    if (!dev) {
      errno = ENODEV;
      return -1;
    }
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    OpenTable& t = open_table();
    std::lock_guard<std::mutex> lock(t.lock);
    t.fds[fd] = dev;
    return fd;
  }
  errno = ENOENT;
  return -1;
}

int board_dev_ioctl(int fd, unsigned long request, void* arg) {
  auto dev = find(fd);
  if (!dev) {
    errno = EBADF;
    return -1;
  }
  return dev->ioctl(request, arg);
}

long board_dev_read(int fd, void* buf, size_t len) {
  auto dev = find(fd);
  if (!dev) {
    errno = EBADF;
    return -1;
  }
  return dev->read(buf, len);
}

long board_dev_write(int fd, const void* buf, size_t len) {
  auto dev = find(fd);
  if (!dev) {
    errno = EBADF;
    return -1;
  }
  return dev->write(buf, len);
}

void* board_dev_mmap(void* addr, size_t len, int prot, int flags, int fd, long offset) {
  (void)addr;
  auto dev = find(fd);
  if (!dev) {
    errno = EBADF;
    return MAP_FAILED;
  }
  return dev->mmap(len, prot, flags, offset);
}

// A mapping such as DevMem's is the kernel's own, so it is released without a look at the table.
int board_dev_munmap(void* addr, size_t len) { return ::munmap(addr, len); }

int board_dev_close(int fd) {
  std::shared_ptr<EmulatedDevice> dev;
  {
    OpenTable& t = open_table();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.fds.find(fd);
    if (it == t.fds.end()) {
      errno = EBADF;
      return -1;
    }
    dev = it->second;
    // The entry goes before ::close frees the number: the kernel may give that number to a
    // concurrent open at once, whose new entry would otherwise be erased here.
    t.fds.erase(it);
  }
  dev->closed();
  return ::close(fd);
}
