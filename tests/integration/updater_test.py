#!/usr/bin/env python3
"""The updater and the virus bases manager inside the real quelt-agent in enterprise mode, against the fake central
server (tests/peers/fake_server.py) and the fake update script (tests/peers/fake_update.sh, which the test build
installs at the compiled script path): an announced update fetched from the server and handed to the script, the
forced updates of the command line, the one updater lock of a host, and the bases reports at every connection.

  updater_test.py <quelt-agent> <tests/peers dir> <common ini> [--hidden-script]

--hidden-script runs only the cases that hide the update script from the agent, which need root and mount
namespaces; where those are missing every case is skipped and the suite exits with CTest's skip code. A run without
it runs every other case.

The suite writes the common ini (the updater's lock file, the bases and the engine of each case) and puts the
earlier text back after every case. Under root the agent runs as "nobody" (setpriv).
"""

import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from enterprise_rig import (COMMON_INI, PEERS, PRIVATE_MOUNTS, UPDATE_SCRIPT, WAIT, EnterpriseTestBase,
                            FloodMeasure, THREAD_SANITIZED, archive, free_port, lean_env, memory_kib, run_suite,
                            stop_limit, wait_until)
import hung_fs  # noqa: E402
import ipc_client as ipc  # noqa: E402
import split_suite  # noqa: E402

# Before any thread exists: the hung file system's mount is seen by this suite's processes and no others.
HUNG_FS = hung_fs.private_mounts()

ENGINE_APP = "application daemon id 7 components daemon Daemon endcomponents endapplication\n"
ICAP_APP = "application icap id 49 components icap Icap endcomponents endapplication\n"
# No scanner application: a daemon without one reports its start only once the bases have been checked.
MAIL_APP = "application mail id 8 components mail Mail endcomponents endapplication\n"
# The server answers what the agent asks for at every login, so that the requests queued behind them go out.
LOGIN_ANSWERS = ("GETRIGHTS reply RIGHTS 0", "GETCONFIG echo CONFIG 0", "GETMYSCHEDULE reply SCHEDULE",
                 "GETINSTALL reply INSTALLLIST")
STATION = ("--id", "station-1", "--password", "secret-1")
BASE_CREATED = 1767323045  # 2026-01-02 03:04:05 UTC


def engine_image(file_version_ms=0x00050000):
    """A 32-bit PE image whose version resource says 5.0: the "MZ" stub, the PE header, two sections of which the
    second holds the resources, and the resource tree down to the fixed file information."""
    image = bytearray(0x400 + 0x60 + 56)
    put = lambda offset, fmt, value: struct.pack_into(fmt, image, offset, value)  # noqa: E731
    image[0:2] = b"MZ"
    pe = 0x80
    put(60, "<I", pe)
    image[pe:pe + 4] = b"PE\0\0"
    put(pe + 6, "<H", 2)
    put(pe + 116, "<I", 16)
    table = pe + 120 + 8 * 16
    image[table:table + 5] = b".text"
    image[table + 40:table + 45] = b".rsrc"
    va, r = 0x3000, 0x400
    put(table + 40 + 12, "<I", va)
    put(table + 40 + 20, "<I", r)
    put(r + 14, "<H", 1)
    put(r + 16, "<I", 16)
    put(r + 20, "<I", 0x80000000 | 0x18)
    put(r + 0x18 + 16, "<I", 1)
    put(r + 0x18 + 20, "<I", 0x80000000 | 0x30)
    put(r + 0x30 + 16, "<I", 0x409)
    put(r + 0x30 + 20, "<I", 0x48)
    put(r + 0x48, "<I", va + 0x60)
    put(r + 0x60 + 40, "<I", 0xFEEF04BD)
    put(r + 0x60 + 48, "<I", file_version_ms)
    return bytes(image)


