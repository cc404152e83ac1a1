#include "tests/common/powercut.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/seam.h"

namespace {

using Keep = PowerCut::Keep;
using FileId = std::pair<dev_t, ino_t>;

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// One change of a file's data not yet synced: bytes written at an offset, or a new
// length.
struct Change {
  off_t offset;  // or the new length
  std::string bytes;
  bool truncate;
};

// A regular file the layer has seen, followed by identity across renames.
struct File {
  std::string path;  // its name now; "" while it has none
  mode_t mode;
  std::string durable;  // its data as the flash holds it for sure
  std::vector<Change> unsynced;
};
using FilePtr = std::shared_ptr<File>;

// A change of names not yet durable.
struct NameChange {
  enum Kind { kCreate, kMkdir, kRemoveFile, kRemoveDir, kRename } kind;
  std::string path;
  std::string to;    // a rename's new name
  FilePtr file;      // the file created, removed or renamed (none for a directory)
  FilePtr replaced;  // the file a rename replaced
  bool replaced_dir = false;
  mode_t mode = 0755;  // a removed or replaced directory's mode
  FileId dir{};        // the directory whose sync makes it durable
  FileId to_dir{};     // a rename's second directory
  bool dir_synced = false;
  bool to_dir_synced = false;
};

// What the layer knows of a descriptor it opened.
struct Open {
  FilePtr file;       // a regular file
  FileId dir{};       // a directory, and its path
  std::string dir_path;
  bool is_dir = false;
  bool dead = false;  // opened before a cut
};

struct Layer {
  std::mutex lock;
  BoardOps below;
  std::map<FileId, FilePtr> named;  // files with a name, by identity
  std::vector<FilePtr> seen;        // every file seen, named or not
  std::map<int, Open> fds;
  std::vector<NameChange> names;
  std::vector<std::string> ops;
  size_t cut_at = 0;
  Keep keep = Keep::kNothing;
  size_t torn = PowerCut::kHalf;
  bool off = false;
};
Layer* g_layer = nullptr;

template <typename T = int>
T fail_eio(T value = -1) {
  errno = EIO;
  return value;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

FileId dir_of(Layer& l, const std::string& path) {
  struct stat st {};
  return l.below.stat(parent_of(path).c_str(), &st) == 0 ? id_of(st) : FileId{};
}

std::string read_whole(Layer& l, const std::string& path) {
  std::string data;
  int fd = l.below.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return data;
  char buf[8192];
  ssize_t n;
  while ((n = l.below.read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  l.below.close(fd);
  return data;
}

void write_whole(Layer& l, const std::string& path, const std::string& data, mode_t mode) {
  int fd = l.below.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;  // its directory is gone with an undone mkdir: so is the file
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = l.below.write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  l.below.close(fd);
}

// The file `st` describes at `path`; seen for the first time, its data as it stands is
// taken for durable.
FilePtr track(Layer& l, const std::string& path, const struct stat& st) {
  auto found = l.named.find(id_of(st));
  if (found != l.named.end()) return found->second;
  auto file = std::make_shared<File>();
  file->path = path;
  file->mode = st.st_mode & 07777;
  file->durable = read_whole(l, path);
  l.named[id_of(st)] = file;
  l.seen.push_back(file);
  return file;
}

void apply(std::string& data, const Change& c, size_t length) {
  size_t at = static_cast<size_t>(c.offset);
  if (c.truncate) {
    data.resize(at, '\0');
    return;
  }
  if (data.size() < at + length) data.resize(at + length, '\0');
  data.replace(at, length, c.bytes, 0, length);
}

// The data a file keeps through the cut.
std::string surviving(const Layer& l, const File& f) {
  std::string data = f.durable;
  size_t whole = l.keep == Keep::kNothing ? 0 : f.unsynced.size();
  if (l.keep == Keep::kTorn && whole > 0) --whole;
  for (size_t i = 0; i < whole; ++i) apply(data, f.unsynced[i], f.unsynced[i].bytes.size());
  if (l.keep == Keep::kTorn && !f.unsynced.empty() && !f.unsynced.back().truncate) {
    const Change& last = f.unsynced.back();
    size_t n = l.torn == PowerCut::kHalf ? last.bytes.size() / 2 : std::min(l.torn, last.bytes.size());
    apply(data, last, n);
  }
  return data;
}

// A directory and all it holds, by the calls below.
void remove_tree(Layer& l, const std::string& path) {
  std::vector<std::string> entries;
  if (BoardDir* d = l.below.opendir(path.c_str())) {
    while (struct dirent* e = l.below.readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.push_back(e->d_name);
    l.below.closedir(d);
  }
  for (const std::string& name : entries) {
    std::string child = path + "/" + name;
    struct stat st {};
    if (l.below.stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      remove_tree(l, child);
    else
      l.below.remove(child.c_str());
  }
  l.below.remove(path.c_str());
}

void undo(Layer& l, const NameChange& c) {
  switch (c.kind) {
    case NameChange::kCreate:
      if (c.file->path == c.path) {
        l.below.remove(c.path.c_str());
        c.file->path.clear();
      }
      break;
    case NameChange::kMkdir:
      remove_tree(l, c.path);
      break;
    case NameChange::kRemoveFile:
      c.file->path = c.path;  // written back with its data below
      break;
    case NameChange::kRemoveDir:
      l.below.mkdir(c.path.c_str(), c.mode);
      break;
    case NameChange::kRename:
      if (c.file == nullptr || c.file->path == c.to) {
        l.below.rename(c.to.c_str(), c.path.c_str());
        if (c.file != nullptr) c.file->path = c.path;
      }
      if (c.replaced != nullptr) c.replaced->path = c.to;
      if (c.replaced_dir) l.below.mkdir(c.to.c_str(), c.mode);
      break;
  }
}

// The power fails: unless all that was written reached the flash, names not yet durable
// are undone, newest first; then each file that has a name holds what survives of its
// data. Under the lock.
void cut(Layer& l) {
  l.off = true;
  for (auto c = l.names.rbegin(); c != l.names.rend() && l.keep != Keep::kAll; ++c)
    if (!c->dir_synced || !c->to_dir_synced) undo(l, *c);
  for (const FilePtr& f : l.seen)
    if (!f->path.empty()) write_whole(l, f->path, surviving(l, *f), f->mode);
  for (auto& fd : l.fds) {
    fd.second.dead = true;
    fd.second.file.reset();
  }
  l.names.clear();
  l.named.clear();
  l.seen.clear();
}

// Counts one write or sync; true when the power fails at it.
bool counted(Layer& l, const char* call, const std::string& path) {
  l.ops.push_back(std::string(call) + " " + path);
  if (l.cut_at == 0 || l.ops.size() != l.cut_at) return false;
  cut(l);
  return true;
}

// The descriptor's record, or null for one the layer did not open.
Open* open_of(Layer& l, int fd) {
  auto found = l.fds.find(fd);
  return found == l.fds.end() ? nullptr : &found->second;
}

using Guard = std::lock_guard<std::mutex>;

// ---- The file calls of the layer ----

int pc_open(const char* path, int flags, mode_t mode) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  if (l.off) return fail_eio();
  struct stat before {};
  bool existed = l.below.stat(path, &before) == 0;
  if (existed && S_ISREG(before.st_mode)) track(l, path, before);  // its data before an O_TRUNC
  int fd = l.below.open(path, flags, mode);
  if (fd < 0) return fd;
  struct stat st {};
  if (l.below.fstat(fd, &st) != 0) return fd;
  Open o;
  if (S_ISDIR(st.st_mode)) {
    o.is_dir = true;
    o.dir = id_of(st);
    o.dir_path = path;
  } else if (S_ISREG(st.st_mode)) {
    FilePtr file = track(l, path, st);  // found again, or new and empty
    if (!existed) {
      NameChange c{NameChange::kCreate, path, "", file, nullptr};
      c.dir = dir_of(l, path);
      c.to_dir_synced = true;
      l.names.push_back(c);
    }
    if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) file->unsynced.push_back({0, "", true});
    o.file = file;
  }
  l.fds[fd] = o;
  return fd;
}

int pc_close(int fd) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  l.fds.erase(fd);
  int rc = l.below.close(fd);
  return l.off ? fail_eio() : rc;
}

// A call that only reads, or changes nothing the layer keeps: passed through unless the
// power is off or the descriptor dates from before a cut.
template <typename R, typename Fn, typename... A>
R pass_fd(Fn BoardOps::*call, R failed, int fd, A... args) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  Open* o = open_of(l, fd);
  if (l.off || (o != nullptr && o->dead)) return fail_eio(failed);
  return (l.below.*call)(fd, args...);
}

ssize_t pc_read(int fd, void* buf, size_t len) { return pass_fd<ssize_t>(&BoardOps::read, -1, fd, buf, len); }
ssize_t pc_pread(int fd, void* buf, size_t len, off_t offset) {
  return pass_fd<ssize_t>(&BoardOps::pread, -1, fd, buf, len, offset);
}
off_t pc_lseek(int fd, off_t offset, int whence) { return pass_fd<off_t>(&BoardOps::lseek, -1, fd, offset, whence); }
int pc_fstat(int fd, struct stat* out) { return pass_fd<int>(&BoardOps::fstat, -1, fd, out); }
int pc_fchmod(int fd, mode_t mode) { return pass_fd<int>(&BoardOps::fchmod, -1, fd, mode); }

// A write at `offset`, or at the descriptor's position when `offset` is negative.
ssize_t write_at(int fd, const void* buf, size_t len, off_t offset) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  Open* o = open_of(l, fd);
  if (l.off || (o != nullptr && o->dead)) return fail_eio<ssize_t>();
  bool tracked = o != nullptr && o->file != nullptr;
  if (tracked && counted(l, offset < 0 ? "write" : "pwrite", o->file->path)) return fail_eio<ssize_t>();
  ssize_t n = offset < 0 ? l.below.write(fd, buf, len) : l.below.pwrite(fd, buf, len, offset);
  if (!tracked || n <= 0) return n;
  off_t at = offset >= 0 ? offset : l.below.lseek(fd, 0, SEEK_CUR) - n;  // right for O_APPEND too
  o->file->unsynced.push_back({at, std::string(static_cast<const char*>(buf), static_cast<size_t>(n)), false});
  return n;
}

ssize_t pc_write(int fd, const void* buf, size_t len) { return write_at(fd, buf, len, -1); }
ssize_t pc_pwrite(int fd, const void* buf, size_t len, off_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return write_at(fd, buf, len, offset);
}

int pc_ftruncate(int fd, off_t length) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  Open* o = open_of(l, fd);
  if (l.off || (o != nullptr && o->dead)) return fail_eio();
  bool tracked = o != nullptr && o->file != nullptr;
  if (tracked && counted(l, "ftruncate", o->file->path)) return fail_eio();
  int rc = l.below.ftruncate(fd, length);
  if (tracked && rc == 0) o->file->unsynced.push_back({length, "", true});
  return rc;
}

