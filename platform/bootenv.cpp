// The boot environment until its device lands: every call fails.
#include "platform/bootenv.h"

#include "platform/trace.h"

int bootenv_dev_open() {
  TracePrintf("BootEnv device file open fail! err=%d\r\n", -1);
  return -1;
}

int GetLocalNetInfo() {
  TracePrintf("IOCTL_GET_IP fail!\r\n");
  return -1;
}

int bootenv_set_net(uint32_t, uint32_t, uint32_t) { return -1; }

int bootenv_set_server_ip(uint32_t) { return -1; }
