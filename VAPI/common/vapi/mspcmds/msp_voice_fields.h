// Where the fields of the voice option records stand in their commands, shared by the
// builders and by the reader of passed-through commands. Each option field is a few
// bits of a 16-bit parameter word (host order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "VAPI/common/vapi/gtl_msg.h"

// How a field is checked and placed.
constexpr uint8_t kMspUnchecked = 0xFF;  // not checked: ORed into its place as it stands
constexpr uint8_t kMspLowBits = 0xFE;    // not checked: only its lowest ucBits bits are used

struct MspField {
  uint8_t ucWord;   // byte offset of its word in the command
  uint8_t ucShift;  // its lowest bit in the word
  uint8_t ucBits;   // its width
  uint8_t ucMax;    // largest value accepted, or kMspUnchecked / kMspLowBits
};

// VCEOPT (0x8001) fields 0 to 18; field 0 (the packet interval) also has a lowest
// value. Fields 19 to 21 are whole words.
constexpr uint8_t kVceIntervalMin = 5;
constexpr MspField kVceFields[19] = {
    {8, 8, 8, 200}, {8, 6, 2, 3},  {8, 5, 1, 1},  {8, 4, 1, 1},  {8, 3, 1, kMspUnchecked},
    {8, 2, 1, 1},   {8, 1, 1, 1},  {8, 0, 1, 1},  {10, 15, 1, kMspUnchecked},
    {10, 14, 1, kMspUnchecked},    {10, 13, 1, 1}, {10, 10, 3, 7}, {10, 9, 1, 1},
    {10, 8, 1, kMspUnchecked},     {10, 7, 1, 1},  {10, 6, 1, 1},  {10, 4, 2, 3},
    {10, 2, 2, 3},  {10, 0, 2, 3},
};
constexpr size_t kVceOffWord12 = 12;  // field 19
constexpr size_t kVceOffWord14 = 14;  // fields 20 (high byte) and 21, inside the padding

// Echo canceller (0x8006) fields 0 to 9; field 10, the tail code, in bits 0-3 takes one
// of kECanTailCodes.
constexpr MspField kECanFields[10] = {
    {8, 15, 1, 1}, {8, 14, 1, 1}, {8, 12, 1, 1}, {8, 11, 1, 1}, {8, 10, 1, 1},
    {8, 9, 1, 1},  {8, 8, 1, 1},  {8, 7, 1, 1},  {8, 4, 1, 1},  {8, 6, 1, 1},
};
constexpr MspField kECanTail = {8, 0, 4, 15};
constexpr uint8_t kECanTailCodes[] = {0, 1, 3, 5, 7, 15};

// DTMF options (0x8002).
constexpr MspField kDtmfFields[6] = {
    {8, 5, 1, kMspUnchecked}, {8, 4, 1, kMspUnchecked}, {8, 3, 1, 1},
    {8, 2, 1, 1},             {8, 1, 1, 1},             {8, 0, 1, 1},
};

// 0x805B: field 0 at bit 7 down to field 7 at bit 0.
constexpr MspField k805BFields[8] = {
    {8, 7, 1, 1}, {8, 6, 1, 1}, {8, 5, 1, 1}, {8, 4, 1, 1},
    {8, 3, 1, 1}, {8, 2, 1, 1}, {8, 1, 1, 1}, {8, 0, 1, 1},
};

// 0x8092.
constexpr MspField k8092Fields[3] = {{8, 8, 1, 1}, {8, 4, 1, 1}, {8, 0, 1, 1}};

// Fax options (0x8003); word 10 is always 0x00FF.
constexpr MspField kFaxFields[9] = {
    {8, 14, 2, 3}, {8, 13, 1, 1}, {8, 11, 2, 3}, {8, 8, 3, 7},  {8, 3, 3, 6},
    {8, 1, 1, 1},  {8, 0, 1, 1},  {12, 3, 2, kMspLowBits},     {12, 0, 3, kMspLowBits},
};
constexpr uint16_t kFaxWord10 = 0x00FF;

inline uint16_t msp_field_mask(const MspField& f) { return static_cast<uint16_t>((1u << f.ucBits) - 1); }

// True when every checked field of `values` is at most its largest value.
inline bool msp_fields_in_range(const MspField* fields, const uint8_t* values, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (fields[i].ucMax < kMspLowBits && values[i] > fields[i].ucMax) return false;
  return true;
}

// ORs each value into its place in the zeroed command (bits beyond a word are lost).
inline void msp_fields_put(uint8_t* cmd, const MspField* fields, const uint8_t* values, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const MspField& f = fields[i];
    uint32_t v = values[i];
    if (f.ucMax == kMspLowBits) v &= msp_field_mask(f);
    uint16_t word = get_le16(cmd + f.ucWord);
    put_le16(cmd + f.ucWord, static_cast<uint16_t>(word | v << f.ucShift));
  }
}

// Reads each field back from its place.
inline void msp_fields_get(const uint8_t* cmd, const MspField* fields, uint8_t* values, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const MspField& f = fields[i];
    values[i] = static_cast<uint8_t>(get_le16(cmd + f.ucWord) >> f.ucShift & msp_field_mask(f));
  }
}
