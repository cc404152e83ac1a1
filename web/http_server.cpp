// The web server's thread: the listening slot, accepting, reading requests, the idle
// and sign-in deadlines, and closing. Every slot is the server thread's alone.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/boardfs.h"
#include "platform/config.h"
#include "platform/seam.h"
#include "platform/sock.h"
#include "platform/systhread.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"
#include "web/http.h"
#include "web/http_trace.h"
#include "web/web.h"
#include "web/web_pages.h"

// One thread owns the listener and each connection, and moves them all forward from a single
// select loop. Slot 0 holds the listener; a connection is accepted into a free slot, gathers its
// request there, is answered from there, and is zeroed on closing, which frees the slot again.
// Starting and stopping happen on another thread, which reaches the loop through atomic flags and
// a join. Sign-in is one remembered peer address with one expiry time, renewed by checked requests
// and cleared by the loop.
std::atomic<uint8_t> g_bAuthenticationEnabled{0};
std::atomic<uint32_t> g_dwAuthenticatedNode{0};
std::atomic<uint32_t> g_dwAuthenticationExpirationTime{0};
std::atomic<int32_t> g_iContentLength{0};

std::atomic<HttpSubstCallback> g_pfnSubst{DefaultWebSubstCallback};
std::atomic<HttpPostCallback> g_pfnPost{DefaultWebPostCallback};
std::atomic<HttpFileUploadCallback> g_pfnFileUpload{DefaultWebFileUploadCallback};

namespace {

std::atomic<int> g_bWebServerRunning{0};
std::atomic<int> g_bWebServerStop{0};
std::atomic<uint32_t> g_dwHttpRcvBufSize{0};
struct timeval g_tvWebServerStart;
pthread_t g_http_thread;
bool g_http_joinable = false;  // started and not yet joined; the starter's thread only

uint32_t deadline() { return http_now() + kHttpIdleSeconds; }

// A null callback is refused and the current one returned, so registration can't leave a slot
// empty. Otherwise the previous callback comes back, and a caller can keep it to restore later.
template <class Cb>
Cb register_callback(std::atomic<Cb>& slot, Cb cb, const char* what) {
  if (cb == nullptr) {
    TracePrintf("%s\r\n", what);
    return slot.load();
  }
  return slot.exchange(cb);
}

}  // namespace

// Whole seconds, rounded down: 1,999 ms gives 1. Idle and sign-in deadlines are both kept in this
// unit.
uint32_t http_now() { return static_cast<uint32_t>(sys_MonoMs() / 1000); }

HttpSubstCallback HttpSubstRegister(HttpSubstCallback cb) {
  return register_callback(g_pfnSubst, cb, "pfnSubstCb!=((void *)0)");
}
HttpPostCallback HttpPostRegister(HttpPostCallback cb) {
  return register_callback(g_pfnPost, cb, "pfnPostCb!=((void *)0)");
}
HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb) {
  return register_callback(g_pfnFileUpload, cb, "pfnUploadCb!=((void *)0)");
}

// Only the low 16 bits count: 70000 is stored as 4464, and 65536 as 0, which makes accepting leave
// the system's buffer size alone. Connections already open are not changed.
uint32_t HttpSetSocketRcvBuf(uint32_t size) {
  g_dwHttpRcvBufSize = size & 0xFFFF;
  return g_dwHttpRcvBufSize;
}

int HttpWebserverStart() {
  if (g_bWebServerRunning) {
    HTTP_TRACE("Error: Webserver thread already running\r\n");
  } else {
    g_bWebServerStop = 0;
    // Set before the thread exists, because the thread clears it on its way out. Set afterwards,
    // it could overwrite the clear of a thread that ended at once.
    g_bWebServerRunning = 1;
    _RegisterUploadCallback();
    char pw[199];
    // An empty password switches sign-in off. If the parameter can't be read, the previous setting
    // stays.
    if (ConfigGetParam("$PWVAL", pw, sizeof pw) == kConfigOk) g_bAuthenticationEnabled = pw[0] != '\0';
    // The handle is about to be overwritten, so the finished thread must be joined first or its
    // resources would never be released.
    if (g_http_joinable) pthread_join(g_http_thread, nullptr);  // ended on its own
    int rc = sys_ThreadCreate(&g_http_thread, kHttpThreadStack, kSysThreadDefault, 0, _HttpThread, nullptr, false);
    g_http_joinable = rc == 0;
    if (rc != 0) {
      TracePrintf("Http server thread not started (%d)\r\n", rc);
      g_bWebServerRunning = 0;
    }
  }
  board().get_time_of_day(&g_tvWebServerStart);
  return g_bWebServerRunning;
}

