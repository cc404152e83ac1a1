// Multipart form posts: the body streams through a fixed window; fields become post
// variables, the file part goes to the upload callback piece by piece. Every search is
// bounded by the window's valid bytes: the window holds binary data and no terminator.
#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sock.h"
#include "web/http.h"
#include "web/http_trace.h"
#include "web/web.h"
#include "web/web_pages.h"

namespace {

// Offset of `needle` in w[from, end), compared without regard to case when `nocase`; -1.
int find_in(const uint8_t* w, int from, int end, const char* needle, bool nocase) {
  int n = static_cast<int>(std::strlen(needle));
  for (int i = std::max(from, 0); i + n <= end; ++i) {
    int k = 0;
    while (k < n && (nocase ? std::toupper(w[i + k]) == std::toupper(static_cast<unsigned char>(needle[k]))
                            : w[i + k] == static_cast<uint8_t>(needle[k])))
      ++k;
    if (k == n) return i;
  }
  return -1;
}

char* copy_of(const uint8_t* p, int n) {
  auto* s = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (s == nullptr) return nullptr;
  std::memcpy(s, p, static_cast<size_t>(n));
  s[n] = '\0';
  return s;
}

// Drops the first `n` bytes of the window.
void drop(HttpSocket* slot, int n) {
  HttpMultipartInfo* m = slot->pxMultipartInfo;
  std::memmove(slot->pucData, slot->pucData + n, static_cast<size_t>(m->iWriteLocation - n));
  m->iWriteLocation -= n;
  std::memset(slot->pucData + m->iWriteLocation, 0, static_cast<size_t>(kHttpWindow - m->iWriteLocation));
}

// One piece to the upload callback. A connection whose call started the transfer owns
// it: its close ends the transfer and removes the file the upload engine made, and no
// other file, whatever name the client posted. A piece answered 0 with more to come ran
// no transfer of its own (another road may have started one meanwhile). The slot keeps
// the flag's value, so that its close gives back only its own transfer.
int upload(HttpSocket* slot, int length) {
  HttpMultipartInfo* m = slot->pxMultipartInfo;
  bool running = g_bDownloading != 0;
  HttpFileUploadCallback cb = g_pfnFileUpload.load();
  int rc = cb != nullptr ? cb(m->has_type, m->upload_type, m->file_name, m->flags, slot->pucData, length) : 0;
  uint8_t taken = g_bDownloading.load();
  bool own = (m->flags & kHttpPieceLast) != 0 || rc != 0;
  if (!running && taken != 0 && own && !slot->bDownloading) {
    slot->bDownloading = taken;
    std::snprintf(slot->szRemoveOnClose, sizeof slot->szRemoveOnClose, "%s", g_szDownloadPath.get().c_str());
  }
  return rc;
}

bool typed_upload(const HttpMultipartInfo* m) {
  int t = m->upload_type;
  return m->has_type == 1 && ((t >= 1 && t <= 3) || (t >= 11 && t <= 13) || (t >= 31 && t <= 33) || (t >= 41 && t <= 43));
}

// The answer to the last piece's upload result.
void answer_upload(HttpSocket* slot, int rc) {
  HttpMultipartInfo* m = slot->pxMultipartInfo;
  if (rc == 1) {
    HTTP_TRACE("File Upload Success\r\n");
    const char* page = typed_upload(m) ? "upsuccess_no_reset.htm" : "upsuccess.htm";
    HTTP_TRACE("_HttpNotifyPostVars\r\n");
    HttpDrainSocket(slot->iSocket);
    _HttpNotifyPostVars(slot, &m->vars, page);
    http_multipart_free(slot);
    HTTP_TRACE("Send [upsuccess] on socket [%d] complete!\r\n", slot->iSocket);
    return;
  }
  int (*page)(HttpSocket*) = web_page_upload_fail;
  switch (rc) {
    case -1:
      HTTP_TRACE("File Upload Fail (file name error)\r\n");
      page = m->upload_type >= 11 && m->upload_type <= 13   ? web_page_wrong_prompt_name
             : m->upload_type >= 41 && m->upload_type <= 43 ? web_page_wrong_greeting_name
                                                            : web_page_wrong_name;
      break;
    case 2:
      HTTP_TRACE("File Upload Fail (not enough space in NF1 and NF2 or /home/http)\r\n");
      page = web_page_no_space;
      break;
    case 3:
      HTTP_TRACE("File Upload Fail (not enough space in /home/http)\r\n");
      page = web_page_no_space;
      break;
    case 4:
      HTTP_TRACE("File Upload Fail (wrong file format)\r\n");
      page = web_page_invalid_format;
      break;
    default:
      HTTP_TRACE("File Upload Fail\r\n");
      break;
  }
  int n = page(slot);
  if (slot->pucData == nullptr) {
    _HttpCloseSocket(slot);
    return;
  }
  slot->iDataLength = std::max(n, 0);
  slot->bRawDataSend = 1;
  slot->bHeaderSent = 0;
  slot->iFileType = HTTPFILETYPE_HTM;
  slot->hssState = HTTPSOCKETSTATE_SENDING;
  slot->dwIdleDeadline = http_now() + kHttpIdleSeconds;
}

// Stores a field (while there is room) and traces it.
void store(HttpMultipartInfo* m, char* name, char* value) {
  HTTP_TRACE("Http multipart POST var %d [%s]=[%s]\r\n", m->vars.count, name, http_trace_value(name, value));
  if (m->vars.count < kHttpPostPairs) {
    m->vars.pairs[m->vars.count].name = name;
    m->vars.pairs[m->vars.count].value = value;
    ++m->vars.count;
  } else {
    std::free(name);
    std::free(value);
  }
}

enum class Step { kMore, kWait, kDone };

// The text after `key` and its opening double quote, up to the next double quote
// before `end` (or `end`).
void quoted_after(const uint8_t* w, int key_end, int end, int* start, int* length) {
  int s = key_end < end && w[key_end] == '"' ? key_end + 1 : key_end;
  int e = s;
  while (e < end && w[e] != '"') ++e;
  *start = s;
  *length = e - s;
}

// The part that follows a boundary at `at` (no file part open).
Step parse_part(HttpSocket* slot, int at) {
  HttpMultipartInfo* m = slot->pxMultipartInfo;
  const uint8_t* w = slot->pucData;
  int valid = m->iWriteLocation;
  int after = at + 2 + static_cast<int>(std::strlen(m->boundary));
  if (after + 2 > valid) return Step::kWait;
  if (w[after] == '-' && w[after + 1] == '-') {
    _HttpNotifyPostVars(slot, &m->vars, m->page[0] != '\0' ? m->page : nullptr);
    int fd = slot->iSocket;
    http_multipart_free(slot);
    HTTP_TRACE("Multipart POST on socket %d complete!\r\n", fd);
    return Step::kDone;
  }
  static const char kDisposition[] = "Content-Disposition: form-data; name=";
  int disp = find_in(w, at, valid, kDisposition, true);
  int header_end = find_in(w, at, valid, "\r\n\r\n", false);
  if (header_end < 0 || disp < 0) {
    if (header_end >= 0) {  // a complete part header without its disposition
      _HttpCloseSocket(slot);
      return Step::kDone;
    }
    HTTP_TRACE("Waiting for multipart header description on socket %d\r\n", slot->iSocket);
    return Step::kWait;
  }
  if (disp > header_end) {
    _HttpCloseSocket(slot);
    return Step::kDone;
  }
  int fn = find_in(w, at, valid, "filename=", true);
  bool file = fn >= 0 && fn < header_end;
  int value_end = -1;
  if (!file) {
    value_end = find_in(w, header_end + 4, valid, "\r\n", false);
    if (value_end < 0) {
      HTTP_TRACE("Waiting for multipart variable value on socket %d\r\n", slot->iSocket);
      return Step::kWait;
    }
  }
  int name_start, name_length;
  quoted_after(w, disp + static_cast<int>(sizeof kDisposition - 1), header_end, &name_start, &name_length);
  if (!_HttpCheckAuthentication(slot)) {
    HTTP_TRACE("_HttpCheckAuthentication(phsSocket) == FALSE\r\n");
    HttpDrainSocket(slot->iSocket);
    _HttpNotifyPostVars(slot, &m->vars, "password.htm");
    int fd = slot->iSocket;
    http_multipart_free(slot);
    HTTP_TRACE("Multipart POST on socket %d complete!\r\n", fd);
    return Step::kDone;
  }
  int value_start, value_length;
  if (file) {
    quoted_after(w, fn + 9, header_end, &value_start, &value_length);
  } else {
    value_start = header_end + 4;
    value_length = value_end - value_start;
  }
  char* name = copy_of(w + name_start, name_length);
  char* value = copy_of(w + value_start, value_length);
  char* file_name = file ? copy_of(w + value_start, value_length) : nullptr;
  if (name == nullptr || value == nullptr || (file && file_name == nullptr)) {
    std::free(name);
    std::free(value);
    std::free(file_name);
    _HttpCloseSocket(slot);
    return Step::kDone;
  }
  if (std::strcmp(name, "RKUPT_UPLOAD") == 0) {
    m->has_type = 1;
    m->upload_type = static_cast<int32_t>(std::strtol(value, nullptr, 10));
    HTTP_TRACE("########## [%s][%s][%d][%d] ##########\r\n", name, value, m->has_type, m->upload_type);
  }
  store(m, name, value);
  if (file) {
    m->file_name = file_name;
    m->flags = kHttpPieceFirst;
    drop(slot, header_end + 4);  // the file's data starts the window
  } else {
    drop(slot, value_end);  // the CR LF before the next boundary starts the window
  }
  return Step::kMore;
}

// Works through what the window holds.
void parse_window(HttpSocket* slot) {
  for (;;) {
    HttpMultipartInfo* m = slot->pxMultipartInfo;
    const uint8_t* hit = HttpFindCrlfToken(slot->pucData, m->iWriteLocation, m->boundary);
    if (hit == nullptr) break;
    int at = static_cast<int>(hit - slot->pucData);
    if (m->file_name != nullptr) {
      m->flags |= kHttpPieceLast;
      int rc = upload(slot, at);
      std::free(m->file_name);
      m->file_name = nullptr;
      HTTP_TRACE("Multipart file POST on socket %d complete\r\n", slot->iSocket);
      answer_upload(slot, rc);
      return;
    }
    Step step = parse_part(slot, at);
    if (step == Step::kDone) return;
    if (step == Step::kWait) break;
  }
  HttpMultipartInfo* m = slot->pxMultipartInfo;
  if (m->iWriteLocation < kHttpWindow) return;
  if (m->file_name == nullptr) {  // a part header or value larger than the window
    _HttpCloseSocket(slot);
    return;
  }
  upload(slot, kHttpUploadPiece);
  m->flags = 0;
  drop(slot, kHttpUploadPiece);
}

}  // namespace

