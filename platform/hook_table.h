// The one way a later subsystem serves an earlier one: the earlier subsystem declares
// a table of functions (`Ops`) with do-nothing defaults; the later one registers one
// const table of its own at start-up, before the threads that call it start. Every
// entry of a registered table is filled (start a partial table from `defaults()`).
// The table in use is read and swapped atomically, so any thread may call through it.
#pragma once

#include <atomic>

template <class Ops>
class HookTable {
 public:
  explicit constexpr HookTable(const Ops* defaults) : defaults_(defaults), current_(defaults) {}
  HookTable(const HookTable&) = delete;
  HookTable& operator=(const HookTable&) = delete;

  // Registers `ops` (static storage; it must outlive its registration); NULL: the defaults.
  void install(const Ops* ops) { current_.store(ops != nullptr ? ops : defaults_); }
  // The table in use.
  const Ops& get() const { return *current_.load(); }
  // The do-nothing table.
  const Ops& defaults() const { return *defaults_; }
  // The do-nothing table with the entries `fill(Ops&)` sets: the table of a subsystem
  // that serves only some of them yet.
  template <class Fill>
  Ops defaults_with(Fill fill) const {
    Ops ops = *defaults_;
    fill(ops);
    return ops;
  }

 private:
  const Ops* const defaults_;
  std::atomic<const Ops*> current_;
};
