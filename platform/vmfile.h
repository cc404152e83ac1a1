// File calls of the voice store and every other file the system writes: bounded
// retries, mode 0777, and a new file always created empty. Length comes before buffer.
#pragma once

#include <cstddef>
#include <sys/types.h>

int VmFileOpen(const char* path, int flags);            // descriptor, or the open's result
int VmFileRead(int fd, size_t length, void* buffer);    // bytes read, 0 at the end, <0 error
int VmFileWrite(int fd, size_t length, const void* buffer);  // `length`, or -1
off_t VmFileSeek(int fd, off_t offset, int whence);     // lseek
int VmFileClose(int fd);                                 // close
int VmFileRemove(const char* path);                      // chmod 0777, then remove
int VmFileRename(const char* from, const char* to);      // chmod 0777 on `from`, then rename
