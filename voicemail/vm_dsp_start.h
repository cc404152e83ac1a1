// The DSP start-up (VAINIT in voicemail.h): the DSP library up, device 0 open, the DSP
// firmware's version checked (a DSP that does not answer or reports a bad version puts
// the board into the DSP fault mode until it is restarted), the packet relay opened,
// and the device set up: TDM bus, timeslots, Ethernet and IP identity, templates, RTP
// port filters, DSP mode and the all-hosts multicast group.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/hook_table.h"

// Descriptor of "/dev/devNetc" as the start-up opened it, -1 when it did not open.
extern std::atomic<int> g_netc_fd;

// What the start-up calls of the packet relay control, once "/dev/devNetc" is open.
struct VmRelayOps {
  void (*va_relayInit)(uint8_t channels);  // nothing
};
extern HookTable<VmRelayOps> g_vm_relay_ops;

// The alarm the DSP fault mode ends in: the platform's dsp_down_alarm, which never
// returns. A test puts its own here.
extern void (*g_vm_dsp_down_alarm)();
