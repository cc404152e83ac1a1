// The upload and download engine: the state of the one running transfer, its start,
// write and end steps, and the web server's upload callback.
#include "web/web_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/control/link.h"
#include "platform/boardfs.h"
#include "platform/seam.h"
#include "platform/trace.h"
#include "platform/vmfile.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_orders.h"
#include "web/http.h"
#include "web/http_trace.h"
#include "web/web.h"
#include "web/web_pack.h"
#include "web/web_pages.h"
#include "web/web_rom.h"
#include "web/web_voicefile.h"

DownloadState g_download{nullptr, nullptr, 0, 0, 0, 0, 0, 0, -1};
Guarded<DownloadPathText> g_szDownloadPath;

namespace {

constexpr uint64_t kSyncPauseNs = 100000;  // after the file's fsync, before its close

bool greeting_type(int t) { return (t >= 31 && t <= 33) || (t >= 41 && t <= 43); }

uint64_t free_bytes(const char* directory) { return static_cast<uint64_t>(vm_free_kbytes(directory)) * 1024; }

// Closes the download file: synced first, so that what was written is on flash.
void close_file() {
  if (g_download.iDownloadFile < 0) return;
  bfs_fsync(g_download.iDownloadFile);
  board().sleep_ns(kSyncPauseNs);
  VmFileClose(g_download.iDownloadFile);
  g_download.iDownloadFile = -1;
}

void free_buffer() {
  std::free(g_download.pucDownloadBuffer);
  g_download.pucDownloadBuffer = nullptr;
  g_download.pucDownloadWrite = nullptr;
}

// The rest of a start shared by both kinds: the file (unless in no-write mode), the
// buffer and the counters. A file that cannot be created starts nothing and gives the
// flag back. 1 started.
int open_transfer(const char* path, const char* kind) {
  if (!g_download.bDownloadNoWrite) {
    int fd = VmFileOpen(path, O_RDWR | O_CREAT);
    if (fd < 0) {
      HTTP_TRACE("%sFile Open Error for upgrading [%s]\r\n", kind, path);
      web_download_release();
      return 0;
    }
    g_download.iDownloadFile = fd;
  }
  g_download.pucDownloadBuffer = static_cast<uint8_t*>(std::malloc(kDownloadBuffer));
  if (g_download.pucDownloadBuffer == nullptr) {
    close_file();
    if (!g_download.bDownloadNoWrite) VmFileRemove(path);
    web_download_release();
    return 0;
  }
  g_download.pucDownloadWrite = g_download.pucDownloadBuffer;
  g_download.dwDownloadReceived = 0;
  g_download.dwDownloadBuffered = 0;
  g_download.dwDownloadWritten = 0;
  g_download.bDownloadComplete = 0;
  // Only a file of this transfer's own is named: a connection that closes early removes
  // it, and no file the upload was refused.
  g_szDownloadPath.set(DownloadPathText::of(g_download.bDownloadNoWrite ? "" : path));
  if (g_download.bDownloadNoWrite)
    HTTP_TRACE("NULL File Open Sucess for upgrading [%s]\r\n", path);
  else
    HTTP_TRACE("%sFile Open Sucess for upgrading [%s]\r\n", kind, path);
  return 1;
}

// The end shared by both kinds: the path forgotten, the name error cleared.
void forget_transfer() {
  g_szDownloadPath.set(DownloadPathText{});
  g_download.iDownloadFile = -1;
  g_download.bDownloadNameError = 0;
}

// Removes the uploaded file, when this transfer made one.
void remove_upload(const char* path, bool traced) {
  if (g_download.bDownloadNoWrite || path[0] == '\0') return;
  if (bfs_access(path, F_OK) != 0) return;
  VmFileRemove(path);
  if (traced) HTTP_TRACE("remove original file[%s]\r\n", path);
}

// The installer of an upload type that arrived whole and may be written.
int install_typed(int type, const char* name, const char* path) {
  if (type >= 11 && type <= 13) {
    HTTP_TRACE("RKU_IndPpMsgProcess\r\n");
    int rc = RKU_IndPpMsgProcess(type, name, path);
    remove_upload(path, true);
    return rc;
  }
  if (type >= 41 && type <= 43) {
    HTTP_TRACE("RKU_IndSgMsgProcess\r\n");
    web_remove_greeting_by_name(type - 40, name);
    int rc = RKU_IndSgMsgProcess(type, name, path);
    remove_upload(path, true);
    return rc;
  }
  if (type >= 31 && type <= 33) {
    vm_remove_greetings_of_type(static_cast<unsigned>(type - 30));
    int rc = _ExtractSgPack(type, path);
    remove_upload(path, false);
    return rc;
  }
  web_remove_prompt_set(type);
  HTTP_TRACE("remove all files in %s Prompt Directory\r\n", type == 1 ? "First" : type == 2 ? "Second" : "Third");
  int rc = _ExtractPromptPack(type, path);
  remove_upload(path, true);
  if (rc != 0) link_send_versions();
  return rc;
}

// ---- The web upload's own record (server thread) ----
// An upload is known by the storage of its file name, which the web server keeps from
// its first piece to its last. `s_owner` is the upload whose transfer runs; `s_refused`
// the uploads whose name the server refused, answered -1 at their last piece.
const char* s_owner = nullptr;
const char* s_refused[kHttpSlots] = {};

void refused_set(const char* key, bool on) {
  for (auto& r : s_refused)
    if (r == key) r = nullptr;
  if (!on) return;
  for (auto& r : s_refused)
    if (r == nullptr) {
      r = key;
      return;
    }
  s_refused[0] = key;  // more than the slots hold: the oldest is a connection long gone
}

bool refused(const char* key) {
  for (auto* r : s_refused)
    if (r == key) return true;
  return false;
}

// The first piece of an upload: starts its transfer when none runs.
void first_piece(int has_type, int type, const char* file_name) {
  if (s_owner == file_name) s_owner = nullptr;
  refused_set(file_name, false);
  if (g_bDownloading) return;
  char name[kHttpPathSize];
  if (!HttpGetDispositionFileName(file_name, name, sizeof name)) {
    refused_set(file_name, true);
    return;
  }
  int started;
  if (has_type != 1) {
    HTTP_TRACE("Romfile Download Start %s\r\n", name);
    started = _DownloadInitialize("HTTP", name);
  } else {
    HTTP_TRACE("Normal Download Start %s\r\n", name);
    started = _NormalDownloadInitialize(name, type);
  }
  if (started) s_owner = file_name;
}

// The end of this upload's transfer; `ok` all of it arrived and was accounted.
int end_upload(int has_type, int type, const char* file_name, bool ok) {
  s_owner = nullptr;
  char name[kHttpPathSize];
  HttpGetDispositionFileName(file_name, name, sizeof name);
  if (ok) {
    HTTP_TRACE("Download Result is Success [%u]\r\n", g_download.dwDownloadReceived);
    g_download.dwDownloadWritten = 0;
    g_download.bDownloadComplete = 1;
  } else {
    HTTP_TRACE("Download Result is Fail [%u]\r\n", g_download.dwDownloadReceived);
    g_download.bDownloadComplete = 0;
  }
  if (has_type == 1) return _NormalDownloadTerminate(ok ? 1 : 0, type, name);
  if (!ok) return _DownloadTerminate();
  std::printf("Start _DownloadTerminate... \n");
  int rc = _DownloadTerminate();
  std::printf("return _DownloadTerminate=%d \n", rc);
  if (rc == kUploadRevisionMismatch) web_download_release();
  return rc;
}

}  // namespace

