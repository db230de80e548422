#!/usr/bin/env python3
"""The real quelt-agent's log against a central server that, once the session is up, repeats without pause what
makes the agent write a line: commands with a wrong number of arguments, an interrupt with no scan running, a scan
request while one runs, a configuration of an odd number of strings, and on every connection an unknown command with
a name of 100,000 bytes ending in ESC[2J. At the default log levels the log grows by at most the limiter's burst for
each kind of line, the first line of each kind is there, a quoted name is cut and its escape byte shown as text, and
the agent still answers its local status. The server's texts that would forge a line of their own (update
announcements of ever new unknown products, schedules whose items do not build or name an unknown time class, a
sequence number of control bytes) leave no raw control byte and no forged line in the log. What the floods make the
agent allocate is given back: its resident size comes back near idle some seconds after.

  remote_peer_log_test.py <quelt-agent> <tests/peers dir> <common ini>

Under root the agent runs as "nobody" (setpriv): the cache refuses to create items as root.
"""

import os
import re
import signal
import sys
import time
import unittest

from enterprise_rig import (NO_MEMORY_MEASURE, SYSROOT, THREAD_SANITIZED, EnterpriseTestBase, FloodMeasure, lean_env,
                            memory_kib, stop_limit, wait_until)
from connector_test import QUIET_ANSWERS, agent_status

# How long each flood lasts: long enough for thousands of commands, far more than a burst, on a loaded machine.
FLOOD_MS = 3000
# The limiter's burst (ipc/qu_peer_log_limit.h): within a flood shorter than its period of a minute, a kind writes
# at most this many lines, and the line counting those left out comes only with the next one let through.
BURST = 10
# Fewer commands than this in a flood would prove nothing: many times the burst of every kind it carries.
LEAST_SENT = 500
# Longest a line that quotes the server's text may be: 1 KiB of the text, and room for the line's time, level,
# prefix and the cut's tail.
LINE_LIMIT = 1400
# The default levels: the agent's lines up to INFO, the IPC library's up to its warnings.
DEFAULT_LEVELS = {"Level": "info", "IPCLevel": "Alert"}

# (command line the server repeats, the text of the line it makes the agent write)
WRONG_COUNTS = [
    ("RATEGROUP x", "[A2SClient] Wrong params number in command RATEGROUP: expected 2, received: 1"),
    ("MESSAGE a b", "[A2SClient] Wrong params number in command MESSAGE (3 required got 2)"),
    ("FORCEUPDATE", "[A2SClient] Wrong params number in command FORCEUPDATE"),
    ("EXPIRATION 0 1", "[A2SClient] Wrong params number in command EXPIRATION"),
    ("BREAKSCAN 2 3", "[A2SClient] Wrong params number in command BREAKSCAN"),
    ("UNINSTALL", "[A2SClient] Wrong params number in command UNINSTALL"),
    ("CONFIGCHANGED", "[A2SClient] Wrong params number in command CONFIGCHANGED"),
    ("INTERRUPTSCAN", "[A2SClient] Wrong params number in command INTERRUPTSCAN"),
    ("ESCAN 1FFFFFFFFFFFFF0000000000%S0%S0", "[A2SClient] Wrong params number in command ESCAN"),
]
# Eighteen kinds in turn: those above, more with a wrong number of arguments, and notices that take any (among them
# PGROUPCHANGED, whose requests once piled up).
EIGHTEEN_KINDS = [command for command, _ in WRONG_COUNTS] + [
    "QCLEAN a", "QRESCAN a b", "QSENDFILE a b c d", "QRESTORE a", "REBOOTSYSTEM", "QCHANGEACK a",
    "ADMINMESSAGE", "SETAGENTSTARTUP", "PGROUPCHANGED"]
