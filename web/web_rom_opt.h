// Values the merged ROM installer and the file packs choose, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

// Pieces and pauses: every copy and the CRC go in pieces of at most this, with a pause
// after each, so an installation never holds the flash or the processor for long.
constexpr size_t kMergePiece = 16384;
constexpr uint64_t kMergePiecePauseUs = 10;
constexpr uint64_t kMergeSectorPauseUs = 50;    // after each flash sector
constexpr uint64_t kMergeRetryPauseUs = 2;      // before a file call is tried again
constexpr int kMergeReadRetries = 50;           // a failing read is tried this often more
constexpr int kMergeWriteCalls = 51;            // a write is given at most this many calls
constexpr int kMergeCrcEmptyReads = 50;         // reads without data before the CRC gives up
constexpr int kMergeCopyEmptyReads = 300;       // the copy's counter limit for reads without data
constexpr int kMergeSyncPieces = 200;           // pieces written between syncs of an output
constexpr size_t kMergePath = 128;              // every installed file's path, with its NUL
constexpr size_t kMergeTraceSize = 1024;
constexpr size_t kMergeAutoloadRead = 1023;     // bytes of "/etc/autoload" read for the slot

// Names in the name field: 19 characters, 15 where bytes 28-31 carry numbers.
constexpr size_t kRomNameMax = 19;
constexpr size_t kRomNameMaxWithNumbers = 15;

// Image slots and the file that names the one the board starts.
constexpr const char* kRomSlot1 = "/home/_main_app1.rom";       // 20 characters
constexpr const char* kRomSlot1Dir = "/home";
constexpr const char* kRomSlot2 = "/home/http/_main_app2.rom";  // 25 characters
constexpr const char* kRomSlot2Dir = "/home/http";
constexpr const char* kRomAutoload = "/etc/autoload";
// A file written whole beside its target under this suffix, then renamed over it.
constexpr const char* kRomTempSuffix = ".new";

// Flash: where the new boot loader keeps its environment, and the move into it.
constexpr uint32_t kRomEnvAddress = 0x3F2000;
constexpr uint32_t kRomMacAddress = 0x3F0000;
constexpr uint32_t kRomEnvBackup1 = 0x3F4000;
constexpr uint32_t kRomEnvBackup2 = 0x3F6000;
constexpr uint32_t kRomEnvBlock = 8192;
constexpr uint32_t kRomBootLoaderAt = 0;
constexpr uint32_t kRomKernelAt = 0x80000;
constexpr size_t kRomEraseMark = 16;            // 0xFF bytes written over the old backup
constexpr const char* kRomBootCmd = "bootmsp i";

constexpr size_t kThirdPartyPiece = 100;        // a type-11 file is read through in these

// Packs.
constexpr size_t kPackSgNameMax = 82;
constexpr size_t kPackPromptNameMax = 238;
constexpr size_t kPackHtmlNameMax = 244;
constexpr uint64_t kPackRecordPauseUs = 2;
constexpr int kSgMaxNumber = 100;               // greetings 1 to 100 of a list
