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
// "UPGRADE" := "NO", the four "UPGR_" keys removed, committed.
void fw_reset_upgrade_keys();
