#!/usr/bin/env python3
"""Runs fake_server.py as a child process and plays the agent against it over loopback with a small agent of its own
(framing, zlib and GOST written here, apart from the server's), so that faults of the server show before the C++
session meets it."""

import hashlib
import hmac
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gost  # noqa: E402
import gost_sign  # noqa: E402

SERVER = os.path.join(HERE, "fake_server.py")
PLATFORM = "16842752"


class Server:
    def __init__(self, *args, listen="127.0.0.1", once=True, control=False):
        self.proc = subprocess.Popen([sys.executable, SERVER, "--listen", listen, "--timeout-ms", "5000"] +
                                     (["--once"] if once else []) + (["--control"] if control else []) +
                                     [str(a) for a in args],
                                     stdout=subprocess.PIPE, stdin=subprocess.PIPE if control else None, text=True)
        first = self.proc.stdout.readline().split()
        self.port = int(first[1]) if first[0] == "port" else first[1]
        self.early = []  # lines read while waiting for a control line to take effect

    def control(self, line, wait=False):
        """Sends a control line; with wait, returns only once the server took it (a rule that must hold for the
        agent's next command)."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while wait:
            out = self.proc.stdout.readline()
            if not out:
                raise AssertionError("the server ended before it took %r" % line)
            self.early.append(out.rstrip("\n"))
            wait = out.rstrip("\n") != "ok " + line and not out.startswith("error ")

    def finish(self):
        """Exit status and every line printed after the first."""
        if self.proc.stdin:
            self.proc.stdin.close()
            self.proc.stdin = None
        # Read through the same buffered stream as readline: communicate() reads the descriptor underneath and
        # would miss lines that readline had already buffered.
        out = self.proc.stdout.read()
        self.proc.wait(timeout=20)
        return self.proc.returncode, self.early + out.splitlines()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


class Agent:
    """The agent's end of one connection: numbered lines, zlib with a sync flush per command, then GOST CFB."""

    def __init__(self, port, family=socket.AF_INET, host="127.0.0.1"):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(port if family == socket.AF_UNIX else (host, port))
        self.out_seq = self.in_seq = 0
        self.deflate = self.inflate = self.encrypt = self.decrypt = None
        self.buffer = b""

    def send(self, text):
        data = ("%d %s\r\n" % (self.out_seq, text)).encode("latin-1")
        self.out_seq += 1
        if self.deflate:
            data = self.deflate.compress(data) + self.deflate.flush(zlib.Z_SYNC_FLUSH)
        if self.encrypt:
            data = self.encrypt.encrypt(data)
        self.sock.sendall(data)

    def feed(self, data):
        if self.decrypt:
            data = self.decrypt.decrypt(data)
        if self.inflate:
            data = self.inflate.decompress(data)
        self.buffer += data

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("server closed")
            self.feed(chunk)
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        seq, text = line.decode("latin-1").split(" ", 1)
        assert seq == str(self.in_seq), line
        self.in_seq += 1
        return text

    def compress(self):
        self.deflate = zlib.compressobj()
        self.inflate = zlib.decompressobj()

    def crypt(self, password, words):
        key = gost.key_words(password.encode())
        gamma = struct.pack("<II", *gost.decrypt_block(key, *words))
        self.encrypt, self.decrypt = gost.Cfb(key, gamma), gost.Cfb(key, gamma)

    def closed_by_server(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def unescape(token):
    if token == "%Z":
        return b""
    table = {"P": "%", "S": " ", "R": "\r", "N": "\n", "T": "\t", "L": "\r\n", "M": ", "}
    return re.sub(r"%([PSRNTLM]|[0-9A-Fa-f]{2})",
                  lambda m: table.get(m.group(1)) or chr(int(m.group(1), 16)), token).encode("latin-1")


def login(agent, server_version, agent_id, password, name="station"):
    """CHALLENGE in, LOGIN out."""
    challenge = agent.line().split(" ")
    assert challenge[0] == "CHALLENGE", challenge
    digest = hmac.new(password.encode(), unescape(challenge[1]), hashlib.md5).hexdigest()
    extra = (["%Z"] if server_version >= (2, 10) else []) + (["%Z"] if server_version >= (2, 15) else [])
    agent.send(" ".join(["LOGIN", PLATFORM, agent_id, digest] +
                        ([name] if server_version >= (2, 1) else []) + extra))


def authorize(agent):
    words = agent.line().split(" ")
    assert words[:2] == ["AUTHORIZE", "OK"], words
    return [int(w, 16) for w in words[2:4]]


class FakeServerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.servers = []
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.sock.close()
        for server in self.servers:
            server.kill()
        self.dir.cleanup()

    def connect(self, *args):
        agent = Agent(*args)
        self.agents.append(agent)
        return agent

    def start(self, *args, **kw):
        server = Server(*args, **kw)
        self.servers.append(server)
        return server

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_first_handshake_bytes_on_every_listening_form(self):
        cases = [("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6), ("unix:" + self.path("s.sock"),
                                                                            socket.AF_UNIX)]
        for listen, family in cases:
            with self.subTest(listen):
                server = self.start("--caps", "AGENT,COMP,CRYPT", "--version", "2.18", listen=listen)
                agent = self.connect(server.port, family, listen)
                self.assertEqual(agent.sock.recv(100), b"0 PROTOCOL 2 18 AGENT,COMP,CRYPT\r\n")
                agent.sock.close()
                self.assertEqual(server.finish(), (0, ["sent 0 PROTOCOL 2 18 AGENT,COMP,CRYPT", "closed"]))

    def test_connections_are_served_one_after_another_each_numbered_from_0(self):
        server = self.start("--caps", "AGENT", once=False)
        for _ in range(2):
            agent = self.connect(server.port)
            self.assertEqual(agent.line(), "PROTOCOL 2 18 AGENT")
            agent.sock.close()
            self.assertEqual([server.proc.stdout.readline() for _ in range(2)],
                             ["sent 0 PROTOCOL 2 18 AGENT\n", "closed\n"])
        server.proc.terminate()
        self.assertEqual(server.finish(), (0, []))

    def test_signature_knobs(self):
        pair = gost_sign.KeyPair.generate()
        key = self.path("server.pri")
        gost_sign.save(key, gost_sign.private_text(pair, with_public=False), 0o600)
        cases = [([], 24, True), (["--corrupt-signature-word", "20"], 24, False),
                 (["--signature-words", "23"], 23, None), (["--signature-words", "25"], 25, True)]
        for args, count, valid in cases:
            with self.subTest(args=args):
                server = self.start("--caps", "AGENT", "--sign-key", key, *args)
                agent = self.connect(server.port)
                agent.line()
                agent.send("PROTOCOL 2 18 AGENT")
                words = agent.line().split(" ")[1:]
                self.assertEqual(len(words), count)
                if valid is not None:
                    numbers = [gost_sign.from_words(int(w, 16) for w in words[8 * i:8 * i + 8]) for i in range(3)]
                    self.assertEqual(gost_sign.verify(numbers[0], numbers[1], numbers[2], pair.public), valid)

    def test_discovery_answers_from_the_tcp_port(self):
        cases = [
            # listen, family, extra arguments, requests, the answer to each (None: an echo)
            ("127.0.0.1", socket.AF_INET, [], [b"", b"quelt-hq"], None),
            ("::1", socket.AF_INET6, [], [b"hq"], None),
            ("127.0.0.1", socket.AF_INET, ["--discovery-answer", "0001"], [b""], b"\x00\x01"),
        ]
        for listen, family, args, requests, answer in cases:
            with self.subTest(listen=listen, args=args):
                server = self.start(*args, listen=listen)
                udp = socket.socket(family, socket.SOCK_DGRAM)
                self.addCleanup(udp.close)
                udp.settimeout(5)
                for request in requests:
                    udp.sendto(request, (listen, server.port))
                    data, sender = udp.recvfrom(300)
                    self.assertEqual((data, sender[:2]), (request if answer is None else answer,
                                                          (listen, server.port)))
                server.proc.terminate()
                port = udp.getsockname()[1]
                self.assertEqual(server.finish(),
                                 (0, ["discovery %s:%d %s" % (listen, port, r.hex()) for r in requests]))

    def test_known_agent_handshakes_by_version_and_channel(self):
        cases = [
            # version, offered, chosen
            ((2, 18), "AGENT", "AGENT"),
            ((2, 18), "AGENT,COMP,CRYPT", "AGENT,COMP,CRYPT"),
            ((2, 18), "agent,comp,crypt", "AGENT,CRYPT"),
            ((2, 1), "AGENT,COMP", "AGENT,COMP"),
            ((2, 1), "AGENT,COMP,CRYPT", "AGENT,COMP,CRYPT"),
            ((2, 10), "AGENT,CRYPT", "AGENT,CRYPT"),
            ((2, 0), "AGENT", "AGENT"),
        ]
        pair = gost_sign.KeyPair.generate()
        key = self.path("server.pri")
        gost_sign.save(key, gost_sign.private_text(pair), 0o600)
        for version, offered, chosen in cases:
            with self.subTest(version=version, chosen=chosen):
                server = self.start("--version", "%d.%d" % version, "--caps", offered, "--sign-key", key,
                                    "--id", "agent-7", "--password", "pw 7")
                agent = self.connect(server.port)
                self.assertEqual(agent.line(), "PROTOCOL %d %d %s" % (version + (offered,)))
                agent.send("PROTOCOL 2 18 " + chosen)
                compress, crypt = "COMP" in chosen, "CRYPT" in chosen
                if compress and version < (2, 2):
                    agent.compress()
                words = agent.line().split(" ")
                self.assertEqual(words[0], "SIGNATURE")
                numbers = [gost_sign.from_words(int(w, 16) for w in words[1 + 8 * i:9 + 8 * i]) for i in range(3)]
                self.assertTrue(gost_sign.verify(numbers[0], numbers[1], numbers[2], pair.public))
                agent.send("START")
                login(agent, version, "agent-7", "pw 7")
                words = authorize(agent)
                if compress and version >= (2, 2):
                    agent.compress()
                if crypt:
                    agent.crypt("pw 7", words)
                agent.send("PING a%Sb")
                self.assertEqual(agent.line(), "PONG a%Sb")
                agent.sock.close()
                status, lines = server.finish()
                self.assertEqual(status, 0, lines)
                plain = [x for x in lines if not x.startswith(("app ", "params "))]
                self.assertEqual(plain[-3:], ["recv 3 PING a%Sb", "sent 4 PONG a%Sb", "closed"])

    def test_new_station_is_registered_and_logs_in_with_the_granted_password(self):
        cases = [
            ("ok", ["GOTIT", "OK"]),
            ("wait,ok", ["GOTIT", "wait"]),
        ]
        for gotit, first in cases:
            with self.subTest(gotit):
                server = self.start("--version", "2.15", "--caps", "AGENT,CRYPT", "--gotit", gotit,
                                    "--grant-id", "id 42", "--grant-password", "s3cret\x01")
                agent = self.connect(server.port)
                agent.line()
                agent.send("PROTOCOL 2 18 AGENT,CRYPT")
                agent.line()
                agent.send("NEWBIE station %s 0123abcd-4567-89ef-0123-456789abcdef" % PLATFORM)
                answer = agent.line().split(" ")
                self.assertEqual(answer[:2], first)
                if answer[1] == "wait":
                    answer = agent.line().split(" ")
                self.assertEqual(answer[:3], ["GOTIT", "OK", "id%S42"])
                password = gost.cfb_decrypt(b"id 42", unescape(answer[3])).decode("latin-1")
                self.assertEqual(password, "s3cret\x01")
                agent.send("START")
                login(agent, (2, 15), "id%S42", password)
                agent.crypt(password, authorize(agent))
                agent.send("PING x")
                self.assertEqual(agent.line(), "PONG x")
                agent.sock.close()
                self.assertEqual(server.finish()[0], 0)

    def test_authorize_newbie_registers_again_and_logs_in_with_the_new_credentials(self):
        server = self.start("--version", "2.15", "--caps", "AGENT", "--id", "old-id", "--password", "old",
                            "--authorize", "newbie", "--grant-id", "new-id", "--grant-password", "new")
        agent = self.connect(server.port)
        agent.line()
        agent.send("PROTOCOL 2 18 AGENT")
        agent.line()
        agent.send("START")
        login(agent, (2, 15), "old-id", "old")
        self.assertEqual(agent.line(), "AUTHORIZE newbie")
        agent.send("NEWBIE station %s old-id" % PLATFORM)
        answer = agent.line().split(" ")
        self.assertEqual(answer[:3], ["GOTIT", "OK", "new-id"])
        self.assertEqual(gost.cfb_decrypt(b"new-id", unescape(answer[3])), b"new")
        agent.send("START")
        login(agent, (2, 15), "new-id", "new")
        authorize(agent)
        agent.sock.close()
        self.assertEqual(server.finish()[0], 0)

    def test_after_the_last_wait_the_server_only_listens(self):
        server = self.start("--version", "2.14", "--caps", "AGENT", "--gotit", "wait,wait")
        agent = self.connect(server.port)
        agent.line()
        agent.send("PROTOCOL 2 18 AGENT")
        agent.line()
        agent.send("NEWBIE station " + PLATFORM)
        self.assertEqual([agent.line(), agent.line()], ["GOTIT wait", "GOTIT wait"])
        agent.sock.settimeout(0.3)
        self.assertRaises(socket.timeout, agent.sock.recv, 100)
        agent.send("VIOLATION second%Swait")
        agent.sock.close()
        status, lines = server.finish()
        self.assertEqual((status, lines[-2:]), (0, ["recv 2 VIOLATION second%Swait", "closed"]))

    def test_refusals_close_after_the_answer(self):
        cases = [
            (["--authorize", "Blocked from 10.1.2.3"], "AUTHORIZE goaway Blocked from 10.1.2.3"),
            (["--authorize", "Authorization failed"], "AUTHORIZE goaway Authorization failed"),
            (["--authorize-raw", "OK 1"], "AUTHORIZE OK 1"),
        ]
        for args, expected in cases:
            with self.subTest(expected):
                server = self.start("--caps", "AGENT", "--password", "p", *args)
                agent = self.connect(server.port)
                agent.line()
                agent.send("PROTOCOL 2 18 AGENT")
                agent.line()
                agent.send("START")
                login(agent, (2, 18), "a", "p")
                self.assertEqual(agent.line(), expected)
                agent.send("VIOLATION bye")
                agent.sock.close()
                status, lines = server.finish()
                plain = [x for x in lines if not x.startswith(("app ", "params "))]
                self.assertEqual((status, plain[-2:]), (0, ["recv 3 VIOLATION bye", "closed"]))

    def test_what_breaks_the_exchange_is_an_error_and_exit_status_1(self):
        def wrong_sequence(agent):
            agent.out_seq = 1
            agent.send("PROTOCOL 2 18 AGENT")

        def bad_digest(agent):
            agent.send("PROTOCOL 2 18 AGENT")
            agent.line()
            agent.send("START")
            login(agent, (2, 18), "a", "not the password")

        def login_of_another_version(agent):
            agent.send("PROTOCOL 2 18 AGENT")
            agent.line()
            agent.send("START")
            login(agent, (2, 14), "a", "p")

        def capability_not_offered(agent):
            agent.send("PROTOCOL 2 18 AGENT,COMP")

        def lone_cr(agent):
            agent.sock.sendall(b"0 PROTOCOL 2 18 AGENT\r0")

        cases = [
            (wrong_sequence, "invalid sequence number '1', must be 0"),
            (bad_digest, "digest is not HMAC-MD5"),
            (login_of_another_version, "LOGIN needs 6 parameters at 2.18"),
            (capability_not_offered, "capability COMP was not offered"),
            (lone_cr, "no LF after CR"),
        ]
        for act, text in cases:
            with self.subTest(act.__name__):
                server = self.start("--caps", "AGENT", "--password", "p")
                agent = self.connect(server.port)
                agent.line()
                act(agent)
                status, lines = server.finish()
                self.assertEqual(status, 1, lines)
                self.assertTrue(lines[-1].startswith("error ") and text in lines[-1], lines)

    def test_wrong_stream_key_garbles_what_the_agent_reads(self):
        server = self.start("--caps", "AGENT,CRYPT", "--password", "p", "--wrong-password", "q",
                            "--script", self.script("handshake", "ping hello"))
        agent = self.connect(server.port)
        agent.line()
        agent.send("PROTOCOL 2 18 AGENT,CRYPT")
        agent.line()
        agent.send("START")
        login(agent, (2, 18), "a", "p")
        data = agent.sock.recv(200)
        head, scrambled = data.split(b"\r\n", 1)
        words = [int(w, 16) for w in head.split(b" ")[3:5]]
        for key, readable in (("p", False), ("q", True)):
            agent.crypt(key, words)
            self.assertEqual(agent.decrypt.decrypt(scrambled) == b"4 PING hello\r\n", readable)
        agent.sock.close()
        status, lines = server.finish()
        self.assertEqual((status, lines[-1]), (1, "error expected PONG, the agent closed the connection"))

    def script(self, *steps):
        path = self.path("script")
        with open(path, "w") as f:
            f.write("\n".join(steps) + "\n")
        return path

    def test_script_steps_before_inside_and_after_the_handshake(self):
        server = self.start("--caps", "AGENT", "--script", self.script(
            "ping early", "handshake-to SIGNATURE", "send CHALLENGE x",
            r"expect-re 2 VIOLATION Unexpected%Stransition\..*", "expect-close"))
        agent = self.connect(server.port)
        self.assertEqual(agent.line(), "PING early")
        agent.send("PONG early 63800000000000000")
        self.assertEqual(agent.line(), "PROTOCOL 2 18 AGENT")
        agent.send("PROTOCOL 2 18 AGENT")
        self.assertEqual(agent.line(), "CHALLENGE x")
        agent.send("VIOLATION Unexpected%Stransition.%SEvent")
        agent.sock.close()
        status, lines = server.finish()
        self.assertEqual((status, lines[-2:]), (0, ["recv 2 VIOLATION Unexpected%Stransition.%SEvent", "closed"]))

    def test_bodies_are_framed_by_their_announced_length(self):
        cases = [
            (b"0 DATA T5 p\r\nhel\r\n\r\n1 NEXT\r\n", 0, ["recv 0 DATA T5 p", "body 5", "recv 1 NEXT"]),
            (b"0 DATA N p\r\n1 NEXT\r\n", 0, ["recv 0 DATA N p", "recv 1 NEXT"]),
            (b"0 DATA T5 p\r\nhello\r0", 1, ["recv 0 DATA T5 p", "error no CR LF after the body of DATA"]),
        ]
        for data, status, lines in cases:
            with self.subTest(data=data):
                server = self.start("--script", self.script("expect-re 0 DATA .*", "expect 1 NEXT"))
                agent = self.connect(server.port)
                agent.sock.sendall(data)
                self.assertEqual(server.finish(), (status, lines))

    def test_bytes_behind_the_reply_to_an_old_server_are_inflated(self):
        server = self.start("--version", "2.1", "--caps", "AGENT,COMP",
                            "--script", self.script("handshake-to SIGNATURE", "expect 1 PING x"))
        agent = self.connect(server.port)
        agent.line()
        deflate = zlib.compressobj()
        agent.sock.sendall(b"0 PROTOCOL 2 18 AGENT,COMP\r\n" + deflate.compress(b"1 PING x\r\n") +
                           deflate.flush(zlib.Z_SYNC_FLUSH))
        status, lines = server.finish()
        self.assertEqual((status, lines[-1]), (0, "recv 1 PING x"))

    def test_script_can_compress_each_direction_at_its_own_point(self):
        server = self.start("--script", self.script("send PROTOCOL 2 1 AGENT,COMP", "zlib-out", "send SIGNATURE 0",
                                                    "expect 0 PROTOCOL 2 18 AGENT,COMP", "zlib-in", "expect 1 START"))
        agent = self.connect(server.port)
        data = b""
        while b"\r\n" not in data:
            data += agent.sock.recv(100)
        first, rest = data.split(b"\r\n", 1)
        self.assertEqual(first, b"0 PROTOCOL 2 1 AGENT,COMP")
        agent.in_seq = 1
        agent.send("PROTOCOL 2 18 AGENT,COMP")
        agent.compress()
        agent.feed(rest)
        self.assertEqual(agent.line(), "SIGNATURE 0")
        agent.send("START")
        self.assertEqual(server.finish()[0], 0)

    def test_raw_bytes_leave_as_given_and_unnumbered(self):
        server = self.start("--script", self.script("send-raw 0102ff0d0a", "send STOP"))
        agent = self.connect(server.port)
        received = b""
        while not received.endswith(b"STOP\r\n"):
            received += agent.sock.recv(100)
        self.assertEqual(received, b"\x01\x02\xff\r\n0 STOP\r\n")
        self.assertEqual(server.finish(), (0, ["sent-raw 0102ff0d0a", "sent 0 STOP"]))

    def test_script_mismatch_is_an_error(self):
        server = self.start("--script", self.script("expect 0 HELLO"))
        agent = self.connect(server.port)
        agent.send("HOWDY")
        status, lines = server.finish()
        self.assertEqual(status, 1)
        self.assertEqual(lines[-1], "error expected '0 HELLO', got '0 HOWDY'")

    def test_authorize_ok_and_the_next_command_share_one_write_unless_paced(self):
        for pace, together in ((0, True), (1000, False)):
            with self.subTest(pace=pace):
                server = self.start("--caps", "AGENT,COMP,CRYPT", "--password", "p", "--pace-ms", pace,
                                    "--script", self.script("handshake", "ping z"))
                agent = self.connect(server.port)
                agent.line()
                agent.send("PROTOCOL 2 18 AGENT,COMP,CRYPT")
                agent.line()
                agent.send("START")
                challenge = agent.line().split(" ")
                digest = hmac.new(b"p", unescape(challenge[1]), hashlib.md5).hexdigest()
                agent.send("LOGIN %s a %s n %%Z %%Z" % (PLATFORM, digest))
                first = agent.sock.recv(65536)
                head, rest = first.split(b"\r\n", 1)
                self.assertTrue(head.startswith(b"3 AUTHORIZE OK "), head)
                self.assertEqual(bool(rest), together)
                agent.in_seq = 4
                agent.compress()
                agent.crypt("p", [int(w, 16) for w in head.decode().split(" ")[3:5]])
                agent.feed(rest)
                self.assertEqual(agent.line(), "PING z")
                agent.send("PONG z 1")
                self.assertEqual(server.finish()[0], 0)


    def authorised_agent(self, server):
        agent = self.connect(server.port)
        self.assertTrue(agent.line().startswith("PROTOCOL 2 18 "))
        agent.send("PROTOCOL 2 18 AGENT")
        self.assertTrue(agent.line().startswith("SIGNATURE "))
        agent.send("START")
        login(agent, (2, 18), "a", "p")
        authorize(agent)
        return agent

    def test_application_commands_are_recorded_and_answered_by_rules(self):
        server = self.start("--caps", "AGENT", "--rule", "GETRIGHTS reply RIGHTS 0", "--rule",
                            "SAVECONFIG withhold CONFIGACCEPTED OK", "--rule", "GETTIME delay 150 TIME 1 2",
                            control=True)
        agent = self.authorised_agent(server)
        agent.send("GETRIGHTS")
        self.assertEqual(agent.line(), "RIGHTS 0")
        agent.send("SAVECONFIG 30 a%Sb")
        agent.send("PING w")
        self.assertEqual(agent.line(), "PONG w")
        server.control("release SAVECONFIG")
        self.assertEqual(agent.line(), "CONFIGACCEPTED OK")
        started = time.monotonic()
        agent.send("GETTIME 5")
        self.assertEqual(agent.line(), "TIME 1 2")
        self.assertGreaterEqual(time.monotonic() - started, 0.15)
        server.control("rule GETRIGHTS reply RIGHTS 1 7 9", wait=True)
        agent.send("GETRIGHTS")
        self.assertEqual(agent.line(), "RIGHTS 1 7 9")
        server.control("push CONFIGCHANGED 30")
        self.assertEqual(agent.line(), "CONFIGCHANGED 30")
        agent.send("QFILE T3 %Z\r\nabc")
        server.control("rule STATISTICS drop", wait=True)
        agent.send("STATISTICS x")
        self.assertTrue(agent.closed_by_server())
        status, lines = server.finish()
        self.assertEqual(status, 0, lines)
        recorded = [x for x in lines if x.startswith(("app", "params"))]
        self.assertEqual(recorded, [
            "app 1 GETRIGHTS", "params 1 GETRIGHTS",
            "app 1 SAVECONFIG 30 a%Sb", "params 1 SAVECONFIG 3330 612062",
            "app 1 PING w", "params 1 PING 77",
            "app 1 GETTIME 5", "params 1 GETTIME 35",
            "app 1 GETRIGHTS", "params 1 GETRIGHTS",
            "app 1 QFILE T3 %Z", "params 1 QFILE -", "app-body 1 616263",
            "app 1 STATISTICS x", "params 1 STATISTICS 78",
        ])
        self.assertIn("ok push CONFIGCHANGED 30", lines)

    def test_control_drops_the_connection_and_refuses_malformed_lines(self):
        server = self.start("--caps", "AGENT", control=True)
        agent = self.authorised_agent(server)
        agent.send("PING a")
        self.assertEqual(agent.line(), "PONG a")
        server.control("rule X delay soon TEXT")
        server.control("frobnicate")
        server.control("drop")
        self.assertTrue(agent.closed_by_server())
        status, lines = server.finish()
        self.assertEqual(status, 0, lines)
        self.assertIn("error delay takes milliseconds, not 'soon'", lines)
        self.assertIn("error unknown control line 'frobnicate'", lines)
        self.assertIn("ok drop", lines)

    def test_ledger_keeps_what_arrived_and_what_was_answered_across_connections_and_restarts(self):
        ledger = self.path("ledger")
        for run in range(2):
            server = self.start("--caps", "AGENT", "--ledger", ledger, "--rule", "STATISTICS withhold ACCEPTED",
                                "--rule", "VIRUS drop", once=False, control=True)
            server.control("note run %d" % run, wait=True)
            agent = self.authorised_agent(server)
            agent.send("STATISTICS s%d" % run)
            agent.send("PING w")
            self.assertEqual(agent.line(), "PONG w")
            server.control("release STATISTICS")
            self.assertEqual(agent.line(), "ACCEPTED")
            agent.send("VIRUS v")
            self.assertTrue(agent.closed_by_server())
            second = self.authorised_agent(server)
            second.send("PING p")
            self.assertEqual(second.line(), "PONG p")
            server.kill()
        with open(ledger) as f:
            lines = f.read().splitlines()
        run_lines = ["recv 1 STATISTICS s%d", "recv 1 PING w", "answer 1 PONG w", "answer 1 ACCEPTED", "recv 1 VIRUS v",
                     "recv 2 PING p", "answer 2 PONG p"]
        self.assertEqual(lines, ["start", "note run 0"] + [x.replace("%d", "0") for x in run_lines] +
                         ["start", "note run 1"] + [x.replace("%d", "1") for x in run_lines])

    def test_pushes_open_every_application_phase_in_order(self):
        server = self.start("--caps", "AGENT", "--push", "EXPIRATION 20991231235959000", "--push", "TIME 1 2",
                            once=False)
        for _ in range(2):
            agent = self.authorised_agent(server)
            self.assertEqual([agent.line(), agent.line()], ["EXPIRATION 20991231235959000", "TIME 1 2"])
            agent.sock.close()
        server.proc.terminate()
        status, lines = server.finish()
        self.assertEqual(status, 0, lines)

    def test_a_fixed_port_is_found_again_after_the_server_restarts(self):
        port = self.start("--caps", "AGENT").port
        self.servers.pop().kill()
        for _ in range(2):
            server = self.start("--caps", "AGENT", "--port", port)
            self.assertEqual(server.port, port)
            agent = self.connect(port)
            self.assertEqual(agent.line(), "PROTOCOL 2 18 AGENT")
            agent.sock.close()
            self.servers.pop().kill()

    def test_control_pushes_commands_with_bodies_whole_sliced_and_stalled(self):
        server = self.start("--caps", "AGENT", control=True)
        agent = self.authorised_agent(server)
        server.control("push-body 616263 SRS_UPDATE 1 r0:2 s3")
        self.assertEqual(agent.line(), "SRS_UPDATE T3 1 r0:2 s3")
        self.assertEqual(body_bytes(agent, 5), b"abc\r\n")
        server.control("push-sliced 2 30 6162636465 SNF_UPDATE p")
        self.assertEqual(agent.line(), "SNF_UPDATE T5 p")
        self.assertEqual(body_bytes(agent, 7), b"abcde\r\n")
        server.control("push-stalled 2 61626364 SRS_UPDATE", wait=True)
        self.assertEqual(agent.line(), "SRS_UPDATE T4")
        self.assertEqual(body_bytes(agent, 2), b"ab")
        agent.sock.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            body_bytes(agent, 3)
        agent.sock.settimeout(5)
        server.control("resume")
        self.assertEqual(body_bytes(agent, 4), b"cd\r\n")
        agent.send("ACK_RANGE 6 r0:3")
        agent.send("ALIVE 4 0 update")
        agent.send("PING sync")
        self.assertEqual(agent.line(), "PONG sync")
        server.control("push-body zz X")
        server.control("push-sliced 0 1 61 X")
        server.control("resume")
        server.control("drop")
        self.assertTrue(agent.closed_by_server())
        status, lines = server.finish()
        self.assertEqual(status, 0, lines)
        self.assertIn("app 1 ACK_RANGE 6 r0:3", lines)
        self.assertIn("app 1 ALIVE 4 0 update", lines)
        self.assertIn("error body of push-body is not hex: 'zz'", lines)
        self.assertIn("error push-sliced takes slices of at least one byte", lines)
        self.assertIn("error no stalled body to resume", lines)

    def test_echo_and_time_rules_and_pushed_bodies(self):
        server = self.start("--caps", "AGENT", "--rule", "GETCONFIG echo CONFIG 5", "--rule",
                            "GETTIME time -100000000", control=True)
        agent = self.authorised_agent(server)
        agent.send("GETCONFIG 30")
        self.assertEqual(agent.line(), "CONFIG 5 30")
        before = time.time_ns() // 10 + 62135596800 * 100000000
        agent.send("GETTIME 77")
        name, echoed, stamp = agent.line().split(" ")
        after = time.time_ns() // 10 + 62135596800 * 100000000
        self.assertEqual((name, echoed), ("TIME", "77"))
        self.assertTrue(before - 100000000 <= int(stamp) <= after - 100000000, (before, stamp, after))
        server.control("push-filled 3 SETAGENTSTARTUP a b", wait=True)
        self.assertEqual(agent.line(), "SETAGENTSTARTUP T3 a b")
        while len(agent.buffer) < 5:
            agent.feed(agent.sock.recv(65536))
        self.assertEqual(agent.buffer[:5], b"xxx\r\n")
        agent.buffer = agent.buffer[5:]
        server.control("rule GETTIME time soon")
        server.control("push-filled x EMAILS")
        server.control("push-filled 0 EMAILS", wait=True)
        self.assertEqual(agent.line(), "EMAILS T0")
        agent.sock.close()
        status, lines = server.finish()
        self.assertEqual(status, 0, lines)
        self.assertIn("error malformed rule 'GETTIME time soon'", lines)
        self.assertIn("error push-filled takes a size and a line, not 'x EMAILS'", lines)


def body_bytes(agent, count):
    """The next count bytes the server sent, read past the line framing."""
    while len(agent.buffer) < count:
        chunk = agent.sock.recv(65536)
        if not chunk:
            raise EOFError("server closed")
        agent.feed(chunk)
    data, agent.buffer = agent.buffer[:count], agent.buffer[count:]
    return data


if __name__ == "__main__":
    unittest.main(verbosity=2)
