// Requests and records of the boot-environment device "/dev/bootenv". The records
// travel in the process's memory to the driver, so they are plain structures in host
// byte order; the layouts below are the board's (32-bit) ones, except that the buffer
// address of FlashIoRequest is pointer-sized so that it holds an address on any host.
#pragma once

#include <cstddef>
#include <cstdint>

enum BootEnvRequest : unsigned long {
  kBootEnvGetNet = 0,        // BootEnvNetInfo out
  kBootEnvSetNet = 1,        // BootEnvNetInfo in
  kBootEnvGetMac = 2,        // 6-byte MAC out
  kBootEnvSetMac = 3,        // BootEnvMacRecord in
  kBootEnvGetServer = 4,     // u32 boot server address out
  kBootEnvSetServer = 5,     // u32 boot server address in
  kBootEnvGetVar = 6,        // BootEnvVar in and out
  kBootEnvSetVar = 7,        // BootEnvVar in
  kBootEnvSectorSize = 100,  // BootEnvSectorQuery in and out
  kBootEnvEnvAddress = 101,  // u32 flash address of the environment out
  kBootEnvFlashRead = 102,   // FlashIoRequest
  kBootEnvFlashWrite = 103,  // FlashIoRequest
  kBootEnvPassThrough = 0x2000,  // the caller's record as given
};

constexpr size_t kBootEnvText = 256;  // a variable's name or value with its NUL

// offset 0 u32 own address, 4 u32 gateway, 8 u32 netmask; host byte order.
struct BootEnvNetInfo {
  uint32_t address;
  uint32_t gateway;
  uint32_t netmask;
};

// offset 0 s32 index (-1: look up by name; not used by set), 4 name, 260 value; both
// NUL-terminated.
struct BootEnvVar {
  int32_t index;
  char name[kBootEnvText];
  char value[kBootEnvText];
};

// offset 0 the MAC, 6 two bytes 0.
struct BootEnvMacRecord {
  uint8_t mac[6];
  uint8_t pad[2];
};

// offset 0 u32 flash address in, 4 u32 size of the sector holding it out.
struct BootEnvSectorQuery {
  uint32_t address;
  uint32_t size;
};

// offset 0 u32 flash offset; 4 u32 length (in: requested, out: bytes done); 8 the
// buffer's address (u32 on the board, pointer-sized here).
struct FlashIoRequest {
  uint32_t offset;
  uint32_t length;
  void* buffer;
};

static_assert(sizeof(BootEnvNetInfo) == 12, "BootEnvNetInfo is 12 bytes");
static_assert(sizeof(BootEnvVar) == 516, "BootEnvVar is 516 bytes");
static_assert(offsetof(BootEnvVar, value) == 260, "BootEnvVar value at 260");
static_assert(sizeof(BootEnvMacRecord) == 8, "MAC record is 8 bytes");
static_assert(sizeof(BootEnvSectorQuery) == 8, "sector query is 8 bytes");
static_assert(offsetof(FlashIoRequest, buffer) == 8, "FlashIoRequest buffer after the two words");
