"""The time-series DPAG of a time-series DMAG: what a perfect independence oracle lets LPCMCI
learn of it.

The DMAG's links repeat at every time step of the window t - tau_max .. t. The DPAG keeps the
links and turns into a circle each end that the independences, the time order and the
repetition leave open. It is found as FCI finds a PAG from a MAG (Zhang 2008, "On the
completeness of orientation rules for causal discovery in the presence of latent confounders
and selection bias"), on the window's nodes:

- every end starts as a circle, except that a lagged link has an arrowhead at its later node
  (the future causes nothing in the past);
- an unshielded triple a *-* b *-* c (a and c not adjacent) is a collider a *-> b <-* c when
  the DMAG has it so;
- then rules R1-R4 and R8-R10 (there is no selection bias, so R5-R7 never apply) orient ends
  until none changes, R4 asking the DMAG whether the node a discriminating path discriminates
  is a collider.

Every copy of a link in the window shares its marks, so a rule that orients one copy orients
them all, as LPCMCI does. LPCMCI with an oracle agrees on every entry of most models; it can
orient a few more ends, with ancestries that it infers in its first phase from a link that the
final graph no longer holds (such an end is then a circle here and a tail there).
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator

import numpy as np

from brevanta_tools.model.mixed_graph import ARROW, CIRCLE, TAIL, MixedGraph

__all__ = ["dpag_of_dmag"]


class _Window:
    """The window's nodes (lag * N + position) and their links, each link's two end marks shared
    by its copies: `ends[link] = [mark at the earlier node (or the first in node order), mark at
    the other]`, and `where[a][b] = (link, end at b)`."""

    def __init__(self, dmag: MixedGraph) -> None:
        count, tau_max = len(dmag.nodes), dmag.tau_max
        self.count = count
        self.truth: list[tuple[str, str]] = []
        self.ends: list[list[str]] = []
        self.anchors: list[tuple[int, int, int]] = []
        self.where: list[dict[int, tuple[int, int]]] = [{} for _ in range(count * (tau_max + 1))]
        for i, j, lag in np.argwhere(dmag.marks != "").tolist():
            if lag == 0 and i > j:
                continue
            mark = str(dmag.marks[i, j, lag])
            link = len(self.ends)
            self.anchors.append((i, j, lag))
            self.truth.append((ARROW if mark[0] == "<" else mark[0], mark[2]))
            # The future causes nothing in the past: a lagged link has an arrowhead at its later node.
            self.ends.append([CIRCLE, ARROW if lag > 0 else CIRCLE])
            for shift in range(tau_max + 1 - lag):
                a, b = (lag + shift) * count + i, shift * count + j
                self.where[a][b] = (link, 1)
                self.where[b][a] = (link, 0)

    def nodes(self) -> range:
        return range(len(self.where))

    def mark(self, a: int, b: int) -> str:
        """The end mark at b of the link between a and b."""
        link, end = self.where[a][b]
        return self.ends[link][end]

    def true_mark(self, a: int, b: int) -> str:
        """The DMAG's end mark at b of the link between a and b."""
        link, end = self.where[a][b]
        return self.truth[link][end]

    def set(self, a: int, b: int, mark: str) -> bool:
        """Sets the end mark at b; whether it changed."""
        link, end = self.where[a][b]
        changed = self.ends[link][end] != mark
        self.ends[link][end] = mark
        return changed

    def adjacent(self, a: int, b: int) -> bool:
        return b in self.where[a]

    def collider(self, a: int, b: int, c: int) -> bool:
        """Whether the DMAG has a *-> b <-* c."""
        return self.true_mark(a, b) == ARROW and self.true_mark(c, b) == ARROW

    def directed(self, a: int, b: int) -> bool:
        """a -> b now."""
        return self.mark(b, a) == TAIL and self.mark(a, b) == ARROW

    def possibly_directed(self, a: int, b: int) -> bool:
        """No arrowhead at a and no tail at b: the link could be a -> b."""
        return self.mark(b, a) != ARROW and self.mark(a, b) != TAIL

    def marks(self, count: int, tau_max: int) -> np.ndarray:
        array = np.full((count, count, tau_max + 1), "", dtype="<U3")
        for (i, j, lag), (first, second) in zip(self.anchors, self.ends):
            array[i, j, lag] = ("<" if first == ARROW else first) + "-" + second
            if lag == 0:
                array[j, i, 0] = ("<" if second == ARROW else second) + "-" + first
        return array


