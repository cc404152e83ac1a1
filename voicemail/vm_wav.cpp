/*
 * Fills the header at fixed offsets; one byte per sample lets the same length serve as sample
 * count and data size.
 */
#include "voicemail/vm_wav.h"

#include <cstring>

#include "platform/byteorder.h"

void make_wav_header(uint8_t* buffer, uint32_t data_length) {
  uint8_t* p = buffer;
  std::memcpy(p + 0, "RIFF", 4);
  // 8000 bytes of audio give 8050: 58 + 8000, less the first 8 bytes.
  put_le32(p + 4, data_length + 50);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put_le32(p + 16, 18);
  put_le16(p + 20, 7);
  put_le16(p + 22, 1);
  put_le32(p + 24, 8000);
  put_le32(p + 28, 8000);
  put_le16(p + 32, 1);
  put_le16(p + 34, 8);
  put_le16(p + 36, 0);
  std::memcpy(p + 38, "fact", 4);
  put_le32(p + 42, 4);
  put_le32(p + 46, data_length);
  std::memcpy(p + 50, "data", 4);
  put_le32(p + 54, data_length);
}
