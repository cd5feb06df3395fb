#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace brevanta {

// A call refused because another call on the same simulator has not returned:
// code called back from inside it (a signal handler, a flush of sys.stdout,
// the garbage collector) or another thread tried to change what it works on.
class ReentrantCall : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The calls on a simulator that the guard orders.
enum class Call { run, print_dependencies, init };

// Which calls are executing on one simulator, so that none of them finds the
// simulator changed under it. A run refuses another run and a replacement of
// the simulator (init); printing the dependencies only reads them, so it is
// always allowed, and refuses only a replacement while it executes.
class CallGuard {
 public:
  // Marks a call as executing until it is destroyed, on every path out.
  class [[nodiscard]] Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { guard_.state_.fetch_sub(mark_, std::memory_order_acq_rel); }

   private:
    friend class CallGuard;
    Scope(CallGuard& guard, std::uint32_t mark) : guard_(guard), mark_(mark) {}
    CallGuard& guard_;
    std::uint32_t mark_;
  };

  CallGuard() = default;
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  // Marks `call` as executing; throws ReentrantCall, naming both calls, when
  // a call under way excludes it.
  Scope enter(Call call);
  // Throws as enter() would, marking nothing: lets a call refuse itself
  // before costly work that it would have to discard.
  void check(Call call) const;

 private:
  static constexpr std::uint32_t kRunning = 1;
  static constexpr std::uint32_t kReplacing = 2;
  // Each print_dependencies under way adds this; they may nest.
  static constexpr std::uint32_t kReading = 4;

  static std::uint32_t mark_of(Call call);
  static bool excludes(std::uint32_t state, Call call);
  [[noreturn]] static void refuse(std::uint32_t state, Call call);

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace brevanta
