// GET answers: choosing the file or page, streaming a file in chunks with "$$"
// substitution and its declared length, raw answers made in memory, and redirects.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/boardfs.h"
#include "platform/sock.h"
#include "voicemail/vm_wav.h"
#include "web/http.h"
#include "web/http_trace.h"
#include "web/web_opt.h"
#include "web/web_pages.h"

namespace {

// Turns a requested name into an answer and sends it piece by piece over an HttpSocket slot.
// _HttpStartSendFile picks the source and leaves either an open file in iFile or a finished page
// in pucData. _HttpSendFileChunk or _HttpSendRawDataChunk is then called repeatedly, and each call
// does one step: the header first, body data on later calls. The slot carries all progress between
// calls, and a call that fails or finishes the answer closes it. The header declares the body
// length before substitution has run, so the file path keeps count of the bytes it still owes.
const char* const kContentTypes[] = {"text/html", "image/gif", "image/jpeg", "image/png",
                                     "application/x-javascript", "text/css", "audio/wave", "xxx"};

uint32_t deadline() { return http_now() + kHttpIdleSeconds; }

// send() of what is ready; a socket that cannot take more just now took nothing.
ssize_t http_send(int fd, const void* data, size_t length) {
  // Cleared first so that an EAGAIN left by an earlier call cannot make a real failure look like a
  // busy socket. Callers close the slot on a negative result and keep their data for another try
  // on 0.
  errno = 0;
  ssize_t n = SendIfConnected(fd, data, length, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

// The response header for `length` bytes of `type`; false (and the slot closed) when it
// did not go out whole.
bool send_header(HttpSocket* slot, int length, int type) {
  char header[kHttpHeaderMax];
  // The type indexes kContentTypes directly, so the table's order must match the HTTPFILETYPE
  // values and the type must lie in 0 to 7.
  int n = std::snprintf(header, sizeof header,
                        "HTTP/1.0 200 OK\r\nCache-control: no-cache\r\nPragma: no-cache\r\n"
                        "Expires: \"Mon, 06 Jan 1990 00:00:01 GMT\"\r\nContent-length: %d\r\n"
                        "Content-type: %s\r\n\r\n",
                        length, kContentTypes[type]);
  ssize_t sent = http_send(slot->iSocket, header, static_cast<size_t>(n));
  // No rest of a header is kept for a later call, so anything short of n ends the connection,
  // including the 0 that http_send gives for a busy socket.
  if (sent < n) {
    HTTP_TRACE("Http failed to send header on %d, %d of %d sent (errno %d)\r\n", slot->iSocket,
               static_cast<int>(sent), n, errno);
    _HttpCloseSocket(slot);
    return false;
  }
  slot->bHeaderSent = 1;
  HTTP_TRACE("Http header sent on socket %d\r\n", slot->iSocket);
  return true;
}

// `buffer` of `length` bytes becomes the slot's raw answer of type HTM.
void answer_raw(HttpSocket* slot, uint8_t* buffer, int length, int size) {
  std::free(slot->pucData);
  slot->pucData = buffer;
  slot->iBufferSize = size;
  slot->iDataLength = length;
  slot->bRawDataSend = length > 0;
  slot->iFileType = HTTPFILETYPE_HTM;
  slot->hssState = HTTPSOCKETSTATE_SENDING;
}

int open_in(const char* dir, const char* name, const char* suffix, char* path) {
  int n = std::snprintf(path, kHttpPathSize, "%s/%s%s", dir, name, suffix);
  // A path that was cut short is refused, since it could name a different file.
  if (n < 0 || static_cast<size_t>(n) >= kHttpPathSize) return -1;
  return bfs_open(path, O_RDONLY);
}

// A greeting "list_number" of the voice store: the first flash store that has it.
int open_greeting(const char* name) {
  char base[kHttpPathSize];
  // The name is cut at its first dot and ".sys" takes the place of the rest: "3_12.wav" is looked
  // up as "3_12.sys".
  std::snprintf(base, sizeof base, "%.*s", static_cast<int>(std::strcspn(name, ".")), name);
  char path[kHttpPathSize];
  int fd = open_in(kHttpGreetingDir1, base, ".sys", path);
  if (fd < 0) fd = open_in(kHttpGreetingDir2, base, ".sys", path);
  return fd;
}

}  // namespace

void _HttpStartSendFile(HttpSocket* slot, const char* requested) {
  if (!http_name_servable(requested)) {
    HTTP_TRACE("Unknown file type :%s\r\n", requested);
    _HttpCloseSocket(slot);
    return;
  }
  char name[kHttpPathSize];
  std::snprintf(name, sizeof name, "%s", requested);
  if (std::strcmp(name, "logout.htm") == 0) {
    // Cleared before the authentication check below, so that the check already runs against the
    // signed-out state.
    g_dwAuthenticatedNode = 0;
    std::snprintf(name, sizeof name, "index.htm");
  }
  int type = http_file_type(name);
  // Only pages, WAV and ROM requests are swapped for the password page; other types go out without
  // a sign-in. The new name also matches none of the special names below, so no generated page is
  // built for such a request.
  if (!_HttpCheckAuthentication(slot) &&
      (type == HTTPFILETYPE_HTM || type == HTTPFILETYPE_WAV || type == HTTPFILETYPE_ROM)) {
    std::snprintf(name, sizeof name, "password.htm");
    type = HTTPFILETYPE_HTM;
  }
  slot->iFileType = type;
  char path[kHttpPathSize];
  if (std::strcmp(name, "sg_ind_down.htm") == 0) {
    // One byte more than the size given to answer_raw, so a zero byte still follows a page that
    // fills the whole size. The clamp below keeps a negative or oversized result from becoming the
    // declared length.
    auto* page = static_cast<uint8_t*>(std::calloc(1, kWebGreetingListMax + 1));
    if (page == nullptr) {
      _HttpCloseSocket(slot);
      return;
    }
    int n = web_greeting_list_page(name, reinterpret_cast<char*>(page));
    answer_raw(slot, page, std::clamp(n, 0, static_cast<int>(kWebGreetingListMax)), static_cast<int>(kWebGreetingListMax));
    return;
  }
  if (std::strcmp(name, "log.htm") == 0) {
    if (!web_log_page(slot)) HTTP_TRACE("_HttpStartSendFile : log html file Read fail \r\n");
  } else if (type == HTTPFILETYPE_WAV) {
    slot->iFile = open_greeting(name);
  } else if (type == HTTPFILETYPE_ROM) {
    int rc = _MakeSgDownloadPack(name);
    // Only 1 means that a package file was made under kHttpRoot; its path is noted so that it goes
    // away with the connection. Any other result is handed to the page builder, and that page is
    // sent as HTM instead of the file.
    if (rc == 1) {
      slot->iFile = open_in(kHttpRoot, name, "", path);
      std::snprintf(slot->szRemoveOnClose, sizeof slot->szRemoveOnClose, "%s", path);
    } else {
      constexpr int kSize = static_cast<int>(kWebGreetingRomPage);
      auto* page = static_cast<uint8_t*>(std::calloc(1, kSize));
      if (page == nullptr) {
        _HttpCloseSocket(slot);
        return;
      }
      int n = web_download_greeting_rom(name, reinterpret_cast<char*>(page), rc);
      answer_raw(slot, page, std::clamp(n, 0, kSize - 1), kSize);
      return;
    }
  } else {
    // A failed open is not answered here: iFile stays negative and _HttpSendFileChunk closes the
    // slot on its first call.
    slot->iFile = open_in(kHttpRoot, name, "", path);
    HTTP_TRACE("file name[%s] \r\n", path);
  }
  slot->bSubstitute = type == HTTPFILETYPE_HTM || type == HTTPFILETYPE_JS;
  // The old buffer goes now; start_file allocates one of the right size once the file's length is
  // known.
  std::free(slot->pucData);
  slot->pucData = nullptr;
  slot->iDataLength = 0;
  slot->iBufferSize = 0;
  slot->hssState = HTTPSOCKETSTATE_SENDING;
  slot->dwIdleDeadline = deadline();
}

// Fills pucData and returns the number of bytes ready to send, with 0 for both end of file and a
// read error. With substitution it keeps one balance: file bytes not yet consumed plus
// iExpansionLeft equals what the declared length still needs after the bytes returned so far.
int _HttpLoadFileChunk(HttpSocket* slot, int iChunkBufferSize) {
  if (!slot->bSubstitute) {
    ssize_t n = bfs_read(slot->iFile, slot->pucData, static_cast<size_t>(iChunkBufferSize));
    return n > 0 ? static_cast<int>(n) : 0;
  }
  // Reads kHttpExpansion bytes less than the buffer holds, so the text can grow in place. A
  // 500-byte page that fits one chunk has a buffer of 500 + kHttpExpansion, so all 500 bytes are
  // read at once.
  int want = iChunkBufferSize - kHttpExpansion;
  if (want <= 0) return 0;
  ssize_t n = bfs_read(slot->iFile, slot->pucData, static_cast<size_t>(want));
  if (n <= 0) return 0;
  int used = 0;
  int budget = slot->iExpansionLeft;
  int length = _HttpSubstVariables(slot->pucData, static_cast<int>(n), iChunkBufferSize, &used, &budget);
  // Growth is paid from the margin and shrinkage is paid back: 100 bytes that become 130 lower it
  // by 30, 100 that become 80 raise it by 20.
  slot->iExpansionLeft -= length - used;
  // Bytes read but not consumed, such as a mark cut by the chunk's end, are handed back: with n
  // 1000 and used 990 the file steps back 10.
  if (n > used) bfs_lseek(slot->iFile, -(static_cast<off_t>(n) - used), SEEK_CUR);  // read again next time
  if (length == 0) {
    // Nothing of the rest can go out (a mark that is never closed): it counts as filler,
    // so that the body still has its declared length.
    off_t at = bfs_lseek(slot->iFile, 0, SEEK_CUR);
    // The position stays at the end on purpose: later loads read nothing, and _HttpSendFileChunk
    // goes on to the filler. The test below keeps the sum within an int.
    off_t end = bfs_lseek(slot->iFile, 0, SEEK_END);
    if (at >= 0 && end > at && end - at < INT_MAX - slot->iExpansionLeft)
      slot->iExpansionLeft += static_cast<int>(end - at);
  }
  return length;
}

namespace {

// The first writable event of a file answer: its size, declared length, chunk buffer,
// first chunk and header.
void start_file(HttpSocket* slot) {
  off_t size = bfs_lseek(slot->iFile, 0, SEEK_END);
  // Leaves a chunk's worth of headroom below INT_MAX for the expansion or WAV header added to the
  // size below.
  if (size < 0 || size > INT_MAX - kHttpChunk || bfs_lseek(slot->iFile, 0, SEEK_SET) != 0) {
    HTTP_TRACE("Error! Http could not access file\r\n");
    _HttpCloseSocket(slot);
    return;
  }
  HTTP_TRACE("Http file size is %d\r\n", static_cast<int>(size));
  bool wav = slot->iFileType == HTTPFILETYPE_WAV;
  if (wav) slot->iWavDataLength = static_cast<int32_t>(size);
  slot->iExpansionLeft = slot->bSubstitute ? kHttpExpansion : 0;
  // Must be computed before the first load, which already changes iExpansionLeft. A 5000-byte page
  // declares 5000 + kHttpExpansion whatever its marks turn into, and filler makes up the
  // difference.
  int declared = static_cast<int>(size) + slot->iExpansionLeft + (wav ? static_cast<int>(kWavHeaderSize) : 0);
  slot->iBufferSize = std::min(static_cast<int>(size) + slot->iExpansionLeft, kHttpChunk);
  std::free(slot->pucData);
  // At least one byte, because malloc(0) may return null and an empty file would then look like an
  // allocation failure.
  slot->pucData = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(slot->iBufferSize, 1))));
  if (slot->pucData == nullptr) {
    _HttpCloseSocket(slot);
    return;
  }
  slot->iDataLength = _HttpLoadFileChunk(slot, slot->iBufferSize);
  send_header(slot, declared, slot->iFileType);
}

}  // namespace

