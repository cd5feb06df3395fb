#include "sim/call_guard.hpp"

#include <string>

namespace brevanta {

namespace {

const char* name_of(Call call) {
  switch (call) {
    case Call::run:
      return "run()";
    case Call::print_dependencies:
      return "print_dependencies()";
    case Call::init:
      return "__init__()";
  }
  return "?";
}

}  // namespace

std::uint32_t CallGuard::mark_of(Call call) {
  switch (call) {
    case Call::run:
      return kRunning;
    case Call::init:
      return kReplacing;
    case Call::print_dependencies:
      break;
  }
  return kReading;
}

bool CallGuard::excludes(std::uint32_t state, Call call) {
  switch (call) {
    case Call::run:
      return (state & (kRunning | kReplacing)) != 0;
    case Call::init:
      return state != 0;
    case Call::print_dependencies:
      break;
  }
  return false;
}

void CallGuard::refuse(std::uint32_t state, Call call) {
  const Call busy = (state & kRunning) != 0     ? Call::run
                    : (state & kReplacing) != 0 ? Call::init
                                                : Call::print_dependencies;
  throw ReentrantCall(std::string("Ostrane.") + name_of(call) + " called while " + name_of(busy) +
                      " is already executing on this simulator (from a signal handler or a callback?)");
}

CallGuard::Scope CallGuard::enter(Call call) {
  const std::uint32_t mark = mark_of(call);
  std::uint32_t state = state_.load(std::memory_order_acquire);
  do {
    if (excludes(state, call)) {
      refuse(state, call);
    }
  } while (!state_.compare_exchange_weak(state, state + mark, std::memory_order_acq_rel));
  return Scope(*this, mark);
}

void CallGuard::check(Call call) const {
  const std::uint32_t state = state_.load(std::memory_order_acquire);
  if (excludes(state, call)) {
    refuse(state, call);
  }
}

}  // namespace brevanta
