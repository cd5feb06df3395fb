#include "sim/sampling_order.hpp"

#include <cstddef>
#include <functional>
#include <queue>
#include <stdexcept>

namespace brevanta {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

// The passes are not replayed one by one, which costs a walk over every
// pending node per pass (quadratic for a long chain). Instead each pass visits
// only its candidates, the pending nodes whose parents are all placed, in name
// order; a node becomes a candidate when its last parent is placed. A
// candidate whose predecessor in the pending list was placed in the same pass
// is the node that pass skips: it waits for the next pass, as does a node
// whose last parent comes after it in name order (that pass has already gone
// by it). The pending list loses a pass's nodes only when the pass ends, so
// that predecessors are those the pass started with.
std::vector<std::string> compute_sampling_order(const Dependencies& dependencies) {
  std::vector<const std::string*> names;
  std::map<std::string, std::size_t> index_of;
  for (const auto& [node, row] : dependencies) {
    index_of.emplace(node, names.size());
    names.push_back(&node);
  }
  const std::size_t count = names.size();
  std::vector<std::vector<std::size_t>> parents(count);
  std::vector<std::vector<std::size_t>> children(count);
  for (const auto& [node, row] : dependencies) {
    if (const auto lag0 = row.find(0); lag0 != row.end()) {
      const std::size_t child = index_of.at(node);
      for (const auto& parent : lag0->second) {
        if (const auto found = index_of.find(parent); found != index_of.end()) {
          parents[child].push_back(found->second);
          children[found->second].push_back(child);
        }
      }
    }
  }

  std::vector<std::string> order;
  // The pass that placed each node (0: before the passes), kNone while pending.
  std::vector<std::size_t> placed_in(count, kNone);
  std::vector<std::size_t> previous(count, kNone);
  std::vector<std::size_t> next(count, kNone);
  std::size_t head = kNone;
  std::size_t tail = kNone;
  for (std::size_t node = 0; node < count; ++node) {
    if (parents[node].empty()) {
      order.push_back(*names[node]);
      placed_in[node] = 0;
      continue;
    }
    previous[node] = tail;
    (tail == kNone ? head : next[tail]) = node;
    tail = node;
  }
  // Parent occurrences not yet placed, per node (a parent listed twice counts twice).
  std::vector<std::size_t> unplaced_parents(count, 0);
  std::vector<std::size_t> candidates;
  for (std::size_t node = head; node != kNone; node = next[node]) {
    for (const std::size_t parent : parents[node]) {
      unplaced_parents[node] += placed_in[parent] == kNone ? 1 : 0;
    }
    if (unplaced_parents[node] == 0) {
      candidates.push_back(node);
    }
  }

  using MinQueue = std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>>;
  for (std::size_t pass = 1; head != kNone; ++pass) {
    MinQueue this_pass(std::greater<>(), std::move(candidates));
    candidates.clear();
    std::vector<std::size_t> placed_now;
    while (!this_pass.empty()) {
      const std::size_t node = this_pass.top();
      this_pass.pop();
      const std::size_t before = previous[node];
      if (before != kNone && placed_in[before] == pass) {
        candidates.push_back(node);
        continue;
      }
      order.push_back(*names[node]);
      placed_in[node] = pass;
      placed_now.push_back(node);
      for (const std::size_t child : children[node]) {
        if (--unplaced_parents[child] == 0) {
          if (child > node) {
            this_pass.push(child);
          } else {
            candidates.push_back(child);
          }
        }
      }
    }
    if (placed_now.empty()) {
      // No pass can place a node of a same-step cycle.
      std::string unplaced;
      for (std::size_t node = head; node != kNone; node = next[node]) {
        unplaced += (unplaced.empty() ? "" : ", ") + *names[node];
      }
      throw std::invalid_argument("Same-step dependencies form a cycle; nodes left unplaced: " + unplaced);
    }
    for (const std::size_t node : placed_now) {
      (previous[node] == kNone ? head : next[previous[node]]) = next[node];
      (next[node] == kNone ? tail : previous[next[node]]) = previous[node];
    }
  }
  return order;
}

}  // namespace brevanta