int pc_truncate(const char* path, off_t length) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  if (l.off) return fail_eio();
  struct stat st {};
  if (l.below.stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return l.below.truncate(path, length);
  FilePtr file = track(l, path, st);
  if (counted(l, "truncate", path)) return fail_eio();
  int rc = l.below.truncate(path, length);
  if (rc == 0) file->unsynced.push_back({length, "", true});
  return rc;
}

int sync_fd(int fd, int (*BoardOps::*call)(int), const char* name) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  Open* o = open_of(l, fd);
  if (l.off || (o != nullptr && o->dead)) return fail_eio();
  if (o == nullptr || (o->file == nullptr && !o->is_dir)) return (l.below.*call)(fd);
  if (counted(l, name, o->file != nullptr ? o->file->path : o->dir_path)) return fail_eio();
  int rc = (l.below.*call)(fd);
  if (rc != 0) return rc;
  if (o->file != nullptr) {
    File& f = *o->file;
    for (const Change& c : f.unsynced) apply(f.durable, c, c.bytes.size());
    f.unsynced.clear();
  } else {
    for (NameChange& c : l.names) {
      if (c.dir == o->dir) c.dir_synced = true;
      if (c.to_dir == o->dir) c.to_dir_synced = true;
    }
  }
  return 0;
}

