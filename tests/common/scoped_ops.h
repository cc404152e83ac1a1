// A test's own table for one of the subsystem tables (platform/hook_table.h): the
// defaults with the entries a test sets, registered for the test's lifetime, then the
// defaults again. Set entries before the code under test starts the threads that call
// them.
#pragma once

#include "platform/hook_table.h"

template <class Ops>
class ScopedOps {
 public:
  explicit ScopedOps(HookTable<Ops>& table) : table_(table), ops_(table.defaults()) { table_.install(&ops_); }
  ~ScopedOps() { table_.install(nullptr); }
  ScopedOps(const ScopedOps&) = delete;
  ScopedOps& operator=(const ScopedOps&) = delete;

  Ops* operator->() { return &ops_; }

 private:
  HookTable<Ops>& table_;
  Ops ops_;
};
