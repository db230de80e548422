#!/usr/bin/env python3
"""Fake central server: the server side of the a2s session handshake, for the agent's tests. Loopback only.

    fake_server.py --listen 127.0.0.1|::1|unix:PATH [options]

It binds port 0 (or the Unix path) and prints "port P" (or "listening PATH") as its first line. On IP it also answers
discovery datagrams on UDP port P of the same address, from that port, with the request's own bytes (an empty request
gets an empty answer), printing "discovery HOST:PORT <payload hex>". With --discovery-junk N the first request gets no
answer but N datagrams 00 00 (not a server) from as many other ports; the answers come from the second request on.
With --discovery-flood S the first request gets no answer either, but for S seconds one-byte answers (valid ones,
naming servers where nothing listens) from 300 other ports in turn, printing "discovery-flood N" (the answers sent)
at the end; the answers come from the second request on.

It serves one connection at a time until SIGTERM (exit 0) or, with --once, after the first. Every line is flushed:
    recv <line>          a command line from the agent, decoded (after GOST and zlib), sequence number included
    body <n>             the n-byte body that followed it
    sent <line>          a line the server sent, before compression and encryption
    sent-raw <hex>       bytes a script sent with send-raw
    closed               the agent closed the connection
    error <text>         something the agent sent broke what the server expects: it closes and exits 1

Handshake (the server's side; knobs below). PROTOCOL goes out first; the agent's reply must be "PROTOCOL 2 18" with
AGENT and only capabilities that were offered; COMP and CRYPT in it switch compression and encryption on: zlib at
once for a server older than 2.2, otherwise at AUTHORIZE OK together with GOST (compression first, both directions).
Then SIGNATURE; the agent answers START or NEWBIE; NEWBIE gets GOTIT answers (--gotit); then CHALLENGE, and LOGIN is
checked (parameter count for the version, platform code 16842752, id, HMAC-MD5 of the challenge keyed by the
password, empty fifth and sixth parameters); then AUTHORIZE. A VIOLATION from the agent ends the handshake; the server
then prints what still arrives until the agent closes. After AUTHORIZE OK, without --script, it answers PING with
PONG and prints everything else.

Script (--script FILE), one step per line, blank lines and lines starting with # skipped:
    send LINE            send the command line; the server puts the sequence number in front
    send-raw HEX         send bytes through the current compression and encryption, unnumbered
    expect LINE          the next received line (with its sequence number) must equal LINE
    expect-re REGEX      the next received line must match REGEX as a whole
    sleep MS             send what is pending, then wait
    close                close the connection
    expect-close         the agent must close the connection next
    handshake            run (the rest of) the knob-driven handshake
    handshake-to NAME    run the handshake until the server is about to send NAME (PROTOCOL, SIGNATURE, GOTIT,
                         CHALLENGE, AUTHORIZE); a later "handshake" goes on from there
    ping TEXT            send PING with TEXT (escaped) and expect PONG with it; once this connection's PROTOCOL was
                         exchanged, the time parameter must be there exactly from version 2.4 on
    zlib-out             compress what the server sends from here on
    zlib-in              inflate what the agent sent after the last line read
    wait-file PATH       wait until the file PATH exists
    ping-flood N SIZE    send N PINGs with a SIZE-byte parameter each and read nothing meanwhile; writes block as
                         long as the agent does not read. Prints "flood N SIZE" first, then "flood sent K" when all
                         K were written or "flood broken after K: <error>" when the agent ended the connection; the
                         script goes on only after the former
When the script ends, the server closes the connection.

Output is collected and written at once when the server next waits (for data, a sleep or a close), so AUTHORIZE OK
and the command after it leave in one write unless --pace-ms separates them. With --byte-writes every byte leaves in a
write of its own, a millisecond after the one before, so that the agent reads them one at a time.

Application phase (after AUTHORIZE OK, without --script). Connections are numbered from 1. Every command the agent
sends is recorded as
    app C HEADER         connection C, the line without its sequence number
    params C NAME P...   its parameters decoded, each in hex ("-" for an empty one)
    app-body C HEX       its body, when it has one
and answered by the rule set for its name (PING without a rule gets PONG). Rules come from --rule and from control
lines on standard input (--control); a rule replaces the earlier one for the name:
    rule NAME reply TEXT            answer with the command line TEXT at once
    rule NAME delay MS TEXT         answer with TEXT after MS milliseconds
    rule NAME withhold TEXT         keep the answer TEXT until "release NAME"
    rule NAME drop                  close the connection instead of answering
    rule NAME none                  answer nothing
    release NAME                    send the withheld answers of NAME, oldest first
    push LINE                       send the command line LINE on the current connection
    drop                            close the current connection
    push-body HEX LINE              send LINE with the body HEX (its length announced after the name), in one write
    push-sliced SIZE MS HEX LINE    the same, the body in slices of SIZE bytes with MS milliseconds between them
    push-stalled COUNT HEX LINE     the same, but only the first COUNT body bytes; the rest waits for "resume"
    resume                          send the rest of the stalled body
    rule NAME echo TEXT             answer with TEXT followed by the parameters of the command answered
    rule GETTIME time OFFSET        answer GETTIME with TIME, the agent's time echoed and the server's clock moved
                                    by OFFSET ticks of 10 ns (signed)
    push-filled N LINE              send LINE announcing an N-byte body after its name, then N bytes "x" (and
                                    CR LF when N is not 0)
    push-announcing N LINE          send LINE announcing an N-byte body after its name, and none of the body
    note TEXT                       write "note TEXT" into the ledger
    push-each COUNT TEXT            send TEXT repeated COUNT times as a command line on the current connection and,
                                    as --push does, on every later one
    push-each-end                   no longer send the lines of push-each
    flood MS LINE[<tab>LINE...]     send the command lines in turn, again and again, for MS milliseconds, each
                                    round in one write and the next once the agent has room for it; prints
                                    "flooded N" (the lines sent), not each line
    flood-body MS HEX LINE          the same with one command LINE carrying the body HEX, as push-body sends it
    flood-counted MS HEX LINE       the same with one line, each sent with "{n}" in it replaced by its number from
                                    1 on (a new name each time) and with the body HEX (its length announced after
                                    the name; "-" for no body)
    flood-announcements MS FILES PRODUCT
                                    SNF_UPDATE PRODUCT again and again for MS milliseconds, each a revision newer
                                    than the one before (from 2 on), its body naming FILES valid files; it goes on
                                    on every connection that comes meanwhile; prints "flooded N" (the
                                    announcements sent)
Control lines print "ok <line>" once done ("error <text>" for a malformed one, and the server goes on).

Ledger (--ledger FILE): the application phase appended to FILE, flushed line by line, so that one file tells what
arrived and what was answered across connections and across restarts of the server:
    start                the server started
    recv C HEADER        connection C received the command (HEADER without the sequence number)
    answer C TEXT        connection C was sent the answer TEXT (at once, after a delay or on release)
    note TEXT            a control line "note TEXT"
Connections are numbered per server process, so a "start" line begins their count again.
--port P binds that port instead of a free one, so that a server restarted on it is found again by an agent that
was configured with it. --push LINE (repeatable) sends LINE on every connection right after AUTHORIZE OK.
--push-raw HEX (repeatable) then sends the bytes HEX as they are, through the compression and encryption but without
a sequence number, so that what the agent reads as one can be anything.
"""