// ---- The flag ----

// Each take writes a value of its own (1 to 255), so that a web connection that outlives
// its transfer gives back only the transfer it started, never one another road took since.
bool web_download_take() {
  static std::atomic<uint8_t> s_next{0};
  uint8_t token;
  do {
    token = static_cast<uint8_t>(s_next.fetch_add(1) + 1);
  } while (token == 0);
  uint8_t idle = 0;
  return g_bDownloading.compare_exchange_strong(idle, token);
}

void web_download_release() { g_bDownloading = 0; }

void web_download_release_leftovers() {
  close_file();
  free_buffer();
}

// ---- The web server's callback ----

int DefaultWebFileUploadCallback(int, int, const char*, uint8_t, const uint8_t*, int) { return 0; }

void _RegisterUploadCallback() { HttpFileUploadRegister(_HttpFileUploadCb); }

int _HttpFileUploadCb(int has_type, int upload_type, const char* file_name, uint8_t flags, const uint8_t* data,
                      int length) {
  if (file_name == nullptr) {
    HTTP_TRACE("pchFilename is NULL\r\n");
    return kUploadNameRefused;
  }
  if (data == nullptr) {
    HTTP_TRACE("poData is NULL\r\n");
    return kUploadNameRefused;
  }
  bool last = (flags & kHttpPieceLast) != 0;
  if (flags & kHttpPieceFirst) first_piece(has_type, upload_type, file_name);
  if (s_owner != file_name || !g_bDownloading) {
    if (!last) return kUploadFailed;
    bool was_refused = refused(file_name);
    refused_set(file_name, false);
    if (s_owner == file_name) s_owner = nullptr;
    return was_refused ? kUploadNameRefused : kUploadFailed;
  }
  // A piece that would not fit the buffer's room beyond a block is a broken transfer.
  if (length < 0 || g_download.pucDownloadWrite == nullptr ||
      g_download.dwDownloadBuffered + static_cast<uint32_t>(length) > kDownloadBuffer)
    return end_upload(has_type, upload_type, file_name, false);
  if (length > 0) std::memcpy(g_download.pucDownloadWrite, data, static_cast<size_t>(length));
  int count = _DownloadWrite(static_cast<uint32_t>(length), last ? 1 : 0);
  // A last piece that finds everything written already has nothing more to write.
  bool whole = g_download.dwDownloadReceived > 0 && g_download.dwDownloadBuffered == 0;
  if (count == 0 && !(last && whole)) return end_upload(has_type, upload_type, file_name, false);
  if (last) return end_upload(has_type, upload_type, file_name, true);
  return kUploadInstalled;
}