def base_file(base_type=0, version=500, records=100, created=BASE_CREATED):
    """A virus-base file: "IQLT", then the header fields the agent reads."""
    data = bytearray(104)
    data[0:4] = b"IQLT"
    data[44:48] = b"nayk"
    struct.pack_into("<I", data, 64, records)
    struct.pack_into("<H", data, 68, version)
    struct.pack_into("<H", data, 90, base_type)
    struct.pack_into("<I", data, 92, created)
    return bytes(data)


def registry_item(products):
    """The registry's archive text. products: (id, revision, state, offered revision, [(name, size, digest)])."""
    fields = [0, 0, len(products), 0]
    file_class_written = False
    for index, (name, revision, state, offered, files) in enumerate(products):
        if index == 0:
            fields += [0, 0, 0, 0]
        fields += [len(name), name, revision, ord(state), offered]
        if index == 0:
            fields += [0, 0]
        fields += [len(files), 1]  # the item version is the file record's class version
        for file_name, size, digest in files:
            if not file_class_written:
                fields += [0, 1]
                file_class_written = True
            fields += [len(file_name), file_name, size, len(digest), digest]
    return archive(*fields)


# A sparse file among the bases, and how far above what the agent holds once it has read it its peak may go.
LARGE_BASE = 256 << 20
LARGE_BASE_ROOM = 64 << 20


def md5(data):
    return hashlib.md5(data).hexdigest()


class UpdaterTestBase(EnterpriseTestBase):
    def setUp(self):
        if not UPDATE_SCRIPT or not os.access(UPDATE_SCRIPT, os.X_OK):
            self.fail("no fake update script at the compiled path %s: build the target fake_update" % UPDATE_SCRIPT)
        super().setUp()
        with open(COMMON_INI, "rb") as f:
            self.common_before = f.read()

    def tearDown(self):
        super().tearDown()
        with open(COMMON_INI, "wb") as f:
            f.write(self.common_before)

    @staticmethod
    def write_common_ini(lock_file, bases_dir, engine):
        text = "[Updater]\nHqLockFile = %s\n[Daemon]\nVirusBase = %s/*.vdb\nEnginePath = %s\n" % (
            lock_file, bases_dir, engine)
        with open(COMMON_INI, "w") as f:
            f.write(text)

    def engine_agent(self, port, amc=ENGINE_APP):
        """An agent with an engine application, its engine (version 5.0) and one main virus base, its own lock file
        and a directory for the fake update script's behaviour."""
        agent = self.agent(port)
        self.known_station(agent)
        agent.write_amc(amc)
        agent.bases = os.path.join(agent.dir, "bases")
        agent.engine = os.path.join(agent.dir, "engine.dll")
        agent.lock_file = os.path.join(agent.dir, "run/hq_updater.lock")
        agent.script_dir = os.path.join(agent.dir, "update")
        os.makedirs(agent.bases)
        os.makedirs(agent.script_dir)
        agent.write(agent.engine, engine_image())
        agent.write(os.path.join(agent.bases, "queltase.vdb"), base_file())
        agent.env = dict(os.environ, QUELT_FAKE_UPDATE_DIR=agent.script_dir, TZ="UTC")
        self.write_common_ini(agent.lock_file, agent.bases, agent.engine)
        return agent

    def answering_server(self):
        rules = []
        for rule in LOGIN_ANSWERS:
            rules += ["--rule", rule]
        return self.server(*(STATION + tuple(rules)))


def pushed_body(revision, number, files):
    lines = ["%d %d" % (revision, number)] + ["%d %s %s" % (len(data), md5(data), name) for name, data in files]
    return ("\n".join(lines) + "\n").encode()


