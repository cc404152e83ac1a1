/*
 * Searches and writes lists of tagged elements. The two finders only give a place, while
 * ptTlvValue also checks that the value fits, so a value is best read through it.
 */
#include "link/stack/pttlv.h"

#include <arpa/inet.h>
#include <cstring>

#include "link/stack/ptopt.h"

int32_t ptFindTlvOffset(const uint8_t* list, int32_t length, uint8_t tag) {
  if (list == nullptr || length < 0) return -1;
  int32_t offset = 0;
  while (offset < length) {
    if (list[offset] == tag) return offset;
    if (length - offset < 3) return -1;
    // An element of length 4 at offset 0 puts the next one at 6. A length that points past the end
    // ends the loop with -1.
    offset += list[offset + 1] + 2;
  }
  return -1;
}

const uint8_t* ptFindTlvPtr(const uint8_t* list, int32_t length, uint8_t tag) {
  int32_t offset = ptFindTlvOffset(list, length, tag);
  return offset < 0 ? nullptr : list + offset;
}

const uint8_t* ptTlvValue(const uint8_t* list, int32_t length, uint8_t tag, uint8_t width,
                          uint8_t* value_length) {
  int32_t offset = ptFindTlvOffset(list, length, tag);
  if (offset < 0 || length - offset < 2) return nullptr;
  uint8_t n = list[offset + 1];
  if (n < width || length - offset - 2 < n) return nullptr;
  if (value_length != nullptr) *value_length = n;
  return list + offset + 2;
}

size_t ptPutAddrTlvs(uint8_t* buffer, uint32_t address, uint16_t port) {
  buffer[0] = kTlvIpv4;
  buffer[1] = 4;
  std::memcpy(buffer + 2, &address, 4);
  buffer[6] = kTlvPort;
  buffer[7] = 2;
  std::memcpy(buffer + 8, &port, 2);
  return kAddrTlvs;
}

size_t ptPutMulticastAddrTlvs(uint8_t* buffer) {
  struct in_addr group {};
  inet_pton(AF_INET, kLinkGroup, &group);
  // inet_pton stores the address in network order, while ptPutAddrTlvs copies its argument as it
  // is and expects host order.
  return ptPutAddrTlvs(buffer, ntohl(group.s_addr), kLinkGroupPort);
}
