// What the link uses of the web interface: the download flag and the firmware downloads.
#include "web/web.h"

#include "link/control/link_hooks.h"
#include "web/web_ftp.h"
#include "web/web_tftp.h"

std::atomic<uint8_t> g_bDownloading{0};

namespace {

uint8_t downloading() { return g_bDownloading != 0 ? 1 : 0; }
void downloading_clear() { g_bDownloading = 0; }

}  // namespace

void web_install_hooks() {
  static const LinkWebOps ops = g_link_web_ops.defaults_with([](LinkWebOps& o) {
    o.downloading = downloading;
    o.downloading_clear = downloading_clear;
    o.FtpClientCreate = FtpClientCreate;
    o._RomDownFromDurp = _RomDownFromDurp;
  });
  g_link_web_ops.install(&ops);
}
