// The dependency report: one node's row on standard output.
#include <iostream>

#include "sim/ostrane.hpp"

namespace brevanta {

void Ostrane::print_dependencies(const std::string& name) const {
  const auto row = dependencies_.find(name);
  if (row == dependencies_.end()) {
    std::cout << "Key " << name << " not found in dependencies." << std::endl;
    return;
  }
  std::cout << "Dependencies for " << name << ":\n";
  for (const auto& [lag, parents] : row->second) {
    std::cout << "  Time step " << lag << ": ";
    for (const auto& parent : parents) {
      std::cout << parent << ' ';
    }
    std::cout << std::endl;
  }
}

}  // namespace brevanta
