// The WAV header put before stored G.711 mu-law audio wherever it leaves the board as a
// WAV file: the mail attachment, the USB backup and the web server's greeting download.
// All numbers little-endian.
//
//   offset size
//    0      4   "RIFF"
//    4      4   u32 data length + 50 (the file size less 8)
//    8      4   "WAVE"
//   12      4   "fmt "
//   16      4   u32 18, size of the format block
//   20      2   u16 7, format G.711 mu-law
//   22      2   u16 1 channel
//   24      4   u32 8000 samples per second
//   28      4   u32 8000 bytes per second
//   32      2   u16 1, block alignment
//   34      2   u16 8 bits per sample
//   36      2   u16 0, size of the format extension
//   38      4   "fact"
//   42      4   u32 4, size of the fact block
//   46      4   u32 data length (samples)
//   50      4   "data"
//   54      4   u32 data length
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kWavHeaderSize = 58;

// Writes the 58-byte header for `data_length` bytes of audio (one byte per sample) into
// `buffer`, which holds at least kWavHeaderSize bytes.
void make_wav_header(uint8_t* buffer, uint32_t data_length);
