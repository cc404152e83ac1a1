// The maintenance console as start-up uses it.
#pragma once

void console_install_hooks();  // fills the platform's console hooks; first thing in main