// ---- Firmware transfers ----

int _DownloadInitialize(const char* source, const char* name) {
  (void)source;
  if (name == nullptr || !web_download_take()) {
    HTTP_TRACE("BOOL _DownloadInitialize [%d][%d][%s]\r\n", g_download.iDownloadFile, g_bDownloading.load(),
               name != nullptr ? name : "");
    return 0;
  }
  web_download_release_leftovers();
  g_download.dwDownloadWritten = 0;
  char pattern[16];
  std::snprintf(pattern, sizeof pattern, kDownloadImagePattern, kDownloadImageCode);
  g_download.bDownloadNameError = _CompareFileName(name, pattern) ? 0 : 1;
  if (!g_download.bDownloadNameError) _RemoveHomeFiles(pattern);
  HTTP_TRACE("Compared File Name [%d][%s][%s]\r\n", g_download.bDownloadNameError, name, pattern);
  char path[kHttpPathSize];
  std::snprintf(path, sizeof path, "%s/%s", kDownloadImageDir, name);
  uint32_t free_kb = vm_free_kbytes(kDownloadUploadDir);
  HTTP_TRACE("g_iContentLength[%d], H[%u]\r\n", g_iContentLength.load(), free_kb);
  // A refused name is received without a file, so that no file of that name is touched.
  g_download.bDownloadNoWrite =
      (static_cast<int64_t>(free_kb) * 1024 <= g_iContentLength.load() || g_download.bDownloadNameError) ? 1 : 0;
  int started = open_transfer(path, "");
  HTTP_TRACE("BOOL _DownloadInitialize [%d][%d][%s]\r\n", g_download.iDownloadFile, g_bDownloading.load(), path);
  return started;
}

