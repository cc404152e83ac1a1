// fuzz-libs: web voicemail link linkstack vapi platform board
// The upload engine's name and type rules on any name and type: an accepted voice-file
// name has a number of decimal digits within its range, and a whole upload through the
// web server's callback, whatever its name and type, leaves the board's own files as
// they were and no upload behind in "/home/http" or "/home".
//
// Input: a flags byte (bit 0 typed), a type byte (a signed value), then the file name
// as the part header gives it.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/host.h"
#include "tests/fuzz/fuzz_root.h"
#include "tests/fuzz/fuzz_seam.h"
#include "web/http.h"
#include "web/web.h"
#include "web/web_download.h"

namespace {

const char* const kSentinels[] = {"home/_main_app1.rom", "home/http/_main_app2.rom", "home/http/index.htm"};

void put(const char* rel, const char* text) {
  FILE* f = std::fopen(rel, "wb");
  if (f == nullptr) std::abort();
  std::fputs(text, f);
  std::fclose(f);
}

std::string read(const char* rel) {
  std::string s;
  board_host_read_file(rel, s);
  return s;
}

// The entries of a root directory that are files other than the sentinels.
int strays(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (struct dirent* e = readdir(d)) {
      std::string rel = std::string(dir) + "/" + e->d_name;
      struct stat st {};
      if (stat(rel.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      bool sentinel = false;
      for (const char* s : kSentinels) sentinel = sentinel || rel == s;
      if (!sentinel) ++n;
    }
    closedir(d);
  }
  return n;
}

void check_number(const char* name, int type) {
  char number[kHttpPathSize];
  web_upload_number_text(name, type > 40, number, sizeof number);
  long value = 0;
  size_t n = std::strlen(number);
  if (n == 0) std::abort();
  for (size_t i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(number[i]))) std::abort();
    value = value * 10 + (number[i] - '0');
    if (value > 255) std::abort();
  }
  if (value < 1 || value > (type > 40 ? 72 : 255)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_make_board_root("upload_names");
  fuzz_instant_sleep();
  for (const char* d : {"home", "home/http", "mnt", "mnt/nand1", "mnt/nand1/msg", "mnt/nand2", "mnt/nand1/ppt",
                        "mnt/nand1/ppt/1", "mnt/nand1/ppt/2", "mnt/nand1/ppt/3"})
    mkdir(d, 0755);
  for (const char* s : kSentinels) put(s, s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 300) return 0;
  const int has_type = data[0] & 1;
  const int type = static_cast<int8_t>(data[1]);
  std::string name(reinterpret_cast<const char*>(data + 2), size - 2);
  name = name.substr(0, name.find('\0'));

  char accepted[kHttpPathSize];
  if (HttpGetDispositionFileName(name.c_str(), accepted, sizeof accepted) && _CheckUploadFileName(accepted, type) &&
      ((type >= 11 && type <= 13) || (type >= 41 && type <= 43)))
    check_number(accepted, type);

  // A small G.711 WAV file in two pieces.
  static const uint8_t wav[] = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                7, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 'd', 'a', 't', 'a', 8, 0,
                                0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  g_iContentLength = sizeof wav;
  g_bDownloading = 0;
  int rc = _HttpFileUploadCb(has_type, type, name.c_str(), kHttpPieceFirst, wav, 20);
  if (rc != 1 && rc != 0) std::abort();
  rc = _HttpFileUploadCb(has_type, type, name.c_str(), kHttpPieceLast, wav + 20, sizeof wav - 20);
  if (rc < -2 || rc > 4) std::abort();
  if (has_type == 1 && g_bDownloading) std::abort();  // every typed end gives the flag back
  g_bDownloading = 0;
  for (const char* s : kSentinels)
    if (read(s) != s) std::abort();
  if (strays("home/http") != 0 || strays("home") != 0) std::abort();
  // What was installed goes, so that each input starts from the same board.
  for (const char* dir : {"mnt/nand1/msg", "mnt/nand2", "mnt/nand1/ppt/1", "mnt/nand1/ppt/2", "mnt/nand1/ppt/3"})
    if (DIR* d = opendir(dir)) {
      while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') std::remove((std::string(dir) + "/" + e->d_name).c_str());
      closedir(d);
    }
  return 0;
}
