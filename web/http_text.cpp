// Text helpers of the web server: request tokens, case-insensitive search, URL
// decoding, file types and the "$$NAME$$" substitution.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "web/http.h"
#include "web/http_trace.h"

// These helpers work on text in place: they cut a request line into tokens, search it, decode URL
// escapes, judge file names and replace "$$NAME$$" marks in page data. Tokens are counted from 1
// and returned as a start and a length, without a terminator. Substitution asks the registered
// callback for each value and may hold back a tail that could be half a mark. Its caller must
// present those bytes again with the data that follows.
int HttpGetToken(const char* text, int n, const char** start) {
  const char* p = text;
  for (int i = 1;; ++i) {
    while (*p == ' ' || *p == '?') ++p;
    const char* s = p;
    while (*p != '\0' && *p != ' ' && *p != '?') ++p;
    if (*p == '\0') return -1;  // a run that ends the text is no token
    if (i == n) {
      if (start != nullptr) *start = s;
      return static_cast<int>(p - s);
    }
  }
}

// An empty needle finds nothing, unlike strstr, which would return the haystack.
const char* HttpStrStrNoCase(const char* haystack, const char* needle) {
  size_t n = std::strlen(needle);
  if (n == 0) return nullptr;
  for (const char* h = haystack; *h != '\0'; ++h) {
    size_t i = 0;
    while (i < n && h[i] != '\0' &&
           std::toupper(static_cast<unsigned char>(h[i])) == std::toupper(static_cast<unsigned char>(needle[i])))
      ++i;
    if (i == n) return h;
    // The text ended inside a partial match, and the remaining suffixes are shorter still, so none
    // can match.
    if (h[i] == '\0') return nullptr;
  }
  return nullptr;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Other characters count as zero, so "%G1" decodes to 1.
  return 0;
}

}  // namespace

// "%2F" gives 2 << 4 | 15 = 47, the slash. 0 means no complete escape, but "%00" gives it as well.
int _HttpDecodeCharacter(const char* text) {
  if (text[0] != '%' || text[1] == '\0' || text[2] == '\0') return 0;
  return hex_digit(text[1]) << 4 | hex_digit(text[2]);
}