void http_multipart_free(HttpSocket* slot) {
  HttpMultipartInfo* m = slot->pxMultipartInfo;
  if (m == nullptr) return;
  for (int i = 0; i < m->vars.count; ++i) {
    std::free(m->vars.pairs[i].name);
    std::free(m->vars.pairs[i].value);
  }
  std::free(m->file_name);
  std::free(m);
  slot->pxMultipartInfo = nullptr;
}

void http_multipart_start(HttpSocket* slot) {
  const char* text = reinterpret_cast<const char*>(slot->pucData);
  const char* end = std::strstr(text, "\r\n\r\n");
  if (end == nullptr) {
    HTTP_TRACE("Http multipart POST on socket %d waiting for additional header info\r\n", slot->iSocket);
    return;
  }
  HTTP_TRACE("Http multipart POST received on socket %d\r\n", slot->iSocket);
  const char* b = HttpStrStrNoCase(text, "boundary=");
  size_t length = 0;
  if (b != nullptr) {
    b += std::strlen("boundary=");
    while (b[length] != '\0' && !std::isspace(static_cast<unsigned char>(b[length]))) ++length;
  }
  if (b == nullptr || length == 0 || length > kHttpBoundaryMax) {
    HTTP_TRACE("Error! Http multipart POST header recvd on socket %d does not contain a boundary value\r\n",
               slot->iSocket);
    _HttpCloseSocket(slot);
    return;
  }
  auto* m = static_cast<HttpMultipartInfo*>(std::calloc(1, sizeof(HttpMultipartInfo)));
  auto* window = static_cast<uint8_t*>(std::calloc(1, kHttpWindow));
  if (m == nullptr || window == nullptr) {
    std::free(m);
    std::free(window);
    _HttpCloseSocket(slot);
    return;
  }
  std::snprintf(m->boundary, sizeof m->boundary, "--%.*s", static_cast<int>(length), b);
  // From the second CR LF of the header's end on: the body's first boundary, like every
  // later one, follows a CR LF.
  int from = static_cast<int>(end - text) + 2;
  int keep = std::min(slot->iDataLength - from, kHttpWindow);
  std::memcpy(window, slot->pucData + from, static_cast<size_t>(keep));
  std::free(slot->pucData);
  slot->pucData = window;
  slot->iBufferSize = kHttpWindow;
  slot->iDataLength = 0;
  m->iWriteLocation = keep;
  slot->pxMultipartInfo = m;
  parse_window(slot);  // what has come already need not wait for more
}

