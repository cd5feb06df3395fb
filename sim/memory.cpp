#include "sim/memory.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/resource.h>

namespace brevanta {

namespace {

// The value of the "key:" line of a /proc file (given there in kB), in bytes.
std::optional<std::uint64_t> proc_bytes(const char* path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      std::istringstream fields(line.substr(key.size()));
      std::uint64_t kilobytes = 0;
      if (fields >> kilobytes) {
        return kilobytes * 1024;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_number(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t value = 0;
  if (file >> value) {
    return value;
  }
  return std::nullopt;  // absent, or "max"
}

// The least headroom (memory.max - memory.current) of this process's cgroup
// and of every cgroup above it.
std::optional<std::uint64_t> cgroup_headroom() {
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  std::optional<std::uint64_t> least;
  while (std::getline(membership, line)) {
    if (line.compare(0, 3, "0::") != 0) {
      continue;
    }
    // Every level up to the root, whose own limits apply too.
    std::string group = line.substr(3);
    while (!group.empty()) {
      const std::string dir = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
      const auto limit = read_number(dir + "/memory.max");
      const auto used = read_number(dir + "/memory.current");
      if (limit && used) {
        const std::uint64_t headroom = *limit > *used ? *limit - *used : 0;
        least = least ? std::min(*least, headroom) : headroom;
      }
      const std::size_t slash = group.rfind('/');
      group = group == "/" || slash == std::string::npos ? "" : slash == 0 ? "/" : group.substr(0, slash);
    }
  }
  return least;
}

// What is left under a resource limit, given the line of /proc/self/status
// that counts its use; nothing when there is no limit.
std::optional<std::uint64_t> rlimit_headroom(int resource, const std::string& usage_key) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  const auto used = proc_bytes("/proc/self/status", usage_key);
  if (!used) {
    return std::nullopt;
  }
  const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
  return cap > *used ? cap - *used : 0;
}

}  // namespace

std::optional<std::uint64_t> available_memory() {
  const std::array<std::optional<std::uint64_t>, 4> limits{
      proc_bytes("/proc/meminfo", "MemAvailable:"),
      cgroup_headroom(),
      rlimit_headroom(RLIMIT_AS, "VmSize:"),
      rlimit_headroom(RLIMIT_DATA, "VmData:"),
  };
  std::optional<std::uint64_t> least;
  for (const auto& limit : limits) {
    if (limit) {
      least = least ? std::min(*least, *limit) : *limit;
    }
  }
  return least;
}

std::optional<std::uint64_t> shortfall(double needed) {
  constexpr double kUncheckedBytes = 64.0 * 1024 * 1024;
  if (needed < kUncheckedBytes) {
    return std::nullopt;
  }
  const auto available = available_memory();
  if (available && needed > static_cast<double>(*available)) {
    return available;
  }
  return std::nullopt;
}

std::string approximate_size(double bytes) {
  static constexpr std::array<const char*, 5> kUnits{"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < kUnits.size()) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, bytes < 10.0 && unit > 0 ? "about %.1f %s" : "about %.0f %s", bytes, kUnits[unit]);
  return text;
}

std::string grouped(std::uint64_t count) {
  std::string digits = std::to_string(count);
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), ",");
  }
  return digits;
}

}  // namespace brevanta