# An unknown command's name at the header's bound of 4 MiB, on this many connections.
LONG_NAME_BYTES = 4 * 1024 * 1024 - 64
LONG_NAME_CONNECTIONS = 6
# What the agent may still hold above its idle size some seconds after a flood: before, glibc's arenas kept tens of
# MB of what the flood had made the agent allocate.
SETTLE_SECONDS = 3
HELD_LIMIT_KIB = 10 * 1024
# Kinds the agent's managers write, with no scan running; application 8's configuration is answered with three
# strings.
MANAGER_KINDS = [
    ("INTERRUPTSCAN 1", "[Escan mgr] Scanner is not active."),
    ("CONFIGCHANGED 8", "[Connector] Invalid number of strings int config."),
]
ODD_CONFIG = "GETCONFIG reply CONFIG 0 8 B 1 C"
# What the agent writes when a request on the server's notice finds the held-back ones at their bound.
NOTICE_REQUEST_REFUSED = "requests on the server's notices wait for its reply already; GETCONFIG "
# A scan request while the first scan (the build's fake scanner, held) still runs.
SCAN_KIND = ("UNIXESCAN x", "[Escan mgr] Failed to start scan: Scanner is already running")
FAKE_SCANNER = SYSROOT + "/opt/quelt/quelt-escan" if SYSROOT else None
# An unknown command whose name the violation lines quote; an argument of the server's command line holds at most
# 128 KiB.
LONG_NAME = "N" * 100000 + "\x1b[2J"
# A line the server's text would forge if its LF reached the log raw: it starts as the log's own lines do, with a
# time stamp, of a year no real line has.
FORGED = "2099-Jan-01 00:00:00 [1] forged"
# A byte below 0x20 other than the line's end, or DEL.
RAW_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f]")
# The %-escaped tail of a server's text that clears the screen and forges the next line.
FORGING_TAIL = "%1B[2J%N" + FORGED.replace(" ", "%S")
# An update announcement of a product this agent does not know, a new one each time ({n}): the body is the file
# list of revision 1, number 1, no files.
UNKNOWN_PRODUCT = "SNF_UPDATE unknown-{n}" + FORGING_TAIL
ANNOUNCED_FILES = b"1 1"
# Longest wait for the agent to handle a flood of schedules: some seconds of work for the sanitized build on a loaded
# machine, so this only ends a hang.
SCHEDULES_HANDLED = 120


def schedule(groups):
    """A SCHEDULE answer of the (section, key, item id, type, text, number) groups."""
    return "SCHEDULE %d %s" % (len(groups), " ".join(" ".join(str(field) for field in g) for g in groups))


# 20,000 items enabled but without an Action, so none builds; ids in byte order begin with 1. Three such schedules
# make 60,000 lines of the kind without the limit.
UNBUILDABLE = schedule([("Job", "State", i, 1, "%Z", 1) for i in range(1, 20001)])
UNBUILDABLE_SCHEDULES = 3
# 50 log jobs whose Time Class is unknown and forges a line; each names its own, so no two lines are alike. Ten such
# schedules make 500 lines without the limit.
UNKNOWN_TIME_CLASSES = schedule([group for i in range(1, 51) for group in (
    ("Job", "State", i, 1, "%Z", 1), ("Action", "Class", i, 0, "log_job_t", 0), ("Action", "Name", i, 0, "n", 0),
    ("Action", "Log", i, 0, "m", 0), ("Time", "Class", i, 0, "policy-%d%s" % (i, FORGING_TAIL), 0))])
UNKNOWN_TIME_CLASS_SCHEDULES = 10
# A schedule of one item sent after a flood, and the line it makes, of another kind than the flood's: that line tells
# that the schedules before it were handled.
LAST_POLICY = (schedule([("Job", "State", 1, 1, "%Z", 1), ("Action", "Class", 1, 0, "log_job_t", 0),
                         ("Action", "Name", 1, 0, "n", 0), ("Action", "Log", 1, 0, "m", 0),
                         ("Time", "Class", 1, 0, "last-schedule", 0)]),
               'scheduling policy "last-schedule" is not supported')
LAST_UNBUILDABLE = (schedule([("Job", "State", "last-schedule", 1, "%Z", 1)]),
                    "Skipping unparsable item with id last-schedule: ")
# What the server sends as a command's sequence number: ESC, LF, CR, BEL and NUL, the LF forging a line.
RAW_SEQUENCE = b"\x1b[2J\n2099-Jan-01\r\x07\x00 PING x\r\n"


