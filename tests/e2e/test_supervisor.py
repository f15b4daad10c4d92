"""logrelay as a service's logger under runit's runsv, stopped by the supervisor."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from harness import DRAIN_MAX, DRAIN_MIN, FINISH, LOGRELAY, START

SERVICE_LINES = b"service: up\nservice: working\n"


def wait_for(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting")
        time.sleep(0.005)


class UnderRunsv(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.service = os.path.join(tmp.name, "service")
        self.log = os.path.join(tmp.name, "current")
        os.makedirs(os.path.join(self.service, "log"))
        self.script("run", "#!/bin/sh\nprintf '%s'\nexec sleep 600\n"
                    % SERVICE_LINES.decode().replace("\n", "\\n"))
        self.script("log/run", f"#!/bin/sh\nexec {LOGRELAY} >>{self.log}\n")
        self.runsv = subprocess.Popen(["runsv", self.service], stdin=subprocess.DEVNULL,
                                      start_new_session=True)
        self.addCleanup(self.stop_runsv)

    def script(self, name, text):
        path = os.path.join(self.service, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def stop_runsv(self):
        os.killpg(self.runsv.pid, signal.SIGKILL)
        self.runsv.wait()

    def logged(self):
        try:
            with open(self.log, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def test_the_supervisor_stops_its_logger_after_the_drain(self):
        wait_for(lambda: self.logged() == START + SERVICE_LINES)
        stop_requested = time.monotonic()
        subprocess.run(["sv", "down", os.path.join(self.service, "log")], check=True,
                       stdout=subprocess.DEVNULL)
        wait_for(lambda: self.logged().endswith(FINISH))
        drained = time.monotonic() - stop_requested

        self.assertEqual(self.logged(), START + SERVICE_LINES + FINISH)
        self.assertGreaterEqual(drained, DRAIN_MIN)
        self.assertLess(drained, DRAIN_MAX)
        # runsv saw its logger exit, and keeps it down as asked.
        wait_for(lambda: subprocess.run(["sv", "status", os.path.join(self.service, "log")],
                                        capture_output=True, text=True).stdout.startswith("down:"))
