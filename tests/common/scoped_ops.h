// A test's own table for one of the subsystem tables (platform/hook_table.h): a copy of
// the table in use with the entries a test sets, registered for the test's lifetime,
// then the table before it again. Set entries before the code under test starts the
// threads that call them.
#pragma once

#include "platform/hook_table.h"

template <class Ops>
class ScopedOps {
 public:
  explicit ScopedOps(HookTable<Ops>& table) : table_(table), before_(&table.get()), ops_(table.get()) {
    table_.install(&ops_);
  }
  ~ScopedOps() { table_.install(before_); }
  ScopedOps(const ScopedOps&) = delete;
  ScopedOps& operator=(const ScopedOps&) = delete;

  Ops* operator->() { return &ops_; }

 private:
  HookTable<Ops>& table_;
  const Ops* before_;
  Ops ops_;
};
