// The board's boot-environment device "/dev/bootenv": own address, gateway, netmask and
// MAC, the boot server address, the boot loader's variables and the flash that holds
// them. Address calls use the descriptor opened by bootenv_dev_open; variable and flash
// calls one opened on first use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bootenv_layout.h"

// The own network settings as GetLocalNetInfo last read them (addresses in network
// order); the link control takes them into its state.
struct BootEnvLocalNet {
  uint32_t ip;
  uint32_t router_ip;
  uint32_t netmask;
  uint8_t mac[6];
};
extern BootEnvLocalNet g_bootenv_local_net;

int bootenv_dev_open();                                    // once by main; descriptor or <0
int GetLocalNetInfo();                                     // own address and MAC into g_bootenv_local_net; 0 or -1
int bootenv_set_net(uint32_t address, uint32_t netmask, uint32_t gateway);  // network order; ioctl result
int bootenv_set_server_ip(uint32_t address);               // network order; ioctl result
uint32_t GetLocalServerIP();                               // boot server address (host order), traced; 0 on failure
int bootenv_set_mac(const uint8_t mac[6]);                 // ioctl result

int bootenv_open();                                        // the variable descriptor, or -1
// A boot variable into `value` (cut to value_size - 1 characters). With index -1 the
// variable called `name`; with an index of 0 or more the index-th variable, whose name
// is written to `name` too (a buffer of kBootEnvText bytes). 0; -1 bad argument; -ENOENT
// without device; -ESRCH when the device has no such variable.
int bootenv_get(char* name, char* value, int index, size_t value_size = kBootEnvText);
int bootenv_get(const char* name, char* value, int index, size_t value_size = kBootEnvText);  // by name only
int bootenv_set(const char* name, const char* value);      // 0; -1 bad argument; -ENOENT; -ESRCH
int bootenv_flash_sector_size(uint32_t address);           // sector size; -ENOENT failed; -1 no device
int bootenv_env_address();                                 // environment's flash address; -ENOENT; -1
int bootenv_flash_read(uint32_t offset, uint32_t length, void* buffer);         // bytes read; -ENOENT; -1
int bootenv_flash_write(uint32_t offset, uint32_t length, const void* buffer);  // bytes written; <0
int bootenv_ioctl_2000(void* record);                      // 0; -1 NULL; -ENOENT; -ESRCH (unused)
