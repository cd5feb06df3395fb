#include "sim/document.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <yaml-cpp/depthguard.h>

#include "kernels/imitated_errors.hpp"
#include "sim/memory.hpp"

namespace brevanta {

namespace {

// An expanded tree deeper than this can only come from an alias inside its own
// anchor (the parser itself refuses nesting a few hundred levels deep); such a
// tree is infinite, so it is refused at once instead of after a walk of the
// whole budget, which costs seconds and hundreds of megabytes of pending nodes.
constexpr std::size_t kMaxExpandedDepth = 2000;

// The parser's own memory per byte of YAML, measured (a 20 MB list of short
// names took 3.3 GB).
constexpr double kParseBytesPerFileByte = 165.0;

// Counts the nodes of the tree with every alias expanded, giving up as soon as
// the count passes `limit` or the depth passes kMaxExpandedDepth, so the walk
// itself is bounded too.
bool expands_beyond(const YAML::Node& root, std::size_t limit) {
  std::vector<std::pair<YAML::Node, std::size_t>> pending{{root, 0}};
  std::size_t count = 0;
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (++count > limit || depth > kMaxExpandedDepth) {
      return true;
    }
    if (node.IsSequence()) {
      for (const auto& element : node) {
        pending.emplace_back(element, depth + 1);
      }
    } else if (node.IsMap()) {
      for (const auto& entry : node) {
        pending.emplace_back(entry.first, depth + 1);
        pending.emplace_back(entry.second, depth + 1);
      }
    }
  }
  return false;
}

}  // namespace

YAML::Node load_document(const std::string& path) {
  // The C library would open the path only up to a NUL byte: a different file.
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("Configuration path contains a NUL byte");
  }
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  // A directory opens as an empty stream, which would load as an empty model.
  if (exists && S_ISDIR(status.st_mode)) {
    throw_bad_file(path);
  }
  const std::size_t file_size = exists && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  const double needed = static_cast<double>(file_size) * kParseBytesPerFileByte;
  if (const auto available = shortfall(needed)) {
    throw InsufficientMemory("Configuration file " + path + " holds " + approximate_size(static_cast<double>(file_size)) +
                             " of YAML; parsing it takes " + approximate_size(needed) + ", " +
                             approximate_size(static_cast<double>(*available)) + " is available");
  }
  YAML::Node document;
  try {
    document = YAML::LoadFile(path);
  } catch (const YAML::DeepRecursion& error) {
    // The parser's own text for this is "bad file", which misleads.
    throw YAML::ParserException(error.mark, "document nested too deeply: the parser stops at depth " +
                                                std::to_string(error.depth()));
  }
  const std::size_t limit = kExpandedNodesBase + kExpandedNodesPerByte * file_size;
  if (expands_beyond(document, limit)) {
    throw std::invalid_argument("Configuration expands through aliases to more than " + std::to_string(limit) +
                                " YAML nodes; repeat fewer aliases of large anchors and refer to no anchor from inside itself");
  }
  return document;
}

}  // namespace brevanta
