#include "sim/fork_watch.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace brevanta {

namespace {

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// A page holding 1 that a forked child sees as 0; null when the kernel cannot
// clear it on fork.
void* wiped_on_fork_page() {
  void* page = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    return nullptr;
  }
#ifdef MADV_WIPEONFORK
  if (::madvise(page, page_size(), MADV_WIPEONFORK) == 0) {
    *static_cast<unsigned char*>(page) = 1;
    return page;
  }
#endif
  ::munmap(page, page_size());
  return nullptr;
}

}  // namespace

void ForkWatch::Unmap::operator()(void* page) const { ::munmap(page, page_size()); }

ForkWatch::ForkWatch() : page_(wiped_on_fork_page()), process_(::getpid()) {}

bool ForkWatch::process_changed() {
  const pid_t process = ::getpid();
  if (process == process_) {
    return false;
  }
  process_ = process;
  return true;
}

}  // namespace brevanta
