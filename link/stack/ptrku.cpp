// Record receiver placeholder: no listening socket.
#include "link/stack/ptrku.h"

int32_t ptRkuServerStart() { return 0; }
int32_t ptRkuServerStop() { return 0; }
int ptRkuListenSocket() { return -1; }
int32_t ptRkuAccept(int) { return -1; }
