#include <pybind11/pybind11.h>

#include "module/history.hpp"
#include "module/instance.hpp"
#include "module/interpreter.hpp"

namespace py = pybind11;
using brevanta::Instance;
using brevanta::Ostrane;
using brevanta::Simulation;

namespace {

// pybind11 ignores a second __init__ on a live instance and returns None
// without even converting the arguments, so a failed re-initialisation would
// pass silently. This __init__ replaces pybind11's: a fresh instance builds the
// new simulator (with exactly the errors of a first construction), and only
// then does it take the old one's place.
void replace_init(py::class_<Simulation>& cls) {
  const py::object first_init = cls.attr("__init__");
  py::options options;
  options.disable_function_signatures();
  cls.attr("__init__") = py::cpp_function(
      [first_init](py::handle self, py::args args, const py::kwargs& kwargs) {
        if (!Instance::is_ostrane(self.ptr()) || !py::reinterpret_borrow<Instance>(self).constructed()) {
          first_init(self, *args, **kwargs);
          return;
        }
        const py::object fresh = py::type::of<Simulation>()(*args, **kwargs);
        std::swap(py::reinterpret_borrow<Instance>(self).simulation().simulator,
                  py::reinterpret_borrow<Instance>(fresh).simulation().simulator);
      },
      py::name("init"), py::is_method(cls), py::doc(first_init.doc().cast<std::string>().c_str()));
}

}  // namespace

PYBIND11_MODULE(brevanta, m) {
  m.doc() = "This is the Ostrane module";
  brevanta::register_translators();

  py::class_<Simulation> cls(m, "Ostrane");
  cls.def(py::init([](const std::string& path) { return Simulation{std::make_unique<Ostrane>(path)}; }))
      .def(
          "run",
          [](const Instance& self, std::int32_t steps) {
            Ostrane& simulator = self.simulator();
            simulator.run(steps, brevanta::interpreter_hooks());
            return brevanta::history_to_python(simulator.history());
          },
          py::arg("steps") = 10)
      .def("print_dependencies", [](const Instance& self, const std::string& name) {
        Ostrane& simulator = self.simulator();
        brevanta::flush_python_stdout();
        simulator.print_dependencies(name);
      });
  replace_init(cls);
}