namespace {

// Every byte of a file answer has gone out: nothing buffered, the file read to its end,
// and no filler owed.
bool answer_complete(const HttpSocket* slot) {
  struct stat st;
  // If the file's size cannot be read the answer counts as unfinished, and a later call ends it
  // when nothing more loads.
  if (slot->iDataLength != 0 || (slot->bSubstitute && slot->iExpansionLeft > 0) || bfs_fstat(slot->iFile, &st) != 0)
    return false;
  return bfs_lseek(slot->iFile, 0, SEEK_CUR) >= st.st_size;
}

}  // namespace

// The order of steps is fixed: first chunk loaded and header sent, then the WAV header for a WAV,
// then data. Each of the first two returns at once, so the chunk loaded by start_file waits in
// pucData until its turn.
void _HttpSendFileChunk(HttpSocket* slot) {
  // Zero counts as no file, like a negative descriptor.
  if (slot->iFile <= 0) {
    HTTP_TRACE("Error! Http file not found\r\n");
    _HttpCloseSocket(slot);
    return;
  }
  if (bfs_lseek(slot->iFile, 0, SEEK_CUR) < 0) {
    HTTP_TRACE("Error! Http could not access file\r\n");
    _HttpCloseSocket(slot);
    return;
  }
  if (!slot->bHeaderSent) {
    start_file(slot);
    return;
  }
  if (slot->pucData == nullptr) {
    HTTP_TRACE("Http Error! trying to send null data\r\n");
    _HttpCloseSocket(slot);
    return;
  }
  if (slot->iFileType == HTTPFILETYPE_WAV && !slot->bWavHeaderSent) {
    uint8_t wav[kWavHeaderSize];
    // The stored file's whole size is taken as sample data, so the WAV header is made here and its
    // size was added to the declared length.
    make_wav_header(wav, static_cast<uint32_t>(slot->iWavDataLength));
    if (http_send(slot->iSocket, wav, sizeof wav) != static_cast<ssize_t>(sizeof wav)) {
      _HttpCloseSocket(slot);
      return;
    }
    slot->bWavHeaderSent = 1;
    HTTP_TRACE("Http Wav header sent on socket %d\r\n", slot->iSocket);
    return;
  }
  if (slot->iDataLength == 0) {
    int n = _HttpLoadFileChunk(slot, slot->iBufferSize);
    if (n > 0) {
      slot->iDataLength = n;
      // Renewed when file data is loaded, not when a send succeeds or filler is made, so a client
      // that stops reading gains no more time.
      slot->dwIdleDeadline = deadline();
    } else if (!slot->bSubstitute || slot->iExpansionLeft <= 0) {
      _HttpCloseSocket(slot);
      return;
    } else {
      // The margin the declared length still holds, as filler.
      HTTP_TRACE("_HttpSendFileChunk memset(phsSocket->pucData)\r\n");
      std::memset(slot->pucData, 0x0D, static_cast<size_t>(slot->iBufferSize));
      // Never more than is owed: with 3000 bytes owed and a 2048-byte buffer, one pass sends 2048
      // and the next 952.
      int fill = std::min(slot->iExpansionLeft, slot->iBufferSize);
      slot->iExpansionLeft -= fill;
      slot->iDataLength = fill;
      HTTP_TRACE("Sending %d expansion filler bytes\r\n", fill);
    }
  }
  ssize_t sent = http_send(slot->iSocket, slot->pucData, static_cast<size_t>(slot->iDataLength));
  if (sent < 0) {
    _HttpCloseSocket(slot);
    return;
  }
  HTTP_TRACE("Http sent %d bytes of file on socket %d\r\n", static_cast<int>(sent), slot->iSocket);
  slot->iDataLength -= static_cast<int32_t>(sent);
  // The unsent rest moves to the front, where the next send starts: of 1000 bytes with 600 taken,
  // 400 move. With 0 taken everything stays for another try.
  std::memmove(slot->pucData, slot->pucData + sent, static_cast<size_t>(slot->iDataLength));
  if (answer_complete(slot)) _HttpCloseSocket(slot);  // not a pass later: the slot serves the next client sooner
}

