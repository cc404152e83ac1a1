/*
 * Wraps the ioctls of the boot-environment device in typed calls. The address calls go through
 * net_ioctl and g_net_fd, so they need bootenv_dev_open first; the variable and flash calls get
 * their descriptor from bootenv_open, which opens the device on demand. Callers pass IP addresses
 * in network order while the device records hold host order, so the conversion happens here;
 * GetLocalServerIP alone returns host order.
 */
#include "platform/bootenv.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "platform/seam.h"
#include "platform/trace.h"

BootEnvLocalNet g_bootenv_local_net = {};

namespace {

constexpr const char* kBootEnvDevice = "/dev/bootenv";

std::atomic<int> g_net_fd{-1};  // address records, opened by main
std::atomic<int> g_var_fd{-1};  // variables and flash, opened on first use

int net_ioctl(unsigned long request, void* arg) { return board().dev_ioctl(g_net_fd, request, arg); }

// Copies `text` into a record field of kBootEnvText bytes; false when it does not fit.
bool put_text(char* field, const char* text) {
  size_t n = std::strlen(text);
  // A text of kBootEnvText - 1 characters is the longest that fits with its terminator; a longer
  // one is refused, not cut.
  if (n >= kBootEnvText) return false;
  std::memcpy(field, text, n + 1);
  return true;
}

// A negative index looks up name_in; an index of 0 or more reads that entry and writes its name to
// name_out. Both may be the same buffer, since name_out is written only after the ioctl has
// succeeded.
int get_var(const char* name_in, char* name_out, char* value, int index, size_t value_size) {
  if (value == nullptr || value_size == 0) return -1;
  // Emptied first, so that a later failure leaves an empty string rather than old contents.
  value[0] = '\0';
  if (index < 0 ? name_in == nullptr : name_out == nullptr) return -1;
  int fd = bootenv_open();
  if (fd < 0) return -ENOENT;
  BootEnvVar var{};
  var.index = index < 0 ? -1 : index;
  if (index < 0 && !put_text(var.name, name_in)) return -1;
  if (board().dev_ioctl(fd, kBootEnvGetVar, &var) < 0) return -ESRCH;
  // The string calls below need a terminator, even if the device filled a field to its last byte.
  var.name[kBootEnvText - 1] = '\0';
  var.value[kBootEnvText - 1] = '\0';
  // Cuts without an error: value_size 4 and the text "12345" give "123".
  size_t n = strnlen(var.value, value_size - 1);
  std::memcpy(value, var.value, n);
  value[n] = '\0';
  if (index >= 0) std::memcpy(name_out, var.name, std::strlen(var.name) + 1);
  return 0;
}

}  // namespace

int bootenv_dev_open() {
  int fd = board().dev_open(kBootEnvDevice, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    TracePrintf("BootEnv device file open fail! err=%d\r\n", fd);
    return fd;
  }
  g_net_fd = fd;
  return fd;
}

int GetLocalNetInfo() {
  std::memset(g_bootenv_local_net.mac, 0, sizeof g_bootenv_local_net.mac);
  BootEnvNetInfo info{};
  uint8_t mac[6] = {};
  // Both records are read into locals before an address is stored, so a failure of either keeps
  // the old addresses, though the MAC is already zeroed.
  if (net_ioctl(kBootEnvGetNet, &info) < 0 || net_ioctl(kBootEnvGetMac, mac) < 0) {
    TracePrintf("IOCTL_GET_IP fail!\r\n");
    return -1;
  }
  g_bootenv_local_net.ip = htonl(info.address);
  g_bootenv_local_net.router_ip = htonl(info.gateway);
  g_bootenv_local_net.netmask = htonl(info.netmask);
  std::memcpy(g_bootenv_local_net.mac, mac, sizeof mac);
  return 0;
}

int bootenv_set_net(uint32_t address, uint32_t netmask, uint32_t gateway) {
  // The record takes the gateway before the netmask, the reverse of the parameters.
  // g_bootenv_local_net keeps its old values until GetLocalNetInfo runs again.
  BootEnvNetInfo info{ntohl(address), ntohl(gateway), ntohl(netmask)};
  return net_ioctl(kBootEnvSetNet, &info);
}