class UpdateThroughTheServerTest(UpdaterTestBase):
    A_VDB = b"new a.vdb bytes"
    B_VDB = b"b.vdb"
    # Site lists are left out of the update list and of the installed files on a host without ICAP.
    ANNOUNCED = [("a.vdb", A_VDB), ("b.vdb", B_VDB), ("site.dws", b"sites")]

    def updating_agent(self, server, answer, exit_code=0, stderr=None):
        """Starts an agent whose update script writes the stderr bytes, if any, to its standard error, answers the
        given bytes and exits with the code, waits for the product state its start reports, and announces revision 5
        of the bases product."""
        agent = self.engine_agent(server.port)
        if stderr is not None:
            agent.write(os.path.join(agent.script_dir, "stderr"), stderr)
        agent.write(os.path.join(agent.script_dir, "answer"), answer)
        agent.write(os.path.join(agent.script_dir, "exit-code"), str(exit_code).encode())
        agent.start(env=agent.env)
        server.wait_for(r"app 1 ANF_STATE unix-linux-32 1 S0 10-qltbases$")
        body = pushed_body(5, 0, self.ANNOUNCED)
        server.control("push-body %s SNF_UPDATE 10-qltbases" % body.hex())
        return agent

    @staticmethod
    def serve(server, payload, split=None):
        """Answers the download request with the payload, in one reply or in two ranges split at the given offset
        (the second range in slices of 4 bytes); returns the request's body."""
        server.wait_for(r"app 1 ARQ_UPDATE T\d+ 10-qltbases$")
        request_body = bytes.fromhex(server.wait_for(r"app-body 1 ")[1].split()[2])
        total = len(payload)
        if split is None:
            server.control("push-body %s SRS_UPDATE 1 r0:%d s%d" % (payload.hex(), total, total))
        else:
            server.control("push-body %s SRS_UPDATE 1 r0:%d s%d" % (payload[:split].hex(), split, total))
            server.control("push-sliced 4 20 %s SRS_UPDATE 1 r%d:%d s%d" % (payload[split:].hex(), split, total, total))
        return request_body

    def test_the_requested_files_are_fetched_into_the_download_directory_and_the_script_is_told_to_go_on(self):
        # The bitmap has one character per announced file, in the announcement's order, whatever the script's.
        cases = [("a.vdb in one reply", b"a.vdb\n\n", b"100", self.A_VDB, None),
                 ("both in two ranges, split inside a.vdb", b"b.vdb\na.vdb\n\n", b"110", self.A_VDB + self.B_VDB, 6)]
        for name, answer, bitmap, payload, split in cases:
            with self.subTest(name):
                server = self.answering_server()
                agent = self.updating_agent(server, answer)
                request_body = self.serve(server, payload, split)
                server.wait_for(r"app 1 ANF_STATE unix-linux-32 5 S0 10-qltbases$")
                self.assertEqual(request_body, b"5 0 " + bitmap)
                self.assert_fetched(agent, bitmap)
                self.assert_script_exchange(agent)
                self.assertEqual(agent.item("registry"), registry_item(
                    [("10-qltbases", 5, "S", 5, [("a.vdb", len(self.A_VDB), md5(self.A_VDB)),
                                                  ("b.vdb", len(self.B_VDB), md5(self.B_VDB))])]))
                # A successful update of the bases has them checked again, besides the check of the start.
                agent.wait_log("[Bases mgr] Verifying virus bases", count=2)

    def assert_fetched(self, agent, bitmap):
        download = os.path.join(agent.cache, "cache")
        for (name, data), flag in zip(self.ANNOUNCED, bitmap.decode()):
            path = os.path.join(download, name)
            self.assertEqual(os.path.exists(path), flag == "1", name)
            if flag == "1":
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data, name)
        self.assertEqual([n for n in os.listdir(download) if n.lower().endswith(".tmp")], [])

    def assert_script_exchange(self, agent):
        """The script's command line and update list, the timestamp file and the go-ahead bytes it received."""
        download = os.path.join(agent.cache, "cache")
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(agent.script_dir, "done"))))
        with open(os.path.join(agent.script_dir, "stdin"), "rb") as f:
            self.assertEqual(f.read(), b"\n\0")
        with open(os.path.join(download, "timestamp"), "rb") as f:
            timestamp = f.read()
        self.assertRegex(timestamp.decode(), r"^\d+$")
        with open(os.path.join(agent.script_dir, "timestamp"), "rb") as f:
            self.assertEqual(f.read(), timestamp)
        with open(os.path.join(agent.script_dir, "args")) as f:
            self.assertEqual(f.read().splitlines(), ["--ini=" + os.path.abspath(COMMON_INI), "--mode=agent",
                                                     "--lst=" + download + "/update.lst", "--download-dir=" + download])
        # The offered files, then the installed files no longer offered, then the timestamp.
        with open(os.path.join(agent.script_dir, "update.lst"), "rb") as f:
            self.assertEqual(f.read().decode().splitlines(),
                             ["+a.vdb, " + md5(self.A_VDB), "+b.vdb, " + md5(self.B_VDB), "-queltase.vdb,",
                              "-engine.dll,", "+timestamp, " + md5(timestamp)])

    def test_what_the_script_writes_to_its_standard_error_goes_to_the_log_line_by_line(self):
        server = self.answering_server()
        agent = self.updating_agent(server, b"\n\n", stderr=b"warning: one\n\x1b[2Jtwo\n" + b"e" * 10000 + b"\n")
        agent.wait_log("[Updater] updater process terminated: exited with code 0")
        agent.wait_log("[Updater] Update script: e")
        self.assertEqual(len(agent.log_lines("[Updater] Update script: warning: one")), 1, agent.log())
        self.assertEqual(len(agent.log_lines("[Updater] Update script: \\x1b[2Jtwo")), 1, agent.log())
        agent.stop()
        self.assertNotIn(b"warning: one", b"".join(agent.output), "the script's errors went past the log")

    def test_a_failing_script_leaves_the_installed_revision_until_the_server_forces_an_update(self):
        server = self.answering_server()
        agent = self.updating_agent(server, b"a.vdb\n\n", exit_code=1)
        self.serve(server, self.A_VDB)
        # 'F' carries the offered revision after the held one.
        server.wait_for(r"app 1 ANF_STATE unix-linux-32 1 F0 5 10-qltbases$")
        self.assertEqual([n for n in os.listdir(os.path.join(agent.cache, "cache")) if n.lower().endswith(".tmp")],
                         [])
        files = [("queltase.vdb", 104, md5(base_file())), ("engine.dll", len(engine_image()), md5(engine_image()))]
        self.assertEqual(agent.item("registry"), registry_item([("10-qltbases", 1, "F", 5, files)]))
        # The server's order to update the failed products again resets it and hears of it.
        server.control("push FORCEUPDATE F")
        server.wait_for(r"app 1 ANF_STATE unix-linux-32 1 S0 10-qltbases$", count=2)
        self.assertEqual(agent.item("registry"), registry_item([("10-qltbases", 1, "S", 1, files)]))


    def test_a_download_cut_off_by_the_link_leaves_no_temporary_file_and_the_product_as_it_was(self):
        server = self.answering_server()
        agent = self.updating_agent(server, b"a.vdb\n\n")
        server.wait_for(r"app 1 ARQ_UPDATE T\d+ 10-qltbases$")
        size = len(self.A_VDB)
        server.control("push-stalled 4 %s SRS_UPDATE 1 r0:%d s%d" % (self.A_VDB.hex(), size, size))
        partial = os.path.join(agent.cache, "cache", "a.vdb.tmp")
        self.assertTrue(wait_until(lambda: os.path.exists(partial)))
        server.control("drop")
        agent.wait_log("[Updater] SRS command was completed with no success.")
        server.wait_for(r"app 2 ANF_STATE unix-linux-32 1 S0 10-qltbases$")
        download = os.path.join(agent.cache, "cache")
        self.assertEqual([n for n in os.listdir(download) if n.lower().endswith(".tmp")], [])
        self.assertFalse(os.path.exists(os.path.join(download, "a.vdb")))
        files = [("queltase.vdb", 104, md5(base_file())), ("engine.dll", len(engine_image()), md5(engine_image()))]
        self.assertEqual(agent.item("registry"), registry_item([("10-qltbases", 1, "S", 1, files)]))
        # The script waiting for its go-ahead is killed with the attempt: it never gets to its end.
        self.assertFalse(os.path.exists(os.path.join(agent.script_dir, "done")))