int HttpWebserverStop() {
  HTTP_TRACE("Shutting down web server thread\r\n");
  // Tests joinable, not running: a thread that ended by itself has cleared the running flag but
  // still needs its join.
  if (g_http_joinable) {
    // The loop looks at this flag only between passes, so the join also waits out the current
    // select, any serving under way and the pause.
    g_bWebServerStop = 1;
    pthread_join(g_http_thread, nullptr);
    g_http_joinable = false;
    // The thread clears the flag as it leaves, but one that had ended before the flag was set
    // would leave it standing.
    g_bWebServerStop = 0;
  }
  HTTP_TRACE("Webserver shutdown complete\r\n");
  return 0;
}

// The IPv4 address in host byte order, or 0 for no socket, a failed lookup or another address
// family.
uint32_t http_peer_address(const HttpSocket* slot) {
  struct sockaddr_storage peer {};
  socklen_t len = sizeof peer;
  if (slot->iSocket <= 0 ||
      sock_GetPeerName(slot->iSocket, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0 ||
      peer.ss_family != AF_INET)
    return 0;
  return ntohl(reinterpret_cast<const struct sockaddr_in*>(&peer)->sin_addr.s_addr);
}

bool http_signed_in(const HttpSocket* slot) {
  if (!g_bAuthenticationEnabled) return true;
  uint32_t peer = http_peer_address(slot);
  // The test for 0 matters: the remembered node is 0 while nobody is signed in, so an unknown peer
  // would otherwise match it.
  return peer != 0 && peer == g_dwAuthenticatedNode;
}

// Unlike http_signed_in, a successful check here also pushes the expiry out by a full period.
bool _HttpCheckAuthentication(HttpSocket* slot) {
  if (!g_bAuthenticationEnabled) return true;
  if (http_signed_in(slot)) {
    g_dwAuthenticationExpirationTime = http_now() + HTTPAUTHTIMEOUT;
    return true;
  }
  HTTP_TRACE("bAuthenticated=FALSE\r\n");
  return false;
}

// Returns 1 once a read yields nothing, whether by an empty socket, a close or an error, and 0
// when the read limit is reached first. The pause between reads gives more data time to arrive.
int HttpDrainSocket(int socket) {
  if (socket < 0) return 1;
  static uint8_t discard[kHttpDrainRead];  // the server thread's alone
  for (int reads = 0;;) {
    if (sock_Recv(socket, discard, sizeof discard, 0) <= 0) return 1;
    if (++reads >= kHttpDrainReads) {
      HTTP_TRACE("dummy data count execss\r\n");
      return 0;
    }
    msleep(kHttpDrainPauseMs);
  }
}

void _HttpCloseSocket(HttpSocket* slot) {
  if (slot == nullptr) return;
  if (slot->hssState == HTTPSOCKETSTATE_NOTINUSE) {
    HTTP_TRACE("Warning : closing a http socket (phsSkt=%lx) that is already closed ! \r\n",
               reinterpret_cast<unsigned long>(slot));
    return;
  }
  // Slots start zeroed, so 0 means no file here. The file is closed before the removal below.
  if (slot->iFile > 0) bfs_close(slot->iFile);
  slot->szRemoveOnClose[sizeof slot->szRemoveOnClose - 1] = '\0';
  // Names of three characters or fewer are ignored: "/ab" is left alone, while "/a/b" is removed
  // if it exists.
  if (std::strlen(slot->szRemoveOnClose) > 3 && bfs_access(slot->szRemoveOnClose, F_OK) == 0) {
    HTTP_TRACE("remove file -> %s\r\r\n", slot->szRemoveOnClose);
    bfs_remove(slot->szRemoveOnClose);
  }
  if (slot->iSocket != 0) {
    HTTP_TRACE("Http socket %d closed (phsSkt=%lx)\r\n", slot->iSocket, reinterpret_cast<unsigned long>(slot));
    if (slot->hssState != HTTPSOCKETSTATE_LISTENING) {
      // What the peer sent and we never read would turn the close into a reset.
      uint8_t pending[kHttpChunk];
      // The count is bounded so that a peer that keeps sending can't hold the server thread here.
      for (int i = 0; i < kHttpCloseReads && sock_Recv(slot->iSocket, pending, sizeof pending, 0) > 0; ++i) {
      }
    }
    int flags = sock_Fcntl(slot->iSocket, F_GETFL, 0);
    if (flags >= 0) sock_Fcntl(slot->iSocket, F_SETFL, flags & ~O_NONBLOCK);
    shutdown(slot->iSocket, SHUT_RDWR);
    sock_Close(slot->iSocket);
  }
  HTTP_TRACE("CloseSocket phsSocket->pucData\r\n");
  std::free(slot->pucData);
  http_multipart_free(slot);
  HTTP_TRACE("phsSocket->bDownloading [%d]\r\n", slot->bDownloading);
  // Only the transfer this connection started: another road may have taken the flag since.
  uint8_t mine = slot->bDownloading;
  // If this slot holds 7 and the flag now reads 8, the exchange fails and 8 stays. A failed
  // exchange writes to its first argument, hence the local copy.
  if (mine != 0) g_bDownloading.compare_exchange_strong(mine, 0);
  // Comes last because every release above reads the slot. It also clears the pointers, so nothing
  // can be freed twice through them.
  std::memset(slot, 0, sizeof *slot);
}

// Returns 1 when the free slot has been filled, and 0 with that slot untouched.
int _HttpAcceptSocket(HttpSocket* listen, HttpSocket* slot, bool readable, bool) {
  if (listen->hssState != HTTPSOCKETSTATE_LISTENING || slot->hssState != HTTPSOCKETSTATE_NOTINUSE || !readable)
    return 0;
  struct sockaddr_storage peer {};
  socklen_t len = sizeof peer;
  int fd = sock_Accept(listen->iSocket, reinterpret_cast<struct sockaddr*>(&peer), &len);
  if (fd == 0) sock_Close(fd);  // 0 marks a free slot
  if (fd <= 0) return 0;
  int flags = sock_Fcntl(fd, F_GETFL, 0);
  // The one thread serves all connections, so a read on this socket must return at once, not wait
  // for its peer.
  sock_Fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
  uint32_t rcvbuf = g_dwHttpRcvBufSize;
  if (rcvbuf != 0) {
    int size = static_cast<int>(rcvbuf);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // read_request counts on this: it grows the buffer from a null pointer and zero lengths.
  std::memset(slot, 0, sizeof *slot);
  slot->iSocket = fd;
  slot->hssState = HTTPSOCKETSTATE_RECEIVING;
  slot->dwIdleDeadline = deadline();
  return 1;
}

namespace {

// The request line as far as it has come: GET, POST or a refusal.
void parse_request(HttpSocket* slot) {
  char* text = reinterpret_cast<char*>(slot->pucData);
  const char* start = nullptr;
  // The method must be complete in the text: "GET" without a space or '?' after it closes the
  // connection.
  if (HttpGetToken(text, 1, &start) < 0) {
    HTTP_TRACE("Error! Http unable to decode request\r\n");
    _HttpCloseSocket(slot);
    return;
  }
  if (strncasecmp(text, "GET ", 4) == 0) {
    // A token also ends at '?', so "GET /a.htm?x=1 HTTP/1.1" yields "/a.htm", six characters,
    // without the query.
    int n = HttpGetToken(text, 2, &start);
    if (n < 0) {
      HTTP_TRACE("Error! Http get without a filename\r\n");
      _HttpCloseSocket(slot);
      return;
    }
    char name[kHttpRequestMax];
    // read_request keeps at most kHttpRequestMax bytes of text and "GET " takes four of them, so
    // the name and its terminator fit.
    std::memcpy(name, start, static_cast<size_t>(n));
    name[n] = '\0';
    // One leading slash is dropped; a bare "/" leaves nothing and becomes the index page.
    const char* file = name[0] == '/' ? name + 1 : name;
    if (*file == '\0') file = "index.htm";
    HTTP_TRACE("Http GET for file %s on socket %d\r\n", file, slot->iSocket);
    _HttpStartSendFile(slot, file);
  } else if (strncasecmp(text, "POST ", 5) == 0) {
    _HttpProcessPost(slot);
  } else {
    HTTP_TRACE("Error! Http unknown request %s\r\n", text);
    _HttpCloseSocket(slot);
  }
}

void read_request(HttpSocket* slot) {
  if (slot->iBufferSize + kHttpReadPiece > kHttpRequestMax) {
    HTTP_TRACE("Error! Http max buffer size reached\r\n");
    _HttpCloseSocket(slot);
    return;
  }
  // The extra byte is for the terminator that lets the text be parsed as a string. The result goes
  // to its own variable because a failed realloc leaves the old block allocated, and closing the
  // slot then frees it.
  auto* grown = static_cast<uint8_t*>(std::realloc(slot->pucData, static_cast<size_t>(slot->iBufferSize + kHttpReadPiece + 1)));
  if (grown == nullptr) {
    _HttpCloseSocket(slot);
    return;
  }
  slot->pucData = grown;
  // Grows by a full piece and a byte even if little arrives, so the limit above bounds the number
  // of reads as well as the text.
  slot->iBufferSize += kHttpReadPiece + 1;
  // A peer's orderly close gives 0 without setting errno. A stale EAGAIN would make that peer look
  // merely quiet below.
  errno = 0;
  ssize_t n = sock_Recv(slot->iSocket, slot->pucData + slot->iDataLength, kHttpReadPiece, 0);
  if (n < 0) {
    if (errno == ESHUTDOWN) {
      _HttpCloseSocket(slot);
      return;
    }
    HTTP_TRACE("Socket %d error %d\r\n", slot->iSocket, errno);
    return;
  }
  if (n == 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) _HttpCloseSocket(slot);  // the peer has gone
    return;
  }
  slot->iDataLength += static_cast<int32_t>(n);
  slot->pucData[slot->iDataLength] = '\0';
  HTTP_TRACE("Http read %ld TokLen %d\r\n", static_cast<long>(n),
             HttpGetToken(reinterpret_cast<char*>(slot->pucData), 1, nullptr));
  // Parsing restarts from the beginning of the buffer after each piece, since the text is
  // gathered, not consumed, here.
  parse_request(slot);
}

}  // namespace

void _HttpProcessSocket(HttpSocket* slot, bool readable, bool writable) {
  if (slot == nullptr || slot->hssState == HTTPSOCKETSTATE_NOTINUSE || slot->hssState == HTTPSOCKETSTATE_LISTENING)
    return;
  if (writable && slot->hssState == HTTPSOCKETSTATE_SENDING) {
    if (slot->bRawDataSend)
      _HttpSendRawDataChunk(slot);
    else
      _HttpSendFileChunk(slot);
  } else if (readable && slot->hssState == HTTPSOCKETSTATE_RECEIVING) {
    // Once multipart state exists, further input goes to its own reader and the request size limit
    // no longer applies.
    if (slot->pxMultipartInfo != nullptr)
      _HttpProcessMultipartPost(slot);
    else
      read_request(slot);
  }
}

namespace {

int open_listener() {
  int fd = sock_TcpCreate();
  if (fd < 0) {
    TracePrintf("iListenSocket>=0\r\n");
    return -1;
  }
  int one = 1;
  // Lets a restarted server bind the port while old connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SockAddr any{AF_INET, kHttpPort, INADDR_ANY};
  int flags;
  // The listener is non-blocking because a connection can vanish between select and accept, and
  // accept would then stall every other slot.
  if (sock_Bind(fd, &any) < 0 || (flags = sock_Fcntl(fd, F_GETFL, 0)) < 0 ||
      sock_Fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || sock_Listen(fd, kHttpBacklog) < 0) {
    // Traced before the close, which may change errno.
    TracePrintf("Http listen socket on port %u failed: %s\r\n", kHttpPort, std::strerror(errno));
    sock_Close(fd);
    return -1;
  }
  return fd;
}

// One pass over the slots that select found ready (`polled` holds the descriptor each
// slot was polled with, -1 when it was not).
void serve_ready(HttpSocket* slots, const int* polled, fd_set* rd, fd_set* wr) {
  uint32_t now = http_now();
  for (int i = 0; i < kHttpSlots; ++i) {
    HttpSocket* s = &slots[i];
    if (s->hssState == HTTPSOCKETSTATE_NOTINUSE) continue;
    // A connection accepted earlier in this pass has -1 here, so it waits for the next select and
    // is not judged by bits that were never its own.
    bool r = polled[i] >= 0 && s->iSocket == polled[i] && FD_ISSET(polled[i], rd);
    bool w = polled[i] >= 0 && s->iSocket == polled[i] && FD_ISSET(polled[i], wr);
    if (r || w) {
      if (s->hssState == HTTPSOCKETSTATE_LISTENING) {
        // Takes one connection per pass. With no free slot, it stays in the listen queue and
        // select reports it again.
        for (int j = 1; j < kHttpSlots; ++j)
          if (slots[j].hssState == HTTPSOCKETSTATE_NOTINUSE) {
            _HttpAcceptSocket(s, &slots[j], r, w);
            break;
          }
      } else {
        _HttpProcessSocket(s, r, w);
      }
    }
    // The listener is exempt, as its deadline stays 0. The comparison is strict: a deadline of 130
    // has passed at 131. The state is tested again because serving may have closed the slot.
    if (i != 0 && s->hssState != HTTPSOCKETSTATE_NOTINUSE && s->dwIdleDeadline < now) {
      HTTP_TRACE("Http socket timeout expired\r\n");
      _HttpCloseSocket(s);
    }
    // Node 0 stands for nobody signed in, so testing it also keeps the trace to one per expiry.
    if (g_dwAuthenticationExpirationTime < now && g_bAuthenticationEnabled && g_dwAuthenticatedNode != 0) {
      g_dwAuthenticatedNode = 0;
      HTTP_TRACE("Authentication period timeout. Peer no longer authenticated.\r\n");
    }
  }
}

}  // namespace

void* _HttpThread(void*) {
  thread_register("_HttpThread");
  HTTP_TRACE("Http server thread started\r\n");
  HttpSocket slots[kHttpSlots];
  std::memset(slots, 0, sizeof slots);
  int listener = open_listener();
  // Without a listener the loop is skipped and the flags are cleared at the end, so a later start
  // can try again.
  if (listener >= 0) {
    slots[0].iSocket = listener;
    slots[0].hssState = HTTPSOCKETSTATE_LISTENING;
    HTTP_TRACE("Http listen socket %d opened\r\n", listener);
  }
  while (listener >= 0 && !g_bWebServerStop) {
    fd_set rd, wr;
    // Select overwrites both sets, so they are rebuilt on each pass.
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    int polled[kHttpSlots];
    int top = -1;
    for (int i = 0; i < kHttpSlots; ++i) {
      polled[i] = -1;
      const HttpSocket& s = slots[i];
      // FD_SET beyond FD_SETSIZE would write outside the set. A skipped slot keeps -1 and is not
      // served.
      if (s.hssState == HTTPSOCKETSTATE_NOTINUSE || s.iSocket < 0 || s.iSocket >= FD_SETSIZE) continue;
      // Only sending slots wait for writability; an idle connection is nearly always writable and
      // would wake select at once.
      if (s.hssState == HTTPSOCKETSTATE_SENDING)
        FD_SET(s.iSocket, &wr);
      else
        FD_SET(s.iSocket, &rd);
      polled[i] = s.iSocket;
      if (s.iSocket > top) top = s.iSocket;
    }
    if (sock_Select(top + 1, &rd, &wr, nullptr, kHttpSelectTimeout10ms) > 0) serve_ready(slots, polled, &rd, &wr);
    msleep(kHttpPassPauseMs);
  }
  // The slots live on this thread's stack, so their sockets, files and buffers must be released
  // before it returns. This closes the listener too.
  for (auto& s : slots)
    if (s.hssState != HTTPSOCKETSTATE_NOTINUSE) _HttpCloseSocket(&s);
  g_bWebServerStop = 0;
  // From here a new start is let through; it joins this thread before creating the next.
  g_bWebServerRunning = 0;
  thread_unregister(0);
  return nullptr;
}
