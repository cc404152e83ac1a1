// The 132-byte head of every user-message file (".usr"), written field by field; the
// voice bytes follow at offset 132:
//     0  char[6]   callee number: station number as decimal text, NUL-terminated; empty none
//     6  u32 le    callee dial number: dialled digits, one per nibble, first digit highest
//    10  char[6]   caller number
//    16  u32 le    caller dial number
//    20  char[24]  CLI, NUL-terminated, at most 23 characters
//    44  char[40]  preamble path, NUL-padded, or "empty"
//    84  u8[40]    filler, 0xFF
//   124  u8 x 8    day, month, two-digit year, weekday, hour, minute, second, flag
#pragma once

#include <cstddef>

constexpr size_t kUmhCalleeNumber = 0, kUmhCalleeDial = 6, kUmhCallerNumber = 10, kUmhCallerDial = 16,
                 kUmhCli = 20, kUmhPreamble = 44, kUmhFiller = 84, kUmhDate = 124, kUmhFlag = 131;
constexpr size_t kUmhNumberSize = 6, kUmhDialSize = 4, kUmhCliSize = 24, kUmhPreambleSize = 40,
                 kUmhFillerSize = 40, kUmhDateSize = 7;
constexpr size_t kUserMessageHeader = 132;
