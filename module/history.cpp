#include "module/history.hpp"

#include "module/interpreter.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace py = pybind11;

namespace brevanta {

namespace {

py::object steal(PyObject* object) {
  if (object == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(object);
}

// Python floats are immutable, so samples with the same bits can share one
// object. Counts and picks from a small domain repeat constantly; a small
// direct-mapped cache saves most of their allocations.
class FloatCache {
 public:
  const py::object& get(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    Slot& slot = slots_[(bits * 2654435761u) >> (32 - kBits)];
    if (!slot.object || slot.bits != bits) {
      slot.object = steal(PyFloat_FromDouble(static_cast<double>(value)));
      slot.bits = bits;
    }
    return slot.object;
  }

 private:
  static constexpr unsigned kBits = 10;
  struct Slot {
    std::uint32_t bits = 0;
    py::object object;
  };
  std::array<Slot, std::size_t{1} << kBits> slots_;
};

constexpr std::size_t kSignalCheckInterval = 4096;

}  // namespace

PyHistory history_to_python(const History& history) {
  const auto node_count = static_cast<NodeId>(history.names().size());
  // Each name is decoded once (strictly, as UTF-8) and shared by every dict.
  std::vector<py::object> keys(static_cast<std::size_t>(node_count));
  FloatCache values;
  PyHistory result;
  std::size_t entries = 0;
  for (std::int64_t t = 0; t < history.time_steps(); ++t) {
    py::object step;
    for (NodeId node = 0; node < node_count; ++node) {
      const std::optional<float> value = history.find(t, node);
      if (!value) {
        continue;
      }
      if (!step) {
        step = steal(_PyDict_NewPresized(node_count));
      }
      py::object& key = keys[static_cast<std::size_t>(node)];
      if (!key) {
        const std::string& name = history.names().name_of(node);
        key = steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
      }
      if (PyDict_SetItem(step.ptr(), key.ptr(), values.get(*value).ptr()) != 0) {
        throw py::error_already_set();
      }
      // A long history takes seconds to convert: Ctrl-C must act meanwhile.
      if (++entries % kSignalCheckInterval == 0) {
        check_signals();
      }
    }
    if (step && PyList_Append(result.ptr(), step.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return result;
}

}  // namespace brevanta
