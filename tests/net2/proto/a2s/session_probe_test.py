#!/usr/bin/env python3
"""The a2s session against the fake central server: runs session_probe (the real session layer) against
fake_server.py over loopback or a Unix socket in a temporary directory and checks both sides' lines.

    session_probe_test.py <session_probe> <fake_server.py>
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import unittest

PROBE = None
SERVER = None
PEERS = None
DIGEST = "[0-9a-f]{32}"
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
TRANSITION = "Unexpected%Stransition.%SEvent:%SN4net25proto3a2s13session_layer12machine_fe_t"


class run_t:
    """One fake server and one probe run against it."""

    def __init__(self, server_args, probe_args, listen="127.0.0.1", spec=None, script=None):
        self.dir = tempfile.TemporaryDirectory()
        args = [sys.executable, SERVER, "--once", "--timeout-ms", "3000"] + server_args
        if script is not None:
            path = os.path.join(self.dir.name, "script")
            with open(path, "w") as f:
                f.write("\n".join(script) + "\n")
            args += ["--script", path]
        if listen == "unix":
            listen = "unix:" + os.path.join(self.dir.name, "s.sock")
        server = subprocess.Popen(args + ["--listen", listen], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        first = server.stdout.readline().split()
        where = first[1]
        if spec is None:
            spec = "tcp/127.0.0.1:" + where
        spec = spec.replace("{port}", where).replace("{path}", where)
        try:
            probe = subprocess.run([PROBE, "--spec", spec] + probe_args, capture_output=True, text=True, timeout=30)
        finally:
            try:
                server_out, server_err = server.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server_out, server_err = server.communicate()
        self.probe = probe.stdout.splitlines()
        self.probe_err = probe.stderr
        self.server = server_out.splitlines()
        self.server_err = server_err
        self.server_status = server.returncode
        self.dir.cleanup()

    def text(self):
        return "probe:\n%s\n%s\nserver (%s):\n%s\n%s" % ("\n".join(self.probe), self.probe_err, self.server_status,
                                                         "\n".join(self.server), self.server_err)

    def received(self):
        return [line[5:] for line in self.server if line.startswith("recv ")]

    def results(self):
        return [line for line in self.probe if line.startswith("result ")]


KNOWN = ["--id", "agent-1", "--password", "pw", "--newbie-name", "station"]
SERVER_KNOWN = ["--id", "agent-1", "--password", "pw"]


class session_probe_test(unittest.TestCase):
    def check_lines(self, run, lines, patterns):
        for pattern in patterns:
            self.assertTrue(any(re.fullmatch(pattern, line) for line in lines), pattern + "\n" + run.text())

    def test_known_agent_logs_in_plain_at_2_18(self):
        run = run_t(SERVER_KNOWN + ["--version", "2.18", "--caps", "AGENT"], KNOWN, script=["handshake", "close"])
        # The agent's first three commands are exactly these, in this order.
        first = run.received()[:3]
        patterns = [r"0 PROTOCOL 2 18 AGENT", r"1 START", r"2 LOGIN 16842752 agent-1 %s station %%Z %%Z" % DIGEST]
        self.assertEqual(len(first), len(patterns), run.text())
        for pattern, line in zip(patterns, first):
            self.assertIsNotNone(re.fullmatch(pattern, line), pattern + "\n" + run.text())
        self.assertEqual(run.results(), ["result 0 connected successfully"], run.text())
        self.assertEqual([l for l in run.probe if l.startswith("progress")], ["progress 0", "progress 2",
                                                                               "progress 3"], run.text())
        self.assertEqual(run.server_status, 0, run.text())

    def test_compressed_and_enciphered_ping_passes_both_ways(self):
        for pace in ["0", "200"]:
            with self.subTest(pace=pace):
                run = run_t(SERVER_KNOWN + ["--pace-ms", pace, "--synchro", "1a2b3c4d 0"], KNOWN,
                            script=["handshake", "ping a b", "close"])
                self.check_lines(run, run.received(), [r"0 PROTOCOL 2 18 AGENT,COMP,CRYPT", r"3 PONG a%Sb \d+"])
                self.assertEqual(run.results(), ["result 0 connected successfully"], run.text())
                self.assertEqual(run.server_status, 0, run.text())

    def test_every_version_and_channel_connects_and_answers_a_ping_however_the_bytes_arrive(self):
        # One write carries AUTHORIZE OK and PING together; below 2.2 the line is compressed and PING also enciphered.
        versions = ["2.1", "2.3", "2.9", "2.14", "2.18"]
        channels = {"plain": "AGENT", "comp": "AGENT,COMP", "crypt": "AGENT,CRYPT", "comp+crypt": "AGENT,COMP,CRYPT"}
        deliveries = {"paced": ["--pace-ms", "200"], "one write": [], "byte by byte": ["--byte-writes"]}

        def run(case):
            version, channel, delivery = case
            return run_t(SERVER_KNOWN + ["--version", version, "--caps", channels[channel]] + deliveries[delivery],
                         KNOWN, script=["handshake", "ping x", "close"])

        cases = [(v, c, d) for v in versions for c in channels for d in deliveries]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for (version, channel, delivery), run in zip(cases, pool.map(run, cases)):
                with self.subTest(version=version, channel=channel, delivery=delivery):
                    self.assertEqual(run.results(), ["result 0 connected successfully"], run.text())
                    self.check_lines(run, run.received(), [r"\d+ PONG x( \d+)?"])
                    self.assertEqual(run.server_status, 0, run.text())

    def test_wrong_server_password_garbles_the_stream(self):
        run = run_t(SERVER_KNOWN + ["--wrong-password", "other"], KNOWN, script=["handshake", "ping a b", "close"])
        self.assertFalse(any(re.fullmatch(r"3 PONG .*", line) for line in run.received()), run.text())
        self.assertNotEqual(run.server_status, 0, run.text())

    def test_old_server_compresses_after_the_protocol_reply(self):
        run = run_t(SERVER_KNOWN + ["--version", "2.1", "--caps", "AGENT,COMP"], KNOWN,
                    script=["handshake", "ping x", "close"])
        self.check_lines(run, run.received(), [r"0 PROTOCOL 2 18 AGENT,COMP",
                                                r"2 LOGIN 16842752 agent-1 %s station" % DIGEST, r"3 PONG x"])
        self.assertEqual(run.results(), ["result 0 connected successfully"], run.text())
        self.assertEqual(run.server_status, 0, run.text())

    def test_new_station_waits_and_logs_in_with_the_granted_password(self):
        run = run_t(["--caps", "AGENT", "--gotit", "wait,ok", "--wait-ms", "300"],
                    ["--newbie-name", "station"], script=["handshake", "close"])
        self.check_lines(run, run.received(), [r"1 NEWBIE station 16842752 " + UUID, r"2 START",
                                                r"3 LOGIN 16842752 granted-station %s station %%Z %%Z" % DIGEST])
        self.check_lines(run, run.probe, [r"credentials granted-station granted-secret", r"newbie_id " + UUID])
        self.assertEqual(run.results(), ["result 0 connected successfully"], run.text())
        self.assertEqual(run.server_status, 0, run.text())

    def test_authorize_newbie_registers_again_under_the_old_id(self):
        run = run_t(SERVER_KNOWN + ["--caps", "AGENT", "--authorize", "newbie", "--gotit", "ok"], KNOWN,
                    script=["handshake", "close"])
        self.check_lines(run, run.received(), [r"3 NEWBIE station 16842752 agent-1"])
        self.check_lines(run, run.probe, [r"newbie_id agent-1", r"credentials granted-station granted-secret"])
        self.assertEqual(run.results(), ["result 0 connected successfully"], run.text())

    def test_refusals_end_the_attempt_with_their_codes(self):
        cases = [
            (["--authorize", "Blocked from 10.1.2.3"], "result 6 Blocked from 10.1.2.3"),
            (["--authorize", "Expired"], "result 5 Expired"),
            (["--authorize", "Already logged in"], "result 7 Already logged in"),
            (["--authorize", "Authorization failed"], "result 8 Authorization failed"),
            (["--authorize", "expired"], "result 2 expired"),
        ]
        for server_args, result in cases:
            with self.subTest(result=result):
                run = run_t(SERVER_KNOWN + ["--caps", "AGENT"] + server_args, KNOWN, script=["handshake"])
                self.assertEqual(run.results(), [result], run.text())
        run = run_t(["--caps", "AGENT", "--gotit", "goaway"], ["--newbie-name", "station"], script=["handshake"])
        self.assertEqual(run.results(), ["result 4 newbie request has been rejected"], run.text())
        self.check_lines(run, run.probe, [r"credentials GOAWAY NOSECRET"])

    def test_signature_is_checked_against_the_key(self):
        with tempfile.TemporaryDirectory() as keys:
            private = os.path.join(keys, "server.key")
            public = os.path.join(keys, "server.pub")
            subprocess.run([sys.executable, os.path.join(PEERS, "gost_sign.py"), "keygen", private, public],
                           check=True)
            cases = [
                ([], None, "result 0 connected successfully"),
                (["--corrupt-signature-word", "5"], "2 VIOLATION invalid%Sserver%Ssignature",
                 "result 3 invalid server signature"),
                (["--signature-words", "23"], "2 VIOLATION need%S24%Swords%Sin%Ssignature",
                 "result 2 need 24 words in signature"),
            ]
            for server_args, violation, result in cases:
                with self.subTest(result=result):
                    run = run_t(SERVER_KNOWN + ["--caps", "AGENT", "--sign-key", private] + server_args,
                                KNOWN + ["--key", public], script=["handshake", "close"])
                    self.assertEqual(run.results(), [result], run.text())
                    if violation is None:
                        self.check_lines(run, run.received(), [r"1 START"])
                    else:
                        self.check_lines(run, run.received(), [re.escape(violation).replace("2", r"\d", 1)])

    def test_version_and_capabilities_decide_or_refuse(self):
        cases = [
            (["--version", "2.0", "--caps", "AGENT"], [], r"\d VIOLATION server%Sprotocol%Sis%Stoo%Sancient"),
            (["--version", "1.9", "--caps", "AGENT"], [], r"\d VIOLATION server%Sprotocol%Sis%Stoo%Sancient"),
            (["--caps", "COMP"], [], r'\d VIOLATION this%Sserver%Sdoes%Snot%Ssupport%S"AGENT"%Sprotocol'),
            (["--caps", "AGENT"], ["--compression", "yes"], r"\d VIOLATION incompatible%Scompression%Ssettings"),
            (["--caps", "AGENT,COMP"], ["--crypting", "yes"], r"\d VIOLATION incompatible%Scrypting%Ssettings"),
            (["--caps", "agent,comp"], [], r"0 PROTOCOL 2 18 AGENT,COMP"),
            (["--caps", "AGENT%MCOMP"], [], r"0 PROTOCOL 2 18 AGENT"),
        ]
        for server_args, probe_args, line in cases:
            with self.subTest(line=line):
                run = run_t(server_args, KNOWN + probe_args, script=["handshake-to SIGNATURE", "close"])
                self.check_lines(run, run.received(), [line])
                if "VIOLATION" in line:
                    self.assertTrue(run.results()[0].startswith("result 2 "), run.text())

    def test_registration_and_login_forms_follow_the_version(self):
        cases = [("2.1", "", " station"), ("2.9", "", " station"), ("2.10", "", " station %Z"),
                 ("2.14", "", " station %Z"), ("2.15", " nid-7", " station %Z %Z")]
        for version, newbie_tail, login_tail in cases:
            with self.subTest(version=version):
                run = run_t(["--version", version, "--caps", "AGENT", "--gotit", "ok"],
                            ["--newbie-name", "station", "--newbie-id", "nid-7"], script=["handshake", "close"])
                self.check_lines(run, run.received(), [
                    re.escape("1 NEWBIE station 16842752" + newbie_tail),
                    r"3 LOGIN 16842752 granted-station %s%s" % (DIGEST, re.escape(login_tail))])

    def test_out_of_order_commands_are_unexpected_transitions(self):
        cases = [
            (["handshake-to SIGNATURE", "send CHALLENGE abc"], TRANSITION + "12ev_challengeE%SState:%S1%SSubstate:%S1"),
            (["handshake-to SIGNATURE", "send PROTOCOL 2 18 AGENT"],
             TRANSITION + "11ev_protocolE%SState:%S1%SSubstate:%S1"),
            (["send HELLO"], TRANSITION + "14ev_unknown_cmdE%SState:%S1%SSubstate:%S0"),
        ]
        for script, violation in cases:
            with self.subTest(violation=violation):
                run = run_t(["--caps", "AGENT"], KNOWN, script=script + ["expect-re \\d+ VIOLATION .*", "expect-close"])
                self.check_lines(run, run.received(), [r"\d+ VIOLATION " + re.escape(violation)])
                self.assertEqual(run.server_status, 0, run.text())

    def test_ping_stop_and_server_violation_before_ready(self):
        run = run_t(["--version", "2.3", "--caps", "AGENT"], KNOWN,
                    script=["send PING a%20b", "expect-re 0 PONG a%Sb \\d+", "send STOP", "handshake-to SIGNATURE",
                            "ping z", "send VIOLATION bad%Scommand", "expect-close"])
        self.check_lines(run, run.received(), [r"2 PONG z"])
        self.assertEqual(run.results(), ["result 2 bad%Scommand"], run.text())
        self.assertEqual(run.server_status, 0, run.text())

    def test_silent_server_is_dropped_after_the_idle_time(self):
        run = run_t(["--caps", "AGENT"], KNOWN + ["--idle-ms", "300"], script=["sleep 2000"])
        self.assertEqual(run.results(), ["result 2 negotiation error"], run.text())

    def test_known_agent_over_a_unix_socket(self):
        run = run_t(SERVER_KNOWN + ["--caps", "AGENT"], KNOWN, listen="unix", spec="unx/{path}",
                    script=["handshake", "close"])
        self.assertEqual(run.results(), ["result 0 connected successfully"], run.text())

    def test_discovery_finds_the_server_over_udp(self):
        run = run_t(SERVER_KNOWN + ["--caps", "AGENT"],
                    KNOWN + ["--explore-timeout-ms", "200", "--explore-retries", "2"], spec="udp/127.0.0.1:{port}",
                    script=["handshake", "close"])
        self.check_lines(run, run.server, [r"discovery 127\.0\.0\.1:\d+ .*"])
        self.assertEqual(run.results(), ["result 0 connected successfully"], run.text())


if __name__ == "__main__":
    PROBE, SERVER = sys.argv[1], sys.argv[2]
    PEERS = os.path.dirname(os.path.abspath(SERVER))
    unittest.main(argv=sys.argv[:1], verbosity=2)