void _HttpSendRawDataChunk(HttpSocket* slot) {
  if (!slot->bRawDataSend || slot->pucData == nullptr) {
    _HttpCloseSocket(slot);
    return;
  }
  if (!slot->bHeaderSent) {
    // The declared length is iDataLength itself, so the page must be complete before the first
    // call, and no byte may be taken off before the header is out.
    send_header(slot, slot->iDataLength, slot->iFileType);
    return;
  }
  ssize_t sent = slot->iDataLength > 0 ? http_send(slot->iSocket, slot->pucData, static_cast<size_t>(slot->iDataLength)) : 0;
  if (sent < 0) {
    _HttpCloseSocket(slot);
    return;
  }
  slot->iDataLength -= static_cast<int32_t>(sent);
  if (slot->iDataLength <= 0) {
    _HttpCloseSocket(slot);
    return;
  }
  std::memmove(slot->pucData, slot->pucData + sent, static_cast<size_t>(slot->iDataLength));
  slot->dwIdleDeadline = deadline();
  HTTP_TRACE("Http sent %d bytes of raw data on socket %d\r\n", static_cast<int>(sent), slot->iSocket);
}

namespace {

// The redirect is an ordinary 200 page whose meta refresh sends the browser on. Both pieces are
// arrays, not pointers, because _HttpRedirect takes their lengths with sizeof.
const char kRedirectHead[] = "<html><head>\r\n<meta http-equiv=\"refresh\" content=\"0; URL=";
const char kRedirectTail[] = "\">\r\n<title></title></head><body></body></html>\r\n";

// A target the redirect may name: "/" or a page of this board that GET would serve,
// with nothing that could end the attribute, start markup, or name another scheme or
// host.
bool redirect_target_ok(const char* page) {
  if (std::strcmp(page, "/") == 0) return true;
  if (!http_name_servable(page)) return false;
  for (const char* p = page; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == ':' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void _HttpRedirect(HttpSocket* slot, const char* page) {
  HTTP_TRACE("Http redirection to file %s on socket %d\r\n", page, slot->iSocket);
  // Each sizeof counts a terminating zero, hence the 2.
  constexpr int kFixed = static_cast<int>(sizeof kRedirectHead + sizeof kRedirectTail - 2);
  uint8_t target[kHttpRedirectSize];
  std::snprintf(reinterpret_cast<char*>(target), sizeof target, "%s", redirect_target_ok(page) ? page : "index.htm");
  if (std::strstr(reinterpret_cast<char*>(target), "$$") != nullptr && http_signed_in(slot)) {
    int length = static_cast<int>(std::strlen(reinterpret_cast<char*>(target)));
    int used = 0;
    // The limit leaves room in the final page for the head, the tail and the terminator.
    int out = _HttpSubstVariables(target, length, kHttpRedirectSize - kFixed - 1, &used, nullptr);
    // The unconsumed bytes sit right after the output: with length 20, used 15 and out 25, the
    // terminator goes to index 30.
    target[out + (length - used)] = '\0';  // an unfinished mark stays as it was
    // Checked a second time because substituted values may have brought in characters that the
    // first check never saw.
    if (!redirect_target_ok(reinterpret_cast<char*>(target)))
      std::snprintf(reinterpret_cast<char*>(target), sizeof target, "index.htm");
  }
  auto* text = static_cast<uint8_t*>(std::calloc(1, kHttpRedirectSize));
  // The target is a local copy by now, so this is harmless even if the page argument pointed into
  // the old buffer.
  std::free(slot->pucData);
  slot->pucData = text;
  slot->hssState = HTTPSOCKETSTATE_SENDING;
  slot->bRawDataSend = 1;
  slot->iFileType = HTTPFILETYPE_HTM;
  slot->dwIdleDeadline = deadline();
  if (text == nullptr) {
    _HttpCloseSocket(slot);
    return;
  }
  int n = std::snprintf(reinterpret_cast<char*>(text), kHttpRedirectSize, "%s%s%s", kRedirectHead,
                        reinterpret_cast<char*>(target), kRedirectTail);
  slot->iBufferSize = kHttpRedirectSize;
  // snprintf returns the length it wanted, not the length it stored, so the count is capped at
  // what the buffer holds.
  slot->iDataLength = std::min(n, kHttpRedirectSize - 1);
  slot->bHeaderSent = 0;
}
