// An uploaded WAV file as the voice-file installer reads it (RIFF; numbers
// little-endian).
//
//   offset size
//    0      4   "RIFF"
//    4      4   u32 RIFF size: bounds the chunk walk
//    8      4   "WAVE"
//   12      ... chunks: 4-byte id, u32 size, size bytes of content; the next chunk starts
//               at the chunk's position + 8 + size (an odd size gets no pad byte)
//
// In the "fmt " chunk, from the chunk's start:
//    8      2   u16 format tag: 7 (G.711 mu-law)
//   10      2   u16 channels (not looked at)
//   12      4   u32 samples per second: 8000
//   16      4   u32 average bytes per second: 8000
//   20      2   u16 block alignment (not looked at)
//   22      2   u16 bits per sample: 8
//
// The audio starts 8 bytes after the start of the "data" chunk and runs to the end of
// the file; the data chunk's own size is not used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"

constexpr size_t kWavRiffSizeAt = 4;
constexpr size_t kWavWaveAt = 8;
constexpr size_t kWavFirstChunk = 12;
constexpr size_t kWavChunkHeader = 8;       // id and size
constexpr size_t kWavFmtFields = 24;        // the "fmt " chunk up to its bits per sample
constexpr size_t kWavFmtTagAt = 8;
constexpr size_t kWavFmtRateAt = 12;
constexpr size_t kWavFmtByteRateAt = 16;
constexpr size_t kWavFmtBitsAt = 22;

constexpr uint16_t kWavFormatMuLaw = 7;
constexpr uint32_t kWavRate = 8000;
constexpr uint32_t kWavByteRate = 8000;
constexpr uint16_t kWavBits = 8;

// A chunk header as read at a chunk's position.
struct WavChunk {
  char id[5];     // the four id bytes and a NUL
  uint32_t size;
};

inline WavChunk wav_decode_chunk(const uint8_t* p) {
  WavChunk c{};
  for (int i = 0; i < 4; ++i) c.id[i] = static_cast<char>(p[i]);
  c.size = get_le32(p + 4);
  return c;
}

// The four checked fields of a "fmt " chunk read from its start.
struct WavFormat {
  uint16_t tag;
  uint32_t rate;
  uint32_t byte_rate;
  uint16_t bits;
};

inline WavFormat wav_decode_format(const uint8_t* p) {
  return WavFormat{get_le16(p + kWavFmtTagAt), get_le32(p + kWavFmtRateAt), get_le32(p + kWavFmtByteRateAt),
                   get_le16(p + kWavFmtBitsAt)};
}
