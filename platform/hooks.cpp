// The platform's do-nothing defaults of its later subsystems' tables.
#include "platform/hooks.h"

namespace {

bool not_ready() { return false; }
uint8_t no_dscp() { return 0; }
void nothing() {}
int none() { return 0; }
int refuse_key(int) { return 0; }

// Entries are positional, so they must follow the member order of each Ops struct; none is null,
// so callers need no check.
constexpr PlatformLinkOps kLinkDefaults = {not_ready, no_dscp};
constexpr PlatformVoiceMailOps kVoiceMailDefaults = {nothing};
constexpr PlatformConsoleOps kConsoleDefaults = {none, none, nothing, none, refuse_key, none};

}  // namespace

// The constexpr constructor makes these tables constant-initialised, ready before dynamic static
// initialisers run.
HookTable<PlatformLinkOps> g_platform_link_ops(&kLinkDefaults);
HookTable<PlatformVoiceMailOps> g_platform_vm_ops(&kVoiceMailDefaults);
HookTable<PlatformConsoleOps> g_platform_console_ops(&kConsoleDefaults);
