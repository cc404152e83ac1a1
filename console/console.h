// The maintenance console as start-up uses it.
#pragma once

#include <atomic>
#include <cstdint>

void console_install_hooks();  // registers what the platform and the link use of the console; first thing in main

// Power-supply monitoring on: the call server's system parameters switch it (main
// thread); the power-supply monitor reads it.
extern std::atomic<uint8_t> g_oCheckCabinet;