int bootenv_set_server_ip(uint32_t address) {
  uint32_t host = ntohl(address);
  return net_ioctl(kBootEnvSetServer, &host);
}

uint32_t GetLocalServerIP() {
  uint32_t address = 0;
  if (net_ioctl(kBootEnvGetServer, &address) < 0) address = 0;
  TracePrintf("GetLocalServerIP : %08lx\r\n", static_cast<unsigned long>(address));
  return address;
}

int bootenv_set_mac(const uint8_t mac[6]) {
  BootEnvMacRecord record{};
  if (mac == nullptr) return -1;
  std::memcpy(record.mac, mac, sizeof record.mac);
  return net_ioctl(kBootEnvSetMac, &record);
}

int bootenv_open() {
  int fd = g_var_fd;
  if (fd >= 0) return fd;
  fd = board().dev_open(kBootEnvDevice, O_RDWR | O_NONBLOCK);
  if (fd < 0) return -1;
  // Two threads may both find -1 and open the device. With descriptors 5 and 6, if 5 is stored
  // first, the exchange fails for 6 and puts 5 into `none`; 6 is closed and both callers use 5.
  int none = -1;
  if (!g_var_fd.compare_exchange_strong(none, fd)) {  // another first caller was quicker
    board().dev_close(fd);
    return none;
  }
  return fd;
}

int bootenv_get(char* name, char* value, int index, size_t value_size) {
  return get_var(name, name, value, index, value_size);
}

int bootenv_get(const char* name, char* value, int index, size_t value_size) {
  if (index >= 0) return -1;  // a variable by index returns its name: needs a buffer
  return get_var(name, nullptr, value, index, value_size);
}

int bootenv_set(const char* name, const char* value) {
  if (name == nullptr || *name == '\0' || value == nullptr) return -1;
  BootEnvVar var{};
  var.index = -1;
  if (!put_text(var.name, name) || !put_text(var.value, value)) return -1;
  int fd = bootenv_open();
  if (fd < 0) return -ENOENT;
  return board().dev_ioctl(fd, kBootEnvSetVar, &var) < 0 ? -ESRCH : 0;
}

int bootenv_flash_sector_size(uint32_t address) {
  int fd = bootenv_open();
  if (fd < 0) return -1;
  BootEnvSectorQuery query{address, 0};
  if (board().dev_ioctl(fd, kBootEnvSectorSize, &query) < 0) return -ENOENT;
  return static_cast<int>(query.size);
}

int bootenv_env_address() {
  int fd = bootenv_open();
  if (fd < 0) return -1;
  uint32_t address = 0;
  if (board().dev_ioctl(fd, kBootEnvEnvAddress, &address) < 0) return -ENOENT;
  return static_cast<int>(address);
}

int bootenv_flash_read(uint32_t offset, uint32_t length, void* buffer) {
  int fd = bootenv_open();
  if (fd < 0) return -1;
  FlashIoRequest request{offset, length, buffer};
  if (board().dev_ioctl(fd, kBootEnvFlashRead, &request) < 0) return -ENOENT;
  // Taken from the record after the ioctl, so a count that the driver writes back replaces the
  // requested length.
  return static_cast<int>(request.length);
}

int bootenv_flash_write(uint32_t offset, uint32_t length, const void* buffer) {
  int fd = bootenv_open();
  if (fd < 0) return -1;
  FlashIoRequest request{offset, length, const_cast<void*>(buffer)};
  int rc = board().dev_ioctl(fd, kBootEnvFlashWrite, &request);
  // A nonzero result reaches the caller unchanged, while bootenv_flash_read turns a failure into
  // -ENOENT.
  return rc != 0 ? rc : static_cast<int>(request.length);
}

int bootenv_ioctl_2000(void* record) {
  if (record == nullptr) return -1;
  int fd = bootenv_open();
  if (fd < 0) return -ENOENT;
  return board().dev_ioctl(fd, kBootEnvPassThrough, record) < 0 ? -ESRCH : 0;
}
