// The configuration store: settings as strings under upper-case keys, changed in
// memory and written to flash by ConfigCommit.
#pragma once

#include <cstddef>
#include <cstdint>

int ConfigInit();                                              // once at start-up
int ConfigGetParam(const char* name, char* buffer, size_t size);  // 0, 2 not found, 4 too small
int ConfigSetParam(const char* name, const char* value);       // 0, 3 too long; "" deletes
int ConfigCommit();                                            // 0 when written
int ConfigGetParamName(int index, char* buffer, size_t size);  // index from 1
void ConfigClearAll();
uint16_t ConfigCrc16(uint16_t crc, const uint8_t* data, size_t length);
