// The seeded engine of brevanta_tools.simulate: the module's loader, kernels
// and errors, drawn from given Mersenne Twister states into numpy arrays with
// the interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "history/csv_text.hpp"
#include "module/interpreter.hpp"
#include "sim/document.hpp"
#include "sim/memory.hpp"
#include "sim/seeded_model.hpp"

namespace py = pybind11;
using brevanta::EngineState;
using brevanta::SeededModel;

namespace {

using States = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;
using Table = py::array_t<float, py::array::c_style>;
using Labels = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Values = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::list names_of(const SeededModel& model) {
  py::list names;
  for (std::size_t node = 0; node < model.names().size(); ++node) {
    // Strict UTF-8: the loader refused every other name.
    names.append(py::str(model.names().name_of(static_cast<brevanta::NodeId>(node))));
  }
  return names;
}

// One table per row of `states`, each (warm-up + steps) x nodes and run from
// that state. Each is an array of its own, so that the replicates a caller
// keeps hold only their own memory.
std::vector<Table> simulate(SeededModel& model, std::int64_t steps, const States& states) {
  if (states.ndim() != 2 || states.shape(1) != static_cast<py::ssize_t>(std::tuple_size_v<EngineState>)) {
    throw py::value_error("states must be an array of shape (replicates, " +
                          std::to_string(std::tuple_size_v<EngineState>) + ")");
  }
  const py::ssize_t runs = states.shape(0);
  model.check_request(steps, runs);
  std::vector<EngineState> starts(static_cast<std::size_t>(runs));
  for (py::ssize_t run = 0; run < runs; ++run) {
    std::copy_n(states.data(run, 0), starts[static_cast<std::size_t>(run)].size(),
                starts[static_cast<std::size_t>(run)].begin());
  }
  const py::ssize_t rows = brevanta::kWarmUpSteps + steps;
  const auto width = static_cast<py::ssize_t>(model.names().size());
  std::vector<Table> tables;
  std::vector<float*> starts_of_tables;
  for (py::ssize_t run = 0; run < runs; ++run) {
    starts_of_tables.push_back(tables.emplace_back(std::vector<py::ssize_t>{rows, width}).mutable_data());
  }
  const std::function<void()> poll = brevanta::released_lock_poll();
  {
    const py::gil_scoped_release released;
    for (std::size_t run = 0; run < tables.size(); ++run) {
      model.run(steps, starts[run], starts_of_tables[run], poll);
    }
  }
  return tables;
}

py::bytes csv_rows(const Labels& labels, const Values& values) {
  if (values.ndim() != 2 || labels.ndim() != 1 || labels.shape(0) != values.shape(0)) {
    throw py::value_error("csv_rows takes one label per row of a two-dimensional table");
  }
  std::string text;
  {
    const py::gil_scoped_release released;
    text = brevanta::csv_rows(labels.data(), values.data(), static_cast<std::size_t>(values.shape(0)),
                              static_cast<std::size_t>(values.shape(1)));
  }
  return py::bytes(text);
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The seeded engine under brevanta_tools.simulate: brevanta's loader and kernels, drawn from seeds into "
            "numpy arrays";
  py::register_local_exception_translator(brevanta::translate_exception);
  m.attr("WARM_UP_STEPS") = brevanta::kWarmUpSteps;
  m.def("available_memory", &brevanta::available_memory,
        "The bytes this process can still obtain (MemAvailable, the memory cgroups' headroom, RLIMIT_AS and "
        "RLIMIT_DATA), or None when none of them can be read.");
  // What the loads check before they parse: this many bytes per byte of YAML, looked at
  // only from UNCHECKED_BYTES on.
  m.attr("PARSE_BYTES_PER_BYTE") = brevanta::kParseBytesPerFileByte;
  m.attr("UNCHECKED_BYTES") = brevanta::kUncheckedBytes;

  m.def("csv_rows", &csv_rows, py::arg("labels"), py::arg("values"),
        "The rows of a float32 table as CSV lines: each row's int64 label, then its values as pandas writes "
        "float32 values (numpy's str of each), an empty field for NaN; each line ends with a newline.");

  py::class_<SeededModel>(m, "Model", "A configuration loaded as brevanta.Ostrane loads it, to simulate from seeds.")
      .def_static(
          "from_path",
          [](const std::string& path) {
            const std::function<void()> poll = brevanta::released_lock_poll();
            const py::gil_scoped_release released;
            return SeededModel::from_file(path, poll);
          },
          py::arg("path"), "Loads the configuration file at `path` (str or bytes), with Ostrane(path)'s errors.")
      .def_static(
          "from_text",
          [](const py::bytes& text) {
            const std::string_view view = text;
            const std::function<void()> poll = brevanta::released_lock_poll();
            const py::gil_scoped_release released;
            return SeededModel::from_text(view, poll);
          },
          py::arg("text"), "Loads a configuration from its YAML text, with the errors of a file holding it.")
      .def_property_readonly("names", &names_of, "The node names, in the order the file first names them.")
      .def("simulate", &simulate, py::arg("steps"), py::arg("states"),
           "One run per row of `states` (uint32, replicates x 624: Mersenne Twister states), each of "
           "WARM_UP_STEPS + steps time steps: a float32 array time steps x nodes per replicate.");
}
