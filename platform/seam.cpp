/*
 * Keeps one writable board table, copied from the back end's defaults on first use.
 */
#include "platform/seam.h"

BoardOps& board_ops_mutable() {
  static BoardOps ops = *board_default_ops();
  return ops;
}

const BoardOps& board() { return board_ops_mutable(); }
