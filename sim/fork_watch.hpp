#pragma once

#include <memory>

#include <sys/types.h>

namespace brevanta {

// Tells a process forked from the one that made the watch, cheaply enough to
// ask every few microseconds: one read of a page that the kernel clears in a
// forked child (MADV_WIPEONFORK). Where that is not supported, the process id
// is compared instead, a system call each time.
class ForkWatch {
 public:
  ForkWatch();
  ForkWatch(const ForkWatch&) = delete;
  ForkWatch& operator=(const ForkWatch&) = delete;

  // True the first time it is asked in a process forked since the watch was
  // made or last answered true; false otherwise.
  bool forked() {
    if (page_) {
      if (*static_cast<volatile unsigned char*>(page_.get()) != 0) {
        return false;
      }
      *static_cast<volatile unsigned char*>(page_.get()) = 1;
      return true;
    }
    return process_changed();
  }

 private:
  struct Unmap {
    void operator()(void* page) const;
  };

  bool process_changed();

  std::unique_ptr<void, Unmap> page_;
  pid_t process_;
};

}  // namespace brevanta
