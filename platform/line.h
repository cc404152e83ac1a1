// Terminal lines that console ports are bound to. Line 0 is the serial console
// "/dev/ttyS0". All operations are non-blocking.
#pragma once

#include <cstddef>

int line_SerialInit();                          // open line 0 raw; 0 or the error number
int line_Getc(int line, char* c);               // 1 with a character, -1 none
int line_Putc(int line, char c);                // 0
int line_Write(int line, const char* buffer, size_t n);  // bytes taken, 0 unknown line
