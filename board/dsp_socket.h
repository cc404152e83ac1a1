// The DSP socket (family 27) of the emulated board: the seam's dsp_ entries on a host.
// A socket talks to the emulator in the process started at dev/csme below the board
// root when that socket exists, else to a built-in emulator thread of its own.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

int board_dsp_socket(int type, int protocol);
int board_dsp_setsockopt(int fd, int level, int name, const void* value, socklen_t len);
ssize_t board_dsp_sendmsg(int fd, const struct msghdr* msg, int flags);
ssize_t board_dsp_recvmsg(int fd, struct msghdr* msg, int flags);
int board_dsp_close(int fd);
