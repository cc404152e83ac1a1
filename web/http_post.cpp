// Url-encoded form posts: the request read whole into the request buffer, its fields
// handed to the post callback, the result acted on, the client redirected.
#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/http.h"
#include "web/http_trace.h"

namespace {

// The decimal number after "Content-Length:" as atoi reads it; false when the header is
// missing or the number does not fit an int (as if missing).
bool content_length(const char* text, long* length) {
  const char* p = HttpStrStrNoCase(text, "Content-Length:");
  if (p == nullptr) return false;
  p += std::strlen("Content-Length:");
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  long value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return false;
  }
  *length = negative ? -value : value;
  return true;
}

// Offset of the body: after the first empty line, each line ending at its first CR or
// LF and followed by two bytes; -1 while the header has not all come.
int body_offset(const uint8_t* data, int n) {
  for (int off = 0; off < n;) {
    int end = off;
    while (end < n && data[end] != '\r' && data[end] != '\n') ++end;
    if (end >= n) return -1;
    if (end == off) return off + 2 <= n ? off + 2 : -1;
    off = end + 2;
  }
  return -1;
}

void ip_text(uint32_t address, char* out, size_t size) {
  struct in_addr a {};
  a.s_addr = htonl(address);
  if (inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(size)) == nullptr) out[0] = '\0';
}

}  // namespace

void _HttpProcessPost(HttpSocket* slot) {
  slot->pucData[slot->iDataLength] = '\0';
  const char* text = reinterpret_cast<const char*>(slot->pucData);
  long length = -1;
  if (content_length(text, &length)) g_iContentLength = static_cast<int32_t>(length - kHttpContentLengthBias);
  if (length <= 0) return;  // waits: ends at the request-size limit or when idle
  if (HttpStrStrNoCase(text, "multipart/form-data") != nullptr) {
    http_multipart_start(slot);
    return;
  }
  int body = body_offset(slot->pucData, slot->iDataLength);
  int received = body < 0 ? 0 : slot->iDataLength - body;
  if (body < 0 || received < length) {
    HTTP_TRACE("Http POST on socket %d waiting for additional data (%d of %d recvd)\r\n", slot->iSocket, received,
               static_cast<int>(length));
    return;
  }
  _HttpProcessPostVars(slot, body, static_cast<int>(length));
}

void _HttpProcessPostVars(HttpSocket* slot, int iContentOffset, int iContentLength) {
  bool signed_in = _HttpCheckAuthentication(slot);
  if (iContentOffset < 0 || iContentLength < 0 || iContentOffset + iContentLength > slot->iDataLength) {
    _HttpCloseSocket(slot);
    return;
  }
  if (g_pfnPost.load() == nullptr) {
    _HttpRedirect(slot, "/");
    return;
  }
  char* p = reinterpret_cast<char*>(slot->pucData) + iContentOffset;
  p[iContentLength] = '\0';
  HttpPostVars vars{};
  for (int taken = 0; taken < kHttpPostPairs; ++taken) {
    char* eq = std::strchr(p, '=');
    if (eq == nullptr) break;
    *eq = '\0';
    char* name = p;
    char* value = eq + 1;
    char* amp = std::strchr(value, '&');
    if (amp != nullptr) *amp = '\0';
    if (!signed_in && name[0] != '.') {
      HTTP_TRACE("Http POST var [%s]=[%s] skipped - not authenticated\r\n", name, http_trace_value(name, value));
    } else {
      HttpUrlDecode(value);
      vars.pairs[vars.count].name = name;
      vars.pairs[vars.count].value = value;
      ++vars.count;
    }
    if (amp == nullptr) break;
    p = amp + 1;
  }
  _HttpNotifyPostVars(slot, &vars, nullptr);
}

void _HttpNotifyPostVars(HttpSocket* slot, HttpPostVars* vars, const char* page) {
  int rc = kHttpPostNothing;
  if (page != nullptr) {
    std::snprintf(vars->page, sizeof vars->page, "%s", page);
  } else if (vars->count > 0) {
    HttpPostCallback cb = g_pfnPost.load();
    rc = cb != nullptr ? cb(slot, vars) : kHttpPostNothing;
    if (rc < kHttpPostNothing || rc > kHttpPostSendFile) rc = kHttpPostNothing;
    char peer[INET_ADDRSTRLEN];
    switch (rc) {
      case kHttpPostSignedIn:
        g_dwAuthenticatedNode = http_peer_address(slot);
        g_dwAuthenticationExpirationTime = http_now() + HTTPAUTHTIMEOUT;
        ip_text(g_dwAuthenticatedNode, peer, sizeof peer);
        HTTP_TRACE("Http authenticated node %s\r\n", peer);
        break;
      case kHttpPostSignInRefused:
        ip_text(http_peer_address(slot), peer, sizeof peer);
        HTTP_TRACE("Http authentication fail! (%s NOT authenticated)\r\n", peer);
        g_dwAuthenticatedNode = 0;
        break;
      case kHttpPostSignInOn:
        HTTP_TRACE("Http authentication on\r\n");
        g_bAuthenticationEnabled = 1;
        break;
      case kHttpPostSignInOff:
        HTTP_TRACE("Http authentication off\r\n");
        g_bAuthenticationEnabled = 0;
        break;
      default:
        break;
    }
  }
  if (rc == kHttpPostSendFile) {
    // The callback opened the answer in iFile: sent as HTM, as it stands.
    std::free(slot->pucData);
    slot->pucData = nullptr;
    slot->iDataLength = slot->iBufferSize = 0;
    slot->iFileType = HTTPFILETYPE_HTM;
    slot->bRawDataSend = slot->bHeaderSent = slot->bSubstitute = 0;
    slot->hssState = HTTPSOCKETSTATE_SENDING;
    slot->dwIdleDeadline = http_now() + kHttpIdleSeconds;
    return;
  }
  char target[kHttpPostPage];
  std::snprintf(target, sizeof target, "%.*s", static_cast<int>(sizeof vars->page - 1), vars->page);
  _HttpRedirect(slot, target[0] != '\0' ? target : "/");
}
