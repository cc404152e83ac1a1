// What a mail job sends between the server's "354" and the end of data: the header
// block of a MIME multipart mail, the text part, the message as a Base64 WAV attachment
// (header, preamble, body) sent one paced chunk a step, and the closing delimiter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t kUmsRawChunk = 6144;       // raw stream bytes a chunk (a multiple of 3)
constexpr size_t kUmsB64Buffer = 13000;
constexpr size_t kUmsPiece = 1024;          // characters a send
constexpr size_t kUmsB64Line = 76;          // Base64 characters a line of the attachment
constexpr const char* kMimeBoundary = "=Kavro_QORB_HVN";

// The pause after every piece of the attachment, in units of 50 ms (console "gap", 1 to 4).
extern std::atomic<uint32_t> g_dwEmailSendGap;
extern uint8_t g_ums_raw_buf[kUmsRawChunk];
extern char g_ums_b64_buf[kUmsB64Buffer];

// Base64 (RFC 4648 alphabet, "=" fill, no breaks) of `length` bytes into `out`, at most
// `out_size` - 1 characters of whole groups, terminated; the characters written.
int base64_encode_buf(char* out, size_t out_size, const uint8_t* in, int length);
// The same into a new buffer the caller frees; the length through `out_length`.
char* base64_encode_alloc(const uint8_t* in, int length, int* out_length);

void ums_make_wav_header(uint32_t data_length);  // into g_ums_raw_buf
int ums_send_mail_header(int slot);
int ums_send_sub_mail_header(int slot);
int ums_send_file_chunk(int slot);
int ums_send_end(int slot);
int VmUmsFileRead(int fd, size_t length, void* buffer);
// The text part's four-digit year of a two-digit year.
void ums_full_year(uint8_t year, char out[8]);
