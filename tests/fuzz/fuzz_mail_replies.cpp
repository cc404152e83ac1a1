// fuzz-libs: voicemail link linkstack vapi platform board
// The SMTP and FTP reply readers and the 227 port parser over any server text: no read
// beyond the text, and a code is a three-digit number or -1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "voicemail/vm_backup.h"
#include "voicemail/vm_mail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);  // not terminated: the SMTP reader takes a length
  std::memcpy(exact.get(), data, size);
  size_t used = 0;
  int code = smtp_reply_code(exact.get(), size, &used);
  if (code != -1 && (code < 0 || code > 999 || used == 0 || used > size)) std::abort();
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = 0;
  int f = ftp_reply_code(text.get());
  if (f != -1 && (f < 0 || f > 999)) std::abort();
  (void)spbackup_parse_pasv_port(text.get());
  return 0;
}
