// Writing the {id, length, value} elements of a link message's payload, in order.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/byteorder.h"

struct IeWriter {
  uint8_t* start;
  uint8_t* at;
  explicit IeWriter(uint8_t* buffer) : start(buffer), at(buffer) {}
  void put(uint8_t id, const void* value, uint8_t n) {
    at[0] = id;
    at[1] = n;
    if (n > 0) std::memcpy(at + 2, value, n);
    at += 2 + n;
  }
  void byte(uint8_t id, uint8_t v) { put(id, &v, 1); }
  void be16(uint8_t id, uint16_t v) {
    uint8_t b[2];
    put_be16(b, v);
    put(id, b, 2);
  }
  void be32(uint8_t id, uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    put(id, b, 4);
  }
  // Four bytes as the board holds them (an address in network order).
  void raw32(uint8_t id, uint32_t v) { put(id, &v, 4); }
  // Element 12: characters 1, 3, 4 and 5 of the five-character version text.
  void version(const char* text) {
    const uint8_t v[4] = {static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[2]), static_cast<uint8_t>(text[3]),
                          static_cast<uint8_t>(text[4])};
    put(12, v, 4);
  }
  uint16_t size() const { return static_cast<uint16_t>(at - start); }
};
