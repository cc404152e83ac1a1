/*
 * Keeps the driver's thread registry up to date and reads it back through private ioctls on
 * "eth0". The public calls build a buffer of process id, thread id and name, and registry_call
 * wraps it in a request. eth0_private then sends that on a socket opened for this one call, so no
 * state is kept here between calls.
 */
#include "platform/thread_registry.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/ethdrv_layout.h"
#include "platform/platform_opt.h"
#include "platform/seam.h"
#include "platform/systhread.h"

namespace {

// A device-private request of "eth0" on a throw-away packet socket: `fill` writes its
// data area, `request` is sent. 0, `fail` when the ioctl fails, -1 without a socket.
template <typename Fill>
int eth0_private(unsigned long request, struct ifreq& req, int fail, Fill fill) {
  int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.ifr_name, "eth0", IFNAMSIZ - 1);
  fill(&req);
  int rc = board().net_ioctl(fd, request, &req);
  close(fd);
  // The caller chooses the code for a refused ioctl, which keeps it apart from the -1 that means
  // no socket.
  return rc < 0 ? fail : 0;
}

// One registry request; the length the driver filled into `out_length` when given.
int registry_call(uint8_t command, void* buffer, uint32_t length, int fail, uint32_t* out_length) {
  struct ifreq req;
  int rc = eth0_private(kEthIoctlThreadRegistry, req, fail,
                        [&](struct ifreq* r) { ethdrv_registry_fill(r, command, buffer, length); });
  if (rc == 0 && out_length) *out_length = ethdrv_registry_length(&req);
  return rc;
}

}  // namespace

uint32_t thread_self_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

int thread_register(const char* name) {
  if (name == nullptr) name = "";
  sys_ThreadSetName(name);
  size_t n = strnlen(name, kRegistryNameMax - 1);
  // The extra byte keeps the name terminated in memory but is not counted in the length sent: a
  // 12-character name allocates kRegistryNameAt + 13 bytes and sends kRegistryNameAt + 12.
  std::vector<uint8_t> buf(kRegistryNameAt + n + 1, 0);
  ethdrv_registry_ids_encode(buf.data(), static_cast<uint32_t>(getpid()), thread_self_id());
  std::memcpy(buf.data() + kRegistryNameAt, name, n);
  return registry_call(kRegistryRegister, buf.data(), static_cast<uint32_t>(kRegistryNameAt + n), -ENOENT, nullptr);
}

int thread_unregister(uint32_t thread) {
  uint8_t buf[kRegistryNameAt];
  // The caller's own entry is named by process and thread id, another thread's by its thread id
  // with process id 0.
  ethdrv_registry_ids_encode(buf, thread == 0 ? static_cast<uint32_t>(getpid()) : 0,
                             thread == 0 ? thread_self_id() : thread);
  return registry_call(kRegistryUnregister, buf, sizeof buf, -ENOENT, nullptr);
}

int thread_registry_get(int32_t* selector, char* name, uint32_t* length) {
  if (name == nullptr || selector == nullptr || length == nullptr) return -1;
  uint32_t room = *length < kRegistryNameMax ? *length : kRegistryNameMax;
  std::vector<uint8_t> buf(kRegistryNameAt + room, 0);
  ethdrv_registry_ids_encode(buf.data(), static_cast<uint32_t>(*selector), 0xFFFFFFFFu);
  uint32_t out = 0;
  int rc = registry_call(kRegistryRead, buf.data(), kRegistryNameAt + room, -ESRCH, &out);
  // Without a socket the result becomes -ENOENT, so -1 from this function means a null argument.
  if (rc == -1) return -ENOENT;
  if (rc != 0) return rc;
  // The driver's length includes the ids in front of the name. A shorter one gives an empty name,
  // and a longer one is cut to the room before copying.
  uint32_t name_len = out >= kRegistryNameAt ? out - kRegistryNameAt : 0;
  if (name_len > room) name_len = room;
  std::memcpy(name, buf.data() + kRegistryNameAt, name_len);
  // A name that fills the caller's buffer gets no terminator, so callers must go by the returned
  // length.
  if (name_len < *length) name[name_len] = '\0';
  *selector = static_cast<int32_t>(ethdrv_registry_pid(buf.data()));
  *length = name_len;
  return 0;
}

int thread_registry_put_text(const char* text) {
  if (text == nullptr) return -1;
  std::vector<uint8_t> buf(text, text + std::strlen(text));
  return registry_call(kRegistryText, buf.data(), static_cast<uint32_t>(buf.size()), -ENOENT, nullptr);
}

int netlib_devpriv_set_word(uint32_t word) {
  struct ifreq req;
  return eth0_private(kEthIoctlWord, req, -ENOENT, [&](struct ifreq* r) { put_be32(ethdrv_data(r), word); });
}
