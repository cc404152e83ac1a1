// File-system calls on board paths. Every file access of the firmware goes through
// these, so that a board path ("/mnt/nand1/msg/5.usr") is found where the board seam
// maps it. Each call behaves as the system call of the same name; a path that cannot
// be mapped fails with ENAMETOOLONG.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <climits>

// The mapped form of one board path, for a call that has no wrapper here.
class BoardPath {
 public:
  explicit BoardPath(const char* path);
  const char* c_str() const { return ok_ ? buf_ : nullptr; }
  bool ok() const { return ok_; }

 private:
  char buf_[PATH_MAX];
  bool ok_;
};

int bfs_open(const char* path, int flags, mode_t mode = 0);      // open(2)
FILE* bfs_fopen(const char* path, const char* mode);             // fopen(3)
int bfs_stat(const char* path, struct stat* st);                 // stat(2)
int bfs_access(const char* path, int mode);                      // access(2)
DIR* bfs_opendir(const char* path);                              // opendir(3)
int bfs_scandir(const char* path, struct dirent*** list,         // scandir(3)
                int (*filter)(const struct dirent*),
                int (*compar)(const struct dirent**, const struct dirent**));
int bfs_statfs(const char* path, struct statfs* st);             // statfs(2), as the board sees it
int bfs_rename(const char* from, const char* to);                // rename(2)
int bfs_remove(const char* path);                                // remove(3)
int bfs_mkdir(const char* path, mode_t mode);                    // mkdir(2)
int bfs_chmod(const char* path, mode_t mode);                    // chmod(2)
int bfs_truncate(const char* path, off_t length);                // truncate(2)
