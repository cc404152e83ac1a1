// Single DSP commands written straight to the transport and answered within 2000 ms,
// and the library's response hook that finds their replies, keeps the DSP's version
// lines and queues its alerts. The firmware version query and check stand on them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct GtlMsg;
struct UtAvlTree;
struct UtSem;

constexpr uint32_t kDspSyncWaitMs = 2000;   // a reply comes within this or never
constexpr uint32_t kDspSyncSlowMs = 200;    // a reply later than this is warned about
constexpr size_t kDspSyncBuffer = 1500;     // a command's buffer, and its reply's
constexpr size_t kSpuVersionText = 64;      // the version text, NUL included

// The sequence index of the next command; wraps at 256 (0 is a valid index).
extern std::atomic<uint8_t> g_sync_seq;

// Makes the waiters' tree (the DSP start-up, once); 0, or -1 when it cannot be made.
int dsp_sync_init();

// Sends one command (class, type, function, `count` parameter words; channel 0xFFFF
// the device) and waits for its reply, whose result goes to `out` (`out_size` bytes,
// never more) as the function decides. 0 replied; -1 no reply in 2000 ms, no memory or
// too many parameters; -3 the transport refused; -4 its index and function wait already.
int dsp_sync_command(uint32_t device, uint8_t cls, uint8_t type, uint16_t channel, uint16_t function,
                     const uint16_t* params, uint16_t count, uint32_t reserved, void* out, size_t out_size);

// The firmware version text (at most 63 characters) into `out` of kSpuVersionText bytes.
int query_spu_version(char* out);
// Queries the text and accepts it when the three fields behind its first three
// underscores are non-zero numbers: its length (the text to `out` when given), else 0.
int check_spu_version(char* out);

// ---- Helpers ----
// Characters behind separator n + 1 up to the next or the end, into `out` (`size`
// bytes, cut to fit); their count, 0 (out untouched) with fewer separators.
int get_field(const char* text, char separator, int n, char* out, size_t size);
// Parameter n of a reply command: 0 when it lies within the command's length.
int reply_get_param(const uint8_t* reply, unsigned n, uint16_t* out);
// Waits on a semaphore: -2 for ever, else at most `ms`; -1 for NULL or a time-out.
int sem_wait_ms(UtSem* sem, int32_t ms);

// ---- Lower layer: the library's response hook (receive and timer threads) ----
void GTL_CB(uint32_t device, GtlMsg* msg);
// Copies version text `line` (0 to 2, as the hook kept it) into `out`, NUL-terminated.
void dsp_version_copy(unsigned line, char* out, size_t size);
// The result of a reply to a command of `function` and `type`, as dsp_sync_command
// takes it: `reply` is a command's buffer of kDspSyncBuffer bytes with the reply
// command at its start; at most `out_size` bytes go to `out`.
void dsp_sync_extract(const uint8_t* reply, uint16_t function, uint8_t type, void* out, size_t out_size);
