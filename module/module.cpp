#include <pybind11/pybind11.h>

#include "module/history.hpp"
#include "sim/ostrane.hpp"

namespace py = pybind11;
using brevanta::Ostrane;

PYBIND11_MODULE(brevanta, m) {
  m.doc() = "This is the Ostrane module";

  py::class_<Ostrane>(m, "Ostrane")
      .def(py::init<const std::string&>())
      .def(
          "run",
          [](Ostrane& simulator, std::int32_t steps) {
            simulator.run(steps);
            return brevanta::history_to_python(simulator.history());
          },
          py::arg("steps") = 10)
      .def("print_dependencies", &Ostrane::print_dependencies);
}
