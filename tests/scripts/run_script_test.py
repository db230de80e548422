#!/usr/bin/env python3
"""scripts/run ended every usual way: whatever ends it, the agent stops with its normal shutdown, the log's tail and
the fake monitor stop, the demo directory is removed, and the exit status says how it ended.
Usage: run_script_test.py <quelt-agent binary> <source root>."""

import fcntl
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

AGENT = None
ROOT = None
WAIT = 30.0


def wait_until(condition, seconds=WAIT):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def become_terminal_owner():
    """In the child: a session of its own whose controlling terminal is its standard input, as a login shell has."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class RunScript:
    """scripts/run on the agent already built, under a TMPDIR of the test's own. On a terminal, its output is read
    from the terminal's master side; otherwise from a pipe. Either reaches its end once every process that the
    script started has ended, since they all write to it."""

    def __init__(self, temp, on_terminal):
        env = dict(os.environ, TMPDIR=temp, QUELT_AGENT_BINARY=AGENT)
        command = [os.path.join(ROOT, "scripts", "run")]
        if on_terminal:
            self.master, slave = pty.openpty()
            self.process = subprocess.Popen(command, env=env, stdin=slave, stdout=slave, stderr=slave,
                                            preexec_fn=become_terminal_owner)
            os.close(slave)
            self.source = self.master
        else:
            self.master = None
            self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, start_new_session=True)
            self.source = self.process.stdout.fileno()
        self.text = ""
        self.ended = False
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.source, 65536)
            except OSError:  # a terminal whose every slave side is closed
                data = b""
            with self.lock:
                if not data:
                    self.ended = True
                    return
                self.text += data.decode(errors="replace")

    def output(self):
        with self.lock:
            return self.text

    def output_ended(self):
        with self.lock:
            return self.ended

    def demo_dir(self):
        found = re.search(r"Demo configuration: (\S+)/agent\.conf", self.output())
        return found.group(1) if found else None

    def agent_pid(self):
        try:
            with open(os.path.join(self.demo_dir(), "run", "quelt-agent.pid")) as file:
                return int(file.readline())
        except (OSError, ValueError, TypeError):
            return None

    def finish(self, agent_pid=None):
        """The exit status; past the wait, the script's group and the agent, which runs in a session of its own, are
        killed."""
        try:
            return self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            for kill in (lambda: os.killpg(self.process.pid, signal.SIGKILL),
                         lambda: agent_pid and os.kill(agent_pid, signal.SIGKILL)):
                try:
                    kill()
                except ProcessLookupError:
                    pass
            self.process.wait()
            return None
        finally:
            self.reader.join(WAIT)
            if self.master is not None:
                os.close(self.master)
            elif self.process.stdout:
                self.process.stdout.close()


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class EndingsTest(unittest.TestCase):
    def test_every_ending_stops_the_agent_and_cleans_up(self):
        # (name, on a terminal, how it ends, exit status, the agent's line about the stop)
        cases = [
            ("Ctrl-C at the terminal", True, lambda run: os.write(run.master, b"\x03"), 130,
             "[Agent] Got SIGINT, will terminate."),
            ("SIGINT to the script", False, lambda run: run.process.send_signal(signal.SIGINT), 130,
             "[Agent] Got SIGINT, will terminate."),
            ("SIGTERM to the script", False, lambda run: run.process.send_signal(signal.SIGTERM), 143,
             "[Agent] Got SIGTERM, will terminate."),
            ("SIGTERM to its process group", False, lambda run: os.killpg(run.process.pid, signal.SIGTERM), 143,
             "[Agent] Got SIGTERM, will terminate."),
            ("the agent ends by itself", False, lambda run: os.kill(run.agent_pid(), signal.SIGTERM), 0,
             "[Agent] Got SIGTERM, will terminate."),
        ]
        for name, on_terminal, end, expected_status, stop_line in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as temp:
                run = RunScript(temp, on_terminal)
                agent_pid = None
                try:
                    self.assertTrue(wait_until(lambda: "Starting subsystem: Server" in run.output()), run.output())
                    self.assertTrue(wait_until(lambda: run.agent_pid() is not None), run.output())
                    agent_pid = run.agent_pid()
                    demo = run.demo_dir()
                    end(run)
                finally:
                    status = run.finish(agent_pid)
                output = run.output()
                self.assertEqual(expected_status, status, output)
                self.assertTrue(run.output_ended(), "something the script started still writes: " + output)
                self.assertIn(stop_line, output)
                self.assertIn("[Agent] Stopping subsystem: Log manager", output, "no normal shutdown")
                self.assertFalse(pid_alive(agent_pid), "the agent is left running")
                self.assertFalse(os.path.exists(demo), "the demo directory is left behind")
                self.assertEqual([], os.listdir(temp))


class DemoTest(unittest.TestCase):
    def test_the_demo_logs_no_error_or_warning_and_answers_the_banners_status_command(self):
        with tempfile.TemporaryDirectory() as temp:
            run = RunScript(temp, False)
            agent_pid = None
            try:
                self.assertTrue(wait_until(lambda: "[Server] Thread started." in run.output()), run.output())
                self.assertTrue(wait_until(lambda: run.agent_pid() is not None), run.output())
                agent_pid = run.agent_pid()
                for banner, expected in (("Ask for its status: ", "state 1, substate 0\n"), ("reload with: ", "")):
                    command = re.search(re.escape(banner) + "(.+)", run.output()).group(1)
                    done = subprocess.run(command, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          text=True, timeout=WAIT)
                    self.assertEqual((0, expected), (done.returncode, done.stdout), command)
                self.assertTrue(wait_until(lambda: "[Server] Server session resumed" in run.output()), run.output())
                run.process.send_signal(signal.SIGTERM)
            finally:
                run.finish(agent_pid)
            output = run.output()
            self.assertIn("[Agent] Stopping subsystem: Log manager", output)
            self.assertEqual([], [line for line in output.splitlines() if " ERROR " in line or " WARN " in line])


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    ROOT = sys.argv.pop(1)
    unittest.main(verbosity=2)
