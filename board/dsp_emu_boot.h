// The boot loaders of the further DSPs of the device table (rows 1 to 9, MACs
// 00:11:22:33:44:56 to 00:11:22:33:44:5E), on the emulated DSP socket. Each answers
// from its own MAC; the mass assignment reaches it at the broadcast address and names
// it by its MAC. It answers each boot command (class 4) with class 4, type 0x14 on MSP
// channel 0, keeps what the downloads and memory fills wrote in a memory of its own
// (kept for the process, across the device's resets and closes), answers memory reads
// with their words in the DSP's order (each 16-bit word most significant byte first),
// checks the image's checksum (see kDspEmuBootChecksum in dsp_emulator.h), and after
// the reply to the program start sends the ready indication (class 3, type 0xD4,
// function code 0 on the supervisor channel, word 8 0xFFFF). The fixed values of the
// clock, memory controller and boot MAC commands are checked: another value is refused.
#pragma once

#include <cstdint>
#include <vector>

constexpr unsigned kDspEmuBootDevices = 9;   // device ids 1 to 9

// What a test may make a boot command (by its code, the low byte of word 1) do, until
// dsp_emu_reset.
enum class DspBootKnob {
  Refuse,       // answered with type 0x15: the reply does not match
  BadChecksum,  // the checksum reply's word 8 is 0
  ReadyError,   // the ready indication's word 8 is 1
  ShortRead,    // a memory read answered with one word less than asked
  Silent,       // no reply
};
void dsp_emu_boot_knob(uint8_t code, DspBootKnob knob);

struct DspBootCommand {
  uint8_t code;
  std::vector<uint16_t> words;  // the words from byte 6 on, as they arrived
};
struct DspBootState {
  bool assigned = false;           // a mass assignment named it
  uint8_t host_mac[6] = {};        // the host MAC it was given
  std::vector<DspBootCommand> log; // its commands since dsp_emu_reset
  uint32_t sum = 0;                // what the downloads since the mass assignment add up to
  bool started = false;            // the program start came
  uint32_t start = 0;              // its address
};
DspBootState dsp_emu_boot(unsigned device);  // 1 to 9
// `len` bytes of the device's memory from `addr` (0 where nothing was written).
std::vector<uint8_t> dsp_emu_boot_memory(unsigned device, uint32_t addr, uint32_t len);

// ---- Hooks of the emulator ----
// One message of the firmware (its buffers, `count` of them) to a boot loader: true
// when it was one (answered through `reply`), false when it is not a boot command for
// a boot loader (the emulator then treats it as any other).
struct CsmeSockAddr;
using DspBootReplyFn = void (*)(void* ctx, const uint8_t* data, size_t len);
bool dsp_boot_message(const CsmeSockAddr& to, const uint8_t* buffers, size_t count, DspBootReplyFn reply, void* ctx);
void dsp_boot_reset();  // knobs and logs; the memories stay
