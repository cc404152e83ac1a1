// qorb-romtool: builds the board's firmware files on a host.
//   qorb-romtool pack html|prompt|sg <directory> <pack>
//   qorb-romtool rom <output> <revision> <entry>...
// An entry is "type=N,path=FILE" with optional ",gz", ",version=VVVV", ",name=NAME"
// and ",nodes=BMAJ.BMIN.CMAJ.CMIN"; types 6 and 7 take the file's base name as name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/romtool_pack.h"
#include "web/web_rom.h"

namespace {

// Turns the command line into either a pack built from a directory or a merged ROM file built from
// a list of entries. The first argument picks the branch, and each branch checks its own argument
// count before it hands the work to the pack or merge code. The exit status is 0 when the file was
// built, 1 when building failed and 2 when the arguments were wrong.
int usage() {
  std::fprintf(stderr,
               "usage: qorb-romtool pack html|prompt|sg <directory> <pack>\n"
               "       qorb-romtool rom <output> <revision> type=N,path=FILE[,gz][,version=VVVV][,name=NAME]"
               "[,nodes=B.B.C.C]...\n");
  return 2;
}

int pack(int argc, char** argv) {
  if (argc != 5) return usage();
  std::string style = argv[2];
  PackStyle s;
  if (style == "html")
    s = PackStyle::kHtml;
  else if (style == "prompt")
    s = PackStyle::kPrompt;
  else if (style == "sg")
    s = PackStyle::kGreeting;
  else
    return usage();
  if (romtool_write_pack(s, argv[3], argv[4]) != 1) {
    std::fprintf(stderr, "qorb-romtool: cannot build the pack %s from %s\n", argv[4], argv[3]);
    return 1;
  }
  return 0;
}

int rom(int argc, char** argv) {
  if (argc < 4 || argc - 4 > kMergeMaxEntries) return usage();
  static MergeFileSpec spec{};
  spec.output = argv[2];
  char* end = nullptr;
  // Base 0 accepts decimal, 0x10 (16) and 010 (8). The range check has to come before the cast to
  // uint8_t, which would turn 256 into 0.
  long revision = std::strtol(argv[3], &end, 0);
  if (*end != '\0' || revision < 0 || revision > 255) return usage();
  spec.revision = static_cast<uint8_t>(revision);
  spec.count = argc - 4;
  for (int i = 0; i < spec.count; ++i) {
    if (!romtool_parse_entry(argv[4 + i], &spec.entries[i])) {
      std::fprintf(stderr, "qorb-romtool: entry %d is malformed\n", i + 1);
      return 2;
    }
  }
  // The directory part of the output path: "out/a.rom" gives "out", "a.rom" gives "." and "/a.rom"
  // gives "/", where cutting at the slash would leave an empty string.
  std::string dir = spec.output;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  if (MakeMergeFile(spec, dir.c_str()) != 1) {
    std::fprintf(stderr, "qorb-romtool: cannot build %s\n", spec.output);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "pack") == 0) return pack(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "rom") == 0) return rom(argc, argv);
  return usage();
}
