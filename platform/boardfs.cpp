#include "platform/boardfs.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/seam.h"

BoardPath::BoardPath(const char* path) : buf_{}, ok_(false) {
  if (path == nullptr) return;
  ok_ = board().map_path(path, buf_, sizeof buf_) == 0;
}

#define MAPPED_OR(path, fail)         \
  BoardPath mapped_(path);            \
  if (!mapped_.ok()) {                \
    errno = ENAMETOOLONG;             \
    return fail;                      \
  }

int bfs_open(const char* path, int flags, mode_t mode) {
  MAPPED_OR(path, -1);
  return ::open(mapped_.c_str(), flags | O_CLOEXEC, mode);
}

FILE* bfs_fopen(const char* path, const char* mode) {
  MAPPED_OR(path, nullptr);
  return ::fopen(mapped_.c_str(), mode);
}

int bfs_stat(const char* path, struct stat* st) {
  MAPPED_OR(path, -1);
  return ::stat(mapped_.c_str(), st);
}

int bfs_access(const char* path, int mode) {
  MAPPED_OR(path, -1);
  return ::access(mapped_.c_str(), mode);
}

DIR* bfs_opendir(const char* path) {
  MAPPED_OR(path, nullptr);
  return ::opendir(mapped_.c_str());
}

int bfs_scandir(const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
                int (*compar)(const struct dirent**, const struct dirent**)) {
  MAPPED_OR(path, -1);
  return ::scandir(mapped_.c_str(), list, filter, compar);
}

int bfs_statfs(const char* path, struct statfs* st) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return board().statfs(path, st);
}

int bfs_rename(const char* from, const char* to) {
  MAPPED_OR(from, -1);
  BoardPath target(to);
  if (!target.ok()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return ::rename(mapped_.c_str(), target.c_str());
}

int bfs_remove(const char* path) {
  MAPPED_OR(path, -1);
  return ::remove(mapped_.c_str());
}

int bfs_mkdir(const char* path, mode_t mode) {
  MAPPED_OR(path, -1);
  return ::mkdir(mapped_.c_str(), mode);
}

int bfs_chmod(const char* path, mode_t mode) {
  MAPPED_OR(path, -1);
  return ::chmod(mapped_.c_str(), mode);
}

int bfs_truncate(const char* path, off_t length) {
  MAPPED_OR(path, -1);
  return ::truncate(mapped_.c_str(), length);
}