class AnnouncementFloodTest(UpdaterTestBase):
    """A server that announces the bases product again and again without pause, each announcement of 2,000 files of
    which one cannot be a file (each fails at once, after the registry was saved and the states reported)."""
    FILES = 2000
    FLOOD_SECONDS = 6
    STOP_AFTER = 4.0
    # The agent holds one announcement a product waiting and one being handled (4 MB measured over a minute, the
    # sanitized build's as well); before, every announcement waited with its list, ~15 MB a second.
    GROWTH_LIMIT_KIB = 24 * 1024
    # A stop under the flood is as quick as without: announcements that come during it are dropped. Before, it took
    # the updater between two of their handlers, 0.2-2.2 s in the Release build, and waited up to 2 s for that gap.
    STOP_LIMIT = stop_limit(1.0)

    def announcement(self):
        files = [("f%04d.vdb" % i, b"%d" % i) for i in range(self.FILES - 1)]
        body = pushed_body(5, 0, files)
        return body + b"10 zz bad.vdb\n"

    def test_announcements_without_pause_hold_no_memory_and_a_stop_under_them_is_quick(self):
        server = self.answering_server()
        agent = self.engine_agent(server.port)
        agent.start(env=lean_env(agent.env))
        server.wait_for(r"app 1 ANF_STATE unix-linux-32 1 S0 10-qltbases$")
        flood = FloodMeasure(agent, server).run(
            "flood-body %d %s SNF_UPDATE 10-qltbases" % (self.FLOOD_SECONDS * 1000, self.announcement().hex()),
            self.FLOOD_SECONDS, self.STOP_AFTER)
        self.assertTrue(flood.status_answered, "the local status was not answered under the flood")
        self.assertLess(flood.grown_kib, self.GROWTH_LIMIT_KIB, agent.log()[-3000:])
        self.assertLess(flood.stop_seconds, self.STOP_LIMIT, agent.log()[-3000:])
        self.assertEqual(agent.process.returncode, 0, agent.output_text()[-3000:])
        self.assertGreater(len(agent.log_lines("[Updater] Invalid file in update announcement: ")), 0)


