// File calls on board paths ("/mnt/nand1/msg/5.usr"). Every file access of the firmware
// goes through these, and these through the board seam's file calls only, so that the
// back end decides where a board path is found and a test may stack a layer on them.
// Each call behaves as the call of the same name; a path that the back end cannot map
// fails with ENAMETOOLONG.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include "platform/seam.h"

int bfs_open(const char* path, int flags, mode_t mode = 0);      // open(2), always close-on-exec
FILE* bfs_fopen(const char* path, const char* mode);             // fopen(3), a stream over bfs_ calls
int bfs_close(int fd);                                           // close(2)
ssize_t bfs_read(int fd, void* buf, size_t len);                 // read(2)
ssize_t bfs_write(int fd, const void* buf, size_t len);          // write(2)
ssize_t bfs_pread(int fd, void* buf, size_t len, off_t offset);  // pread(2)
ssize_t bfs_pwrite(int fd, const void* buf, size_t len,          // pwrite(2)
                   off_t offset);
off_t bfs_lseek(int fd, off_t offset, int whence);               // lseek(2)
int bfs_ftruncate(int fd, off_t length);                         // ftruncate(2)
int bfs_fstat(int fd, struct stat* st);                          // fstat(2)
int bfs_fchmod(int fd, mode_t mode);                             // fchmod(2)
int bfs_fsync(int fd);                                           // fsync(2), a file or a directory
int bfs_fdatasync(int fd);                                       // fdatasync(2)
int bfs_stat(const char* path, struct stat* st);                 // stat(2)
int bfs_access(const char* path, int mode);                      // access(2)
int bfs_chmod(const char* path, mode_t mode);                    // chmod(2)
int bfs_truncate(const char* path, off_t length);                // truncate(2)
int bfs_rename(const char* from, const char* to);                // rename(2)
int bfs_remove(const char* path);                                // remove(3)
int bfs_mkdir(const char* path, mode_t mode);                    // mkdir(2)
BoardDir* bfs_opendir(const char* path);                         // opendir(3)
struct dirent* bfs_readdir(BoardDir* dir);                       // readdir(3)
int bfs_closedir(BoardDir* dir);                                 // closedir(3)
int bfs_scandir(const char* path, struct dirent*** list,         // scandir(3); free() each entry
                int (*filter)(const struct dirent*),             // and the list
                int (*compar)(const struct dirent**, const struct dirent**));
int bfs_statfs(const char* path, struct statfs* st);             // statfs(2), as the board sees it
int bfs_mknod(const char* path, mode_t mode, dev_t dev);         // mknod(2); only recorded on a host
