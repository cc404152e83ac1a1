// Console ports: every console and trace text of the system passes through them.
// An output port is a bounded System V queue that any thread writes without waiting;
// the line monitor drains it to the terminal line the port is bound to. An input port
// is a queue of characters that the line monitor fills from its line and one reader
// takes without waiting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform_opt.h"
#include "platform/sysevent.h"

// Queue keys and message types of every console queue (ports, line monitor,
// power-supply monitor, start-up launcher), from two process-wide counters.
int32_t sys_NewMsgKey();   // 0x33550000 | (counter & 0xFFFF), counter from 1
int32_t sys_NewMsgType();  // counter from 1
// Creates a System V queue for `key` (mode 0600: console text may hold secrets).
int sys_MsgQueueCreate(int32_t key);
// A new, empty console queue under the next key, with room for `bytes` (or as much as
// the host allows, written to `limit` when given); the queue id, or -1.
int sys_MsgQueueNew(uint32_t bytes, uint32_t* limit);

// ---- Output ports (calls of every subsystem) ----
int port_OutWrite(int port, const char* text, size_t length);  // bytes queued, 0 none
int port_OutPutc(int port, char c);             // 1 queued, 0 not, -1 bad or closed port
int port_OutLine(int port);                     // current line, -1 bad or closed
int port_OutSetLine(int port, int line);        // previous line, -1 bad or closed
void port_OutSetLineAll(int line);              // every open port to `line`
void port_OutRestoreAll();                      // every moved port back to its saved line
void port_OutSetFlags(int port, uint8_t drain, uint8_t accept, uint8_t blocking, int op);
void port_MuteOthers(int line, int port);       // stop draining the other ports of `line`
void port_UnmuteOthers(int line, int port);     // drain them again

// ---- Input ports ----
int port_InGetc(int port, char* c);             // 0 got one, -1 none, -ENOENT closed
int port_InWaitc(int port, char* c);            // waits for one: 0 got one, -1 not readable, -ENOENT closed
// Waits up to `ms` (kSysWaitForever: no limit) for a character on the port or its
// closing: 1 when port_InGetc may have something, 0 when the time ran out.
int port_InWait(int port, uint32_t ms);
void port_InFlush(int port);                    // discard everything queued
int port_InClaim(int port);                     // 0, or -1 closed or claimed by another
int port_InRelease(int port);                   // 0, or -1 closed
int port_InClaimed(int port);                   // claim flag, all ones when closed
int port_InLine(int port);                      // line, -ENOENT bad number
int port_InSetLine(int port, int line);         // previous line; -ENOENT, -1 taken
uint32_t port_InMoves(int port);                // times port_InSetLine moved it; 0 bad number
void port_InSetFlags(int port, uint8_t read, uint8_t accept, uint8_t blocking, int op);

// ---- Lower layer: start-up and the line monitor ----
void port_OutInit();                            // all output slots closed
int port_OutOpen(int port, int line, uint32_t size, uint8_t blocking);  // 0, -1
int port_OutClose(int port);
int port_OutRead(int port, char* buffer);       // next message (<= 2048 bytes), 0 none
int port_DrainAll();                            // 1 when any text moved to a line
void port_InInit();                             // all input slots closed
int port_InOpen(int port, int line, uint32_t size, uint8_t blocking);   // 0, -1
int port_InClose(int port);
int port_InFeed(int port);                      // 1 fed, 0 none, -2 closed
void port_FeedAll();
// Posted whenever the line monitor has something to look at: text queued on an output
// port, a port opened, closed, moved or its flags changed, a line resumed, an event.
SysEvent& port_MonitorEvent();
