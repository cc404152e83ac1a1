// The board's boot-environment device "/dev/bootenv": own address, MAC, boot server,
// boot variables and the flash that holds them.
#pragma once

#include <cstdint>

int bootenv_dev_open();                                       // once by main
int GetLocalNetInfo();                                        // own address and MAC; 0 or -1
int bootenv_set_net(uint32_t address, uint32_t netmask, uint32_t gateway);  // network order
int bootenv_set_server_ip(uint32_t address);                  // network order
