"""Every file of doc/examples is run by a test.

The tests that run examples mark them with @pytest.mark.examples: on the test, on its class
(pytestmark) or on a case of its parametrize; their example_run checks, as they run, that they
read just those. Here the marks are read without running anything, so that the check holds in
every stage, the container stage's tests included.
"""

import inspect

import pytest

import test_containers
import test_logrotate
import test_supervisors
import test_svlogd
import test_systemd_boot
from lib.examples import example_files

RUNNERS = (test_supervisors, test_logrotate, test_svlogd, test_containers, test_systemd_boot)
CASE = type(pytest.param(None))


def named(marks):
    """The examples that marks name, and those that the cases of a parametrize among them do."""
    found = set()
    for mark in marks:
        mark = getattr(mark, "mark", mark)  # a decorator, as a class's pytestmark may hold
        if mark.name == "examples":
            found.update(mark.args)
        elif mark.name == "parametrize":
            cases = mark.args[1] if len(mark.args) > 1 else mark.kwargs["argvalues"]
            found.update(*(named(case.marks) for case in cases if isinstance(case, CASE)))
    return found


def marked(obj):
    """The examples that a test function or class marks for its tests."""
    marks = getattr(obj, "pytestmark", [])
    return named(marks if isinstance(marks, list) else [marks])


def collected(module):
    """The functions and classes of a module that pytest takes as tests, and the test methods
    of those classes."""
    for name, obj in inspect.getmembers(module):
        if name.startswith("test") and inspect.isfunction(obj):
            yield obj
        elif name.startswith("Test") and inspect.isclass(obj):
            yield obj
            yield from (method for method_name, method in inspect.getmembers(obj)
                        if method_name.startswith("test") and inspect.isfunction(method))


def test_every_example_is_run_under_its_init_or_supervisor():
    run = set().union(*(marked(test) for module in RUNNERS for test in collected(module)))
    files = example_files()
    assert sorted(run) == files, (f"run by no test: {sorted(set(files) - run)}; "
                                  f"not in doc/examples: {sorted(run - set(files))}")
