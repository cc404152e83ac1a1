// The TFTP firmware download thread: up to ten attempts, each a transfer through the
// upload engine, and the restart after a good installation.
#include "web/web_tftp.h"

#include <arpa/inet.h>
#include <cstdio>
#include <unistd.h>

#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/systime.h"
#include "platform/trace.h"
#include "web/http_trace.h"
#include "web/web.h"
#include "web/web_download.h"
#include "web/web_fw.h"
#include "web/web_opt.h"
#include "web/web_rom.h"

void _SleepSeconds(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) msleep(1000);
}

int _DownloadImageToFlashWithCRC(uint32_t server, const char* name) {
  char local[kFwNameText + 16];
  std::snprintf(local, sizeof local, "QX%s____,rom", name);
  if (!_DownloadInitialize("TFTP", local)) return 0;
  TftpContext* c = TftpOpen(server, name);
  if (c == nullptr) {
    g_download.bDownloadComplete = 0;
    _DownloadTerminate();
    web_download_release();
    return 0;
  }
  int result = 0;
  // Clearing g_bDownloading from elsewhere, as the link's hook does, ends the loop with result 0
  // and without _DownloadTerminate.
  while (g_bDownloading) {
    // The block lands directly at the upload engine's write position, so _DownloadWrite is given
    // only its length.
    int n = TftpReadWithCRC(c, g_download.pucDownloadWrite, static_cast<int>(kTftpReadMax));
    // 0 means the end or an error alike; the result of _DownloadTerminate decides whether the
    // attempt succeeded.
    if (n == 0) {
      result = _DownloadTerminate();
      break;
    }
    _DownloadWrite(static_cast<uint32_t>(n), n < static_cast<int>(kTftpReadMax) ? 1 : 0);
  }
  // Must precede TftpClose, since it uses the context's socket and the server's transfer port.
  if (result == 1) TftpUpgradeOK(c);
  TftpClose(c);
  // Results 1 and -2 are not released here: tftp_download_run does that after it has ended the
  // installation mark.
  if (result == -1 || result == 3) web_download_release();
  return result;
}

int tftp_download_run() {
  char server[kFwServerText], name[kFwNameText];
  if (!fw_choose_server("FIXED", server, name)) HTTP_TRACE(">>> Start : _RomdDownFromDurp \r\n");
  HTTP_TRACE("from [DURP Address is %s] start!! \r\n", server);
  if (!fw_image_name_ok(name)) {
    TracePrintf("TFTP image name refused, no download\r\n");
    return -1;
  }
  uint32_t address = inet_addr(server);
  int result = 0;
  // Each attempt's transfer ends with the installation, so the mark spans them all.
  if (!fw_install_begin()) return -1;
  for (int i = 0; i < kTftpAttempts; ++i) {
    std::printf("TFTP: call _DownloadImageToFlashWithCRC... \n");
    result = _DownloadImageToFlashWithCRC(address, name);
    std::printf("TFTP: _DownloadImageToFlashWithCRC=%d \n", result);
    // A revision mismatch ends the attempts at once, as another one would ask for the same image
    // name.
    if (result == -2) {
      std::printf("TFTP: Invalid revision error! \n");
      fw_install_end(false);
      web_download_release();
      return -2;
    }
    if (result == 1) break;
    // No pause follows the last attempt, so ten failed attempts wait nine times.
    if (i + 1 < kTftpAttempts) _SleepSeconds(kTftpRetrySeconds);
  }
  if (result != 1) {
    // Even when no attempt returned 1, a valid application image counts as success and leads to
    // the restart.
    if (_IsValidAppImage() != 1) {
      fw_install_end(false);
      return 0;
    }
    usleep(10);
    HTTP_TRACE("if(_IsValidAppImage())\r\n");
  }
  fw_install_end(true);
  web_download_release();
  HTTP_TRACE(" Download complete!! %s \r\n", server);
  return 1;
}

void* _RomDownFromDurp(void*) {
  // An order that comes while another transfer runs (a web upload) is dropped.
  if (g_bDownloading) {
    HTTP_TRACE("Downloader is Working\r\n");
    return nullptr;
  }
  // Any result but 1 ends the thread and leaves the board running.
  if (tftp_download_run() != 1) return nullptr;
  msleep(1000);
  HTTP_TRACE("_RomDownFromDurp\r\n");
  // No return statement follows, so the thread relies on this call not coming back.
  watchdog_wait_restart();
}
