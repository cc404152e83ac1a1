// FTP reply reader.
#include "voicemail/vm_ftp_reply.h"

#include <cstdio>
#include <cstring>

#include "voicemail/vm_mail.h"

void FtpReplyReader::clear() {
  length = 0;
  skipping = false;
  text[0] = '\0';
}

void FtpReplyReader::added(size_t n) {
  if (n > room_size()) n = room_size();
  if (skipping) {
    // The rest of an over-long line: drop it up to its end.
    const void* nl = std::memchr(text + length, '\n', n);
    if (nl == nullptr) return;
    size_t from = static_cast<size_t>(static_cast<const char*>(nl) - (text + length)) + 1;
    std::memmove(text + length, text + length + from, n - from);
    n -= from;
    skipping = false;
  }
  length += n;
  text[length] = '\0';
}

int FtpReplyReader::next(char* line, size_t size) {
  size_t used = 0;
  int code = smtp_reply_code(text, length, &used);
  if (code < 0) {
    if (length < kFtpReplyBuffer) return -1;
    // Full without a whole reply: the lines before the last line end are only the
    // continuation of a long reply, whose last line carries the code; a single line
    // that fills the buffer is dropped whole.
    const char* last = nullptr;
    for (size_t i = length; i > 0; --i)
      if (text[i - 1] == '\n') {
        last = text + i;
        break;
      }
    size_t keep = last != nullptr ? length - static_cast<size_t>(last - text) : 0;
    if (last == nullptr) skipping = true;
    std::memmove(text, text + length - keep, keep);
    length = keep;
    text[length] = '\0';
    return -1;
  }
  // The reply's last line: from after the line end before `used`'s own, to it.
  size_t end = used - 1;  // the '\n'
  size_t start = end;
  while (start > 0 && text[start - 1] != '\n') --start;
  size_t n = end - start;
  if (n > 0 && text[start + n - 1] == '\r') --n;
  if (size > 0) {
    size_t c = n < size - 1 ? n : size - 1;
    std::memcpy(line, text + start, c);
    line[c] = '\0';
  }
  std::memmove(text, text + used, length - used);
  length -= used;
  text[length] = '\0';
  return code;
}

void ftp_reply_word(const char* line, char* out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  const char* p = line;
  while (*p != '\0' && *p != ' ') ++p;
  while (*p == ' ') ++p;
  size_t n = std::strcspn(p, " \r\n");
  if (n >= size) n = size - 1;
  std::memcpy(out, p, n);
  out[n] = '\0';
}
