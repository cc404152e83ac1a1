// The writer of merged ROM files, for the tools that build firmware files; nothing on
// the board calls it. Its files are what DeMergeFile reads, field by field.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "platform/boardfs.h"
#include "web/web_rom.h"
#include "web/web_rom_layout.h"
#include "web/web_rom_opt.h"

namespace {

// Reads the whole file, looping because one read may return less than asked. A file that ends
// before the size fstat gave makes the result false. Sizes over UINT32_MAX are refused because an
// entry header holds sizes as 32-bit numbers.
bool read_file(const char* path, std::vector<uint8_t>& out) {
  int fd = MergeFileOpen(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = bfs_fstat(fd, &st) == 0 && st.st_size >= 0 && st.st_size <= UINT32_MAX;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      int n = MergeFileRead(fd, out.size() - got, out.data() + got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == out.size();
  }
  MergeFileClose(fd);
  return ok;
}

// A gzip stream of `data`, as gzip's default level writes it.
bool gzip(const std::vector<uint8_t>& data, std::vector<uint8_t>& out) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own format.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // Worst-case room lets a single deflate call with Z_FINISH take the whole input, so any result
  // but Z_STREAM_END is a failure.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Copies from the current position of `from` to its end. A short write fails the copy just as a
// read error does.
int copy_temp(int from, int to) {
  uint8_t piece[kMergePiece];
  for (;;) {
    int n = MergeFileRead(from, sizeof piece, piece);
    if (n == 0) return 1;
    if (n < 0 || MergeFileWrite(to, static_cast<size_t>(n), piece) != n) return 0;
  }
}

}  // namespace

// Appends one entry, header then data, at the current position of `fd`, so successive calls give
// the layout without gaps. Returns 1, or 0 on a failure, which may leave a header already written
// without its data.
int _MergeAddFile(int fd, const MergeEntrySpec& entry) {
  std::vector<uint8_t> data;
  if (entry.path == nullptr || entry.type > kRomLastType || !read_file(entry.path, data)) return 0;
  // Bytes 28-31 of the name hold either the node numbers or the uncompressed size.
  bool numbers = entry.type == kRomHomeFile || entry.compress;
  // Node numbers and uncompressed size would claim the same four bytes, so a type-7 entry cannot
  // be compressed.
  if (entry.type == kRomHomeFile && entry.compress) return 0;
  // Types 6 and 7 take their name from the path, whatever entry.name holds: "build/hosts" gives
  // "hosts".
  const char* name = entry.type == kRomEtcFile || entry.type == kRomHomeFile ? base_name(entry.path)
                     : entry.name != nullptr                                 ? entry.name
                                                                             : "";
  size_t name_length = std::strlen(name);
  // With numbers, 15 characters fill bytes 0 to 14 of the field, byte 15 is the NUL and the
  // numbers take 16 to 19. The zeroed entry supplies the NUL, since the memcpy below leaves it
  // out.
  if (name_length > (numbers ? kRomNameMaxWithNumbers : kRomNameMax)) return 0;
  MergedRomEntry e{};
  std::memcpy(e.tag, kRomEntryTag, sizeof e.tag);
  e.type = entry.type;
  e.compression = entry.compress ? kRomGzip : 0;
  std::memcpy(e.version, entry.version, sizeof e.version);
  std::memcpy(e.name, name, name_length);
  if (entry.type == kRomHomeFile) std::memcpy(e.name + kRomNameNumbers, entry.numbers, 4);
  std::vector<uint8_t> packed;
  if (entry.compress) {
    put_be32(e.name + kRomNameNumbers, static_cast<uint32_t>(data.size()));
    if (!gzip(data, packed)) return 0;
  }
  const std::vector<uint8_t>& body = entry.compress ? packed : data;
  e.size = static_cast<uint32_t>(body.size());
  uint8_t head[kRomEntrySize];
  rom_entry_encode(e, head);
  if (MergeFileWrite(fd, sizeof head, head) != static_cast<int>(sizeof head)) return 0;
  // An empty file stored uncompressed is a valid entry: its header alone, with size 0.
  return body.empty() || MergeFileWrite(fd, body.size(), body.data()) == static_cast<int>(body.size());
}

// The entries go to a temporary file first, because the header in front of them needs their total
// length and CRC.
int MakeMergeFile(const MergeFileSpec& spec, const char* directory) {
  if (spec.output == nullptr || spec.count < 0 || spec.count > kMergeMaxEntries) return 0;
  char temp[kMergePath];
  int n = directory != nullptr ? std::snprintf(temp, sizeof temp, "%s/MergeTemp.dat", directory)
                               : std::snprintf(temp, sizeof temp, "MergeTemp.dat");
  if (n <= 0 || static_cast<size_t>(n) >= sizeof temp) return 0;
  int tfd = MergeFileOpen(temp, O_RDWR | O_CREAT | O_TRUNC);
  if (tfd < 0) return 0;
  bool ok = true;
  for (int i = 0; ok && i < spec.count; ++i) ok = _MergeAddFile(tfd, spec.entries[i]) == 1;
  long length = 0;
  uint32_t crc = ok ? MergeFileCrc(tfd, 0, &length) : 0;
  ok = ok && length >= 0;
  // Opening truncates the output, so it waits until the entries and the CRC have succeeded; an
  // earlier failure leaves an existing output as it was.
  int out = ok ? MergeFileOpen(spec.output, O_RDWR | O_CREAT | O_TRUNC) : -1;
  if (out >= 0) {
    MergedRomHeader h{};
    std::memcpy(h.magic, kRomMagic, sizeof h.magic);
    h.revision = spec.revision;
    h.count = static_cast<uint16_t>(spec.count);
    h.data_length = static_cast<uint32_t>(length);
    h.crc = crc;
    uint8_t raw[kRomHeaderSize];
    rom_header_encode(h, raw);
    // The temporary file's position is no longer at its start after the writing, so it is rewound
    // before the copy behind the header.
    ok = MergeFileWrite(out, sizeof raw, raw) == static_cast<int>(sizeof raw) && MergeFileSeek(tfd, 0, SEEK_SET) == 0 &&
         copy_temp(tfd, out) == 1;
    MergeFileClose(out);
  } else {
    ok = false;
  }
  MergeFileClose(tfd);
  MergeFileRemove(temp);
  if (!ok && out >= 0) MergeFileRemove(spec.output);
  return ok ? 1 : 0;
}
