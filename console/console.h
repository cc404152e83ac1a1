// The maintenance console as start-up uses it.
#pragma once

void console_install_hooks();  // registers what the platform uses of the console; first thing in main