class AnnouncementSizeTest(UpdaterTestBase):
    """A server that announces the bases product again and again, a newer revision each time, on every connection:
    announcements of 120,000 valid files in 6 MB, more than the agent holds, are each refused as a violation before
    their body is kept; announcements of 16,384 files, the most it takes, each run an update. Either way the agent's
    resident size stays near idle under the flood, comes back near it after, and a stop under the flood is quick."""
    FLOOD_SECONDS = 4
    STOP_AFTER = 2.0
    # Before, each oversized announcement's parsed list took about twelve times its body, and the flood held hundreds
    # of MB; announcements at the bound left 12.5 MB in the allocator's arenas.
    PEAK_LIMIT_KIB = 64 * 1024
    SETTLED_LIMIT_KIB = 10 * 1024
    SETTLE_SECONDS = 3

    def flood_and_measure(self, files, stop_seconds):
        """Floods a logged-in agent twice: once to measure its peak and what it holds after (but in the
        ThreadSanitizer build), once to stop it under the flood. Returns the agent, stopped."""
        control = "flood-announcements %d %d 10-qltbases" % (self.FLOOD_SECONDS * 1000, files)
        server = self.answering_server()
        agent = self.engine_agent(server.port)
        agent.start(env=lean_env(agent.env))
        server.wait_for(r"app 1 ANF_STATE unix-linux-32 1 S0 10-qltbases$")
        pid = agent.process.pid
        idle = memory_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        server.control(control)
        server.wait_for(r"flooded \d+$", timeout=self.FLOOD_SECONDS + 30)
        peak = memory_kib(pid, "VmHWM") - idle
        time.sleep(self.SETTLE_SECONDS)
        settled = memory_kib(pid, "VmRSS") - idle
        sys.stderr.write("resident size idle %d KiB, peak %d KiB above, %d KiB above %d s after\n"
                         % (idle, peak, settled, self.SETTLE_SECONDS))
        if not THREAD_SANITIZED:
            self.assertLess(peak, self.PEAK_LIMIT_KIB, agent.log()[-3000:])
            self.assertLess(settled, self.SETTLED_LIMIT_KIB)
        flood = FloodMeasure(agent, server).run(control, self.FLOOD_SECONDS, self.STOP_AFTER)
        self.assertLess(flood.stop_seconds, stop_limit(stop_seconds), agent.log()[-3000:])
        self.assertEqual(agent.process.returncode, 0, agent.output_text()[-3000:])
        agent.server = server
        return agent

    def test_announcements_too_large_to_hold_are_refused_as_violations(self):
        agent = self.flood_and_measure(120000, 1.0)
        self.assertGreater(len(agent.log_lines("[Connector] Violation: invalid SNF_UPDATE command: a body of ")), 0)
        # No update began.
        self.assertEqual(agent.server.matching(r"app \d+ ARQ_UPDATE "), [])
        self.assertEqual(agent.log_lines("[Updater] Entering state SELECTING"), [])

    def test_announcements_at_the_bound_are_taken(self):
        # The stop lets the update at work end its step (its list written, the registry of 16,384 files stored):
        # 0.2 s in the Release build, up to 1.6 s in the sanitized one on a loaded machine.
        agent = self.flood_and_measure(16384, 2.5)
        self.assertEqual(agent.log_lines("[Connector] Violation: "), [])
        self.assertGreater(len(agent.log_lines("[Updater] Entering state INACTIVE on event UPDATER_TERMINATED")), 0)


