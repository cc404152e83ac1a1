// What the FTP and TFTP firmware downloads share: the choice of server and image from
// the "UPGR_" keys, the image name rule, and the keys' reset after a good installation.
#pragma once

#include <cstddef>

constexpr size_t kFwServerText = 64;
constexpr size_t kFwNameText = 128;

// Server address text and image name of the download. With "UPGR_MODE" equal to
// `mode` ("PASV" for FTP, "FIXED" for TFTP) and "UPGR_SERV" set: that server, and
// "UPGR_FILENAME" or "47K"; otherwise the call server ("DURPIPADDRESS", else
// 10.10.10.1) and "47K". True when the mode was given.
bool fw_choose_server(const char* mode, char* server, char* name);
// An image name the downloads take: 1 to 63 characters, no '/', "..", or control
// character ("UPGR_FILENAME" can come from a web post as well as from the call server).
bool fw_image_name_ok(const char* name);
// "UPGRADE" := "NO", the four "UPGR_" keys removed, committed; the commit's result.
int fw_reset_upgrade_keys();

// A firmware download's installation and the keys' reset are two writes to two files,
// so a power cut can fall between them. While a download may install, a mark
// (kFwInstallMark) names the slot this run started from; whoever finds it afterwards,
// the last download at its end or the next start, resets the keys if "/etc/autoload"
// now names the other slot, and then removes the mark. So the board starts the old
// image with the keys as they were, or a new one with "UPGRADE" "NO".
bool fw_install_begin();               // the mark written and synced, or held already; false: do not install
void fw_install_end(bool installed);   // keys reset when installed; the last one settles the mark
int fw_install_image();                // begin, _IsValidAppImage, end; the installer's result, 0 refused
void fw_install_settle();              // at start-up, before anything reads the "UPGR" keys
