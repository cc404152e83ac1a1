// The merged ROM installer: checks a merged firmware file (web/web_rom_layout.h) and
// installs its entries in order, the last step of the web upload and of the FTP and
// TFTP downloads; and the file calls that the pack readers share with it. Nothing here
// restarts the board. Runs on the calling road's thread; one road installs at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- Installing ----
// Checks the merged file at `path` and installs its entries below `directory`
// ("/home/http"): 1 every entry installed, 0 any failure, -2 a revision that does not
// fit the board issue. With `delete_after` set the file is removed before returning,
// except for a null path and a file that cannot be opened.
int DeMergeFile(const char* directory, const char* path, int delete_after);
// DeMergeFile("/home/http", the running download's file, 1) reduced to its low byte
// (-2 gives 254); the FTP and TFTP downloads' check.
uint8_t _IsValidAppImage();
// One entry's data, from the merged file's position, into `out_path`; 1 or 0. A
// compressed entry (compression 1, the uncompressed size in `name_field`) leaves *fd at
// the byte after its stored data.
int ExtractFromMergedFile(int* fd, const char* out_path, uint32_t size, uint16_t compression,
                          const char* merged_path, const uint8_t* name_field);
// CRC-32 of the bytes from `offset` to the end; *length the file size less `offset`,
// or -1 when reading fails. The position is set back to 0.
uint32_t MergeFileCrc(int fd, off_t offset, long* length);

extern std::atomic<uint8_t> g_bRevisionMismatch;  // set when a file's revision does not fit

// The image slot this run started from, 1 or 2: "/etc/autoload" as read at the first
// need, kept for the run (an installation writes the other slot).
int rom_running_slot();
int rom_slot_named(const char* autoload_text);  // 1 when it names kRomSlot1, else 2
int rom_slot_in(const char* path);              // the slot the file names; 0 when it cannot be read

// ---- File calls (also the pack readers' and the voice-file installer's) ----
int MergeFileOpen(const char* path, int flags);             // descriptor, or <0; -1 null path
int MergeFileRead(int fd, size_t length, void* buffer);     // bytes, 0 at the end, <0 error
size_t MergeFileReadAll(int fd, size_t length, void* buffer);  // reads until `length`, the end or an error; the bytes
int MergeFileWrite(int fd, size_t length, const void* buffer);  // length, else <0
off_t MergeFileSeek(int fd, off_t offset, int whence);      // lseek
int MergeFileClose(int fd);                                  // close
int MergeFileRemove(const char* path);                       // chmod 0777 and remove; traced failure
uint64_t MergeFreeSpace(const char* directory);              // free bytes, reserved blocks included; 0
// `text` written under `path` with kRomTempSuffix, synced, renamed over `path`, and the
// folder synced: a power cut leaves the old file or the new one whole. 1, or 0.
int rom_write_whole(const char* path, const char* text);
void MergeTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));  // always printed

// ---- Writing a merged file (tools; nothing on the board calls it) ----
constexpr int kMergeMaxEntries = 50;
struct MergeEntrySpec {
  const char* path;      // the entry's data
  uint16_t type;         // MergedRomEntryType
  bool compress;         // stored as a gzip stream
  char version[4];       // type 4: the pack's version characters
  const char* name;      // the name field; types 6 and 7 take the base name of `path`
  uint8_t numbers[4];    // type 7: block major, minor, character major, minor
};
struct MergeFileSpec {
  uint8_t revision;
  const char* output;
  int count;
  MergeEntrySpec entries[kMergeMaxEntries];
};
// Writes the merged file `spec.output`, its entries first gathered in "MergeTemp.dat"
// of `directory` (the current one when null), removed at the end; 1, or 0 with no
// output left behind.
int MakeMergeFile(const MergeFileSpec& spec, const char* directory);
// One entry's header and data appended to the descriptor; 1 or 0.
int _MergeAddFile(int fd, const MergeEntrySpec& entry);
