// The duplicate filter of the receive thread: per source address and port it
// remembers the sequence and checksum of that source's last reliable packet for 3000 ms
// of the monotonic clock, so a resend whose acknowledgement was lost is recognised.
// Used only by the receive thread; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

void ptDupInit();   // forgets every source
void ptDupClose();  // nothing to do
// 1 when the packet repeats the source's last reliable packet, else 0; in both cases it
// becomes the source's remembered packet. Address and port as received (network order).
int ptDupCheck(uint32_t address, uint16_t port, uint16_t sequence, uint16_t checksum);
size_t ptDupSources();  // entries held, free ones left out (at most kDupMaxSources)
