#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brevanta {

// Every node's dependency row: lag -> parent names, by node name.
using Dependencies = std::map<std::string, std::map<std::int32_t, std::vector<std::string>>>;

// The order in which a time step draws its nodes: every node after its
// same-step parents (the names under lag 0 that are nodes). First the nodes
// without such parents, in name order; then passes over the pending nodes in
// name order, each placing every node whose parents are all placed, except
// that the node right after one placed in the same pass waits for the next
// pass. Throws std::invalid_argument naming the unplaced nodes when the
// same-step dependencies form a cycle.
std::vector<std::string> compute_sampling_order(const Dependencies& dependencies);

}  // namespace brevanta
