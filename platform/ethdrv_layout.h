// Data area of the Ethernet driver's device-private ioctls (0x89F0 to 0x89FF), which
// travel in the union of an interface request (struct ifreq) for "eth0".
//
// Thread registry (0x89FA):
//   offset 0              u8   command: 0 register, 1 unregister, 2 read an entry, 3 text
//   offset 1              ptr  address of the command's buffer, most significant byte
//                              first, in sizeof(void*) bytes (4 on the board)
//   offset 1 + ptr size   u32  buffer length in bytes, most significant byte first; the
//                              driver writes back the length it filled
//   The command buffer, u32 fields little-endian:
//     0  u32  register, unregister: the process id (unregister: 0 any process);
//             read: the selector in (a thread id, or -1 - n for entry n), the
//             process id out
//     4  u32  the thread id (read: 0xFFFFFFFF)
//     8       register: the name, not NUL-terminated, to the buffer's end; read: the
//             name out, NUL-terminated when it fits
//   Text (command 3): the buffer holds the text alone.
// 802.1Q tag set (0x89F1): offset 0 u16 tag control value, most significant byte first.
// One word (0x89F9): offset 0 u32, most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <net/if.h>

#include "platform/byteorder.h"

constexpr unsigned long kEthIoctlVlanSet = 0x89F1;
constexpr unsigned long kEthIoctlVlanClear = 0x89F2;
constexpr unsigned long kEthIoctlWord = 0x89F9;
constexpr unsigned long kEthIoctlThreadRegistry = 0x89FA;
constexpr unsigned long kEthIoctlMemWindow = 0x89FB;

enum ThreadRegistryCommand : uint8_t {
  kRegistryRegister = 0,
  kRegistryUnregister = 1,
  kRegistryRead = 2,
  kRegistryText = 3,
};

constexpr size_t kRegistryAddrOffset = 1;
constexpr size_t kRegistryLenOffset = 1 + sizeof(void*);
static_assert(kRegistryLenOffset + 4 <= sizeof(((struct ifreq*)nullptr)->ifr_ifru),
              "registry request must fit the interface request's data area");

constexpr size_t kRegistryPidAt = 0;
constexpr size_t kRegistryTidAt = 4;
constexpr size_t kRegistryNameAt = 8;

inline uint8_t* ethdrv_data(struct ifreq* req) { return reinterpret_cast<uint8_t*>(&req->ifr_ifru); }

// The two words of a registry command buffer.
inline void ethdrv_registry_ids_encode(uint8_t* buf, uint32_t pid, uint32_t tid) {
  put_le32(buf + kRegistryPidAt, pid);
  put_le32(buf + kRegistryTidAt, tid);
}
inline uint32_t ethdrv_registry_pid(const uint8_t* buf) { return get_le32(buf + kRegistryPidAt); }
inline uint32_t ethdrv_registry_tid(const uint8_t* buf) { return get_le32(buf + kRegistryTidAt); }

// Fills the registry request: command, buffer address and length.
inline void ethdrv_registry_fill(struct ifreq* req, uint8_t command, void* buffer, uint32_t length) {
  uint8_t* d = ethdrv_data(req);
  d[0] = command;
  put_be_n(d + kRegistryAddrOffset, reinterpret_cast<uintptr_t>(buffer), sizeof(void*));
  put_be32(d + kRegistryLenOffset, length);
}

inline void* ethdrv_registry_buffer(struct ifreq* req) {
  return reinterpret_cast<void*>(
      static_cast<uintptr_t>(get_be_n(ethdrv_data(req) + kRegistryAddrOffset, sizeof(void*))));
}

inline uint32_t ethdrv_registry_length(struct ifreq* req) {
  return get_be32(ethdrv_data(req) + kRegistryLenOffset);
}

inline void ethdrv_registry_set_length(struct ifreq* req, uint32_t length) {
  put_be32(ethdrv_data(req) + kRegistryLenOffset, length);
}

// Memory-area query (0x89FB): the data area as the registry request's, with the
// selector (0 the DSP memory area, 1 the read-only area) in place of the command and an
// 8-byte answer buffer: the area's physical base and size, u32 little-endian each.
constexpr uint8_t kMemAreaDsp = 0;
constexpr uint8_t kMemAreaRo = 1;
constexpr uint32_t kMemAreaAnswer = 8;
