// Replies of an FTP server read as RFC 959 has them: a reply is one line "ddd text",
// or lines from "ddd-text" to a last line "ddd text"; several replies may come in one
// read, and one reply over several reads. Used by the FTP clients over a non-blocking
// control socket.
#pragma once

#include <cstddef>

constexpr size_t kFtpReplyBuffer = 512;   // bytes of unread reply text kept

struct FtpReplyReader {
  char text[kFtpReplyBuffer + 1];
  size_t length;
  bool skipping;   // dropping an over-long line up to its end

  void clear();
  // Where received bytes go, and how many fit.
  char* room() { return text + length; }
  size_t room_size() const { return kFtpReplyBuffer - length; }
  // Accounts `n` bytes written at room().
  void added(size_t n);
  // The next whole reply: its code (three digits), with its last line copied to `line`
  // (at most `size` - 1 characters, no line end); -1 while none is complete. A line
  // longer than the buffer is dropped.
  int next(char* line, size_t size);
};

// The second word of a reply line ("150 1048576 bytes" gives "1048576") into `out`
// (at most `size` - 1 characters); "" when there is none.
void ftp_reply_word(const char* line, char* out, size_t size);