class ForcedUpdateTest(UpdaterTestBase):
    FILES = [("queltase.vdb", 104, md5(b"q"))]
    BEFORE = [("10-qltbases", 3, "F", 5, FILES), ("20-qltunix", 7, "S", 7, [])]

    def forced_agent(self):
        agent = self.engine_agent(free_port(), ENGINE_APP + ICAP_APP)
        agent.put_item("registry", registry_item(self.BEFORE))
        return agent

    def test_failed_products_or_all_are_reset_to_the_initial_revision(self):
        cases = [("-f", [("10-qltbases", 1, "S", 1, self.FILES), ("20-qltunix", 7, "S", 7, [])]),
                 ("-u", [("10-qltbases", 1, "S", 1, self.FILES), ("20-qltunix", 1, "S", 1, [])])]
        for option, after in cases:
            with self.subTest(option):
                agent = self.forced_agent()
                self.assertEqual(agent.item("registry"), registry_item(self.BEFORE))
                status, output = agent.run_once(option, env=agent.env)
                self.assertEqual(status, 0, output)
                self.assertEqual(agent.item("registry"), registry_item(after))


class HostLockTest(UpdaterTestBase):
    def test_a_second_agent_on_the_same_lock_file_fails_to_start_and_leaves_the_lock_held(self):
        server = self.answering_server()
        first = self.engine_agent(server.port)
        first.start(env=first.env)
        first.wait_log("[Updater] Entering state INACTIVE on event RECOLLECT")
        second = self.engine_agent(server.port)
        self.write_common_ini(first.lock_file, first.bases, first.engine)
        expected = ('[Agent] Failed to start subsystem Updater: Failed to lock file "%s": '
                    "Resource temporarily unavailable" % first.lock_file)
        # The second attempt finds the lock still held: the refused agent did not take the holder's file away.
        for attempt in (1, 2):
            with self.subTest(attempt=attempt):
                status, output = second.run_once(env=second.env, timeout=30)
                self.assertEqual(status, 1, output)
                self.assertEqual(len(second.log_lines(expected)), attempt, second.log())
                self.assertEqual(len(second.log_lines("[Main] Operation failed: Failed to start some subsystems")),
                                 attempt, second.log())
                self.assertTrue(os.path.exists(first.lock_file))
        self.assertIsNone(first.process.poll())