void _HttpProcessMultipartPost(HttpSocket* slot) {
  if (slot == nullptr || slot->pxMultipartInfo == nullptr) {
    if (slot != nullptr) _HttpCloseSocket(slot);
    return;
  }
  HttpMultipartInfo* m = slot->pxMultipartInfo;
  errno = 0;
  ssize_t n = sock_Recv(slot->iSocket, slot->pucData + m->iWriteLocation,
                        static_cast<size_t>(kHttpWindow - m->iWriteLocation), 0);
  if ((n < 0 && errno == ESHUTDOWN) || (n == 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    HTTP_TRACE("Socket closed by peer\r\n");
    _HttpCloseSocket(slot);
    return;
  }
  if (n > 0) {
    slot->dwIdleDeadline = http_now() + kHttpIdleSeconds;
    m->iWriteLocation += static_cast<int32_t>(n);
  }
  parse_window(slot);
}

const uint8_t* HttpFindCrlfToken(const uint8_t* buffer, int length, const char* token) {
  int n = static_cast<int>(std::strlen(token));
  for (int i = 0; i <= length - n - 2; ++i)
    if (buffer[i] == '\r' && buffer[i + 1] == '\n' && std::memcmp(buffer + i + 2, token, static_cast<size_t>(n)) == 0)
      return buffer + i;
  return nullptr;
}

int HttpGetDispositionFileName(const char* text, char* out, size_t out_size) {
  const char* end = std::strstr(text, "\r\n");
  if (end == nullptr) end = text + std::strlen(text);
  const char* start = end;
  while (start > text && start[-1] != '\\') --start;
  if (*start == '"' && start < end) ++start;
  size_t n = static_cast<size_t>(end - start);
  if (out_size == 0) return 0;
  size_t copied = std::min(n, out_size - 1);
  std::memcpy(out, start, copied);
  out[copied] = '\0';
  if (n == 0 || n > kHttpNameMax || copied < n) return 0;
  if (std::memchr(start, '.', n) == nullptr || std::memchr(start, '/', n) != nullptr) return 0;
  if (std::strstr(out, "..") != nullptr) return 0;
  return 1;
}