def _colliders(window: _Window) -> None:
    for b in window.nodes():
        neighbours = sorted(window.where[b])
        for position, a in enumerate(neighbours):
            for c in neighbours[position + 1:]:
                if not window.adjacent(a, c) and window.collider(a, b, c):
                    window.set(a, b, ARROW)
                    window.set(c, b, ARROW)


def _rule_1(window: _Window) -> bool:
    # a *-> b o-* c, a and c not adjacent: b -> c.
    changed = False
    for b in window.nodes():
        into = [a for a in window.where[b] if window.mark(a, b) == ARROW]
        for c in window.where[b]:
            if window.mark(c, b) == CIRCLE and any(a != c and not window.adjacent(a, c) for a in into):
                changed |= window.set(c, b, TAIL) | window.set(b, c, ARROW)
    return changed


def _rule_2(window: _Window) -> bool:
    # a -> b *-> c or a *-> b -> c, and a *-o c: a *-> c.
    changed = False
    for a in window.nodes():
        for c in window.where[a]:
            if window.mark(a, c) != CIRCLE:
                continue
            for b in window.where[a]:
                if b != c and window.adjacent(b, c) and window.mark(b, c) == ARROW and window.mark(a, b) == ARROW and (
                        window.mark(b, a) == TAIL or window.mark(c, b) == TAIL):
                    changed |= window.set(a, c, ARROW)
                    break
    return changed


def _rule_3(window: _Window) -> bool:
    # a *-> b <-* c, a *-o d o-* c, a and c not adjacent, d *-o b: d *-> b.
    changed = False
    for b in window.nodes():
        into = [a for a in window.where[b] if window.mark(a, b) == ARROW]
        for d in window.where[b]:
            if window.mark(d, b) != CIRCLE:
                continue
            sides = [a for a in into if a != d and window.adjacent(a, d) and window.mark(a, d) == CIRCLE]
            if any(not window.adjacent(a, c) for position, a in enumerate(sides) for c in sides[position + 1:]):
                changed |= window.set(d, b, ARROW)
    return changed


def _rule_4(window: _Window) -> bool:
    # A discriminating path <e, ..., a, b, c> for b, with b o-* c: b -> c when the DMAG has b a
    # non-collider on <a, b, c>, else a <-> b <-> c.
    changed = False
    for c in window.nodes():
        parents = {a for a in window.where[c] if window.directed(a, c)}
        for b in window.where[c]:
            if window.mark(c, b) != CIRCLE:
                continue
            for a in parents:
                if a == b or not window.adjacent(a, b) or window.mark(b, a) != ARROW:
                    continue
                if _discriminated(window, a, b, c, parents):
                    if window.collider(a, b, c):
                        changed |= (window.set(a, b, ARROW) | window.set(b, a, ARROW) | window.set(c, b, ARROW)
                                    | window.set(b, c, ARROW))
                    else:
                        changed |= window.set(c, b, TAIL) | window.set(b, c, ARROW)
                    break
    return changed


def _discriminated(window: _Window, a: int, b: int, c: int, parents: set[int]) -> bool:
    """Whether a path e *-> a ... <-> a' <-> a <-* b leads, through colliders that are parents of c,
    to a node e not adjacent to c."""
    seen = {a, b, c}
    level = [a]
    while level:
        following = []
        for v in level:
            for w in window.where[v]:
                if w in seen or window.mark(w, v) != ARROW:
                    continue
                if not window.adjacent(w, c):
                    return True
                if w in parents and window.mark(v, w) == ARROW:
                    seen.add(w)
                    following.append(w)
        level = following
    return False


def _rule_8(window: _Window) -> bool:
    # a -> b -> c or a -o b -> c, and a o-> c: a -> c.
    changed = False
    for a, c in _circle_arrows(window, window.nodes()):
        if any(b != c and window.adjacent(b, c) and window.mark(b, a) == TAIL and window.mark(a, b) != TAIL
               and window.directed(b, c) for b in window.where[a]):
            changed |= window.set(c, a, TAIL)
    return changed


def _circle_arrows(window: _Window, ends: Iterable[int]) -> Iterator[tuple[int, int]]:
    """Every (a, c) with a o-> c and c among `ends`, checked when it is reached."""
    for c in ends:
        for a in list(window.where[c]):
            if window.mark(c, a) == CIRCLE and window.mark(a, c) == ARROW:
                yield a, c


