// Seam entries a fuzz target replaces, so that each input runs at once and on the
// calling thread alone.
#pragma once

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/seam.h"

// Every pause through the seam returns at once; the clock goes on as it is.
inline void fuzz_instant_sleep() {
  board_ops_mutable().sleep_ns = [](uint64_t) {};
}

// A DSP socket for targets that play the DSP's side themselves: registrations are
// taken, every message is taken whole and goes nowhere, nothing ever arrives. With the
// emulator instead, its threads would log each command behind the input that sent it,
// and libFuzzer, seeing memory taken during an input, would scan for leaks after
// nearly every input.
inline void fuzz_dsp_sink() {
  BoardOps& ops = board_ops_mutable();
  ops.dsp_socket = [](int, int) { return eventfd(0, EFD_CLOEXEC); };  // never readable
  ops.dsp_setsockopt = [](int, int, int, const void*, socklen_t) { return 0; };
  ops.dsp_sendmsg = [](int, const struct msghdr* msg, int) {
    ssize_t n = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) n += static_cast<ssize_t>(msg->msg_iov[i].iov_len);
    return n;
  };
  ops.dsp_recvmsg = [](int, struct msghdr*, int) -> ssize_t {
    errno = EAGAIN;
    return -1;
  };
  ops.dsp_close = [](int fd) { return close(fd); };
}