class BasesReportTest(UpdaterTestBase):
    def test_the_bases_reports_are_sent_again_on_every_connection(self):
        server = self.answering_server()
        agent = self.engine_agent(server.port)
        agent.start(env=agent.env)
        expected = {
            "VIRUSBASES": re.escape("queltase.vdb 500 202601020304 100 " + md5(base_file())),
            # The virus bases lack their daily base; the nasty and the risky groups their main base.
            "BASESTATUS": re.escape("285279489 %Z 16846593 %Z 16846594 %Z"),
            # The first report may leave before the updater has come alive.
            "AGENTSTATUS": "S[Uu]J",
        }
        for name, pattern in expected.items():
            server.wait_for(r"app 1 %s %s$" % (name, pattern))
        server.control("drop")
        expected["AGENTSTATUS"] = "SUJ"
        for name, pattern in expected.items():
            server.wait_for(r"app 2 %s %s$" % (name, pattern))

    def test_a_large_file_among_the_bases_is_read_in_slices(self):
        # Whoever writes the bases directory may leave a file of any size there. The bases check and the updater's
        # list of installed files each read it through for its digest; neither holds it.
        server = self.answering_server()
        agent = self.engine_agent(server.port)
        large = os.path.join(agent.bases, "large.vdb")
        with open(large, "wb") as f:
            f.truncate(LARGE_BASE)
        agent.start(env=lean_env(agent.env))
        server.wait_for(r"app 1 VIRUSBASES ")
        server.wait_for(r"app 1 ANF_STATE ")
        agent.wait_log('Invalid virus base "%s" because of wrong format' % large)
        pid = agent.process.pid
        peak, now = memory_kib(pid, "VmHWM"), memory_kib(pid, "VmRSS")
        sys.stderr.write("a %d MiB file among the bases: resident peak %d MiB, %d MiB after\n"
                         % (LARGE_BASE >> 20, peak >> 10, now >> 10))
        self.assertLess(peak - now, LARGE_BASE_ROOM >> 10, "the agent held the file whole")


@unittest.skipUnless(PRIVATE_MOUNTS, "hiding the update script needs root and mount namespaces")
class HiddenUpdateScriptTest(UpdaterTestBase):
    BEFORE = ForcedUpdateTest.BEFORE
    forced_agent = ForcedUpdateTest.forced_agent

    def test_without_the_update_script_the_stored_registry_stays_byte_for_byte(self):
        for option in ("-f", "-u"):
            with self.subTest(option):
                agent = self.forced_agent()
                with open(os.path.join(agent.cache, "registry"), "rb") as f:
                    stored = f.read()
                status, output = agent.run_once(option, hidden=(os.path.dirname(UPDATE_SCRIPT),), env=agent.env)
                self.assertEqual(status, 1, output)
                self.assertIn("[Updater] Updates will be disabled: No such file: " + UPDATE_SCRIPT, output)
                self.assertIn("[Main] Operation failed: Forced update is not available: updates are disabled", output)
                with open(os.path.join(agent.cache, "registry"), "rb") as f:
                    self.assertEqual(f.read(), stored)

    def test_without_the_update_script_the_agent_status_says_updates_are_off(self):
        server = self.answering_server()
        agent = self.engine_agent(server.port)
        agent.start(env=agent.env, hidden=(os.path.dirname(UPDATE_SCRIPT),))
        server.wait_for(r"app 1 AGENTSTATUS SuJ$")
        agent.wait_log("[Updater] Updates will be disabled: No such file: " + UPDATE_SCRIPT)