int _DownloadWrite(uint32_t length, int last) {
  g_download.dwDownloadReceived += length;
  g_download.dwDownloadBuffered += length;
  if (g_download.pucDownloadWrite != nullptr) g_download.pucDownloadWrite += length;
  if (g_download.dwDownloadReceived == 0 || g_download.pucDownloadBuffer == nullptr) return 0;
  if (!last && g_download.dwDownloadBuffered < kDownloadBlock) return static_cast<int>(length);
  uint32_t block = last ? g_download.dwDownloadBuffered : static_cast<uint32_t>(kDownloadBlock);
  if (block == 0) return 0;
  if (!g_download.bDownloadNoWrite &&
      VmFileWrite(g_download.iDownloadFile, block, g_download.pucDownloadBuffer) != static_cast<int>(block))
    return 0;
  uint32_t rest = g_download.dwDownloadBuffered - block;
  std::memmove(g_download.pucDownloadBuffer, g_download.pucDownloadBuffer + block, rest);
  g_download.dwDownloadBuffered = rest;
  g_download.pucDownloadWrite = g_download.pucDownloadBuffer + rest;
  g_download.dwDownloadWritten += block;
  HTTP_TRACE("Download File [%d] Write[%u]\r\n", g_download.iDownloadFile, block);
  return static_cast<int>(block);
}

int _DownloadTerminate() {
  close_file();
  free_buffer();
  DownloadPathText path = g_szDownloadPath.get();
  int rc;
  if (g_download.bDownloadNameError) {
    rc = kUploadNameRefused;
  } else if (g_download.bDownloadNoWrite) {
    rc = kUploadNoSpace;
  } else {
    rc = DeMergeFile(kDownloadUploadDir, path.c_str(), 1);
    web_download_release();
  }
  forget_transfer();
  return rc;
}

// ---- Typed uploads ----

int _NormalDownloadInitialize(const char* name, int upload_type) {
  if (name == nullptr || !web_download_take()) return 0;
  web_download_release_leftovers();
  // Name and type first: a refused upload is received without a file.
  g_download.bDownloadNameError = _CheckUploadFileName(name, upload_type) ? 0 : 1;
  HTTP_TRACE("Check Rku File Name [%d][%s][%d]\r\n", g_download.bDownloadNameError, name, upload_type);
  int64_t length = g_iContentLength.load();
  int64_t h = static_cast<int64_t>(free_bytes(kDownloadUploadDir));
  bool room = length < h;
  if (greeting_type(upload_type)) {
    int64_t n1 = static_cast<int64_t>(free_bytes(kHttpGreetingDir1));
    int64_t n2 = static_cast<int64_t>(free_bytes(kHttpGreetingDir2));
    HTTP_TRACE("g_iContentLength[%d], H[%d], Nf1[%d], Nf2[%d]\r\n", static_cast<int>(length),
               static_cast<int>(h / 1024), static_cast<int>(n1 / 1024), static_cast<int>(n2 / 1024));
    room = room && (length + kDownloadRecordingReserve < n1 || length + kDownloadRecordingReserve < n2);
  } else {
    HTTP_TRACE("g_iContentLength[%d], H[%d]\r\n", static_cast<int>(length), static_cast<int>(h / 1024));
  }
  g_download.bDownloadNoWrite = (!room || g_download.bDownloadNameError) ? 1 : 0;
  char path[kHttpPathSize];
  _MakeHttpPath(path, sizeof path, name);
  return open_transfer(path, "Normal ");
}

int _NormalDownloadTerminate(int ok, int upload_type, const char* name) {
  close_file();
  free_buffer();
  DownloadPathText path = g_szDownloadPath.get();
  int rc;
  if (g_download.bDownloadNameError) {
    rc = kUploadNameRefused;
  } else if (!ok) {
    HTTP_TRACE("Download Fail\r\n");
    remove_upload(path.c_str(), true);
    rc = kUploadFailed;
  } else if (g_download.bDownloadNoWrite) {
    rc = greeting_type(upload_type) ? kUploadNoGreetingSpace : kUploadNoSpace;
  } else {
    rc = install_typed(upload_type, name, path.c_str());
  }
  forget_transfer();
  web_download_release();
  return rc;
}