class _Paths:
    """Uncovered possibly directed paths through the window as it stands. R9 and R10 only turn an
    a o-> c into a -> c, which leaves every link as possibly directed as it was, so the links
    each node can go on by, and what each node reaches by them, hold for a whole pass."""

    def __init__(self, window: _Window) -> None:
        self.window = window
        self.onward = [[w for w in window.where[v] if window.possibly_directed(v, w)] for v in window.nodes()]
        # What each node reaches, as a bit mask: the window's last step first, since a possibly
        # directed link never goes back in time; within a step, until nothing grows.
        self.reach = [1 << v for v in window.nodes()]
        for lag in range(len(self.reach) // window.count):
            step = range(lag * window.count, (lag + 1) * window.count)
            grown = True
            while grown:
                grown = False
                for v in step:
                    mask = self.reach[v]
                    for w in self.onward[v]:
                        mask |= self.reach[w]
                    if mask != self.reach[v]:
                        self.reach[v], grown = mask, True

    def exists(self, start: int, first: int, goal: int) -> bool:
        """Whether an uncovered possibly directed path <start, first, ..., goal> exists; the link
        from start to first is taken as given."""
        if not self.reach[first] >> goal & 1:
            return False
        window, onward = self.window, self.onward
        path, on_path = [start, first], {start, first}

        def extend() -> bool:
            v, before = path[-1], path[-2]
            for w in onward[v]:
                if w in on_path or window.adjacent(before, w):
                    continue
                if w == goal:
                    return True
                if self.reach[w] >> goal & 1:
                    path.append(w)
                    on_path.add(w)
                    if extend():
                        return True
                    path.pop()
                    on_path.discard(w)
            return False

        return extend()


def _latest(window: _Window) -> range:
    """The nodes at the window's last step. A possibly directed path never goes back in time, so
    one from a to c stays between their steps, and the copy of a link that ends at the last step
    decides R9 and R10 for every copy."""
    return range(window.count)


def _rule_9(window: _Window, paths: _Paths) -> bool:
    # a o-> c and an uncovered possibly directed path <a, b, ..., c> with b and c not adjacent: a -> c.
    changed = False
    for a, c in _circle_arrows(window, _latest(window)):
        if any(b != c and not window.adjacent(b, c) and paths.exists(a, b, c) for b in paths.onward[a]):
            changed |= window.set(c, a, TAIL)
    return changed


def _rule_10(window: _Window, paths: _Paths) -> bool:
    # a o-> c, b -> c <- d, uncovered possibly directed paths from a to b and to d whose first
    # nodes after a differ and are not adjacent: a -> c.
    changed = False
    for a, c in _circle_arrows(window, _latest(window)):
        parents = [b for b in window.where[c] if b != a and window.directed(b, c)]
        if len(parents) < 2:
            continue
        steps = [m for m in paths.onward[a] if m != c]
        reached: dict[int, set[int]] = {}

        def reaches(m: int) -> set[int]:
            if m not in reached:
                reached[m] = {b for b in parents if b == m or paths.exists(a, m, b)}
            return reached[m]

        if any(not window.adjacent(mu, omega) and reaches(mu) and reaches(omega)
               and len(reaches(mu) | reaches(omega)) > 1
               for position, mu in enumerate(steps) for omega in steps[position + 1:]):
            changed |= window.set(c, a, TAIL)
    return changed


# Rules on a node's links and their neighbours, then the rules that search paths.
LOCAL_RULES = (_rule_1, _rule_2, _rule_3, _rule_4, _rule_8)
PATH_RULES = (_rule_9, _rule_10)


def dpag_of_dmag(dmag: MixedGraph) -> MixedGraph:
    """The time-series DPAG of a time-series DMAG (see the module's description).

    Parameters
    ----------
    dmag
        A DMAG in tigramite's layout, its links ending at time t.

    Returns
    -------
    MixedGraph
        The DPAG, of kind "dpag", over the same nodes and tau_max.
    """
    window = _Window(dmag)
    _colliders(window)
    while True:
        while any([rule(window) for rule in LOCAL_RULES]):
            pass
        paths = _Paths(window)
        if not any([rule(window, paths) for rule in PATH_RULES]):
            break
    return MixedGraph(dmag.nodes, window.marks(len(dmag.nodes), dmag.tau_max), "dpag", dmag.hidden)
