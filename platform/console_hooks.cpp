/*
 * Gives every hook a callable default, so calls need no null check.
 */
#include "platform/console_hooks.h"

namespace {
int none() { return 0; }
void nothing() {}
int refuse_key(int) { return 0; }
}  // namespace

ConsoleHooks g_console_hooks = {none, none, nothing, none, refuse_key, none};
