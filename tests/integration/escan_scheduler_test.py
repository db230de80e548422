#!/usr/bin/env python3
"""The enterprise scanner and the scheduler inside the real quelt-agent, driven by the fake central server
(tests/peers/fake_server.py): UNIXESCAN and INTERRUPTSCAN reach the build's fake scanner (tests/peers/fake_escan.sh,
installed at the compiled scanner path); a SCHEDULE reply runs its at-start jobs (a program, a scan), whose reports
come back as JOBEXECUTED, and its job sets are kept in the cache.

  escan_scheduler_test.py <quelt-agent> <tests/peers dir> <common ini>

Under root the agent runs as "nobody" (setpriv): the cache refuses to create items as root.
"""

import os
import signal
import sys
import time
import unittest
from unittest import mock

from enterprise_rig import EnterpriseTestBase, archive, lean_env, memory_kib, wait_until
from fake_server import escape

# The answers that let the agent's first requests through, so that the schedule request and the reports follow; with
# nothing left unanswered, the agent's stop does not wait for a reply.
LOGIN_RULES = ["GETRIGHTS reply RIGHTS 0", "GETCONFIG echo CONFIG 5", "GETINSTALL reply INSTALLLIST",
               "JOBEXECUTED reply ACCEPTED"]
JOB_SET_ITEMS = ("start-schedule", "end-schedule", "periodic-schedule")
# A version 1 scan settings text: all options off, every finding reported, no path and no exclude.
SCAN_SETTINGS = "1" + "F" * 13 + "0" * 10 + " 0 0"


def rule_arguments(rules):
    return [word for rule in rules for word in ("--rule", rule)]


class FakeScanner:
    """The directory through which the fake scanner reports what it got and takes its behaviour."""

    def __init__(self, agent):
        self.dir = os.path.join(agent.dir, "escan")
        os.makedirs(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), encoding="latin-1") as f:
            return f.read()

    def flag(self, name, text=""):
        with open(self.path(name), "w") as f:
            f.write(text)

    def unflag(self, name):
        os.unlink(self.path(name))

    def forget_run(self):
        """Removes what the last scanner wrote, so that the next one's files are its own."""
        for name in ("pid", "arg", "stdin", "ready", "trapped"):
            if os.path.exists(self.path(name)):
                os.unlink(self.path(name))

    def wait_file(self, name):
        if not wait_until(lambda: os.path.exists(self.path(name))):
            raise AssertionError("the scanner never wrote %r; its directory holds %s"
                                 % (name, sorted(os.listdir(self.dir))))

    def pid(self):
        return int(self.read("pid"))


