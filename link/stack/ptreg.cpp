// Node registration placeholder: requests are not answered.
#include "link/stack/ptreg.h"

void ptPeerIdentityInit() {}

int32_t ptPktOnRegisterMsg(const ptRxSlot*) { return -1; }
