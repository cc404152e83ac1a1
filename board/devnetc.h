// The emulated packet relay "/dev/devNetc": its requests (platform/relay_layout.h),
// real forwarding between the network and the DSP emulator, and its files under
// proc/driver/ of the board root. What tests see of it.
//
// Forwarding:
//   RX  what reaches a DSP-side relay port (own address, 8002 + ...) or a multicast
//       RX entry's group and port from the network goes, for each remote peer
//       attached to that socket, from the peer's host-side port to the DSP on the
//       internal link;
//   TX  what the DSP sends to a host-side port (16.0.0.1, 50000 + ...) goes, for each
//       DSP peer attached to that socket, to the peer's remote from its DSP-side port;
//       what it sends to a multicast TX entry's port goes to the group.
// The internal link is loopback in the board's namespace (board_opt.h). The DSP-side
// ports are taken off the network by a raw receiver rather than held by a bound
// socket, so the firmware may still bind a socket of its own to such a port; packets
// to the network go out through a raw sender with the DSP-side port as source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The five totals of proc/driver/relay_stat.
struct RelayEmuStats {
  uint64_t rx = 0;         // packets taken at a relay port, either side
  uint64_t tx = 0;         // packets sent on
  uint64_t drop = 0;       // not RTP or RTCP, or no peer to take them
  uint64_t drop_ssrc = 0;  // never counted here: the relay does not check SSRCs
  uint64_t mc_gen = 0;     // copies made for multicast entries
};
RelayEmuStats relay_emu_stats();
// Rewrites the proc/driver/ files now (they follow every change, the totals within
// kRelayStatEveryMs).
void relay_emu_flush_files();

// Request 100's cipher (board_opt.h), also for the emulated DSP's tests: 0 and the
// result in `out`, or EINVAL for an algorithm, key length or data length it has not.
int relay_emu_cipher(uint32_t op, uint32_t alg, const uint8_t* in, size_t len, const uint8_t* key, size_t key_len,
                     const uint8_t iv[8], uint8_t* out);
