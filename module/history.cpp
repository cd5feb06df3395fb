#include "module/history.hpp"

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

}  // namespace

PyHistory history_to_python(const GraphIndex& history) {
  const auto node_count = static_cast<NodeId>(history.node_count());
  // Each name is decoded once (strictly, as UTF-8) and shared by every dict.
  std::vector<py::object> keys(static_cast<std::size_t>(node_count));
  PyHistory result;
  for (std::int64_t t = 0; t < history.time_steps(); ++t) {
    py::object step;
    for (NodeId node = 0; node < node_count; ++node) {
      const GraphEntry* entry = history.find({t, node});
      if (entry == nullptr) {
        continue;
      }
      if (!step) {
        step = steal(PyDict_New());
      }
      py::object& key = keys[static_cast<std::size_t>(node)];
      if (!key) {
        const std::string& name = history.name_of(node);
        key = steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
      }
      const py::object value = steal(PyFloat_FromDouble(static_cast<double>(entry->value)));
      if (PyDict_SetItem(step.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
      }
    }
    if (step && PyList_Append(result.ptr(), step.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return result;
}

}  // namespace brevanta