class FakeMonitor:
    """tests/peers/fake_monitor.py on the agent's monitor address; its events kept as they arrive."""

    def __init__(self, path):
        self.proc = subprocess.Popen([sys.executable, os.path.join(PEERS, "fake_monitor.py"), path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = [json.loads(self.proc.stdout.readline())]
        # Under root the agent runs as another user, who must be able to connect.
        os.chmod(path, 0o777)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.append(json.loads(line))

    def stop(self):
        self.proc.stdin.close()
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class StartReportTest(UpdaterTestBase):
    """The start byte that the agent writes for the monitor daemon on its standard output, in the daemon mode of an
    enterprise agent without a scanner application: it waits for the server data and for the end of the first check
    of the virus bases."""

    # How long the byte is watched for not coming once only the bases check holds it back: ten polls of the agent's
    # monitor report.
    QUIET = 1.0

    def monitored_agent(self, server, engine_of):
        """An agent whose engine path is what engine_of(agent) makes, started beside the fake monitor."""
        agent = self.engine_agent(server.port, amc=MAIL_APP)
        agent.sections["Agent"]["UseMonitor"] = "yes"
        self.write_common_ini(agent.lock_file, agent.bases, engine_of(agent))
        monitor = FakeMonitor(os.path.join(agent.dir, "ipc/.monitor"))
        self.addCleanup(monitor.stop)
        agent.start(env=agent.env)
        self.assertTrue(wait_until(lambda: {"event": "accepted", "conn": 1} in monitor.events), agent.log())
        return agent

    @staticmethod
    def reported(agent):
        return b"".join(agent.output)

    @staticmethod
    def agent_status(agent):
        """The status reply the agent gives its local daemons; None while it cannot be asked."""
        try:
            with ipc.Connection(agent.sections["Server"]["Address"]) as connection:
                return connection.exchange(ipc.agent_status(), len(ipc.status_reply(0, 0)))
        except (OSError, ipc.Closed):
            return None

    @unittest.skipUnless(HUNG_FS, "needs root, /dev/fuse and mount namespaces")
    def test_the_start_is_reported_only_once_the_bases_have_been_checked(self):
        # The check waits in reading the engine from a file system that does not answer until the test lets it go.
        mount_point = tempfile.mkdtemp(prefix="hung-")
        os.chmod(mount_point, 0o755)
        self.addCleanup(shutil.rmtree, mount_point, True)
        fs = hung_fs.HungFs(mount_point, "engine.dll")
        try:
            server = self.answering_server()
            agent = self.monitored_agent(server, lambda agent: mount_point + "/engine.dll")
            self.assertTrue(fs.wait_read(WAIT), agent.log())
            # The server data are complete and the connection is up: nothing but the bases check is left to wait for.
            complete = ipc.status_reply(2, 0)
            self.assertTrue(wait_until(lambda: self.agent_status(agent) == complete),
                            "%r; log:\n%s" % (self.agent_status(agent), agent.log()))
            self.assertFalse(wait_until(lambda: self.reported(agent) != b"", timeout=self.QUIET))
            self.assertEqual(agent.log_lines("[Agent] Reporting start to monitor"), [])

            # The read now fails, which ends the check.
            fs.release()
            self.assertTrue(wait_until(lambda: self.reported(agent) != b""), agent.log())
            self.assertEqual(self.reported(agent), b" ")
            agent.wait_log("[Agent] Reporting start to monitor")
        finally:
            fs.close()

    def test_a_check_that_fails_still_lets_the_start_be_reported_and_says_why(self):
        def unreachable_engine(agent):
            # A name longer than any file system allows: asking whether the engine exists fails.
            return os.path.join(agent.dir, "e" * 300)

        server = self.answering_server()
        agent = self.monitored_agent(server, unreachable_engine)
        agent.wait_log("[Bases mgr] Failed to check virus bases: ")
        self.assertTrue(wait_until(lambda: self.reported(agent) != b""), agent.log())
        self.assertEqual(self.reported(agent), b" ")
        self.assertEqual(len(agent.log_lines("[Bases mgr] Failed to check virus bases: ")), 1, agent.log())


load_tests = split_suite.by_option("--hidden-script", HiddenUpdateScriptTest)

if __name__ == "__main__":
    run_suite([sys.argv[0]])
