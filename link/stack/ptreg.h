// Node registration (class 5, kind 2), as far as the receive side uses it. Until it
// lands the board holds no registration and answers no registration request.
#pragma once

#include <cstdint>

struct ptRxSlot;

void ptPeerIdentityInit();                          // no registration held
int32_t ptPktOnRegisterMsg(const ptRxSlot* slot);   // -1: not handled