def alive(pid):
    """Whether the process runs: an ended child that nobody reaped (its parent gone) is a zombie, not alive."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def schedule_groups(item_id, values):
    """The token groups of one item: per value its section, key, the item id, the type code and the value in the text
    or the number place."""
    groups = []
    for section, key, value in values:
        if isinstance(value, bool):
            groups.append([section, key, item_id, "2", "%Z", "1" if value else "0"])
        elif isinstance(value, int):
            groups.append([section, key, item_id, "1", "%Z", str(value)])
        else:
            groups.append([section, key, item_id, "0", value, "0"])
    return groups


def schedule_of(items):
    """A schedule text of the items, each (item id, values): the count of token groups, then the groups."""
    groups = [group for item_id, values in items for group in schedule_groups(item_id, values)]
    return " ".join([str(len(groups))] + [token for group in groups for token in group])


def schedule_text(item_id, values):
    """A schedule text of one item."""
    return schedule_of([(item_id, values)])


def at_start_runs(count, name, command):
    """count synchronous at-start runs of the shell command, named name1, name2, ..."""
    return schedule_of([(str(n), [
        ("Job", "State", 1),
        ("Action", "Class", "run_job_t"),
        ("Action", "Name", "%s%d" % (name, n)),
        ("Action", "Synchronous", True),
        ("Action", "Path", "/bin/sh"),
        ("Action", "Args", escape("-c '%s'" % command)),
        ("Time", "Class", "at_start_job_t"),
    ]) for n in range(1, count + 1)])


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


# A synchronous run of the shell at start that lists its own open descriptors and then tries to read its input.
FD_LISTING = schedule_text("1", [
    ("Job", "State", 1),
    ("Action", "Class", "run_job_t"),
    ("Action", "Name", "fds"),
    ("Action", "Synchronous", True),
    ("Action", "Path", "/bin/sh"),
    ("Action", "Args", "-c%S'ls%S/proc/$$/fd;%Sread%Sx%S||%Secho%Sstdin-closed'"),
    ("Time", "Class", "at_start_job_t"),
])
# A synchronous run at start that tells its process id and then outlasts the agent's patience at stop.
LONG_RUN = schedule_text("1", [
    ("Job", "State", 1),
    ("Action", "Class", "run_job_t"),
    ("Action", "Name", "long"),
    ("Action", "Synchronous", True),
    ("Action", "Path", "/bin/sh"),
    ("Action", "Args", escape("-c 'echo $$; exec sleep 60'")),
    ("Time", "Class", "at_start_job_t"),
])
# A synchronous run at start whose program writes a line of 64 MiB, then a short one.
ENDLESS_LINE = schedule_text("1", [
    ("Job", "State", 1),
    ("Action", "Class", "run_job_t"),
    ("Action", "Name", "flood"),
    ("Action", "Synchronous", True),
    ("Action", "Path", "/bin/sh"),
    ("Action", "Args", escape("-c 'head -c 67108864 /dev/zero | tr \\\\0 x; echo; echo after'")),
    ("Time", "Class", "at_start_job_t"),
])
# An enterprise scan at start with the settings above.
SCAN_AT_START = schedule_text("1", [
    ("Job", "State", 1),
    ("Action", "Class", "unix_escan_job_t"),
    ("Action", "Name", "scan"),
    ("Action", "ScanMode", escape(SCAN_SETTINGS)),
    ("Time", "Class", "at_start_job_t"),
])


class AgentTestBase(EnterpriseTestBase):
    """A known station logged in to the fake server, which answers the schedule request with the given text (or
    holds the answer back until "release GETMYSCHEDULE"); the fake scanner reports into the agent's directory and
    finds there the flags given (name, text) from its first run on."""

    def start_agent(self, schedule="0", hold_schedule=False, scanner_flags=(), descriptor_limit=None, env=None):
        kind = "withhold" if hold_schedule else "reply"
        rules = LOGIN_RULES + ["GETMYSCHEDULE %s SCHEDULE %s" % (kind, schedule)]
        self.server_ = self.server("--id", "station-1", "--password", "secret-1", *rule_arguments(rules))
        self.agent_ = self.agent(self.server_.port)
        self.known_station(self.agent_)
        self.scanner = FakeScanner(self.agent_)
        for name, text in scanner_flags:
            self.scanner.flag(name, text)
        environment = mock.patch.dict(os.environ, {"QUELT_FAKE_ESCAN_DIR": self.scanner.dir})
        environment.start()
        self.addCleanup(environment.stop)
        self.agent_.start(env=env, descriptor_limit=descriptor_limit)
        self.server_.wait_for(r"app 1 GETRIGHTS$")

    def request_scan(self):
        self.server_.control("push UNIXESCAN " + escape(SCAN_SETTINGS))

    def local_address(self):
        return "local:" + os.path.join(self.agent_.dir, "ipc/.agent")

    def stop_agent(self):
        """Stops the agent by SIGTERM and expects the status of a daemon that stopped cleanly; the sanitizers' reports
        of the sanitized build, which fail it, are in its output."""
        self.agent_.signal(signal.SIGTERM)
        status = self.agent_.process.wait(30)
        self.agent_.stop()
        self.assertEqual(status, 0, b"".join(self.agent_.output)[-4000:].decode("latin-1"))


class EscanTest(AgentTestBase):
    def test_a_requested_scan_gets_the_local_address_and_the_settings_and_its_end_is_logged(self):
        self.start_agent()
        self.request_scan()
        self.agent_.wait_log("[Escan mgr] Scanner finished: exited with code 0")
        self.assertEqual(self.scanner.read("arg"), self.local_address())
        self.assertEqual(self.scanner.read("stdin"), SCAN_SETTINGS)
        self.agent_.wait_log("[Escan mgr] Scanner: settings read")
        self.agent_.wait_log("[Escan mgr] Scanner: scanning")
        self.stop_agent()

    def test_a_second_request_fails_while_the_first_runs_and_the_interrupt_still_reaches_the_first(self):
        self.start_agent()
        self.scanner.flag("hold")
        self.request_scan()
        self.scanner.wait_file("ready")
        first = self.scanner.pid()

        self.request_scan()
        self.agent_.wait_log("[Escan mgr] Failed to start scan: Scanner is already running")
        self.assertTrue(alive(first))
        self.assertEqual(self.scanner.pid(), first, "a second scanner was started")

        self.server_.control("push INTERRUPTSCAN 4711")
        self.scanner.wait_file("trapped")
        self.agent_.wait_log("[Escan mgr] Scanner finished: killed by signal 2")
        self.agent_.wait_log("[Connector] Interrupt Scan request (pid 4711).")
        self.agent_.wait_log("[Escan mgr] Will interrupt scanning.")

        # The ended scan is no longer recorded: an interrupt finds nothing, and a new request starts a scanner.
        self.server_.control("push INTERRUPTSCAN 4711")
        self.agent_.wait_log("[Escan mgr] Scanner is not active.")
        self.scanner.unflag("hold")
        self.scanner.forget_run()
        self.request_scan()
        self.agent_.wait_log("[Escan mgr] Scanner finished: exited with code 0")
        self.assertNotEqual(self.scanner.pid(), first)
        self.stop_agent()

    def test_a_scanner_that_leaves_its_settings_unread_is_killed_and_the_agent_serves_on(self):
        # More settings than a socket buffer holds, so that the transfer meets the closed input; the broken pipe
        # must end the start, not the agent.
        self.start_agent(scanner_flags=[("close-stdin", ""), ("hold", "")])
        self.server_.control("push UNIXESCAN " + "F" * (1 << 20))
        self.agent_.wait_log("[Escan mgr] Failed to start scan: write: Broken pipe")
        self.scanner.wait_file("pid")
        stalled = self.scanner.pid()
        self.assertTrue(wait_until(lambda: not alive(stalled)), "the scanner without its settings runs on")

        self.scanner.unflag("close-stdin")
        self.scanner.unflag("hold")
        self.scanner.forget_run()
        self.request_scan()
        self.agent_.wait_log("[Escan mgr] Scanner finished: exited with code 0")
        self.assertEqual(self.scanner.read("stdin"), SCAN_SETTINGS)
        self.stop_agent()

    def test_a_scanner_that_never_reads_its_settings_holds_up_neither_a_second_request_nor_the_stop(self):
        # The settings fill the socket buffer, so the transfer waits on a scanner that neither reads nor ends.
        self.start_agent(scanner_flags=[("leave-stdin", ""), ("hold", ""), ("ignore-int", "")])
        self.server_.control("push UNIXESCAN " + "F" * (1 << 20))
        self.scanner.wait_file("ready")
        stuck = self.scanner.pid()

        self.request_scan()
        self.agent_.wait_log("[Escan mgr] Failed to start scan: Scanner is already running")
        started = time.monotonic()
        self.stop_agent()
        # The stop gives the scanner its ten seconds after the interrupt, then kills it.
        self.assertGreaterEqual(time.monotonic() - started, 9.5)
        self.assertLess(time.monotonic() - started, 20)
        self.agent_.wait_log("[Escan mgr] failed to wait for Enterprise scanner to finish, will kill")
        self.assertFalse(alive(stuck), "the stuck scanner outlived the agent")


class SchedulerTest(AgentTestBase):
    def task_output(self, name):
        prefix = "[Scheduler] Task %s output: " % name
        return [line.split(prefix, 1)[1] for line in self.agent_.log_lines(prefix)]

    def wait_output_read(self, runs):
        """Waits until the output of that many runs has been read to its end. A run is reported as soon as its program
        has ended, which may come before its last lines have been read, as when the machine is busy."""
        self.agent_.wait_log(" removed from pool", count=runs)

    def stored_job_sets(self):
        return {name: self.agent_.item(name) for name in JOB_SET_ITEMS}

    def test_an_at_start_run_has_only_output_and_errors_open_and_is_reported_and_kept(self):
        self.start_agent(FD_LISTING)
        self.server_.wait_for(r"app 1 JOBEXECUTED 1 fds \d{17} exited%Swith%Scode%S0$")
        self.agent_.wait_log("[Process mgr] Sync run task fds finished")
        self.wait_output_read(1)
        self.assertEqual(self.task_output("fds"), ["1", "2", "stdin-closed"], self.agent_.log())

        self.stop_agent()
        stored = self.stored_job_sets()
        # The arguments are kept split, as the task runs them; the other two sets are empty collections.
        self.assertIn(b"scheduler::run_task_t", stored["start-schedule"])
        self.assertIn(b" 2 0 2 -c 43 ls /proc/$$/fd; read x || echo stdin-closed\n", stored["start-schedule"])
        self.assertEqual(stored["end-schedule"], archive(0, 0, 0, 0))
        self.assertEqual(stored["periodic-schedule"], archive(0, 0, 0, 0))

        # With the server gone, the next start runs the stored schedule once its first attempt has failed.
        self.server_.stop()
        self.agent_.start()
        self.agent_.wait_log("[Process mgr] Sync run task fds finished", count=2)
        self.wait_output_read(2)
        self.assertEqual(self.task_output("fds"), ["1", "2", "stdin-closed"] * 2, self.agent_.log())
        self.stop_agent()

    def test_a_rejected_schedule_keeps_the_stored_job_sets_byte_for_byte(self):
        self.start_agent(FD_LISTING)
        self.server_.wait_for(r"app 1 JOBEXECUTED 1 fds ")
        files = {}
        for name in JOB_SET_ITEMS:
            with open(os.path.join(self.agent_.cache, name), "rb") as f:
                files[name] = f.read()
        stored = self.stored_job_sets()

        self.server_.control("rule GETMYSCHEDULE reply SCHEDULE 1 2 3")
        self.server_.control("push SCHEDULECHANGED")
        self.agent_.wait_log("[Scheduler] Schedule parse failed: invalid number of tokens")
        for name in JOB_SET_ITEMS:
            with open(os.path.join(self.agent_.cache, name), "rb") as f:
                self.assertEqual(f.read(), files[name], name)
        # Nor does the stop's store lose the good schedule for the next start.
        self.stop_agent()
        self.assertEqual(self.stored_job_sets(), stored)

    def test_a_stop_waits_ten_seconds_for_a_running_task_and_then_kills_its_program(self):
        self.start_agent(LONG_RUN)
        self.agent_.wait_log("[Scheduler] Task long output: ")
        pid = int(self.task_output("long")[0])
        started = time.monotonic()
        self.stop_agent()
        self.assertGreaterEqual(time.monotonic() - started, 9.5)
        self.agent_.wait_log("[Scheduler] Aborting task long")
        self.agent_.wait_log("[Scheduler] Failed to wait for task long to finish, will kill")
        self.assertFalse(alive(pid), "the task's program outlived the agent")

    def test_two_stops_that_each_wait_their_ten_seconds_end_as_the_orderly_stop(self):
        # A scheduled program and a scanner that both ignore the stop: each of the two subsystems waits its own ten
        # seconds before it kills its child. Slow, yet nothing is held, so every subsystem stops in order.
        self.start_agent(LONG_RUN, scanner_flags=[("hold", ""), ("ignore-int", "")])
        self.agent_.wait_log("[Scheduler] Task long output: ")
        self.request_scan()
        self.scanner.wait_file("ready")
        task, scanner = int(self.task_output("long")[0]), self.scanner.pid()
        started = time.monotonic()
        self.stop_agent()
        log = self.agent_.log()
        self.assertGreaterEqual(time.monotonic() - started, 19, log)
        self.assertEqual(self.agent_.log_lines("did not return within"), [], log)
        self.assertTrue(self.agent_.log_lines("[Agent] Stopping subsystem: Log manager"), log)
        self.agent_.wait_log("[Scheduler] Failed to wait for task long to finish, will kill")
        self.agent_.wait_log("[Escan mgr] failed to wait for Enterprise scanner to finish, will kill")
        self.assertFalse(alive(task) or alive(scanner), "a child outlived the agent")


class ChildOutputTest(AgentTestBase):
    def test_a_line_without_end_is_cut_and_the_output_after_it_still_read(self):
        # Every read of the line frees what it took: a sanitized build's quarantine would count it all.
        self.start_agent(ENDLESS_LINE, hold_schedule=True, env=lean_env())
        self.server_.wait_for(r"app 1 GETMYSCHEDULE$")
        pid = self.agent_.process.pid
        idle = memory_kib(pid, "VmRSS")
        # The peak is counted from here on.
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        self.server_.control("release GETMYSCHEDULE")
        report = self.server_.wait_for(r"app 1 JOBEXECUTED \d flood \d{17} ", timeout=60)[1]
        grown = memory_kib(pid, "VmHWM") - idle
        self.assertLess(grown, 16 * 1024, "the agent grew by %d KiB" % grown)
        # The program writes to its end: the report is that of an ordinary run.
        self.assertRegex(report, r" JOBEXECUTED 1 flood ")
        self.agent_.wait_log("[Scheduler] Task flood output: after")
        self.assertEqual(len(self.agent_.log_lines("[Scheduler] Task flood output: x")), 1, self.agent_.log()[-4000:])
        self.assertEqual(len(self.agent_.log_lines(" wrote a line longer than 4096 bytes on descriptor 1: line cut")),
                         1, self.agent_.log()[-4000:])
        self.stop_agent()


class ChildDescriptorsTest(AgentTestBase):
    def test_programs_that_leave_a_background_child_leave_no_descriptor_and_their_children_end_at_the_stop(self):
        count = 100
        self.start_agent(at_start_runs(count, "bg", "sleep 60 & echo $!"), hold_schedule=True)
        self.server_.wait_for(r"app 1 GETMYSCHEDULE$")
        pid = self.agent_.process.pid
        before = open_descriptors(pid)
        self.server_.control("release GETMYSCHEDULE")
        self.server_.wait_for(r"app 1 JOBEXECUTED 1 bg\d+ \d{17} exited%Swith%Scode%S0$", count=count, timeout=60)
        settled = wait_until(lambda: open_descriptors(pid) <= before + 4)
        after = open_descriptors(pid)
        sys.stderr.write("descriptors: %d before the runs, %d after\n" % (before, after))
        self.assertTrue(settled, "descriptors: %d before the runs, %d after" % (before, after))
        self.agent_.wait_log("something it started still holds its output")
        self.assertLessEqual(len(self.agent_.log_lines("something it started still holds its output")), count)

        sleepers = [int(self.agent_.log_lines("[Scheduler] Task bg%d output: " % n)[0].rsplit(" ", 1)[1])
                    for n in range(1, count + 1)]
        self.assertTrue(all(alive(sleeper) for sleeper in sleepers))
        self.stop_agent()
        self.assertTrue(wait_until(lambda: not any(alive(sleeper) for sleeper in sleepers)),
                        "%d of %d background children outlived the agent"
                        % (sum(alive(sleeper) for sleeper in sleepers), count))

    def test_at_the_descriptor_limit_every_run_is_reported(self):
        # More programs at once than the limit leaves descriptors for: those that cannot start are reported as such.
        count = 100
        self.start_agent(at_start_runs(count, "busy", "sleep 3"), hold_schedule=True, descriptor_limit=160)
        self.server_.wait_for(r"app 1 GETMYSCHEDULE$")
        self.server_.control("release GETMYSCHEDULE")
        self.server_.wait_for(r"app 1 JOBEXECUTED \d busy\d+ ", count=count, timeout=60)
        reports = [line for _, line in self.server_.matching(r"app 1 JOBEXECUTED \d busy\d+ ")]
        names = sorted(set(line.split()[4] for line in reports))
        self.assertEqual(len(names), count, names)
        ran = [line for line in reports if " JOBEXECUTED 1 " in line]
        refused = [line for line in reports if " JOBEXECUTED 0 " in line]
        sys.stderr.write("%d runs reported, %d of them refused\n" % (len(reports), len(refused)))
        self.assertTrue(ran, reports)
        for line in refused:
            self.assertRegex(line, r" JOBEXECUTED 0 busy\d+ \d{17} failed%Sto%Sstart%Sprocess:")
        self.assertEqual(self.agent_.log_lines("Cannot report job"), [])
        self.stop_agent()


class ScheduledScanTest(AgentTestBase):
    def test_a_scheduled_scan_hands_its_settings_to_the_scanner_and_reports_how_it_ended(self):
        cases = [([], r"1 scan \d{17} %Z"), ([("exit-code", "3")], r"0 scan \d{17} exited%Swith%Scode%S3")]
        for flags, report in cases:
            with self.subTest(scanner_flags=flags):
                self.start_agent(SCAN_AT_START, scanner_flags=flags)
                self.server_.wait_for(r"app 1 JOBEXECUTED %s$" % report)
                self.assertEqual(self.scanner.read("stdin"), SCAN_SETTINGS)
                self.assertEqual(self.scanner.read("arg"), self.local_address())
                self.stop_agent()

    def test_a_scheduled_scan_while_a_requested_one_runs_reports_the_refusal_at_once(self):
        self.start_agent(SCAN_AT_START, hold_schedule=True)
        self.scanner.flag("hold")
        self.request_scan()
        self.scanner.wait_file("ready")
        first = self.scanner.pid()
        # A release finds only the requests already withheld: the schedule may be asked for after the scan began.
        self.server_.wait_for(r"app 1 GETMYSCHEDULE$")
        self.server_.control("release GETMYSCHEDULE")
        self.server_.wait_for(r"app 1 JOBEXECUTED 0 scan \d{17} Scanner%Sis%Salready%Srunning$")
        self.assertTrue(alive(first))
        self.assertEqual(self.scanner.pid(), first, "a second scanner was started")
        self.stop_agent()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
