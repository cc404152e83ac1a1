// The board's web server: HTTP/1.0 on TCP port 80, one thread, four connection slots
// (slot 0 listens), one request per connection. GET answers a file of "/home/http"
// (HTM and JS with "$$NAME$$" substitution), a page made in memory or a system greeting
// as a WAV file; POST hands form fields to the post callback and streams multipart
// uploads to the upload callback. Pages that need it are guarded by a sign-in bound to
// one client address. Every answer is "HTTP/1.0 200 OK"; a request that cannot be
// served is answered by closing the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "web/web_opt.h"

enum HttpSocketState {
  HTTPSOCKETSTATE_NOTINUSE = 0,
  HTTPSOCKETSTATE_LISTENING = 1,
  HTTPSOCKETSTATE_SENDING = 2,
  HTTPSOCKETSTATE_RECEIVING = 3,
};

// The answer's type, from the requested name's extension.
enum HttpFileType {
  HTTPFILETYPE_HTM = 0,
  HTTPFILETYPE_GIF = 1,
  HTTPFILETYPE_JPG = 2,
  HTTPFILETYPE_PNG = 3,
  HTTPFILETYPE_JS = 4,
  HTTPFILETYPE_CSS = 5,
  HTTPFILETYPE_WAV = 6,
  HTTPFILETYPE_ROM = 7,
};

struct HttpMultipartInfo;

// One connection slot; a free slot is all zero. Owned by the server thread alone.
struct HttpSocket {
  int32_t iSocket;            // descriptor; 0 in a free slot
  int32_t hssState;           // HttpSocketState
  uint32_t dwIdleDeadline;    // second of the monotonic clock after which the slot is idle
  uint8_t* pucData;           // request, file chunk, raw answer or multipart window
  int32_t iDataLength;        // valid bytes in pucData
  int32_t iBufferSize;        // allocated size of pucData
  int32_t iExpansionLeft;     // bytes still owed to a substituted file's declared length
  int32_t iFile;              // file being sent; 0 or negative: none
  int32_t iFileType;          // HttpFileType of the answer
  uint8_t bSubstitute;        // "$$" substitution applies to the file being sent
  uint8_t bHeaderSent;        // the response header has gone out
  uint8_t bRawDataSend;       // the answer is pucData, not a file
  HttpMultipartInfo* pxMultipartInfo;  // state of a multipart post; NULL when none
  uint8_t bDownloading;       // this connection started the running transfer
  uint8_t bWavHeaderSent;     // a greeting download's WAV header has gone out
  int32_t iWavDataLength;     // size of the greeting behind that header
  char szRemoveOnClose[kHttpPathSize];  // file removed when the slot closes; "" none
};

// The argument of the substitution callback.
struct HttpSubstVar {
  const char* name;               // text between the two "$$" marks
  char value[kHttpSubstValue];    // filled by the callback
};

// Form fields handed to the post callback, in the order received.
struct HttpPostPair {
  char* name;
  char* value;
};
struct HttpPostVars {
  HttpPostPair pairs[kHttpPostPairs];
  int32_t count;
  char page[kHttpPostPage];       // page to redirect to afterwards; "" means "/"
};

// The state of one multipart post, from the end of its request header to its end. The
// window is the slot's pucData (kHttpWindow bytes; zero beyond iWriteLocation).
struct HttpMultipartInfo {
  char boundary[kHttpBoundary];   // "--" and the request header's boundary value
  uint8_t flags;                  // piece flags of the next upload call
  int32_t iWriteLocation;         // valid bytes in the window
  HttpPostVars vars;              // fields so far; names and values owned here
  char* file_name;                // file part being streamed (owned); NULL when none
  char page[kHttpMultipartPage];  // page chosen for the end; "" none
  int32_t has_type;               // 1 once "RKUPT_UPLOAD" came
  int32_t upload_type;            // its number
};

// Piece flags of the upload callback.
constexpr uint8_t kHttpPieceFirst = 0x01;
constexpr uint8_t kHttpPieceLast = 0x02;

// Substitution: the value of a name, >= 0, or negative when the name is unknown.
using HttpSubstCallback = int (*)(HttpSubstVar* var);
// Post: a post result (0 to 5, below) for the fields of a form.
using HttpPostCallback = int (*)(HttpSocket* slot, HttpPostVars* vars);
// Upload: one piece of a file part; an upload result for the last piece.
using HttpFileUploadCallback = int (*)(int has_type, int upload_type, const char* file_name,
                                       uint8_t flags, const uint8_t* data, int length);

