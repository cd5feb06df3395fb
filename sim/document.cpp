#include "sim/document.hpp"

#include <stdexcept>
#include <vector>

#include <sys/stat.h>

namespace brevanta {

namespace {

// Counts the nodes of the tree with every alias expanded, giving up as soon as
// the count passes `limit`, so the walk itself is bounded too.
bool expands_beyond(const YAML::Node& root, std::size_t limit) {
  std::vector<YAML::Node> pending{root};
  std::size_t count = 0;
  while (!pending.empty()) {
    const YAML::Node node = pending.back();
    pending.pop_back();
    if (++count > limit) {
      return true;
    }
    if (node.IsSequence()) {
      for (const auto& element : node) {
        pending.push_back(element);
      }
    } else if (node.IsMap()) {
      for (const auto& entry : node) {
        pending.push_back(entry.first);
        pending.push_back(entry.second);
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
    throw YAML::BadFile(path);
  }
  YAML::Node document = YAML::LoadFile(path);
  const std::size_t file_size = exists && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  const std::size_t limit = kExpandedNodesBase + kExpandedNodesPerByte * file_size;
  if (expands_beyond(document, limit)) {
    throw std::invalid_argument("Configuration expands through aliases to more than " + std::to_string(limit) +
                                " YAML nodes; repeat fewer aliases of large anchors and refer to no anchor from inside itself");
  }
  return document;
}

}  // namespace brevanta
