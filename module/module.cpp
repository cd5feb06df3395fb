#include <pybind11/pybind11.h>

#include "module/history.hpp"
#include "module/instance.hpp"

namespace py = pybind11;
using brevanta::Instance;
using brevanta::Ostrane;

PYBIND11_MODULE(brevanta, m) {
  m.doc() = "This is the Ostrane module";

  py::class_<Ostrane>(m, "Ostrane")
      .def(py::init<const std::string&>())
      .def(
          "run",
          [](const Instance& self, std::int32_t steps) {
            Ostrane& simulator = self.simulator();
            simulator.run(steps);
            return brevanta::history_to_python(simulator.history());
          },
          py::arg("steps") = 10)
      .def("print_dependencies",
           [](const Instance& self, const std::string& name) { self.simulator().print_dependencies(name); });
}
