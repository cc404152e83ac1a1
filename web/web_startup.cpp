// What the link uses of the web interface: the download flag.
#include "web/web.h"

#include "link/control/link_hooks.h"

std::atomic<uint8_t> g_bDownloading{0};

namespace {

uint8_t downloading() { return g_bDownloading != 0 ? 1 : 0; }
void downloading_clear() { g_bDownloading = 0; }

}  // namespace

// Until the downloads land, they are the link's defaults.
void web_install_hooks() {
  static const LinkWebOps ops = g_link_web_ops.defaults_with([](LinkWebOps& o) {
    o.downloading = downloading;
    o.downloading_clear = downloading_clear;
  });
  g_link_web_ops.install(&ops);
}
