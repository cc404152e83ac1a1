// The board kernel's registry of the application's threads (process id, thread id,
// name), kept by the Ethernet driver "eth0" and listed by the console.
#pragma once

#include <cstdint>

int thread_register(const char* name);     // the calling thread; 0, -ENOENT, -1 no socket
int thread_unregister(uint32_t thread);    // `thread`, or with 0 the caller's own entry
// Reads one entry: selector in (-(n + 1) for the n-th), process id out; `length` in:
// room for the name, out: the name's length. 0, -ESRCH past the last, -ENOENT, -1.
int thread_registry_get(int32_t* selector, char* name, uint32_t* length);
int thread_registry_put_text(const char* text);  // command 3 (unused)
int netlib_devpriv_set_word(uint32_t word);      // ioctl 0x89F9 (unused)
uint32_t thread_self_id();                        // the kernel's id of the calling thread
