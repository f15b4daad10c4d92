"""Every process a case starts ends with the case, pass or fail.

Each test process is a child subreaper: whatever its cases start, and whatever those start and
leave behind (a relay whose shell was killed, a supervisor's service), stays among its
descendants. When a case ends, every descendant left is killed and reaped, so that a relay that
did not stop cannot go on loading the machine and skew the timing of the cases after it.
"""

import os

import pytest

from lib.engines import engine  # noqa: F401 (a fixture of the container cases)
from lib.examples import MARKED, ExampleRun, declared_examples
from lib.processes import become_subreaper, default_signals, end_descendants
from lib.supervisors import ServiceTree, UserManager
from lib.try_it import try_it, try_it_once  # noqa: F401 (fixtures of the container cases)

become_subreaper()
default_signals()

# The container cases build images with apt, and the booted ones make Debian roots with it;
# together they take minutes: a stage of their own, make check-containers. The registry's cases
# take the release's index: make check-registry, after make release.
CONTAINER_MODULES = {"test_containers.py", "test_systemd_boot.py", "test_registry.py"}


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    # The examples that each module's cases mark, read before -k or the stage deselects any, so
    # that test_examples.py sees the container stage's too; then the stage's own cases only.
    marked = config.stash[MARKED] = {}
    for item in items:
        marked.setdefault(item.path.name, set()).update(declared_examples(item))
    if os.environ.get("LOGRELAY_CONTAINERS") != "1":
        elsewhere = [item for item in items if item.path.name in CONTAINER_MODULES]
        if elsewhere:
            config.hook.pytest_deselected(items=elsewhere)
            items[:] = [item for item in items if item.path.name not in CONTAINER_MODULES]


@pytest.fixture(autouse=True)
def no_process_outlives_its_test():
    yield
    end_descendants()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # Lets a fixture see, at its teardown, whether the test itself passed.
    report = (yield).get_result()
    setattr(item, "passed_" + report.when, report.passed)


@pytest.fixture
def example_run(request, tmp_path):
    """A run of the examples that the test marks with @pytest.mark.examples, in a directory of
    its own; the test fails unless it read exactly those."""
    run = ExampleRun(tmp_path)
    try:
        yield run
    finally:
        run.close()
    if getattr(request.node, "passed_call", False):
        assert sorted(run.examples_read) == sorted(declared_examples(request.node)), \
            "the examples this test read, against those it marks"


@pytest.fixture
def tree(example_run, supervisor):
    """doc/examples/service under the `supervisor` that the test is parametrized with."""
    return ServiceTree(example_run, supervisor)


@pytest.fixture
def user_manager(example_run):
    """A systemd user manager of the test's own, its cgroups removed after the test."""
    systemd = next((p for p in ("/lib/systemd/systemd", "/usr/lib/systemd/systemd")
                    if os.path.exists(p)), None)
    if systemd is None:
        pytest.skip("systemd is not installed")
    if os.geteuid() != 0:
        pytest.skip("a manager in cgroups and a mount namespace of its own needs root")
    manager = UserManager(example_run, systemd)
    yield manager
    manager.remove_cgroups()
