// The do-nothing defaults of the later subsystems' tables: the start values those
// subsystems give their data (no connection, no job, no download, no prompt set).
#include "link/control/link_hooks.h"

namespace {

void drop(const LinkRxMsg&) {}
void no_args() {}
void no_channel(uint8_t) {}
void no_counters(uint8_t, uint8_t) {}
int32_t no_connection(uint8_t) { return -1; }
void no_port(uint8_t, uint16_t) {}
uint8_t idle(uint8_t) { return 0; }
uint32_t free_job(uint8_t) { return 0; }
PromptSetVersion no_prompts(uint8_t) { return PromptSetVersion{{}, 0xFFFF}; }
NmsStatData no_request(uint8_t) { return NmsStatData{}; }
void no_timer(uint8_t, uint16_t) {}
void no_sender(const char*, const char*) {}
uint8_t not_downloading() { return 0; }
int no_ftp() { return 1; }
void* no_download(void*) { return nullptr; }
// Returns the length, which `psu_CtrlSend` uses for a queued message, so the caller sees success
// although the message is dropped.
int no_psu(const uint8_t*, uint16_t length) { return length; }
uint8_t no_cabinet() { return 0; }

// Filled by position, so the entries must follow the field order of `LinkVoiceMailOps`. Swapping
// two of the same signature still compiles.
constexpr LinkVoiceMailOps kVoiceMailDefaults = {
    drop, drop, drop, drop, drop, drop, drop, drop, drop, drop,  // 2 to 73
    drop, drop, drop, drop, drop, drop, drop, drop, drop, drop,  // 144 to 168
    drop, drop, drop, drop, drop, drop, drop, drop, drop,        // 169 to 177
    no_channel, no_channel, no_channel, no_args, no_channel, no_args, no_args,
    no_args, no_args, no_channel, no_channel, no_counters, no_channel,
    no_connection, no_port, idle, free_job, no_channel, free_job, no_channel,
    no_prompts, no_request, no_timer, no_sender,
};
constexpr LinkWebOps kWebDefaults = {not_downloading, no_args, no_ftp, no_download};
constexpr LinkConsoleOps kConsoleDefaults = {no_psu, no_cabinet, no_channel};

}  // namespace

HookTable<LinkVoiceMailOps> g_link_vm_ops(&kVoiceMailDefaults);
HookTable<LinkWebOps> g_link_web_ops(&kWebDefaults);
HookTable<LinkConsoleOps> g_link_console_ops(&kConsoleDefaults);
