"""logrelay in front of svlogd, which timestamps and rotates the log, as the logger of a runit
service: doc/examples/svlogd/log/run as the service's log/run, under the real runit."""

import os
import re
import time

import pytest

from lib.examples import GAP, LONG_GAP, UP, LogWatch, is_logrelay, shutdown, still_here
from lib.processes import needs
from lib.procfs import argv, link, other_processes
from lib.relay import FINISH, LOGRELAY, START
from lib.supervisors import RUNIT, ServiceTree
from lib.timing import wait_until

LOG_RUN = "svlogd/log/run"
# svlogd -tt puts a UTC time before each line: 2027-01-03_11:04:00.86986
STAMP = re.compile(rb"^\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.\d{5} ", re.M)


class SvlogdTree(ServiceTree):
    """The service directory with the svlogd example as its log/run; its log is svlogd's
    current file, read without the times."""

    def __init__(self, run, log_run):
        super().__init__(run, RUNIT)
        self.log_run = log_run
        self.current = os.path.join(self.logger, "main", "current")
        self.log = LogWatch(self.current)
        run.cleanups.append(self.log.stop)

    def start(self, *service_options):
        self.run.install("service/run", os.path.join(self.service, "run"), *service_options)
        path = os.path.join(self.logger, "run")
        if self.log_run == LOG_RUN:
            self.run.install(LOG_RUN, path)
        else:
            os.makedirs(self.logger, exist_ok=True)
            with open(path, "w") as f:
                f.write(self.log_run)
            os.chmod(path, 0o755)
        self.top = self.run.spawn([self.supervisor.scan, self.scan])
        self.wait_for(UP)

    def wait_for(self, text):
        wait_until(lambda: text in self.logged(), what=f"{text!r} in svlogd's log")

    def logged(self):
        """What svlogd wrote, each line's time taken off: every line must have one."""
        text = self.log.contents()
        lines = text.splitlines(keepends=True)
        assert all(STAMP.match(line) for line in lines), text
        return STAMP.sub(b"", text)

    def svlogds(self):
        return [pid for pid in other_processes()
                if argv(pid)[:1] == [b"svlogd"] and link(pid, "cwd") == self.logger]


pytestmark = needs(*RUNIT.programs, "svlogd", "bash")


@pytest.mark.examples("service/run", LOG_RUN)
def test_the_log_is_framed_timestamped_and_drained_on_a_restart(example_run):
    tree = SvlogdTree(example_run, LOG_RUN)
    tree.start()
    [svlogd] = tree.svlogds()
    tree.poke_service()
    tree.wait_for(still_here(1))
    # sv restart signals logrelay alone, which drains; svlogd ends at the end of its output,
    # and sv, told to wait, returns once the next pair runs. sv takes a logger started in the
    # second of the restart for the next one: it must be older.
    wait_until(lambda: RUNIT.up_for(tree.logger) >= 1, what="the logger to have run a second")
    asked = time.monotonic()
    tree.command("sv", "-w", "30", "restart", tree.logger)
    tree.run.assert_drained(time.monotonic() - asked)
    tree.poke_service()
    tree.wait_for(still_here(2))

    assert tree.logged() == START + UP + still_here(1) + FINISH + START + still_here(2)
    assert svlogd not in tree.svlogds() and len(tree.svlogds()) == 1


@pytest.mark.examples("service/run", LOG_RUN)
@pytest.mark.parametrize("gap", [GAP, LONG_GAP])
def test_stopping_the_service_keeps_its_shutdown(example_run, gap):
    tree = SvlogdTree(example_run, LOG_RUN)
    tree.start("--gap", str(gap))
    tree.command("sv", "down", tree.service)
    tree.wait_for(shutdown())
    assert tree.logged() == START + UP + shutdown()


@pytest.mark.examples("service/run")
def test_a_plain_pipeline_in_sh_leaves_both_running_unsupervised(example_run):
    # runsv signals the run script's process: sh dies of it, and logrelay and svlogd go on
    # reading the pipe, unsupervised, where the next logger that runsv starts reads too.
    tree = SvlogdTree(example_run, f"#!/bin/sh\nmkdir -p main\n{LOGRELAY} | svlogd -tt main\n")
    tree.start()
    [svlogd] = tree.svlogds()
    tree.command("sv", "down", tree.logger)
    wait_until(lambda: not tree.is_up(tree.logger), what="runsv to see the logger down")

    assert tree.svlogds() == [svlogd] and FINISH not in tree.logged()
    assert any(is_logrelay(pid) for pid in other_processes()
               if link(pid, "cwd") == tree.logger)
