// The upload and download engine: turns a stream of data pieces into a file on the
// board and installs it. A firmware image (a merged ROM file) goes to "/home" and on to
// the ROM installer; a typed voice upload (a prompt-set pack, one prompt, a greeting
// pack, one greeting) goes to "/home/http", into the voice store, and is removed.
//
// One transfer runs at a time in the whole system, the web upload's, the TFTP
// download's or the FTP download's: the road that takes `g_bDownloading` (web/web.h)
// with one atomic exchange (`web_download_take`) owns `g_download` and
// `g_szDownloadPath` (web/web_pages.h) until it clears the flag; no other road touches
// them meanwhile. The web upload runs on the server thread, the downloads on theirs.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kDownloadBlock = 65536;        // the file is written in blocks of this
constexpr size_t kDownloadRoom = 2048;          // room for the next piece beyond a block
constexpr size_t kDownloadBuffer = kDownloadBlock + kDownloadRoom;
constexpr const char* kDownloadImageCode = "47K";    // the board code of a firmware image's name
constexpr const char* kDownloadImagePattern = "??%s*";  // formed with the board code
constexpr const char* kDownloadPromptPattern = "%s????.rom";  // formed with "??47M"
constexpr const char* kDownloadPromptCode = "??47M";
constexpr const char* kDownloadGreetingPattern = "%sTYPE?.rom";  // formed with "SG"
constexpr const char* kDownloadGreetingCode = "SG";
constexpr const char* kDownloadImageDir = "/home";
constexpr const char* kDownloadUploadDir = "/home/http";
constexpr uint32_t kDownloadRecordingReserve = 2097152;  // bytes the voice store keeps for recordings

// Upload results (the callback's and the end steps' answers).
constexpr int kUploadInstalled = 1;
constexpr int kUploadFailed = 0;
constexpr int kUploadNameRefused = -1;
constexpr int kUploadNoGreetingSpace = 2;  // a store or "/home/http" too small for a greeting upload
constexpr int kUploadNoSpace = 3;          // "/home/http" too small
constexpr int kUploadBadFormat = 4;        // not a G.711 mu-law WAV file
constexpr int kUploadRevisionMismatch = -2;  // DeMergeFile's revision answer

// The running transfer. Owned by the road that holds g_bDownloading (see above).
struct DownloadState {
  uint8_t* pucDownloadBuffer;   // kDownloadBuffer bytes while a web or TFTP transfer runs; the FTP
                                // download places its own here; NULL otherwise
  uint8_t* pucDownloadWrite;    // where the next piece goes in the buffer
  uint32_t dwDownloadReceived;  // bytes received since the start
  uint32_t dwDownloadBuffered;  // bytes in the buffer not yet written
  uint8_t bDownloadComplete;    // the last piece has arrived
  uint8_t bDownloadNameError;   // the name (or the type) broke its rule
  uint8_t bDownloadNoWrite;     // received and counted, not written: no space, or a refused name
  uint32_t dwDownloadWritten;   // bytes written to the file
  int32_t iDownloadFile;        // the download file; -1 none
};
extern DownloadState g_download;

// ---- The flag ----
bool web_download_take();      // g_bDownloading 0 -> a value of this take's in one exchange; true when taken
void web_download_release();   // g_bDownloading := 0

// ---- Calls of the web server and of the FTP and TFTP downloads ----
void _RegisterUploadCallback();  // installs _HttpFileUploadCb as the web server's upload callback
// The web server's upload callback, per piece (flags bit 0 first, bit 1 last): 1 while
// more is to come, the upload result on the last piece, 0 for a piece of an upload that
// runs no transfer of its own.
int _HttpFileUploadCb(int has_type, int upload_type, const char* file_name, uint8_t flags,
                      const uint8_t* data, int length);
// Starts a firmware transfer into "/home/<name>": takes g_bDownloading and the buffer;
// 1 started, 0 not (another transfer runs, a null name, the file cannot be created).
// `source` ("HTTP", "TFTP") has no effect.
int _DownloadInitialize(const char* source, const char* name);
// Accounts `length` bytes the caller placed at pucDownloadWrite; writes a full block, or
// everything buffered on the last piece. The block's size written, `length` when only
// buffered, 0 when nothing was received or a write failed.
int _DownloadWrite(uint32_t length, int last);
// Ends a firmware transfer: closes the file, frees the buffer, installs the image
// (DeMergeFile) unless the name was refused (-1) or in no-write mode (3).
int _DownloadTerminate();
// The same for a typed upload into "/home/http"; 1 started, 0 not.
int _NormalDownloadInitialize(const char* name, int upload_type);
int _NormalDownloadTerminate(int ok, int upload_type, const char* name);
// Closes what an unfinished earlier transfer left (its file and buffer). Only the road
// that holds g_bDownloading calls it.
void web_download_release_leftovers();

// ---- Name rules ----
int _CheckUploadFileName(const char* name, int upload_type);  // 1 accepted, 0 refused (or a type outside the table)
bool web_upload_type_known(int upload_type);                  // 1-3, 11-13, 31-33, 41-43
int _CompareFileName(const char* name, const char* pattern);  // wildcard: 1 match, 0 not
int _StrCaseEqual(const char* a, const char* b);              // 0 equal ignoring case (both non-empty), else -1
void _MakeHttpPath(char* out, size_t size, const char* name); // "/home/http/<name>"
// The number text of a voice-file name into `out` (`size` bytes): the text before the
// first '.', after a leading "<digit>_" when `greeting` and the second character is '_'.
void web_upload_number_text(const char* name, bool greeting, char* out, size_t size);

// ---- Files of "/home" ----
int _RemoveHomeFiles(const char* pattern);  // removes every file of "/home" that matches; 1
int _FindFileInDir(const char* directory, const char* pattern, char* out, size_t size);  // 1 found

// ---- Clearing before an install ----
void web_remove_prompt_set(int set);                          // prompts 1-255 and prompt.ver of the set
void web_remove_greeting_by_name(int list, const char* name); // the greeting the upload's name names