int pc_fsync(int fd) { return sync_fd(fd, &BoardOps::fsync, "fsync"); }
int pc_fdatasync(int fd) { return sync_fd(fd, &BoardOps::fdatasync, "fdatasync"); }

int pc_rename(const char* from, const char* to) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  if (l.off) return fail_eio();
  struct stat src {}, dst {};
  if (l.below.stat(from, &src) != 0) return l.below.rename(from, to);
  NameChange c{NameChange::kRename, from, to, nullptr, nullptr};
  if (S_ISREG(src.st_mode)) c.file = track(l, from, src);
  if (l.below.stat(to, &dst) == 0 && id_of(dst) != id_of(src)) {
    if (S_ISREG(dst.st_mode)) c.replaced = track(l, to, dst);
    c.replaced_dir = S_ISDIR(dst.st_mode);
    c.mode = dst.st_mode & 07777;
  }
  c.dir = dir_of(l, from);
  c.to_dir = dir_of(l, to);
  int rc = l.below.rename(from, to);
  if (rc != 0) return rc;
  if (c.file != nullptr) c.file->path = to;
  if (c.replaced != nullptr) {
    c.replaced->path.clear();
    l.named.erase(id_of(dst));
  }
  l.names.push_back(c);
  return 0;
}

int pc_remove(const char* path) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  if (l.off) return fail_eio();
  struct stat st {};
  if (l.below.stat(path, &st) != 0) return l.below.remove(path);
  NameChange c{S_ISDIR(st.st_mode) ? NameChange::kRemoveDir : NameChange::kRemoveFile, path, "", nullptr, nullptr};
  if (S_ISREG(st.st_mode)) c.file = track(l, path, st);
  c.mode = st.st_mode & 07777;
  c.dir = dir_of(l, path);
  c.to_dir_synced = true;
  int rc = l.below.remove(path);
  if (rc != 0) return rc;
  if (c.file != nullptr) {
    c.file->path.clear();
    l.named.erase(id_of(st));
  }
  if (c.file != nullptr || c.kind == NameChange::kRemoveDir) l.names.push_back(c);
  return 0;
}

