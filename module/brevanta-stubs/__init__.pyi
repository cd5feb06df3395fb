"""This is the Ostrane module"""

class Ostrane:
    """A simulator of one configuration: a directed acyclic graph of random
    variables, each drawn by its kernel at every discrete time step. It keeps
    the whole history it has drawn; runs cannot be seeded."""

    def __init__(self, arg0: str | bytes | bytearray, /) -> None:
        """Reads the YAML configuration at the path (bytes and bytearray hold
        its UTF-8 encoding).

        Raises RuntimeError when the file cannot be read or parsed, or when a
        value has the wrong shape or type (yaml-cpp's message, with its line
        and column), or when called on an instance whose run() or
        print_dependencies() is still executing (from a signal handler, a
        callback or another thread: the simulator is left as it was);
        ValueError when the configuration is readable but invalid (an
        unsupported kernel type, a kernel's own key missing or inconsistent,
        same-step dependencies that form a cycle, aliases that expand far
        beyond the file's size) or the path contains a NUL byte;
        TypeError when the path is not str, bytes or bytearray.
        """

    def run(self, steps: int = 10) -> list[dict[str, float]]:
        """Simulates six warm-up time steps (every node picked uniformly from
        its sample_domain), then steps + 1 time steps (none for a negative
        count) in which every node is drawn by its kernel, parents first.

        Returns the whole history since construction, one dict {node name:
        value} per time step: every call continues where the previous one
        stopped, lays down its own warm-up steps, and returns all of it again,
        the warm-up steps of every call included. Prints a line to standard
        output each time the history's storage grows.

        Raises RuntimeError when called on an instance whose run() is still
        executing (from a signal handler, a callback or another thread),
        OverflowError when the time step would pass 2**31 - 1 (nothing is
        drawn then), IndexError when a term or indicator reads a value that
        was never drawn, UnicodeDecodeError when a node name is not valid
        UTF-8, and TypeError when steps is not an integer within 32 bits or
        __init__ never ran on the instance.
        """

    def print_dependencies(self, arg0: str | bytes | bytearray, /) -> None:
        """Prints the node's parents to the process's standard output (the
        C++ stream, not sys.stdout): a "Dependencies for NAME:" line, then a
        "  Time step LAG: PARENT ..." line for each lag in increasing order. An
        unknown name prints "Key NAME not found in dependencies." instead.

        Raises TypeError when the name is not str, bytes or bytearray, or
        __init__ never ran on the instance.
        """
