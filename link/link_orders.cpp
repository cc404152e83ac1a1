// The call server's restart orders and its addresses, and the busy check before a
// restart. Main thread.
#include "link/link.h"
#include "link/link_hooks.h"
#include "platform/trace.h"

int link_channels_busy() {
  const LinkVoiceMail& vm = g_link_vm;
  for (uint8_t n = 0; n < kVmChannels; ++n) {
    uint32_t mail = *vm.ums_state(n);
    if (vm.g_chan_conn_id[n] >= 0 || mail != 0) {
      TracePrintf("%d] channel state(%d)(%d)\r\n", n, static_cast<int>(vm.g_chan_conn_id[n]), static_cast<int>(mail));
      return 1;
    }
  }
  for (uint8_t j = 0; j < kSpBackupJobs; ++j) {
    uint32_t state = *vm.spbackup_state(j);
    if (state != 0) {
      TracePrintf("%d] ftp clisock state(%d)\r\n", j, static_cast<int>(state));
      return 1;
    }
  }
  return 0;
}
