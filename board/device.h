// An emulated character device of the board. Each open of its path gives a real
// descriptor number (reserved on /dev/null) that the device table maps to the device.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>

class EmulatedDevice {
 public:
  virtual ~EmulatedDevice() = default;
  // As ioctl(2): the request's result, or -1 with errno set.
  virtual int ioctl(unsigned long request, void* arg) = 0;
  virtual long read(void*, size_t) {
    errno = EINVAL;
    return -1;
  }
  virtual long write(const void*, size_t) {
    errno = EINVAL;
    return -1;
  }
  virtual void* mmap(size_t, int, int, long) {
    errno = ENODEV;
    return reinterpret_cast<void*>(-1);
  }
  // Called when a descriptor of the device is closed.
  virtual void closed() {}
};

// The board's one instance of a device, made on first open.
using DeviceInstance = std::shared_ptr<EmulatedDevice> (*)();

// The one instance of device T: made on first use and never destroyed, so a thread
// that still reaches it while the process exits never sees it torn down.
template <class T>
std::shared_ptr<EmulatedDevice> board_device_instance() {
  static auto* device = new std::shared_ptr<EmulatedDevice>(std::make_shared<T>());
  return *device;
}

// Devices of the emulated board (each in its own file of board/).
std::shared_ptr<EmulatedDevice> board_devgpio();
std::shared_ptr<EmulatedDevice> board_devbootenv();
std::shared_ptr<EmulatedDevice> board_devnetc();
std::shared_ptr<EmulatedDevice> board_devmem();
