// fuzz-libs: voicemail link linkstack vapi platform board
// The call server's mail order (173), sender settings (174) and backup order (170) over
// any body, on an empty store: no element is read beyond the body, every accepted job
// holds terminated texts without control characters, and its sender is clean.
// Input: byte 0 chooses the order (mod 3), the rest is the body.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link/control/link_state.h"
#include "platform/boardfs.h"
#include "tests/fuzz/fuzz_root.h"
#include "voicemail/vm_backup.h"
#include "voicemail/vm_mail.h"
#include "voicemail/voicemail.h"

namespace {

int32_t no_send(uint8_t, uint8_t, uint16_t, const uint8_t*) { return 0; }

bool setup() {
  fuzz_make_board_root("mail_orders");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  vm_install_hooks();
  g_vm_report_send = no_send;
  g_local_ip = inet_addr("10.10.10.246");
  g_netmask = inet_addr("255.255.255.0");
  bfs_mkdir("/mnt/nand1", 0775);
  bfs_mkdir("/mnt/nand1/msg", 0775);
  bfs_mkdir("/mnt/nand2", 0775);
  spbackup_init_sessions();
  return true;
}

bool clean(const char* s, size_t size) {
  size_t n = strnlen(s, size);
  if (n == size) return false;
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1 || size > 1024) return 0;
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> body(new uint8_t[n ? n : 1]);  // exactly the body
  std::memcpy(body.get(), data + 1, n);
  uint16_t len = static_cast<uint16_t>(n);
  switch (data[0] % 3) {
    case 0: {
      ums_request_mail(0, body.get(), len);
      const UmsSlot& s = g_ums_slots[0];
      if (s.state == SUMS_READY) {
        if (!clean(s.recipient, sizeof s.recipient) || !clean(s.cli, sizeof s.cli) || strlen(s.recipient) < 2 ||
            std::strpbrk(s.recipient, "<>") != nullptr)
          std::abort();
      }
      ums_clear_slot(0);
      break;
    }
    case 1: {
      ums_set_sender(0, body.get(), len);
      char email[kSenderText], domain[kSenderText];
      ums_get_sender(email, domain);
      if (!clean(email, sizeof email) || !clean(domain, sizeof domain)) std::abort();
      break;
    }
    default:
      spbackup_request(0, body.get(), len);
      if (g_spbackup_jobs[0].cstate != 0) std::abort();  // the store is empty
      break;
  }
  return 0;
}