// The callbacks in use; the defaults are the board's pages and upload engine.
extern std::atomic<HttpSubstCallback> g_pfnSubst;
extern std::atomic<HttpPostCallback> g_pfnPost;
extern std::atomic<HttpFileUploadCallback> g_pfnFileUpload;

// Post results.
constexpr int kHttpPostNothing = 0;      // redirect
constexpr int kHttpPostSignedIn = 1;     // the peer is signed in
constexpr int kHttpPostSignInRefused = 2;
constexpr int kHttpPostSignInOn = 3;
constexpr int kHttpPostSignInOff = 4;
constexpr int kHttpPostSendFile = 5;     // the callback opened the answer in the slot's iFile

// Sign-in state: written on the server thread (and by the console, which clears the
// credential), read anywhere.
extern std::atomic<uint8_t> g_bAuthenticationEnabled;          // sign-in required
extern std::atomic<uint32_t> g_dwAuthenticatedNode;            // signed-in IPv4 address (host order); 0 none
extern std::atomic<uint32_t> g_dwAuthenticationExpirationTime; // second at which the sign-in lapses
extern std::atomic<int32_t> g_iContentLength;                  // latest posted length less 15

// ---- Calls of other subsystems and of the pages ----
int HttpWebserverStart();                              // starts "_HttpThread" unless running; the running flag
int HttpWebserverStop();                               // stops and joins it; 0
HttpSubstCallback HttpSubstRegister(HttpSubstCallback cb);        // the previous one
HttpPostCallback HttpPostRegister(HttpPostCallback cb);           // the previous one
HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb);  // the previous one
uint32_t HttpSetSocketRcvBuf(uint32_t size);           // receive buffer of accepted sockets (low 16 bits)
uint32_t http_now();                                   // the server's second, of the monotonic clock

// ---- Text helpers ----
int HttpGetToken(const char* text, int n, const char** start);   // length of token n (from 1), or -1
const char* HttpStrStrNoCase(const char* haystack, const char* needle);  // or NULL
void HttpUrlDecode(char* text);                        // in place
int _HttpDecodeCharacter(const char* text);            // byte of "%XX" at text
// Substitutes "$$NAME$$" in data[0..iLength) within iMaxLength bytes; returns the new
// length, sets *used to the input bytes consumed. A value is cut so that the text grows
// by at most *budget bytes over the whole call (NULL: no limit); *budget is lowered by
// the growth.
int _HttpSubstVariables(uint8_t* data, int iLength, int iMaxLength, int* used, int* budget = nullptr);
int http_file_type(const char* name);                  // HttpFileType of a name, -1 unknown
bool http_name_servable(const char* name);             // a name the GET rules serve

// ---- The server's steps (server thread) ----
void* _HttpThread(void* arg);
int _HttpAcceptSocket(HttpSocket* listen, HttpSocket* slot, bool readable, bool writable);
void _HttpProcessSocket(HttpSocket* slot, bool readable, bool writable);
void _HttpCloseSocket(HttpSocket* slot);
bool _HttpCheckAuthentication(HttpSocket* slot);       // signed in (prolonged) or sign-in off
bool http_signed_in(const HttpSocket* slot);           // the same without prolonging
uint32_t http_peer_address(const HttpSocket* slot);    // IPv4 peer, host order; 0 none
void _HttpStartSendFile(HttpSocket* slot, const char* name);
void _HttpSendFileChunk(HttpSocket* slot);
int _HttpLoadFileChunk(HttpSocket* slot, int iChunkBufferSize);
void _HttpSendRawDataChunk(HttpSocket* slot);
void _HttpRedirect(HttpSocket* slot, const char* page);
int HttpDrainSocket(int socket);                       // 1 drained, 0 gave up

// ---- Form posts and uploads (server thread) ----
void _HttpProcessPost(HttpSocket* slot);
void _HttpProcessPostVars(HttpSocket* slot, int iContentOffset, int iContentLength);
void _HttpNotifyPostVars(HttpSocket* slot, HttpPostVars* vars, const char* page);
void http_multipart_start(HttpSocket* slot);           // a multipart request's header: the window takes over
void _HttpProcessMultipartPost(HttpSocket* slot);
void http_multipart_free(HttpSocket* slot);            // releases the multipart state
const uint8_t* HttpFindCrlfToken(const uint8_t* buffer, int length, const char* token);
int HttpGetDispositionFileName(const char* text, char* out, size_t out_size);  // 1 valid
