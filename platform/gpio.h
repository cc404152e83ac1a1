// The board's GPIO device "/dev/devgpio": the hardware watchdog, the front LEDs, the
// Ethernet link status and the board issue.
#pragma once

#include <cstdint>

int gpio_open();                  // opens the device and initialises it; descriptor or <0
int gpio_get_link_status();       // Ethernet link status (low byte)
uint8_t gpio_get_board_issue();   // board issue; traces it
void watchdog_kick(int force);    // toggles the line when forced or on every 5th service tick
void watchdog_disable();          // kicking off, watchdog handed to the driver
void watchdog_enable();           // kicking on, application supervision of the watchdog
uint32_t watchdog_kick_count();   // kicks made so far

// Every restart of the board ends here: application supervision on, kicking off, and
// wait until the watchdog resets the board. Never returns.
[[noreturn]] void watchdog_wait_restart();
