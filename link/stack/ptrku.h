// The record receiver (TCP port 7176), as far as the stack start and the receive
// thread use it. Until it lands nothing listens.
#pragma once

#include <cstdint>

int32_t ptRkuServerStart();        // 0
int32_t ptRkuServerStop();         // 0
int ptRkuListenSocket();           // the listening socket, -1 none
int32_t ptRkuAccept(int socket);   // 0 accepted, -1 not
