// The USB backup's steps below usb_backup_messages (voicemail/vm_console.h): the
// target names, the WAV header and the copies. Console thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr const char* kUsbMount = "/mnt/usb";
constexpr size_t kUsbFolderPath = 64;   // "/mnt/usb/" and the callee's digits
constexpr size_t kUsbTargetPath = 128;  // a target file's path

// Header fields of an open ".usr" file to the target name in `out` (kUsbTargetPath
// bytes); makes the callee's folder when it is missing. 0, -1 unreadable header.
int usb_make_wav_path(int fd, char* out);
// Creates `path` and writes the 58-byte header; 0, -1 not created or not written.
int qorb_make_usbwav_header(const char* path, uint32_t data_length);
// The source's voice (from 0 for a preamble, else from 132) into the target at
// `target_offset`; 0, -1 a read, seek or write failed.
int usb_copy_file_data(int source, int target, off_t target_offset, bool preamble);

// ---- Helpers ----
// The folder and target name of a 132-byte message header (the fuzz target's entry).
void usb_wav_name(const uint8_t* header, char* folder, char* out, size_t size);
// Characters that add a path part or that FAT cannot hold, and "*", become "-".
void usb_safe_name(char* text);
