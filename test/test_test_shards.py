"""The deal of the pytest stages (tools/test_shards.py): every test runs in exactly one stage, the stages
get alike shares, and a module that alone takes longer than a share is dealt by its tests."""
import importlib.util
from pathlib import Path

import pytest

spec = importlib.util.spec_from_file_location(
    "test_shards", Path(__file__).resolve().parent.parent / "tools" / "test_shards.py")
test_shards = importlib.util.module_from_spec(spec)
spec.loader.exec_module(test_shards)

FORK = "test/test_fork_and_exit.py"  # dealt whole, whatever it takes
MODULES = {  # module: {test: seconds}; None: a module not measured yet
    "test/test_big.py": {f"t{i}": 30.0 + i // 2 for i in range(10)},  # 320 s, in pairs of alike tests
    FORK: {f"t{i}": 25.0 for i in range(12)},  # 300 s
    "test/test_mid.py": {"a": 60.0, "b": 40.0},
    "test/test_small.py": {"a": 1.0, "b[x-1]": 2.0, "b[x-2]": 3.0},
    "test/test_tiny.py": {"only": 0.1},
    "test/test_new.py": None,
}
# Tests that the durations do not know yet: in a module dealt by its tests, and in one dealt whole.
UNKNOWN = ["test/test_big.py::t_new", "test/test_small.py::c"]


def durations():
    found = {}
    for module, tests in MODULES.items():
        if tests is not None:
            found[module] = 0.5  # its import
            found.update({f"{module}::{test}": seconds for test, seconds in tests.items()})
    return found


def every_test():
    known = [f"{m}::{t}" for m, tests in MODULES.items() for t in (tests or {})]
    return known + UNKNOWN + ["test/test_new.py::a", "test/test_new.py::b"]


@pytest.mark.parametrize("count", [1, 2, 3, 4, 7, 40])
def test_every_test_runs_in_exactly_one_stage_that_imports_its_module(count):
    deal = test_shards.Deal(count, durations(), MODULES)
    for test in every_test():
        stages = [k for k in range(1, count + 1) if deal.runs_test(k, test)]
        assert len(stages) == 1, (test, stages)
        assert deal.runs_module(stages[0], test.split("::")[0]), test
    assert not any(deal.runs_module(k, "test/test_elsewhere.py") for k in range(1, count + 1))


def test_a_module_longer_than_a_share_is_dealt_by_its_tests_but_the_fork_module_whole():
    deal = test_shards.Deal(4, durations(), MODULES)  # a share: about 207 s
    assert deal.by_tests == {"test/test_big.py"}
    big = {deal.stage_of[f"test/test_big.py::t{i}"] for i in range(10)}
    assert len(big) > 1
    assert [k for k in range(1, 5) if deal.runs_module(k, FORK)] == [deal.stage_of[FORK]]
    # the fork module's stage gets nothing else: the rest fills the other three alike
    alone = deal.stage_of[FORK]
    assert [u for u, k in deal.stage_of.items() if k == alone] == [FORK]
    others = [s for k, s in enumerate(deal.seconds, 1) if k != alone]
    assert max(others) - min(others) < 35  # within one of the dealt tests


def test_the_deal_is_the_same_whatever_order_the_durations_come_in():
    forward = test_shards.Deal(3, durations(), MODULES)
    backward = test_shards.Deal(3, dict(reversed(list(durations().items()))), reversed(list(MODULES)))
    assert forward.stage_of == backward.stage_of

