// A power-cut layer for tests, stacked on the board seam's file calls as a crash-test
// file system is stacked on a disk. While it is stacked, every file call goes to the
// calls below it (the host's), and the layer keeps apart, per file, what was written
// since the file's last fsync or fdatasync from what is durable. It counts the writes
// (write, pwrite, ftruncate, truncate) and the syncs (fsync, fdatasync, of a file or a
// directory) on the files it has seen opened; at the chosen one the power fails: that
// call does not happen, the files on disk become what a flash keeps (durable data plus
// the part of the unsynced writes the cut keeps), and every later file call fails with
// EIO until the test powers the board on again.
//
// Names (create, mkdir, rename, remove) change on disk at once but become durable only
// once the directory holding them is synced, as POSIX promises and no more; a rename
// between directories needs both synced. At a cut that keeps less than all, the changes
// not yet durable are undone, newest first: a created file or directory goes (with what
// it holds), a removed one comes back with its durable data, a renamed file gets its old
// name back and a file it replaced comes back. Modes, times and directory listings are not tracked. What was
// on disk before the layer was stacked counts as durable, and files opened before it
// are passed through untracked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PowerCut {
 public:
  // What the flash holds of each file's writes since its last sync.
  enum class Keep {
    kNothing,  // none of them
    kAll,      // all of them, and every change of names: only the syncs were lost
    kTorn,     // all but the last, and of the last its first `torn` bytes
  };
  static constexpr size_t kHalf = SIZE_MAX;  // `torn`: half of the last write

  PowerCut();   // stacks the layer on board_ops_mutable(); one layer at a time
  ~PowerCut();  // puts the calls below back in the table
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Cuts the power at the n-th write or sync counted since the layer was stacked or last
  // powered on (from 1); that call fails with EIO and does not happen.
  void cut_at(size_t n, Keep keep, size_t torn = kHalf);
  // Cuts the power now, between two calls.
  void cut_now(Keep keep, size_t torn = kHalf);
  // True from the cut until power_on.
  bool off() const;
  // Powers the board on again: file calls work as before the cut and what the disk holds
  // is durable. Descriptors opened before the cut stay dead (EIO) but may be closed.
  void power_on();

  // The writes and syncs counted so far, in order, each as its call and path
  // ("pwrite /home/config2"): a dry run's list, whose size tells where cuts may fall.
  std::vector<std::string> ops() const;
};