class RemotePeerLog(EnterpriseTestBase):
    def start(self, *server_args):
        self.server_ = self.server("--id", "station-1", "--password", "secret-1", *QUIET_ANSWERS, *server_args)
        self.agent_ = self.agent(self.server_.port, {"Logging": DEFAULT_LEVELS})
        self.known_station(self.agent_)

    def run_agent(self, env=None, logged_in=r"app 1 GETRIGHTS$"):
        self.agent_.start(env=env)
        self.server_.wait_for(logged_in)
        self.assertTrue(wait_until(lambda: agent_status(self.agent_) is not None), self.agent_.log()[-4000:])

    def stop_agent(self):
        """Stops the agent by SIGTERM and expects the status of a daemon that stopped cleanly: the sanitized builds'
        reports, which fail it, are in its output."""
        self.agent_.signal(signal.SIGTERM)
        status = self.agent_.process.wait(30)
        output = self.agent_.output_text()
        self.agent_.stop()
        self.assertEqual(status, 0, output[-4000:])

    def log_size(self):
        return os.path.getsize(self.agent_.log_path)

    def flood(self, kinds):
        """Floods the kinds together; returns the size of the log before the flood."""
        before = self.log_size()
        self.server_.control("flood %d %s" % (FLOOD_MS, "\t".join(command for command, _ in kinds)))
        sent = int(self.server_.wait_for(r"flooded \d+$")[1].split()[1])
        # The agent handles the commands in turn on the connection: its answer to a PING sent after the flood tells
        # that every command of it was handled.
        self.server_.control("push PING flood-end")
        self.server_.wait_for(r"app \d+ PONG flood-end")
        sys.stderr.write("%d commands of %d kinds in %d ms\n" % (sent, len(kinds), FLOOD_MS))
        self.assertGreaterEqual(sent, LEAST_SENT)
        return before

    def assert_bounded(self, kinds, before):
        # A command's line may come after the answer it waited for (a configuration's), which may come after the
        # PING's: each kind's first line is waited for.
        for _, text in kinds:
            self.agent_.wait_log(text)
        growth = self.log_size() - before
        sys.stderr.write("the log grew by %d bytes\n" % growth)
        log = self.agent_.log()
        for command, text in kinds:
            with self.subTest(command=command):
                count = sum(1 for line in log.splitlines() if line.endswith(text))
                self.assertGreaterEqual(count, 1, "the first line of the kind is missing")
                self.assertLessEqual(count, BURST, "more than a burst of %r" % text)
        # Every kind's burst of lines, and room for the agent's own lines (connection, answers) beside them.
        self.assertLess(growth, len(kinds) * BURST * 200 + 16384)
        self.assertIsNotNone(agent_status(self.agent_), "the agent no longer answers its local status")

    def test_commands_repeated_without_pause_write_a_burst_of_each_kind_and_the_agent_answers_on(self):
        self.start()
        self.run_agent()
        self.server_.control("rule " + ODD_CONFIG)
        kinds = WRONG_COUNTS + MANAGER_KINDS
        before = self.flood(kinds)
        self.assertEqual(len(self.server_.connections()), 1, "the agent disconnected")
        self.assert_bounded(kinds, before)
        self.stop_agent()

    def test_commands_repeated_without_pause_hold_no_memory_and_a_stop_under_them_is_quick(self):
        # Each flood in a run of its own: the nine kinds, and CONFIGCHANGED alone, each answered by an odd CONFIG;
        # and CONFIGCHANGED naming a new application each time while the GETCONFIG in flight is never answered, so
        # that every request waits and the STOP would wait behind that reply. A round of many commands in one write
        # sends faster than the agent handles them.
        def flood_of(kinds):
            return "flood %d %s" % (FLOOD_MS + 2000, "\t".join(command for command, _ in kinds))

        # (what, rule, control line, a line the flood makes, the growth allowed in KiB)
        floods = [("nine kinds with a wrong number of arguments", ODD_CONFIG, flood_of(WRONG_COUNTS * 50), None,
                   64 * 1024),
                  ("CONFIGCHANGED answered by odd configurations", ODD_CONFIG, flood_of([MANAGER_KINDS[1]] * 50),
                   None, 64 * 1024),
                  ("CONFIGCHANGED of ever new applications, never answered", "GETCONFIG none",
                   "flood-counted %d - CONFIGCHANGED {n}" % (FLOOD_MS + 2000), NOTICE_REQUEST_REFUSED, 64 * 1024),
                  # Its four requests were held back once for every notice: 8.5 MB within these seconds, and
                  # growing as long as the flood lasted. Now nothing grows with the notices.
                  ("PGROUPCHANGED, its GETCONFIG never answered", "GETCONFIG none",
                   flood_of([("PGROUPCHANGED", None)] * 50), None, 3 * 1024)]
        for what, rule, control, line, growth_limit in floods:
            with self.subTest(what):
                self.start()
                self.run_agent(env=lean_env())
                self.server_.control("rule " + rule)
                flood = FloodMeasure(self.agent_, self.server_).run(control, FLOOD_MS / 1000.0 + 2,
                                                                    FLOOD_MS / 1000.0)
                self.assertTrue(flood.status_answered, "the local status was not answered under the flood")
                self.assertLess(flood.grown_kib, growth_limit, self.agent_.log()[-3000:])
                # As quick as a stop without a flood; the sanitized build's own stop is slower.
                self.assertLess(flood.stop_seconds, stop_limit(2.0), self.agent_.log()[-3000:])
                self.assertEqual(self.agent_.process.returncode, 0, self.agent_.output_text()[-3000:])
                if line:
                    count = sum(1 for logged in self.agent_.log().splitlines() if line in logged)
                    self.assertGreaterEqual(count, 1, "the refusal is not logged")
                    self.assertLessEqual(count, BURST, "more than a burst of %r" % line)
                self.server_.stop()

    @unittest.skipIf(THREAD_SANITIZED, NO_MEMORY_MEASURE)
    def test_what_floods_of_wrong_commands_and_long_names_leave_behind_is_given_back(self):
        # Each in a run of its own: commands of eighteen kinds with a wrong number of arguments in turn, and an
        # unknown command of a 4 MiB name on every connection (each ends in a violation, and the agent comes back a
        # second later). Once the flood is over, the agent's resident size comes back near its idle one.
        floods = [("eighteen kinds with a wrong number of arguments",
                   lambda: self.flood_for(FLOOD_MS, EIGHTEEN_KINDS)),
                  ("an unknown command of a 4 MiB name on every connection", self.long_names_for_connections)]
        for what, flood in floods:
            with self.subTest(what):
                self.start()
                self.run_agent(env=lean_env())
                self.server_.control("rule " + ODD_CONFIG)
                pid = self.agent_.process.pid
                idle = memory_kib(pid, "VmRSS")
                flood()
                time.sleep(SETTLE_SECONDS)
                held = memory_kib(pid, "VmRSS") - idle
                sys.stderr.write("%s: resident size idle %d KiB, %d KiB above it %d s after\n"
                                 % (what, idle, held, SETTLE_SECONDS))
                self.assertLess(held, HELD_LIMIT_KIB)
                self.assertIsNotNone(agent_status(self.agent_), "the agent no longer answers its local status")
                self.stop_agent()
                self.server_.stop()

    def flood_for(self, ms, commands):
        self.server_.control("flood %d %s" % (ms, "\t".join(commands)))
        self.server_.wait_for(r"flooded \d+$", timeout=ms / 1000.0 + 30)
        self.server_.control("push PING flood-end")
        self.server_.wait_for(r"app \d+ PONG flood-end")

    def long_names_for_connections(self):
        self.server_.control("push-each %d N" % LONG_NAME_BYTES)
        self.server_.wait_for(r"recv \d+ PROTOCOL ", count=LONG_NAME_CONNECTIONS)
        self.server_.control("push-each-end")

    @unittest.skipUnless(FAKE_SCANNER and os.path.exists(FAKE_SCANNER), "the build installs no fake scanner")
    def test_scan_requests_while_a_scan_runs_write_a_burst_and_the_scan_runs_on(self):
        self.start()
        scanner_dir = os.path.join(self.agent_.dir, "escan")
        os.makedirs(scanner_dir)
        with open(os.path.join(scanner_dir, "hold"), "w"):
            pass
        self.run_agent(env=dict(os.environ, QUELT_FAKE_ESCAN_DIR=scanner_dir))
        before = self.flood([SCAN_KIND])
        self.assert_bounded([SCAN_KIND], before)
        self.assertEqual(len(self.agent_.log_lines("[Escan mgr] Starting Unix Enterprise Scanner.")), 1)
        self.assertTrue(os.path.exists(os.path.join(scanner_dir, "ready")), "the first scan is not running")
        os.unlink(os.path.join(scanner_dir, "hold"))
        self.agent_.wait_log("[Escan mgr] Scanner finished: exited with code 0")
        self.stop_agent()

    def assert_nothing_forged(self, before, kind, first=None):
        """The lines of the kind (text in them) are at most a burst, the first of them (matching the expression
        first, when given) is there once, the log has grown by a burst of long lines at most, holds no raw control
        byte and no forged line, and the agent answers its local status."""
        self.agent_.wait_log(kind)
        growth = self.log_size() - before
        sys.stderr.write("the log grew by %d bytes\n" % growth)
        log = self.agent_.log()
        lines = [line for line in log.splitlines() if kind in line]
        self.assertLessEqual(len(lines), BURST, "more than a burst of %r" % kind)
        if first is not None:
            self.assertEqual(len([line for line in lines if re.search(first, line)]), 1,
                             "the first line is not there once")
        self.assertLess(growth, BURST * 2 * LINE_LIMIT + 16384)
        self.assertIsNone(RAW_CONTROL.search(log), "a raw control byte in the log")
        self.assertFalse([line for line in log.splitlines() if line.startswith("2099-")], "a forged line")
        self.assertIsNotNone(agent_status(self.agent_), "the agent no longer answers its local status")

    def flood_schedules(self, answer, count, last):
        """SCHEDULECHANGED sent count times, each once the agent asked for the schedule of the one before (notices
        that come while an equal request waits are answered by that one request), each GETMYSCHEDULE answered by the
        schedule, then once answered by the last schedule; returns the size of the log before the flood once the last
        schedule's line is there."""
        self.server_.control("rule GETMYSCHEDULE reply " + answer)
        before = self.log_size()
        for sent in range(1, count + 1):
            self.server_.control("push SCHEDULECHANGED")
            self.server_.wait_for(r"app \d+ GETMYSCHEDULE", count=sent + 1, timeout=SCHEDULES_HANDLED)
        self.server_.control("rule GETMYSCHEDULE reply " + last[0])
        self.server_.control("push SCHEDULECHANGED")
        self.agent_.wait_log(last[1], timeout=SCHEDULES_HANDLED)
        return before

    def test_update_announcements_of_ever_new_unknown_products_write_a_burst_escaped(self):
        self.start()
        self.run_agent()
        before = self.log_size()
        self.server_.control("flood-counted %d %s %s" % (FLOOD_MS, ANNOUNCED_FILES.hex(), UNKNOWN_PRODUCT))
        sent = int(self.server_.wait_for(r"flooded \d+$")[1].split()[1])
        self.server_.control("push PING flood-end")
        self.server_.wait_for(r"app \d+ PONG flood-end")
        sys.stderr.write("%d announcements in %d ms\n" % (sent, FLOOD_MS))
        self.assertGreaterEqual(sent, LEAST_SENT)
        self.assert_nothing_forged(before, "[Updater] Update for unknown product: ", r"product: unknown-1\D")
        self.stop_agent()

    def test_schedules_of_items_that_do_not_build_write_a_burst(self):
        self.start()
        self.run_agent()
        before = self.flood_schedules(UNBUILDABLE, UNBUILDABLE_SCHEDULES, LAST_POLICY)
        self.assert_nothing_forged(before, "Skipping unparsable item with id ", r"with id 1: ")
        self.stop_agent()

    def test_schedules_of_unknown_time_classes_write_a_burst_escaped(self):
        self.start()
        self.run_agent()
        before = self.flood_schedules(UNKNOWN_TIME_CLASSES, UNKNOWN_TIME_CLASS_SCHEDULES, LAST_UNBUILDABLE)
        self.assert_nothing_forged(before, 'scheduling policy "policy-', r'policy "policy-1\D')
        self.stop_agent()

    def test_a_sequence_number_of_control_bytes_is_a_violation_escaped_on_every_connection(self):
        self.start("--push-raw", RAW_SEQUENCE.hex())
        # Each connection ends in the violation; the agent comes back a second later.
        self.run_agent(logged_in=r"recv \d+ PROTOCOL ")
        self.server_.wait_for(r"recv \d+ PROTOCOL ", count=3)
        # One violation line a connection, each quoting the number.
        self.assert_nothing_forged(0, "Will disconnect due to violation cannot convert sequence number")
        self.assertEqual(self.agent_.log_lines("Unhandled exception"), [], "the error reached the worker's catch-all")
        self.stop_agent()

    def test_an_unknown_command_of_a_long_name_on_every_connection_is_quoted_cut_and_escaped(self):
        self.start("--push", LONG_NAME)
        # Each connection ends in the violation; the agent comes back a second later.
        self.run_agent(logged_in=r"recv \d+ PROTOCOL ")
        self.server_.wait_for(r"recv \d+ PROTOCOL ", count=3)
        self.assertIsNotNone(agent_status(self.agent_), "the agent no longer answers its local status")
        growth = self.log_size()
        quoting = [line for line in self.agent_.log().splitlines() if "NNNN" in line]
        self.assertGreaterEqual(len(quoting), 2, "no line quotes the name")
        for line in quoting:
            cut = re.search(r"NNN\.\.\. \((\d+) bytes\)", line)
            self.assertTrue(cut, "the name is not cut: %r" % line[-120:])
            self.assertLess(len(line), LINE_LIMIT, repr(line[:200]))
            self.assertNotIn("\x1b", line)
        self.assertNotIn("\x1b", self.agent_.log())
        self.assertLess(growth, 64 * 1024, "the log holds %d bytes after three connections" % growth)
        self.stop_agent()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
