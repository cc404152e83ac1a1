// The configuration store: settings as strings under upper-case keys, changed in
// memory and written to flash by ConfigCommit. On flash the store is two image files,
// "/home/config1" and "/home/config2", written in turn, so a cut-off commit never
// destroys the last good copy. Every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform_opt.h"

// Results of the store's calls.
constexpr int kConfigOk = 0;
constexpr int kConfigNotFound = 2;   // name not present, or index past the end
constexpr int kConfigTooLong = 3;    // name or value longer than kConfigTextMax
constexpr int kConfigTooSmall = 4;   // caller's buffer too small
constexpr int kConfigNoRoom = 5;     // the record does not fit the 8192-byte image

int ConfigInit();                                                 // once at start-up; loads the store
int ConfigGetParam(const char* name, char* buffer, size_t size);  // 0, 2, or 4 unless size > value + 1
int ConfigSetParam(const char* name, const char* value);          // 0, 3, 5; NULL or "" deletes
int ConfigCommit();                                               // 0 written or clean; <0 failed, changes kept
int ConfigGetParamName(int index, char* buffer, size_t size);     // index from 1 in store order; 0, 2, 4
int ConfigClearAll();                                             // both files recreated empty; 0
int ConfigGetUsage(uint32_t* capacity, uint32_t* used);           // 8192 and bytes of records; 0 or 2
uint16_t ConfigCrc16(uint16_t crc, const uint8_t* data, size_t length);  // reflected 0x1021, chained

int config_store_test();  // the console's "cctest": ten keys set and deleted, one left

// ---- Lower layer ----
int _ConfigDeleteParam(const char* name);                 // 0, or 2 when absent
int _ConfigAddParam(const char* name, const char* value); // appends a record; 0, 3, 5
// Raw write into image file 0 ("/home/config1") or 1 ("/home/config2") for tests: offset
// -1 fills it with 0xFF (8192); else min(8192 - offset, length) bytes at the offset.
int configTestFuncWrite(int file, int offset, const uint8_t* buffer, int length);
