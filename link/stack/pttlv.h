// Element lists of the protocol stack: {u8 tag, u8 length, value}. The address
// elements that travel on the stack's own queues hold their values in the board's own
// byte order; the elements of packets on the wire are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kTlvMac = 1;      // 6-byte MAC address
constexpr uint8_t kTlvIpv4 = 2;     // 4-byte IPv4 address
constexpr uint8_t kTlvPort = 7;     // 2-byte UDP port
constexpr size_t kAddrTlvs = 10;    // {2, 4, address} {7, 2, port}

// Offset of the first element with `tag`, or -1. A match may stand so close to the
// end that its value is cut; ptTlvValue checks that.
int32_t ptFindTlvOffset(const uint8_t* list, int32_t length, uint8_t tag);
const uint8_t* ptFindTlvPtr(const uint8_t* list, int32_t length, uint8_t tag);  // or NULL
// The value of the first element with `tag` when the whole element lies inside the
// list and its value holds at least `width` bytes; else NULL. `value_length` (may be
// NULL) receives the value's length.
const uint8_t* ptTlvValue(const uint8_t* list, int32_t length, uint8_t tag, uint8_t width,
                          uint8_t* value_length = nullptr);

// {2, 4, address} {7, 2, port}, host byte order; 10.
size_t ptPutAddrTlvs(uint8_t* buffer, uint32_t address, uint16_t port);
// The group's address elements: 239.20.19.50 and 6254; 10.
size_t ptPutMulticastAddrTlvs(uint8_t* buffer);
