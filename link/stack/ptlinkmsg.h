// The link message that a link packet of class 2 carries. The protocol stack looks into
// it to split bundles and to check registrations; the link control builds and reads it.
//
// LinkMessage (multi-byte fields big-endian except the opaque slot id):
//   0  4 bytes  slot id (FE FE FE FE unassigned; AA BB CC DD always slot 0)
//   4  u8       sequence
//   5  u8       constant 2
//   6  u8       message type
//   7  u16      payload length
//   9  payload  LinkIe elements: {u8 id, u8 length, value}; an id above 127 is that
//               single byte
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kLmSlot = 0;
constexpr size_t kLmSeq = 4;
constexpr size_t kLmConst = 5;
constexpr size_t kLmType = 6;
constexpr size_t kLmLength = 7;
constexpr size_t kLmHead = 9;  // the payload starts here
constexpr uint8_t kLmConstValue = 2;
constexpr uint8_t kLmLastType = 177;      // higher types are dropped
constexpr uint8_t kIeSingleByte = 128;    // ids from here on have no length or value
constexpr uint8_t kLmTypeBundle = 28;        // whole link messages, one after the other
constexpr uint8_t kLmTypeRegistration = 31;  // registration request and acknowledgement
