// The reader of the link's media settings. Builders run on the callers' threads and the
// transport's receive thread, so the reader is swapped atomically.
#include "VAPI/common/vapi/mspcmds/msp_net_settings.h"

#include <atomic>

namespace {
std::atomic<MspNetSettingsReader> g_reader{nullptr};
}  // namespace

void VCORE_SetNetSettingsReader(MspNetSettingsReader pfnReader) { g_reader.store(pfnReader); }

MspNetSettings VCORE_GetNetSettings() {
  MspNetSettingsReader reader = g_reader.load();
  if (reader == nullptr) return MspNetSettings{kMspNoVlan, 0, 0};
  return reader();
}
