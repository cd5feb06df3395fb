// Loading a large file on a thread of its own, so that an interrupted load
// returns control at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "sim/fork_watch.hpp"
#include "sim/ostrane.hpp"

namespace brevanta {

namespace {

// Files below this size load in a few tens of milliseconds, and are loaded on
// the calling thread: starting a thread would cost more than it saves.
constexpr off_t kBackgroundBytes = 1 << 20;
constexpr std::chrono::milliseconds kPollPeriod{10};
constexpr std::chrono::milliseconds kStopWait{100};

// What the calling thread and the load's thread share; either may be the last
// to let go of it.
struct LoadState {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;  // the load noticed `cancelled`, or ended
  std::unique_ptr<Ostrane> simulator;
  std::exception_ptr error;
  std::atomic<bool> cancelled{false};
};

struct Cancelled {};

void load_into(const std::shared_ptr<LoadState>& state, const std::string& path) {
  const auto stop_when_cancelled = [&state] {
    if (state->cancelled.load(std::memory_order_relaxed)) {
      {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
      }
      state->changed.notify_all();
      throw Cancelled{};
    }
  };
  std::unique_ptr<Ostrane> simulator;
  std::exception_ptr error;
  try {
    simulator = std::make_unique<Ostrane>(path, stop_when_cancelled);
  } catch (const Cancelled&) {
    return;  // the caller has gone; what was built is released by now
  } catch (...) {
    error = std::current_exception();
  }
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->simulator = std::move(simulator);
    state->error = error;
    state->stopping = true;
  }
  state->changed.notify_all();
}

}  // namespace

std::unique_ptr<Ostrane> Ostrane::load(const std::string& path, const std::function<void()>& poll) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < kBackgroundBytes) {
    return std::make_unique<Ostrane>(path, poll);
  }
  const auto state = std::make_shared<LoadState>();
  // A poll may fork (a signal handler, say). The load's thread does not exist
  // in the child, and its lock may have been taken when the fork happened: the
  // child touches neither, and loads the file itself.
  ForkWatch fork_watch;
  std::thread loader;
  try {
    loader = std::thread(load_into, state, path);
  } catch (const std::system_error&) {
    return std::make_unique<Ostrane>(path, poll);  // no thread to be had: load here
  }
  while (true) {
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (state->changed.wait_for(lock, kPollPeriod, [&state] { return state->stopping; })) {
        break;
      }
    }
    try {
      poll();
    } catch (...) {
      if (fork_watch.forked()) {
        loader.detach();
        throw;
      }
      state->cancelled = true;
      // The load stops at its next poll, within milliseconds while it parses
      // or builds kernels; it then releases what it built on its own. Waiting
      // for that keeps it out of the parser should the process exit at once.
      // Its other steps (ordering the nodes, releasing the parsed document)
      // poll not at all, and are not waited for.
      std::unique_lock<std::mutex> lock(state->mutex);
      state->changed.wait_for(lock, kStopWait, [&state] { return state->stopping; });
      lock.unlock();
      loader.detach();
      throw;
    }
    if (fork_watch.forked()) {
      loader.detach();
      return std::make_unique<Ostrane>(path, poll);
    }
  }
  loader.join();
  if (state->error) {
    std::rethrow_exception(state->error);
  }
  return std::move(state->simulator);
}

}  // namespace brevanta