int pc_mkdir(const char* path, mode_t mode) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  if (l.off) return fail_eio();
  int rc = l.below.mkdir(path, mode);
  if (rc != 0) return rc;
  NameChange c{NameChange::kMkdir, path, "", nullptr, nullptr};
  c.dir = dir_of(l, path);
  c.to_dir_synced = true;
  l.names.push_back(c);
  return 0;
}

// Path calls that change nothing the layer keeps.
template <typename R, typename Fn, typename... A>
R pass_path(Fn BoardOps::*call, R failed, A... args) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  if (l.off) return fail_eio(failed);
  return (l.below.*call)(args...);
}

int pc_stat(const char* path, struct stat* out) { return pass_path<int>(&BoardOps::stat, -1, path, out); }
int pc_access(const char* path, int mode) { return pass_path<int>(&BoardOps::access, -1, path, mode); }
int pc_chmod(const char* path, mode_t mode) { return pass_path<int>(&BoardOps::chmod, -1, path, mode); }
BoardDir* pc_opendir(const char* path) { return pass_path<BoardDir*>(&BoardOps::opendir, nullptr, path); }
struct dirent* pc_readdir(BoardDir* dir) {
  return pass_path<struct dirent*>(&BoardOps::readdir, nullptr, dir);
}
int pc_statfs(const char* path, struct statfs* out) { return pass_path<int>(&BoardOps::statfs, -1, path, out); }

int pc_closedir(BoardDir* dir) {
  Layer& l = *g_layer;
  Guard guard(l.lock);
  int rc = l.below.closedir(dir);
  return l.off ? fail_eio() : rc;
}

// The seam's file calls, each with its entry here named pc_<call>.
#define POWERCUT_FILE_CALLS(X)                                                                              \
  X(open) X(close) X(read) X(write) X(pread) X(pwrite) X(lseek) X(ftruncate) X(fstat) X(fchmod) X(fsync)    \
  X(fdatasync) X(stat) X(access) X(chmod) X(truncate) X(rename) X(remove) X(mkdir) X(opendir) X(readdir) \
  X(closedir) X(statfs)

// Copies the file calls of `from` into `to`, leaving every other entry.
void set_file_calls(BoardOps& to, const BoardOps& from) {
#define POWERCUT_COPY(call) to.call = from.call;
  POWERCUT_FILE_CALLS(POWERCUT_COPY)
#undef POWERCUT_COPY
}

BoardOps layer_calls() {
  BoardOps ops{};
#define POWERCUT_LAYER(call) ops.call = pc_##call;
  POWERCUT_FILE_CALLS(POWERCUT_LAYER)
#undef POWERCUT_LAYER
  return ops;
}

}  // namespace

PowerCut::PowerCut() {
  if (g_layer != nullptr) {
    std::fprintf(stderr, "PowerCut: a layer is stacked already\n");
    std::abort();
  }
  g_layer = new Layer();
  g_layer->below = board_ops_mutable();
  set_file_calls(board_ops_mutable(), layer_calls());
}

PowerCut::~PowerCut() {
  set_file_calls(board_ops_mutable(), g_layer->below);
  delete g_layer;
  g_layer = nullptr;
}

void PowerCut::cut_at(size_t n, Keep keep, size_t torn) {
  Guard guard(g_layer->lock);
  g_layer->cut_at = n;
  g_layer->keep = keep;
  g_layer->torn = torn;
}

void PowerCut::cut_now(Keep keep, size_t torn) {
  Guard guard(g_layer->lock);
  g_layer->keep = keep;
  g_layer->torn = torn;
  if (!g_layer->off) cut(*g_layer);
}

bool PowerCut::off() const {
  Guard guard(g_layer->lock);
  return g_layer->off;
}

void PowerCut::power_on() {
  Guard guard(g_layer->lock);
  g_layer->off = false;
  g_layer->cut_at = 0;
  g_layer->ops.clear();
}

std::vector<std::string> PowerCut::ops() const {
  Guard guard(g_layer->lock);
  return g_layer->ops;
}
