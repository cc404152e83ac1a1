// The TCP line driver and the remote maintenance line: the credential dialogue of a
// remote connection ("TCP_PASS") and the serial watcher that lets the local
// supervisor end an accepted remote session ("SVC_PASS").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/cli.h"
#include "platform/line.h"
#include "platform/platform_opt.h"
#include "platform/sysevent.h"

// Settings of the remote maintenance line (configuration store keys). Each credential
// has a short and a long spelling, either of which is accepted; no value is built into
// the firmware, and while both spellings of a credential are unset its log-in is
// refused. They are compared in lower case.
constexpr const char* kKeyRemotePass = "TCP_PASS";            // remote credential, short
constexpr const char* kKeyRemotePassLong = "TCP_PASS_LONG";   // remote credential, long
constexpr const char* kKeySupervisorPass = "SVC_PASS";        // supervisor credential, short
constexpr const char* kKeySupervisorPassLong = "SVC_PASS_LONG";  // supervisor, long

// ---- TCP line driver (context: the connected socket's descriptor) ----
int tcpline_Getc(char* c, void* context);          // 1, 0 none or peer closed, -1 error
int tcpline_Putc(char c, void* context);           // 1 sent, else -1
int tcpline_Read(char* buffer, size_t n, void* context, LineDriver* record);   // count
int tcpline_Write(const char* buffer, size_t n, void* context, LineDriver* record);  // sent, -1
int tcpline_Poll(void* context, LineDriver* record);  // 1 readable at once, 0 not, -1 error
void tcpline_Close(void* context, LineDriver* record);
int lmon_OpenTcpLine(int socket);                  // a virtual line on `socket`; line or negative

// ---- Session threads (started by the line monitor) ----
void* TcpLine_Task(void* session);                 // an LmonSession; joinable, 16384-byte stack

// Reads one line straight from `line`, echoing on it (masked with `mask`, lower-cased
// with `lowercase`). 0 for a line (also for the 1600th character when it holds an
// argument, else -1). A virtual line gives -4 on a read error and -5 after 60 s
// without a key; line 0 waits for ever. Returns -4 once `stop` is set; `wake`, when
// given, is posted with it and ends a wait for the next key at once.
int lmon_ReadPassword(int line, int mask, int lowercase, ConsoleCmdLine* command,
                      const std::atomic<bool>* stop, SysEvent* wake = nullptr);
// True when the first word of `command` begins with the setting `key` or `key_long`
// (lower-cased); an unset setting matches nothing.
bool lmon_CredentialGiven(const ConsoleCmdLine* command, const char* key, const char* key_long);
// Writes an alarm text: LF, CR and three BEL, then `text`.
void lmon_Alarm(int line, const char* text);

// ---- Lower layer: the remote dialogue without its thread (TcpLine_Task runs it) ----
// The credential dialogue of a remote session on its line: the event code it ends with
// (kLmonAccepted, kLmonRefused, kLmonIdle, kLmonLineError), 0 when the session was
// asked to stop. `command` holds the last answer afterwards.
struct LmonSession;
uint32_t lmon_RemoteDialogue(LmonSession& s, ConsoleCmdLine& command);
