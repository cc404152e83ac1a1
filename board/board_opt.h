// Values the emulated board chooses, in one place: its first boot environment and
// flash geometry, its watchdog, its emulated interface and DSP, and the terminal's
// escape key. Wire layouts keep their own constants (board/dsp_wire.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// ---- Boot environment ----
// The environment of a new board; the MAC is locally administered.
constexpr const char* kDefaultEnv =
    "ipaddr=10.10.10.246\n"
    "netmask=255.255.255.0\n"
    "gatewayip=10.10.10.1\n"
    "ethaddr=02:4b:56:00:00:01\n"
    "serverip=10.10.10.2\n"
    "bootcmd=bootmsp i\n"
    "board_version=1.00\n";
constexpr uint32_t kFlashSize = 0x400000;         // the boot flash, "dev/bootenv.flash"
constexpr uint32_t kBigSector = 0x10000;          // its sectors below kSmallSectorsFrom
constexpr uint32_t kSmallSector = 0x2000;         // its sectors from there on
constexpr uint32_t kSmallSectorsFrom = 0x3F0000;
constexpr uint32_t kEnvAddress = 0x3F2000;        // where the environment stands in it

// ---- GPIO and the watchdog ----
constexpr uint64_t kWatchdogPeriodNs = 1000000000ull;  // a line that does not toggle this long restarts
constexpr uint64_t kMirrorDelayNs = 100000000ull;      // a change reaches dev/devgpio.state this soon
constexpr uint64_t kKickMirrorDelayNs = 1000000000ull; // kicks alone (every 50 ms while the board runs) this soon

// ---- Ethernet driver ----
constexpr unsigned char kEth1Mac[6] = {0x02, 0x00, 0x00, 0xD5, 0x90, 0x01};  // "eth1", locally administered
constexpr int kEth1Index = 901;                                                // its interface index

// ---- DSP emulator ----
constexpr uint16_t kDspEmuFirstChannel = 16;  // number of the first voice channel it makes
constexpr unsigned kDspEmuTimeslots = 32;     // its TDM timeslots: a channel takes one below this
// Its receive queue: room for the firmware's bursts (several threads writing a few
// hundred commands back to back); beyond it a datagram is dropped.
constexpr size_t kDspEmuQueueMax = 1024;
constexpr size_t kDspEmuQueueBytesMax = 4u << 20;
constexpr size_t kLogKept = 50000;         // commands kept in memory, the oldest go first
constexpr long kLogFileMax = 4L << 20;     // dev/dsp.log is started again beyond this

// ---- Terminal ----
// The key that stops the board from the terminal when the line is bridged to it.
constexpr unsigned char kBoardEscapeKey = 0x1D;  // Ctrl-]

// ---- Packet relay "/dev/devNetc" ----
// Its internal link to the DSP is loopback in the board's namespace: the relay's
// internal address 16.0.0.1 stands for kRelayLinkHost there, and the DSP's side of the
// link (the board's own address as the DSP's commands name it) for kRelayLinkDsp.
constexpr uint32_t kRelayLinkHost = 0x7F100001;  // 127.16.0.1, host order
constexpr uint32_t kRelayLinkDsp = 0x7F100002;   // 127.16.0.2
constexpr uint32_t kRelayInternal = 0x10000001;  // 16.0.0.1 as the firmware names it
constexpr int kRelayStatEveryMs = 100;           // proc/driver/relay_stat is rewritten this often while it changes
// Request 100's ciphers, one per algorithm word (the test call server uses the same):
// 0x8002 DES and 0x10002 triple DES (EDE3; DES is EDE3 with its 8-byte key thrice),
// each in 64-bit CFB with the 8-byte initial vector; 0x100002 AES-128, -192 or -256 by
// the key's length in 128-bit CFB with the 8-byte initial vector and 8 zero bytes.
// Operation 0x11 encrypts, 0x12 decrypts; any length up to 2048 bytes.

// ---- "/dev/mem" ----
// The windows it maps, each onto a file below the board root (zero-filled on first
// open): the internal registers, and the two areas the Ethernet driver's memory-area
// query reports (dev/mem.areas may set msp_base, msp_size, ro_base, ro_size, and
// refuse=msp, ro or all to make the query fail).
constexpr unsigned long kMemRegBase = 0x10000000;
constexpr unsigned long kMemRegSize = 0x200000;
constexpr unsigned long kMemMspBase = 0x30000000;
constexpr unsigned long kMemMspSize = 0x100000;
constexpr unsigned long kMemRoBase = 0x3F000000;
constexpr unsigned long kMemRoSize = 0x10000;