// Decoding in place works because each step writes one byte for one or three read, so the output
// never overtakes the input.
void HttpUrlDecode(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (*in == '+') {
      *out++ = ' ';
      ++in;
    } else if (*in == '%') {
      if (in[1] == '\0' || in[2] == '\0') break;  // a cut escape ends the text
      *out++ = static_cast<char>(_HttpDecodeCharacter(in));
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

int http_file_type(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return -1;
  const char* ext = dot + 1;
  // Only the first `compared` letters count, without regard to case, so "page.html" is typed as
  // HTM.
  static const struct {
    const char* ext;
    size_t compared;
    int type;
  } kTypes[] = {{"HTM", 3, HTTPFILETYPE_HTM}, {"GIF", 3, HTTPFILETYPE_GIF}, {"JPG", 3, HTTPFILETYPE_JPG},
                {"PNG", 3, HTTPFILETYPE_PNG}, {"JS", 2, HTTPFILETYPE_JS},   {"CSS", 3, HTTPFILETYPE_CSS},
                {"WAV", 3, HTTPFILETYPE_WAV}, {"ROM", 3, HTTPFILETYPE_ROM}};
  for (const auto& t : kTypes)
    if (strncasecmp(ext, t.ext, t.compared) == 0) return t.type;
  return -1;
}

bool http_name_servable(const char* name) {
  if (std::strchr(name, '.') == nullptr || http_file_type(name) < 0) return false;
  // Keeps the name to a single directory entry: no separators and no step to a parent.
  if (std::strchr(name, '/') != nullptr || std::strstr(name, "..") != nullptr) return false;
  if (std::strlen(name) > kHttpNameMax) return false;
  if (http_file_type(name) == HTTPFILETYPE_WAV &&
      static_cast<size_t>(std::strchr(name, '.') - name) > kHttpWavBaseMax)
    return false;
  return true;
}

const char* http_trace_value(const char* name, const char* value) {
  if (name != nullptr && (strcasecmp(name, ".PASSWORD") == 0 || strcasecmp(name, "NEWPASSWORD") == 0))
    return "********";
  return value;
}

namespace {

// Position of the first "$$" in data[from, end), or -1.
int find_mark(const uint8_t* data, int from, int end) {
  for (int i = from; i + 1 < end; ++i)
    if (data[i] == '$' && data[i + 1] == '$') return i;
  return -1;
}

}  // namespace

int _HttpSubstVariables(uint8_t* data, int iLength, int iMaxLength, int* used, int* budget) {
  HttpSubstCallback cb = g_pfnSubst.load();
  // At least one byte must be spare for the terminator; otherwise the data passes through
  // unsubstituted and counts as fully used.
  if (cb == nullptr || iLength < 0 || iMaxLength <= iLength) {
    *used = iLength;
    return iLength;
  }
  int len = iLength;
  data[len] = '\0';
  HTTP_TRACE("_SubstVariables input len %d\r\n", iLength);
  int pos = 0;
  int left_over = -1;  // first byte of the text kept for the next call
  for (;;) {
    int open = find_mark(data, pos, len);
    if (open < 0) break;
    int close = find_mark(data, open + 2, len);
    if (close < 0) {
      HTTP_TRACE("No matching $$ found (partial=%s)\r\n", reinterpret_cast<char*>(data + open));
      left_over = open;
      break;
    }
    HttpSubstVar var{};
    var.name = reinterpret_cast<char*>(data + open + 2);
    // The callback needs the name as a string, so the closing mark is cut for the call and then
    // restored, keeping the data intact if the mark stays.
    data[close] = '\0';
    int rc = cb(&var);
    data[close] = '$';
    if (rc < 0) {
      data[close] = '\0';
      HTTP_TRACE("Variable lookup for %s failed\r\n", var.name);
      data[close] = '$';
      // An unknown name stays in the page as written. Skipping both marks keeps the closing one
      // from being read as an opening.
      pos = close + 2;
      continue;
    }
    int mark = close + 2 - open;
    int vlen = static_cast<int>(strnlen(var.value, kHttpSubstValue - 1));
    // "$$AB$$" takes 6 bytes, so a 20-byte value grows the text by 14; with a budget of 10 it is
    // cut to 16. A value shorter than its mark gives budget back.
    if (budget != nullptr && vlen - mark > *budget) vlen = mark + *budget;  // what the margin still holds
    int growth = vlen - mark;
    data[close] = '\0';
    HTTP_TRACE("Http subst [%s] = [%.*s]\r\n", var.name, vlen, var.value);
    data[close] = '$';
    // With 90 bytes, growth of 9 and a limit of 100, 90 + 1 + 9 reaches the limit, and the whole
    // mark is held for the next call.
    if (len + 1 + growth >= iMaxLength) {
      HTTP_TRACE("Exceeded buffer length\r\n");
      left_over = open;
      break;
    }
    // The tail moves first, or a value longer than its mark would overwrite it.
    std::memmove(data + open + vlen, data + close + 2, static_cast<size_t>(len - (close + 2)));
    std::memcpy(data + open, var.value, static_cast<size_t>(vlen));
    len += growth;
    data[len] = '\0';
    if (budget != nullptr) *budget -= growth;
    pos = open + vlen;  // a value is never scanned itself
  }
  // A final '$' may be half of a mark split between calls. The test against pos leaves out one
  // that ends a substituted value.
  if (left_over < 0 && len > pos && data[len - 1] == '$') {
    HTTP_TRACE("Last char maybe a single $\r\n");
    left_over = len - 1;
  }
  // The held tail is untouched input, so it counts the same on both sides: 100 bytes in, grown to
  // 110 with 105 ready, holds 5 and has used 95.
  if (left_over < 0) left_over = len;
  *used = iLength - (len - left_over);
  HTTP_TRACE("_HttpSubst in=%d, out=%d, used=%d\r\n", iLength, left_over, *used);
  return left_over;
}
