"""The pytest stages of `make test`: the test modules dealt among them by the seconds their tests took when last
measured (test/durations.json), so that the stages end close together.

    python -m tools.test_shards show N         what each of N stages gets, with its measured seconds
    python -m tools.test_shards write FILE...  test/durations.json made anew from the records of a whole run
                                               (pytest --record-durations FILE, one a stage)

test/durations.json maps each test's id to the seconds its set-up, call and tear-down took, and each module's
path to the seconds its import took. A module is dealt whole, unless it alone takes longer than a stage's
share of the whole (all seconds / N): its tests are then dealt one by one, but for the modules of WHOLE. The
deal is the same on every machine for the same files and durations: the longest first, each to the stage with
the fewest seconds so far (the lowest number among equals). A module with no measured duration counts as the
median module; a test with none, of a module dealt by its tests, runs in the first stage that has tests of
that module. pytest's `--stage K/N` runs what stage K gets (test/conftest.py).
"""
import json
import statistics
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DURATIONS = REPO / "test" / "durations.json"
# Modules whose tests read what the module starts once for all of its selected tests (children run side by
# side): dealt whole, whatever they take.
WHOLE = {"test/test_fork_and_exit.py"}


def modules():
    return sorted(p.relative_to(REPO).as_posix() for p in (REPO / "test").glob("test_*.py"))


def measured():
    try:
        return json.loads(DURATIONS.read_text())
    except FileNotFoundError:
        return {}


def module_of(test_id):
    return test_id.split("::", 1)[0]


class Deal:
    """The deal among `count` stages of the test modules `names` (those of test/) by `durations` (those of
    test/durations.json): `stage_of` maps each module dealt whole, and each test of a module dealt by its
    tests, to its stage (1 to count); `seconds` holds each stage's measured total."""

    def __init__(self, count, durations=None, names=None):
        if count < 1:
            raise ValueError(f"the number of stages must be at least 1, not {count}")
        durations = measured() if durations is None else durations
        names = modules() if names is None else sorted(names)
        tests = {name: {} for name in names}
        for key, seconds in durations.items():
            if "::" in key and module_of(key) in tests:
                tests[module_of(key)][key] = seconds
        totals = {name: durations.get(name, 0.0) + sum(tests[name].values())
                  for name in names if name in durations or tests[name]}
        typical = statistics.median(totals.values()) if totals else 1.0
        totals = {name: totals.get(name, typical) for name in names}
        share = sum(totals.values()) / count
        self.by_tests = {name for name in names if totals[name] > share and name not in WHOLE and tests[name]}
        units = []
        for name in names:
            if name in self.by_tests:
                units += tests[name].items()
            else:
                units.append((name, totals[name]))
        self.seconds = [0.0] * count
        self.stage_of = {}
        for unit, seconds in sorted(units, key=lambda u: (-u[1], u[0])):
            stage = min(range(count), key=lambda s: self.seconds[s])  # the first of the least loaded
            self.seconds[stage] += seconds
            self.stage_of[unit] = stage + 1
        for name in self.by_tests:  # each stage that runs some of its tests imports it
            for stage in {self.stage_of[t] for t in tests[name]}:
                self.seconds[stage - 1] += durations.get(name, 0.0)

    def runs_module(self, stage, name):
        """Whether `stage` runs the module `name` or some of its tests (a module that is not dealt runs in
        none: it is not a test module of test/)."""
        if name in self.by_tests:
            return any(self.stage_of[t] == stage for t in self.stage_of if module_of(t) == name)
        return self.stage_of.get(name) == stage

    def runs_test(self, stage, test_id):
        name = module_of(test_id)
        if name not in self.by_tests:
            return self.stage_of.get(name) == stage
        if test_id in self.stage_of:
            return self.stage_of[test_id] == stage
        return stage == min(s for t, s in self.stage_of.items() if module_of(t) == name)

    def show(self):
        lines = []
        for stage, seconds in enumerate(self.seconds, 1):
            parts = sorted({Path(module_of(u)).name + (" (some tests)" if module_of(u) in self.by_tests else "")
                            for u, s in self.stage_of.items() if s == stage})
            lines.append(f"pytest-{stage}: {seconds:.0f} s  {' '.join(parts)}")
        return "\n".join(lines)


def write(records):
    """test/durations.json from the records of one whole run; nothing is written where a record is missing."""
    durations = {}
    for record in records:
        durations.update(json.loads(Path(record).read_text()))
    present = set(modules())
    durations = {key: seconds for key, seconds in sorted(durations.items()) if module_of(key) in present}
    DURATIONS.write_text(json.dumps(durations, indent=1) + "\n")
    return durations


def main(argv):
    if argv[:1] == ["show"] and len(argv) == 2:
        print(Deal(int(argv[1])).show())
    elif argv[:1] == ["write"] and len(argv) > 1:
        durations = write(argv[1:])
        print(f"{DURATIONS.relative_to(REPO)}: {len(durations)} entries, "
              f"{sum(durations.values()):.0f} s in all")
    else:
        raise SystemExit(__doc__.split("\n\n")[1])


if __name__ == "__main__":
    main(sys.argv[1:])
