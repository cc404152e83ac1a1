/*
 * Starts one of the stack's threads and ends it again. The flags running and stop are shared with
 * the thread's body, which has to set running itself; made tells whether there is a thread to
 * join.
 */
#include "link/stack/ptthread.h"

#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/pttimer.h"
#include "platform/systhread.h"

int ptStackThreadStart(PtStackThread& t, void* (*body)(void*)) {
  t.running = false;
  t.stop = false;
  int rc = sys_ThreadCreate(&t.thread, kStackThreadStack, kSysThreadDefault, kStackThreadPriority, body,
                            nullptr, false);
  t.made = rc == 0;
  for (int i = 0; i < 10 && rc == 0 && !t.running; ++i) ptSleepMs(1);
  return rc;
}

void ptStackThreadStop(PtStackThread& t, int queue) {
  if (!t.made) return;
  ptQueueHandle writer = ptMsgQOpen(queue, kQueueWriter, 0);
  if (ptMsgSend3Words(writer, static_cast<uint8_t>(queue), 0, 0, kStopWord1, kStopWord2) != 0) t.stop = true;
  // This wait only gives the queued request time to work. After it the flag and the wake end the
  // loop, and pthread_join has no time limit, so the body must return.
  for (int i = 0; i < 10 && t.running; ++i) ptSleepMs(5);
  t.stop = true;
  ptMsgQWake(queue);  // a thread that waits for its queue sees the flag
  pthread_join(t.thread, nullptr);
  t.made = false;
}

bool ptStackIsStopRequest(const unsigned char* msg, int length, int queue) {
  uint32_t w0, w1, w2;
  uint16_t body = 0;
  if (length < static_cast<int>(kMsgHeader) || msg[0] != queue || msg[1] != 0) return false;
  ptMsgGetLength(msg, &body);
  if (kMsgHeader + body > static_cast<size_t>(length) || ptMsgGet3Words(msg, &w0, &w1, &w2) != 0) return false;
  return w0 == 0 && w1 == kStopWord1 && w2 == kStopWord2;
}