import argparse
import hashlib
import hmac
import os
import re
import select
import signal
import socket
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gost  # noqa: E402
import gost_sign  # noqa: E402

PLATFORM_CODE = "16842752"
MASK32 = 0xFFFFFFFF


class Failure(Exception):
    """The agent sent something the server does not expect."""


class Closed(Exception):
    """The agent closed the connection."""


class Aborted(Exception):
    """The agent gave up the handshake with VIOLATION."""


# ---- the %-escape encoding of parameters ----

_ESCAPES = {ord("%"): "%P", ord(" "): "%S", ord("\r"): "%R", ord("\n"): "%N", ord("\t"): "%T"}
_UNESCAPES = {"P": b"%", "S": b" ", "R": b"\r", "N": b"\n", "T": b"\t", "L": b"\r\n", "M": b", "}


def escape(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    if not data:
        return "%Z"
    out = []
    i = 0
    while i < len(data):
        pair = data[i:i + 2]
        if pair == b"\r\n":
            out.append("%L")
            i += 2
            continue
        if pair == b", ":
            out.append("%M")
            i += 2
            continue
        b = data[i]
        if b in _ESCAPES:
            out.append(_ESCAPES[b])
        elif 0x21 <= b <= 0x7E:
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
        i += 1
    return "".join(out)


def unescape(token):
    if token == "%Z":
        return b""
    out = bytearray()
    i = 0
    while i < len(token):
        c = token[i]
        if c != "%":
            out += c.encode("latin-1")
            i += 1
            continue
        letter = token[i + 1:i + 2]
        if letter in _UNESCAPES:
            out += _UNESCAPES[letter]
            i += 2
            continue
        digits = token[i + 1:i + 3]
        if len(digits) != 2 or not all(d in "0123456789abcdefABCDEF" for d in digits):
            raise Failure("bad %%-escape in parameter %r" % token)
        out.append(int(digits, 16))
        i += 3
    return bytes(out)


def parameters(text):
    return [unescape(t) for t in text.split(" ") if t]


# ---- output ----

class Output:
    def __init__(self):
        self.lock = threading.Lock()

    def emit(self, line):
        with self.lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()


# ---- one connection: framing, numbering, compression and encryption ----

class Command:
    def __init__(self, line, name, param_text, body):
        self.line = line          # as received, sequence number included
        self.name = name
        self.param_text = param_text
        self.params = parameters(param_text)
        self.body = body


class Channel:
    def __init__(self, sock, out, timeout, byte_writes=False):
        self.sock = sock
        self.out = out
        self.timeout = timeout
        self.byte_writes = byte_writes
        self.send_seq = 0
        self.recv_seq = 0
        self.deflate = self.inflate = self.encrypt = self.decrypt = None
        self.decoded = bytearray()
        self.pending = bytearray()
        self.closed = False       # by either side
        self.peer_closed = False  # "closed" printed
        # The application phase sends from the control and timer threads too.
        self.lock = threading.RLock()

    # outgoing: numbered line, then zlib (a sync flush per command), then GOST

    def send_line(self, text, quiet=False):
        with self.lock:
            line = "%d %s" % (self.send_seq, text)
            self.send_seq = (self.send_seq + 1) & MASK32
            if not quiet:
                self.out.emit("sent " + line)
            self._send((line + "\r\n").encode("latin-1"))

    def send_raw(self, data):
        self.out.emit("sent-raw " + data.hex())
        self._send(data)

    def _send(self, data):
        if self.deflate:
            data = self.deflate.compress(data) + self.deflate.flush(zlib.Z_SYNC_FLUSH)
        if self.encrypt:
            data = self.encrypt.encrypt(data)
        self.pending += data

    def flush(self):
        with self.lock:
            if self.pending and not self.closed:
                try:
                    self._write(bytes(self.pending))
                except OSError:
                    pass  # the agent has gone; reading says so
            self.pending.clear()

    def _write(self, data):
        if not self.byte_writes:
            self.sock.sendall(data)
            return
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(0.001)

    def close(self):
        with self.lock:
            if self.closed:
                return
            self.flush()
            self.closed = True
            self.sock.close()

    def drop(self):
        """Ends the connection from another thread: the reader wakes to the end of the stream."""
        with self.lock:
            if self.closed:
                return
            self.flush()
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # incoming: GOST, then zlib, then lines

    def start_inflating(self, refeed):
        """Inflate from the current point on. refeed: what was read past the last parsed line was compressed."""
        rest = bytes(self.decoded) if refeed else b""
        if refeed:
            self.decoded.clear()
        self.inflate = zlib.decompressobj()
        self._decode(rest)

    def start_deflating(self):
        self.deflate = zlib.compressobj(-1, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY)

    def start_compression(self, refeed):
        self.start_deflating()
        self.start_inflating(refeed)

    def start_crypting(self, key_text, gamma):
        words = gost.key_words(key_text)
        self.encrypt = gost.Cfb(words, gamma)
        self.decrypt = gost.Cfb(words, gamma)

    def _decode(self, data):
        if self.decrypt:
            data = self.decrypt.decrypt(data)
        if self.inflate and data:
            try:
                data = self.inflate.decompress(data)
            except zlib.error as e:
                raise Failure("the agent's zlib stream is damaged: %s" % e) from None
        self.decoded += data

    def _receive(self, deadline):
        self.flush()
        if self.closed:
            raise Closed()
        wait = None if deadline is None else max(0.0, deadline - time.monotonic())
        if not select.select([self.sock], [], [], wait)[0]:
            raise Failure("timed out waiting for the agent")
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            self.closed = self.peer_closed = True
            self.sock.close()
            self.out.emit("closed")
            raise Closed()
        self._decode(chunk)

    def readable(self):
        """Whether the agent has sent something not yet read, or closed."""
        return bool(self.decoded) or bool(select.select([self.sock], [], [], 0)[0])

    def _take(self, count, deadline):
        while len(self.decoded) < count:
            self._receive(deadline)
        data = bytes(self.decoded[:count])
        del self.decoded[:count]
        return data

    def _take_line(self, deadline):
        while True:
            end = self.decoded.find(b"\r")
            if end >= 0 and end + 1 < len(self.decoded):
                break
            self._receive(deadline)
        line = bytes(self.decoded[:end])
        if self.decoded[end + 1] != 0x0A:
            raise Failure("no LF after CR: %r" % bytes(self.decoded[:end + 2]))
        del self.decoded[:end + 2]
        return line.decode("latin-1")

    def read(self, use_timeout=True):
        deadline = time.monotonic() + self.timeout if use_timeout else None
        line = self._take_line(deadline)
        self.out.emit("recv " + line)
        seq, _, header = line.partition(" ")
        if seq != str(self.recv_seq):
            raise Failure("invalid sequence number %r, must be %d" % (seq, self.recv_seq))
        self.recv_seq = (self.recv_seq + 1) & MASK32
        tokens = header.strip(" ").split(" ", 1)
        if not tokens[0]:
            raise Failure("a line without a command name")
        name, rest = tokens[0], (tokens[1].lstrip(" ") if len(tokens) > 1 else "")
        body = b""
        marker, _, after = rest.partition(" ")
        if marker == "N" or re.fullmatch(r"T\d+", marker):
            rest = after.lstrip(" ")
            if marker != "N" and int(marker[1:]) > 0:
                body = self._take(int(marker[1:]) + 2, deadline)
                if body[-2:] != b"\r\n":
                    raise Failure("no CR LF after the body of %s" % name)
                body = body[:-2]
                self.out.emit("body %d" % len(body))
        return Command(line, name, rest, body)


# ---- the server's side of the handshake ----

class Knobs:
    def __init__(self, args):
        self.version = tuple(int(x) for x in args.version.split("."))
        self.caps = args.caps
        self.offered = {w.upper() for w in unescape(args.caps).decode("latin-1").split(",")}
        self.sign_key = gost_sign.load_private(args.sign_key) if args.sign_key else None
        self.signature_words = args.signature_words
        self.corrupt_word = args.corrupt_signature_word
        self.challenge = bytes.fromhex(args.challenge) if args.challenge is not None else None
        self.id = args.id
        self.password = args.password
        self.wrong_password = args.wrong_password
        self.gotit = [g.lower() for g in args.gotit.split(",")] if args.gotit else []
        self.wait_ms = args.wait_ms
        self.grant_id = args.grant_id
        self.grant_password = args.grant_password
        self.authorize = list(args.authorize or [])
        self.authorize_raw = args.authorize_raw
        self.synchro = args.synchro.split() if args.synchro else None
        self.pace_ms = args.pace_ms
        self.byte_writes = args.byte_writes

    def at_least(self, major, minor):
        return self.version >= (major, minor)


def expect_command(ch, *names, use_timeout=True):
    cmd = ch.read(use_timeout)
    if cmd.name == "VIOLATION":
        raise Aborted()
    if cmd.name not in names:
        raise Failure("expected %s, got %r" % (" or ".join(names) or "nothing", cmd.line))
    return cmd


def require(condition, text, cmd):
    if not condition:
        raise Failure("%s in %r" % (text, cmd.line))


def signature_words(k):
    value = int.from_bytes(os.urandom(32), "little")
    if k.sign_key:
        r, s = gost_sign.sign(k.sign_key.d, value)
    else:
        r, s = (int.from_bytes(os.urandom(32), "little") for _ in range(2))
    words = gost_sign.to_words(value) + gost_sign.to_words(r) + gost_sign.to_words(s)
    if k.corrupt_word is not None:
        words[k.corrupt_word] ^= 0x00010000
    while len(words) < k.signature_words:
        words.append(0x5A5A5A5A)
    return ["%08X" % w for w in words[:k.signature_words]]


def check_protocol_reply(k, cmd):
    p = cmd.params
    require(len(p) == 3 and p[0] == b"2" and p[1] == b"18", "not PROTOCOL 2 18 <capabilities>", cmd)
    chosen = p[2].decode("latin-1").split(",")
    for word in chosen[1:]:
        require(word in k.offered, "capability %s was not offered" % word, cmd)
    in_order = ["AGENT"] + [w for w in ("COMP", "CRYPT") if w in chosen]
    require(chosen == in_order, "capabilities are not %s" % ",".join(in_order), cmd)
    return "COMP" in chosen, "CRYPT" in chosen


def check_newbie(k, cmd):
    p = cmd.params
    count = 3 if k.at_least(2, 15) else 2
    require(len(p) == count, "NEWBIE needs %d parameters at %d.%d" % ((count,) + k.version), cmd)
    require(p[1] == PLATFORM_CODE.encode(), "platform code is not %s" % PLATFORM_CODE, cmd)
    if count == 3:
        require(p[2] != b"", "empty newbie id", cmd)


def check_start(cmd):
    require(cmd.params == [], "START takes no parameters", cmd)


def check_login(k, cmd, challenge, agent_id, password):
    p = cmd.params
    count = 6 if k.at_least(2, 15) else 5 if k.at_least(2, 10) else 4 if k.at_least(2, 1) else 3
    require(len(p) == count, "LOGIN needs %d parameters at %d.%d" % ((count,) + k.version), cmd)
    require(p[0] == PLATFORM_CODE.encode(), "platform code is not %s" % PLATFORM_CODE, cmd)
    if agent_id is not None:
        require(p[1] == agent_id.encode("latin-1"), "id is not %r" % agent_id, cmd)
    if password is not None:
        digest = hmac.new(password.encode("latin-1"), challenge, hashlib.md5).hexdigest()
        require(p[2] == digest.encode(), "digest is not HMAC-MD5 %s" % digest, cmd)
    require(all(x == b"" for x in p[4:]), "fifth and sixth parameters are not empty", cmd)


def handshake(ch, k, state):
    """The server's side, step by step: yields the name of each command just before sending it."""
    yield "PROTOCOL"
    ch.send_line("PROTOCOL %d %d %s" % (k.version[0], k.version[1], k.caps))
    state["protocol"] = True
    compress, crypt = check_protocol_reply(k, expect_command(ch, "PROTOCOL"))
    if compress and not k.at_least(2, 2):
        ch.start_compression(refeed=True)
    yield "SIGNATURE"
    ch.send_line("SIGNATURE " + " ".join(signature_words(k)))
    cmd = expect_command(ch, "START", "NEWBIE")
    agent_id, password = k.id, k.password
    gotit = list(k.gotit)
    authorize = list(k.authorize)
    while True:
        if cmd.name == "NEWBIE":
            check_newbie(k, cmd)
            agent_id, password = yield from registration(ch, k, gotit)
            cmd = expect_command(ch, "START")
        check_start(cmd)
        yield "CHALLENGE"
        challenge = k.challenge if k.challenge is not None else os.urandom(16)
        ch.send_line("CHALLENGE " + escape(challenge))
        check_login(k, expect_command(ch, "LOGIN"), challenge, agent_id, password)
        yield "AUTHORIZE"
        if k.authorize_raw is not None:
            ch.send_line("AUTHORIZE " + k.authorize_raw)
            return
        answer = authorize.pop(0) if authorize else "OK"
        if answer == "OK":
            authorize_ok(ch, k, compress, crypt, password)
            return
        if answer == "newbie":
            ch.send_line("AUTHORIZE newbie")
            cmd = expect_command(ch, "NEWBIE")
            continue
        ch.send_line("AUTHORIZE goaway " + " ".join(escape(w) for w in answer.split(" ")))
        raise Aborted()


def registration(ch, k, gotit):
    """GOTIT answers to a NEWBIE until one lets the agent on; returns the id and password it logs in with. After a
    wait the agent may refuse the next answer (it stays connected otherwise): the server listens first, and after the
    last listed wait it only listens."""
    waited = False
    while True:
        if waited and (ch.readable() or not gotit):
            expect_command(ch, use_timeout=False)
        yield "GOTIT"
        answer = gotit.pop(0) if gotit else "ok"
        if answer == "wait":
            ch.send_line("GOTIT wait")
            ch.flush()
            time.sleep(k.wait_ms / 1000.0)
            waited = True
            continue
        if answer == "goaway":
            ch.send_line("GOTIT goaway")
            raise Aborted()
        cipher = gost.cfb_encrypt(k.grant_id.encode("latin-1"), k.grant_password.encode("latin-1"))
        ch.send_line("GOTIT OK %s %s" % (escape(k.grant_id), escape(cipher)))
        return k.grant_id, k.grant_password


def authorize_ok(ch, k, compress, crypt, password):
    words = k.synchro or ["%08X" % w for w in struct.unpack("<II", os.urandom(8))]
    ch.send_line("AUTHORIZE OK %s %s" % tuple(words[:2]))
    if compress and k.at_least(2, 2):
        ch.start_compression(refeed=False)
    if crypt:
        try:
            synchro = [int(w, 16) & MASK32 for w in words[:2]]
        except ValueError:
            return  # the agent cannot take these words either; it ends the connection
        key_text = (k.wrong_password if k.wrong_password is not None else password or "").encode("latin-1")
        gamma = gost.decrypt_block(gost.key_words(key_text), *synchro)
        ch.start_crypting(key_text, struct.pack("<II", *gamma))
    if k.pace_ms:
        ch.flush()
        time.sleep(k.pace_ms / 1000.0)


# ---- serving ----

def drain(ch):
    """After the handshake ended early: print what still arrives until the agent closes."""
    while True:
        ch.read()


class Application:
    """The rules of the application phase and the connection they act on; shared with the control thread."""

    def __init__(self, out):
        self.out = out
        self.lock = threading.Lock()
        self.rules = {}       # name -> (kind, delay ms, answer text)
        self.withheld = {}    # name -> [(channel, answer text)]
        self.channel = None
        self.connection = 0
        self.connection_of = {}  # id(channel) -> its connection number
        self.ledger = None       # the open --ledger file
        self.pushes = []      # command lines sent at the start of every application phase (--push)
        self.raw_pushes = []  # bytes sent after them (--push-raw)
        self.pushed_each = []  # the lines of push-each among the pushes

    def set_rule(self, text):
        name, _, rest = text.partition(" ")
        kind, _, arg = rest.partition(" ")
        if kind in ("reply", "withhold"):
            rule = (kind, 0, arg)
        elif kind == "delay":
            ms, _, answer = arg.partition(" ")
            if not ms.isdigit():
                raise Failure("delay takes milliseconds, not %r" % ms)
            rule = (kind, int(ms), answer)
        elif kind in ("drop", "none") and not arg:
            rule = (kind, 0, "")
        elif kind == "echo" and arg:
            rule = (kind, 0, arg)
        elif kind == "time" and re.fullmatch(r"-?\d+", arg):
            rule = (kind, 0, arg)
        else:
            raise Failure("malformed rule %r" % text)
        if not name or (kind != "drop" and kind != "none" and not rule[2]):
            raise Failure("malformed rule %r" % text)
        with self.lock:
            self.rules[name] = rule

    def attach(self, ch):
        with self.lock:
            self.connection += 1
            self.channel = ch
            self.connection_of[id(ch)] = self.connection
            return self.connection

    def detach(self, ch):
        with self.lock:
            if self.channel is ch:
                self.channel = None

    def record(self, conn, cmd):
        header = cmd.line.partition(" ")[2]
        self.write_ledger("recv %d %s" % (conn, header))
        self.out.emit("app %d %s" % (conn, header))
        hexes = [p.hex() or "-" for p in cmd.params]
        self.out.emit(" ".join(["params", str(conn), cmd.name] + hexes))
        if cmd.body:
            self.out.emit("app-body %d %s" % (conn, cmd.body.hex()))

    def answer(self, ch, cmd):
        with self.lock:
            rule = self.rules.get(cmd.name)
            if rule is None:
                if cmd.name == "PING" and cmd.param_text:
                    rule = ("reply", 0, "PONG " + cmd.param_text.split(" ")[0])
                else:
                    return
            kind, delay, text = rule
            if kind == "withhold":
                self.withheld.setdefault(cmd.name, []).append((ch, text))
                return
        if kind == "reply":
            self.send_answer(ch, text)
        elif kind == "delay":
            timer = threading.Timer(delay / 1000.0, self.send_answer, (ch, text))
            timer.daemon = True
            timer.start()
        elif kind == "drop":
            ch.drop()
        elif kind == "time":
            self.send_answer(ch, time_answer(cmd, int(text)))
        elif kind == "echo":
            self.send_answer(ch, (text + " " + cmd.param_text).rstrip(" "))

    def control(self, line):
        verb, _, arg = line.partition(" ")
        if verb == "rule":
            self.set_rule(arg)
        elif verb == "release":
            with self.lock:
                answers = self.withheld.pop(arg, [])
            for ch, text in answers:
                self.send_answer(ch, text)
        elif verb in BODY_PUSH_VERBS:
            with self.lock:
                ch = self.channel
            if ch is None:
                raise Failure("no connection in the application phase for %r" % line)
            push_with_body(ch, verb, arg)
        elif verb in ("push", "drop"):
            with self.lock:
                ch = self.channel
            if ch is None:
                raise Failure("no connection in the application phase for %r" % line)
            if verb == "push":
                send_now(ch, arg)
            else:
                ch.drop()
        elif verb in ("push-filled", "push-announcing"):
            with self.lock:
                ch = self.channel
            if ch is None:
                raise Failure("no connection in the application phase for %r" % line)
            send_filled_body(ch, verb, arg)
        elif verb == "push-each":
            count, _, text = arg.partition(" ")
            if not count.isdigit() or not text:
                raise Failure("push-each takes a count and a text, not %r" % arg)
            line = text * int(count)
            with self.lock:
                ch = self.channel
                self.pushes.append(line)
                self.pushed_each.append(line)
            if ch is not None:
                with ch.lock:
                    if not ch.closed:
                        ch.send_line(line, quiet=True)
                        ch.flush()
        elif verb == "push-each-end":
            with self.lock:
                self.pushes = [line for line in self.pushes if line not in self.pushed_each]
                self.pushed_each = []
        elif verb == "note":
            self.write_ledger(line)
        elif verb == "flood-announcements":
            self.out.emit("flooded %d" % self.flood_announcements(arg))
        elif verb in FLOODS:
            with self.lock:
                ch = self.channel
            if ch is None:
                raise Failure("no connection in the application phase for %r" % line)
            self.out.emit("flooded %d" % FLOODS[verb](ch, arg))
        else:
            raise Failure("unknown control line %r" % line)

    def flood_announcements(self, arg):
        ms, files, product = (arg.split(" ") + ["", "", ""])[:3]
        if not ms.isdigit() or not files.isdigit() or not product:
            raise Failure("flood-announcements takes milliseconds, a file count and a product, not %r" % arg)
        listed = "".join("%d %s f%07d.vdb\n" % (i % 1000, hashlib.md5(b"%d" % i).hexdigest(), i)
                         for i in range(int(files))).encode()
        deadline = time.monotonic() + int(ms) / 1000.0
        sent = 0
        while time.monotonic() < deadline:
            with self.lock:
                ch = self.channel
            if ch is None:
                time.sleep(0.01)
                continue
            body = b"%d 0\n" % (sent + 2) + listed
            with ch.lock:
                if not ch.closed:
                    ch.send_line("SNF_UPDATE T%d %s" % (len(body), product), quiet=True)
                    ch._send(body + b"\r\n")
                    ch.flush()
                    sent += 1
            try:
                select.select([], [ch.sock], [], 0.1)
            except (OSError, ValueError):
                time.sleep(0.01)  # closed meanwhile: the next connection takes over
        return sent

    def write_ledger(self, line):
        if self.ledger is not None:
            with self.lock:
                self.ledger.write(line + "\n")

    def send_answer(self, ch, text):
        # Noted before it leaves, so that the ledger never shows what the agent sent after it before it.
        with ch.lock:
            if not ch.closed:
                self.write_ledger("answer %d %s" % (self.connection_of.get(id(ch), 0), text))
                ch.send_line(text)
                ch.flush()


def open_ledger(path):
    ledger = open(path, "a", buffering=1)
    ledger.write("start\n")
    return ledger


def send_now(ch, text):
    with ch.lock:
        if not ch.closed:
            ch.send_line(text)
            ch.flush()


# Ticks of 10 ns from 0001-01-01 to the Unix epoch.
EPOCH_TICKS = 62135596800 * 100000000


def time_answer(cmd, offset):
    echoed = cmd.param_text.split(" ")[0]
    return "TIME %s %d" % (echoed, time.time_ns() // 10 + EPOCH_TICKS + offset)


def flood(ch, arg):
    ms, _, text = arg.partition(" ")
    if not ms.isdigit() or not text:
        raise Failure("flood takes milliseconds and lines, not %r" % arg)
    lines = text.split("\t")
    return flood_rounds(ch, int(ms), [(line, b"") for line in lines])


def flood_arguments(verb, arg):
    """The milliseconds, the body ("-" for none) and the command line of a flood verb that sends one command."""
    ms, _, rest = arg.partition(" ")
    body_hex, _, line = rest.partition(" ")
    if not ms.isdigit() or not line or not (body_hex == "-" or re.fullmatch(r"([0-9a-fA-F]{2})+", body_hex)):
        raise Failure("%s takes milliseconds, a body and a line, not %r" % (verb, arg))
    return int(ms), b"" if body_hex == "-" else bytes.fromhex(body_hex), line


def flood_body(ch, arg):
    ms, body, line = flood_arguments("flood-body", arg)
    name, _, params = line.partition(" ")
    header = "%s T%d" % (name, len(body)) + (" " + params if params else "")
    return flood_rounds(ch, ms, [(header, body + b"\r\n" if body else b"")])


def flood_rounds(ch, ms, commands):
    """Sends the (line, framed body) commands in rounds for ms milliseconds; returns the commands sent."""
    deadline = time.monotonic() + ms / 1000.0
    sent = 0
    while time.monotonic() < deadline:
        with ch.lock:
            if ch.closed:
                break
            for line, body in commands:
                ch.send_line(line, quiet=True)
                if body:
                    ch._send(body)
            ch.flush()
        sent += len(commands)
        # Outside the lock, so that the connection's thread reads the agent's answers meanwhile: an agent whose
        # answers pile up stops reading.
        try:
            select.select([], [ch.sock], [], 0.1)
        except (OSError, ValueError):
            break  # closed meanwhile
        # The lock is not fair: without a pause the connection's thread would wait for it as long as the flood lasts.
        time.sleep(0.0005)
    return sent


def flood_counted(ch, arg):
    ms, body, line = flood_arguments("flood-counted", arg)
    name, _, params = line.partition(" ")
    header = "%s T%d %s" % (name, len(body), params) if body else line
    deadline = time.monotonic() + int(ms) / 1000.0
    sent = 0
    while time.monotonic() < deadline:
        with ch.lock:
            if ch.closed:
                break
            # A round of a hundred in one write, so that the flood outruns the agent's reading.
            for _ in range(100):
                sent += 1
                ch.send_line(header.replace("{n}", str(sent)).rstrip(" "), quiet=True)
                if body:
                    ch._send(body + b"\r\n")
            ch.flush()
        try:
            select.select([], [ch.sock], [], 0.1)
        except (OSError, ValueError):
            break  # closed meanwhile
        time.sleep(0.0005)
    return sent


# The control verbs that flood the connection, each a function of the channel and the verb's arguments.
FLOODS = {"flood": flood, "flood-body": flood_body, "flood-counted": flood_counted}


def send_filled_body(ch, verb, arg):
    size, _, line = arg.partition(" ")
    if not size.isdigit() or not line:
        raise Failure("%s takes a size and a line, not %r" % (verb, arg))
    name, _, rest = line.partition(" ")
    header = "%s T%s %s" % (name, size, rest) if rest else "%s T%s" % (name, size)
    with ch.lock:
        if ch.closed:
            return
        ch.send_line(header)
        if verb == "push-filled" and int(size) > 0:
            ch._send(b"x" * int(size) + b"\r\n")
        ch.flush()


def read_control(app, out):
    for raw in sys.stdin:
        line = raw.rstrip("\r\n")
        if not line:
            continue
        try:
            app.control(line)
            out.emit("ok " + line)
        except Failure as e:
            out.emit("error %s" % e)


def serve_ready(ch, app):
    conn = app.attach(ch)
    try:
        for line in app.pushes:
            ch.send_line(line)
        for data in app.raw_pushes:
            ch.send_raw(data)
        ch.flush()
        while True:
            cmd = ch.read(use_timeout=False)
            app.record(conn, cmd)
            app.answer(ch, cmd)
            ch.flush()
    finally:
        app.detach(ch)


def run_handshake(ch, steps, stop_before=None):
    """Runs the handshake generator up to the step named stop_before (or to its end); False when the agent ended it
    early with VIOLATION or a close."""
    try:
        for name in steps:
            if name == stop_before:
                return True
    except (Aborted, Closed):
        return False
    if stop_before is not None:
        raise Failure("the handshake ended before the server was to send %s" % stop_before)
    return True


def ping(ch, k, state, text):
    quoted = escape(text)
    ch.send_line("PING " + quoted)
    cmd = read_expected(ch, "PONG")
    p = cmd.param_text.split(" ") if cmd.param_text else []
    require(cmd.name == "PONG" and p[:1] == [quoted], "expected PONG %s" % quoted, cmd)
    require(len(p) <= 2 and all(x.isdigit() for x in p[1:]), "PONG time is not a decimal number", cmd)
    if state.get("protocol"):
        require(len(p) == (2 if k.at_least(2, 4) else 1), "PONG time parameter wrong for the version", cmd)


def read_expected(ch, what):
    try:
        return ch.read()
    except Closed:
        raise Failure("expected %s, the agent closed the connection" % what) from None


def expect_close(ch):
    if ch.peer_closed:
        return
    try:
        cmd = ch.read()
    except Closed:
        return
    raise Failure("expected the close, got %r" % cmd.line)


def ping_flood(ch, arg):
    count, size = (int(x) for x in arg.split())
    ch.out.emit("flood %d %d" % (count, size))
    ch.flush()
    # Writes wait for the agent as long as it takes: the flood is meant to meet an agent that stops reading.
    before = ch.sock.gettimeout()
    ch.sock.settimeout(None)
    parameter = "p" * size
    for sent in range(count):
        with ch.lock:
            line = "%d PING %s\r\n" % (ch.send_seq, parameter)
            ch.send_seq = (ch.send_seq + 1) & MASK32
            ch._send(line.encode("latin-1"))
            data = bytes(ch.pending)
            ch.pending.clear()
        try:
            ch.sock.sendall(data)
        except OSError as e:
            ch.out.emit("flood broken after %d: %s" % (sent, e))
            ch.closed = True
            ch.sock.close()
            return False
    ch.sock.settimeout(before)
    ch.out.emit("flood sent %d" % count)
    return True


def run_script(ch, k, script):
    state = {}
    steps = handshake(ch, k, state)
    for verb, arg in script:
        if verb == "send":
            ch.send_line(arg)
        elif verb == "send-raw":
            ch.send_raw(bytes.fromhex(arg))
        elif verb in ("expect", "expect-re"):
            line = read_expected(ch, repr(arg)).line
            matched = line == arg if verb == "expect" else re.fullmatch(arg, line)
            if not matched:
                raise Failure("expected %r, got %r" % (arg, line))
        elif verb == "sleep":
            ch.flush()
            time.sleep(int(arg) / 1000.0)
        elif verb == "close":
            ch.close()
            return
        elif verb == "expect-close":
            expect_close(ch)
        elif verb == "handshake":
            run_handshake(ch, steps)
        elif verb == "handshake-to":
            run_handshake(ch, steps, arg)
        elif verb == "ping":
            ping(ch, k, state, arg)
        elif verb == "zlib-out":
            ch.start_deflating()
        elif verb == "zlib-in":
            ch.start_inflating(refeed=True)
        elif verb == "wait-file":
            ch.flush()
            while not os.path.exists(arg):
                time.sleep(0.05)
        elif verb == "ping-flood":
            if not ping_flood(ch, arg):
                return
    ch.close()


def serve_connection(sock, out, k, script, timeout, app):
    ch = Channel(sock, out, timeout, k.byte_writes)
    try:
        if script is not None:
            run_script(ch, k, script)
            return
        if run_handshake(ch, handshake(ch, k, {})):
            serve_ready(ch, app)
        else:
            drain(ch)
    except Closed:
        pass  # already printed
    except Failure as e:
        out.emit("error %s" % e)
        if not ch.closed:
            ch.close()
        raise


def answer_discovery(udp, out, answer, junk, flood_seconds):
    requests = 0
    while True:
        try:
            data, sender = udp.recvfrom(65536)
        except OSError:
            return
        out.emit("discovery %s:%d %s" % (sender[0], sender[1], data.hex()))
        requests += 1
        if junk and requests == 1:
            send_junk(udp.family, sender, junk)
            continue
        if flood_seconds and requests == 1:
            threading.Thread(target=flood_discovery, args=(udp.family, sender, flood_seconds, out),
                             daemon=True).start()
            continue
        udp.sendto(data if answer is None else answer, sender)


FLOOD_PORTS = 300
# The requester's receive queue is let fill to this many bytes at most: beyond it the kernel would drop datagrams,
# the server's answer among them, and what it drops no receiver can take.
FLOOD_QUEUE_BYTES = 64 * 1024


def queued_bytes(port):
    """The receive queue of the UDP socket bound to the local port (any address), from /proc/net/udp and udp6."""
    queued = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port:
                        queued = max(queued, int(fields[4].split(":")[1], 16))
        except OSError:
            continue
    return queued


def flood_discovery(family, sender, seconds, out):
    """One-byte answers from FLOOD_PORTS sockets in turn, to the sender, for the seconds given, as fast as its
    receive queue takes them."""
    sockets = [socket.socket(family, socket.SOCK_DGRAM) for _ in range(FLOOD_PORTS)]
    sent = 0
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if queued_bytes(sender[1]) > FLOOD_QUEUE_BYTES:
                time.sleep(0.001)
                continue
            for _ in range(50):
                sockets[sent % FLOOD_PORTS].sendto(b"\x01", sender)
                sent += 1
    except OSError:
        pass  # the requester's socket has gone
    finally:
        for s in sockets:
            s.close()
    out.emit("discovery-flood %d" % sent)


def send_junk(family, sender, count):
    """One "not a server" datagram (00 00) from each of count sockets, all open at once so that no two share a port;
    50 at a time, 50 ms apart, so that the receiver's buffer, which holds a few hundred, never overflows."""
    sockets = [socket.socket(family, socket.SOCK_DGRAM) for _ in range(count)]
    try:
        for n, s in enumerate(sockets):
            if n and n % 50 == 0:
                time.sleep(0.05)
            s.sendto(b"\0\0", sender)
    finally:
        for s in sockets:
            s.close()


def listen(where, fixed_port=None):
    if where.startswith("unix:"):
        path = where[5:]
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(4)
        return server, None, "listening " + path
    family = socket.AF_INET6 if ":" in where else socket.AF_INET
    if fixed_port:
        return listen_fixed(where, family, fixed_port)
    for _ in range(50):
        server = socket.socket(family, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((where, 0))
        port = server.getsockname()[1]
        udp = socket.socket(family, socket.SOCK_DGRAM)
        try:
            udp.bind((where, port))
        except OSError:
            server.close()
            udp.close()
            continue
        server.listen(4)
        return server, udp, "port %d" % port
    raise OSError("no port free for both TCP and UDP on %s" % where)


def listen_fixed(where, family, port):
    """The same port across restarts of the server, so that an agent configured with it finds it again."""
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((where, port))
    udp = socket.socket(family, socket.SOCK_DGRAM)
    udp.bind((where, port))
    server.listen(4)
    return server, udp, "port %d" % port


def read_script(path):
    verbs = {"send", "send-raw", "expect", "expect-re", "sleep", "close", "expect-close", "handshake",
             "handshake-to", "ping", "zlib-out", "zlib-in", "wait-file", "ping-flood"}
    steps = []
    with open(path, encoding="latin-1") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\r\n")
            if not line.strip() or line.startswith("#"):
                continue
            verb, _, arg = line.partition(" ")
            if verb not in verbs:
                raise SystemExit("%s:%d: unknown step %r" % (path, number, verb))
            steps.append((verb, arg))
    return steps


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--listen", required=True, help="127.0.0.1, ::1 or unix:PATH")
    p.add_argument("--once", action="store_true", help="exit after the first connection")
    p.add_argument("--script", help="steps to run on every connection instead of the plain handshake")
    p.add_argument("--timeout-ms", type=int, default=10000, help="longest wait for the agent (default 10000)")
    p.add_argument("--discovery-answer", help="answer discovery requests with these bytes (hex) instead of an echo")
    p.add_argument("--discovery-junk", type=int, default=0,
                   help="answer the first discovery request only with 00 00 (not a server) from this many other "
                        "ports")
    p.add_argument("--discovery-flood", type=float, default=0,
                   help="answer the first discovery request only with one-byte answers from 300 other ports in "
                        "turn for this many seconds")
    p.add_argument("--version", default="2.18", help="protocol version MAJ.MIN the server announces")
    p.add_argument("--caps", default="AGENT,COMP,CRYPT", help="capability parameter, sent as given")
    p.add_argument("--sign-key", help="private key file that signs SIGNATURE (without: 24 random words)")
    p.add_argument("--signature-words", type=int, default=24, help="number of SIGNATURE words to send")
    p.add_argument("--corrupt-signature-word", type=int, help="flip one bit of this word (0-based)")
    p.add_argument("--challenge", help="CHALLENGE bytes in hex (default 16 random bytes)")
    p.add_argument("--id", help="id LOGIN must carry (default: any)")
    p.add_argument("--password", help="password that keys LOGIN's digest (checked when given) and the stream "
                                         "cipher")
    p.add_argument("--wrong-password", help="key the stream cipher with this instead of the password")
    p.add_argument("--gotit", help="GOTIT answers to NEWBIE in order, comma-separated: wait, ok, goaway "
                                   "(then ok)")
    p.add_argument("--wait-ms", type=int, default=0, help="pause after each GOTIT wait")
    p.add_argument("--grant-id", default="granted-station", help="id that GOTIT OK assigns")
    p.add_argument("--grant-password", default="granted-secret", help="password that GOTIT OK assigns")
    p.add_argument("--authorize", action="append",
                   help="answer to a LOGIN, once per LOGIN in order (then OK): OK, newbie or a refusal reason")
    p.add_argument("--authorize-raw", help="send AUTHORIZE with this parameter text, as given, and switch nothing")
    p.add_argument("--synchro", help="the two AUTHORIZE OK words as sent, e.g. '1a2b3c4d 0' (default random)")
    p.add_argument("--pace-ms", type=int, default=0,
                   help="pause after AUTHORIZE OK (0: it leaves in one write with the next command)")
    p.add_argument("--byte-writes", action="store_true", help="send every byte in a write of its own, 1 ms apart")
    p.add_argument("--rule", action="append", default=[],
                   help="an application-phase rule as a control line takes it: NAME reply|delay MS|withhold TEXT, "
                        "NAME drop or NAME none")
    p.add_argument("--control", action="store_true", help="read control lines from standard input")
    p.add_argument("--ledger", help="append the application phase to this file (see Ledger)")
    p.add_argument("--port", type=int, help="bind this port instead of a free one (TCP and UDP)")
    p.add_argument("--push", action="append", default=[],
                   help="command line sent on every connection right after AUTHORIZE OK, in order")
    p.add_argument("--push-raw", action="append", default=[], type=bytes.fromhex,
                   help="bytes (hex) sent unnumbered on every connection after the --push lines, in order")
    args = p.parse_args(argv)
    if not re.fullmatch(r"\d+\.\d+", args.version):
        p.error("--version takes MAJOR.MINOR, not %r" % args.version)
    if args.gotit and any(g not in ("wait", "ok", "goaway") for g in args.gotit.lower().split(",")):
        p.error("--gotit takes wait, ok and goaway")
    if args.corrupt_signature_word is not None and not 0 <= args.corrupt_signature_word < 24:
        p.error("--corrupt-signature-word takes 0 to 23")
    if args.synchro is not None and len(args.synchro.split()) != 2:
        p.error("--synchro takes two words")
    try:
        unescape(args.caps)
    except Failure as e:
        p.error("--caps: %s" % e)
    return args


def exit_on_sigterm():
    signal.sigwait({signal.SIGTERM})
    os._exit(0)


def main(argv):
    args = parse_args(argv)
    # SIGTERM is taken by one thread waiting for it, with the signal blocked everywhere (threads inherit the mask). A
    # Python handler runs only when the main thread next executes code: a SIGTERM landing just before it blocks in
    # accept(), or in a helper thread, would leave the server running.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    threading.Thread(target=exit_on_sigterm, daemon=True).start()
    knobs = Knobs(args)
    script = read_script(args.script) if args.script else None
    out = Output()
    app = Application(out)
    if args.ledger:
        app.ledger = open_ledger(args.ledger)
    for rule in args.rule:
        try:
            app.set_rule(rule)
        except Failure as e:
            raise SystemExit("--rule: %s" % e)
    app.pushes = list(args.push)
    app.raw_pushes = list(args.push_raw)
    server, udp, first_line = listen(args.listen, args.port)
    out.emit(first_line)
    if udp is not None:
        answer = bytes.fromhex(args.discovery_answer) if args.discovery_answer is not None else None
        threading.Thread(target=answer_discovery, args=(udp, out, answer, args.discovery_junk, args.discovery_flood),
                         daemon=True).start()
    control = None
    if args.control:
        control = threading.Thread(target=read_control, args=(app, out), daemon=True)
        control.start()
    while True:
        sock, _ = server.accept()
        if sock.family != socket.AF_UNIX:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve_connection(sock, out, knobs, script, args.timeout_ms / 1000.0, app)
        except Failure:
            return 1
        if args.once:
            # A control line that ended the connection (drop) is still to be acknowledged; the control input ends
            # when the test closes it.
            if control is not None:
                control.join(5)
            return 0


# ---- commands with bodies pushed in the application phase ----

BODY_PUSH_VERBS = ("push-body", "push-sliced", "push-stalled", "resume")
_stalled = {}  # channel -> the body bytes (CR LF included) still to send


def _body_push_args(verb, arg):
    """(slice size, pause ms, stall count, body, line) of a body push; Failure when malformed."""
    words = arg.split(" ")
    counts = {"push-body": 0, "push-sliced": 2, "push-stalled": 1}[verb]
    if len(words) < counts + 2 or not all(w.isdigit() for w in words[:counts]):
        raise Failure("malformed %s %r" % (verb, arg))
    numbers = [int(w) for w in words[:counts]]
    try:
        body = bytes.fromhex(words[counts])
    except ValueError:
        raise Failure("body of %s is not hex: %r" % (verb, words[counts])) from None
    line = " ".join(words[counts + 1:])
    size, pause = (numbers if verb == "push-sliced" else [0, 0])
    if verb == "push-sliced" and size == 0:
        raise Failure("push-sliced takes slices of at least one byte")
    stall = numbers[0] if verb == "push-stalled" else None
    return size, pause, stall, body, line


def _send_bytes(ch, data):
    with ch.lock:
        if ch.closed:
            return
        ch.out.emit("sent-body %d" % len(data))
        ch._send(data)
        ch.flush()


def push_with_body(ch, verb, arg):
    if verb == "resume":
        rest = _stalled.pop(ch, None)
        if rest is None:
            raise Failure("no stalled body to resume")
        _send_bytes(ch, rest)
        return
    size, pause, stall, body, line = _body_push_args(verb, arg)
    name, _, rest = line.partition(" ")
    header = "%s T%d" % (name, len(body)) + (" " + rest if rest else "")
    # An empty body has no line end of its own, as the agent's reader (and this server's) takes it.
    framed = body + b"\r\n" if body else b""
    whole = not size and stall is None
    with ch.lock:
        if ch.closed:
            return
        ch.send_line(header)
        # The line and a whole body in one write: an answer sent meanwhile from the connection's thread must not
        # come between them.
        if whole and framed:
            _send_bytes(ch, framed)
        else:
            ch.flush()
    if whole or not framed:
        return
    if stall is not None:
        _send_bytes(ch, framed[:stall])
        _stalled[ch] = framed[stall:]
    else:
        for start in range(0, len(framed), size):
            if start:
                time.sleep(pause / 1000.0)
            _send_bytes(ch, framed[start:start + size])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
