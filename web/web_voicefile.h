// Uploaded voice files: one system greeting or one prompt uploaded as a WAV file of
// 8000 Hz, 8-bit G.711 mu-law audio (web/web_wav_layout.h). The audio after the WAV
// header is copied unchanged into the voice store as the raw file the engine plays: a
// greeting as "<list>_<number>.sys" on the roomier store, a prompt as "<number>.ppt" in
// its set's directory. The upload engine has checked the name and removes the upload
// afterwards. Both installers run on the web server's thread, one upload at a time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kVoiceCopyPiece = 16384;    // the copy's one buffer
constexpr uint32_t kVoiceCopyPauseUs = 10;   // pause after each piece
constexpr int kWavChunksMax = 50;            // chunks examined before the walk gives up
constexpr const char* kVoicePromptDir = "/mnt/nand1/ppt";

// The offset of the audio in the open WAV file `fd`, or -1 when the file is not
// G.711 mu-law at 8000 Hz with 8 bits per sample, or has no "fmt " before "data".
long _WavDataOffset(int fd);
// Greeting of list `upload_type` - 40 (types 41 to 43) from the upload at `path` named
// `name`: 1 installed, 0 failed (nothing left behind), 4 not a valid WAV file. Reports
// the list's greeting inventory to the call server in every case.
int RKU_IndSgMsgProcess(int upload_type, const char* name, const char* path);
// Prompt of set `upload_type` - 10 (types 11 to 13): 1, 0 or 4 as above.
int RKU_IndPpMsgProcess(int upload_type, const char* name, const char* path);
