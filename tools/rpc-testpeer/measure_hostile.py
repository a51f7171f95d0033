#!/usr/bin/env python3
"""Measures what hostile clients cost the rpc-testpeer program.

Usage: measure_hostile.py TESTPEER PROBE [--old] [--cases=LIST]

Starts the test peer program and reports, from /proc, its resident memory
(VmRSS, and the peak VmHWM) and descriptors around each case:
  - one zstd bomb of 256 MiB in one packet, in three forms (the header
    stating no size, stating the bomb's size, stating 64 MiB), then four
    at once on four connections, then an ordinary 1 MiB call;
  - 50,000 calls to distinct unknown methods over one connection;
  - 2,000 clients that connect and close, then a call;
  - under `ulimit -n 64`: 100 clients held open and closed, then a call;
  - compressed requests of pool-class sizes (1 KiB, 4 MiB) stating their
    size, and of 1 KiB stating 64 MiB, then an ordinary compressed call
    (stated);
  - 12 connections each sending one small zstd packet that decodes to a
    valid Echo request of 60 MiB, then of 8 MiB (inflated);
  - two streams on one connection each holding a second message that
    decodes to 64 MiB, and an ordinary compressed call meanwhile
    (held);
  - streams flooded with empty messages on BYTE streams granted window 0:
    one stream, three streams, and 64 streams of one connection
    (floods);
  - a client that turns the server's flow control off and reads nothing
    while it sends 8,000 messages of 64 KiB to the echo stream (unread);
  - rpc-probe calling through a proxy that answers the call with a
    response stated as 1 GiB and then sends zeros (oversized): the probe's
    peak memory and CPU time and how often the call was answered.
--old leaves out the process flags (for a peer built before the program
started through korvane::Init). --cases=NAME,... runs only the cases
named (in parentheses above; the others are "other").

The packets are built here byte for byte (preamble hash, Adler-32
checksum, the request header's fields), so nothing of the peer's own code
helps the client. zstd comes from the zstd program.
"""

import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

MASK = 0xFFFFFFFF


def preamble_hash(b8):
    def signed_word(w):
        return (w - ((w << 1) & 0x01010100)) & MASK

    a = b = 0x9E3779B9
    c = (314159265 + 8) & MASK
    a = (a + signed_word(struct.unpack("<I", b8[0:4])[0])) & MASK
    b = (b + signed_word(struct.unpack("<I", b8[4:8])[0])) & MASK
    a = ((a - b - c) & MASK) ^ (c >> 13)
    b = ((b - c - a) & MASK) ^ ((a << 8) & MASK)
    c = ((c - a - b) & MASK) ^ (b >> 13)
    a = ((a - b - c) & MASK) ^ (c >> 12)
    b = ((b - c - a) & MASK) ^ ((a << 16) & MASK)
    c = ((c - a - b) & MASK) ^ (b >> 5)
    a = ((a - b - c) & MASK) ^ (c >> 3)
    b = ((b - c - a) & MASK) ^ ((a << 10) & MASK)
    c = ((c - a - b) & MASK) ^ (b >> 15)
    return 0xFFFFFFFE if c == MASK else c


assert preamble_hash(bytes.fromhex("0a00000000000000")) == 0x932BD14D


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def varint64(n):
    """A signed 64-bit field as protobuf encodes it (-1: ten bytes)."""
    return varint(n & 0xFFFFFFFFFFFFFFFF)


def payload_fields(fmt=0, stated=None):
    """The request header's fields that describe a compressed payload."""
    h = b""
    if fmt:
        h += b"\x78" + varint(fmt)  # payload_format
    if stated is not None:
        h += b"\xd8\x01" + varint(stated)  # original_payload_size
    return h


def request_header(call_id, method, fmt=0, stated=None):
    h = b"\x11" + struct.pack("<Q", call_id)  # id, fixed64
    m = method.encode()
    h += b"\x1a" + varint(len(m)) + m  # method
    return h + payload_fields(fmt, stated)


BYTE, MESSAGE = 2, 1  # StreamHeader.TokenUnit


def stream_header(seq=0, client_tokens=None, server_tokens=None, unit=None):
    h = b"\x08" + varint(seq) if seq else b""
    if client_tokens is not None:
        h += b"\x38" + varint64(client_tokens)  # initial_client_tokens
    if server_tokens is not None:
        h += b"\x40" + varint64(server_tokens)  # initial_server_tokens
    if unit is not None:
        h += b"\x58" + varint(unit)  # token_unit
    return b"\xca\x01" + varint(len(h)) + h  # RPC_Request.stream_header


def stream_open(call_id, method, client_tokens, server_tokens, unit):
    """The request that opens a stream, with its flow-control set-up."""
    return request_header(call_id, method) + stream_header(
        0, client_tokens, server_tokens, unit)


def stream_message(call_id, seq, fmt=0, stated=None):
    return (b"\x08\x04" + b"\x11" + struct.pack("<Q", call_id) +
            payload_fields(fmt, stated) + stream_header(seq))


_preambles = {}


def bare_packet(header, payload=b""):
    """A packet whose header has no checksum field (it is not checked)."""
    key = (len(header), len(payload))
    if key not in _preambles:
        lengths = struct.pack("<II", *key)
        _preambles[key] = lengths + struct.pack("<I", preamble_hash(lengths))
    return _preambles[key] + header + payload


def echo_request(payload):
    return b"\x0a" + varint(len(payload)) + payload


def packet(header, payload):
    check = zlib.adler32(payload, zlib.adler32(header, 1)) & MASK
    hdr = b"\x75" + struct.pack("<I", check) + header
    lengths = struct.pack("<II", len(hdr), len(payload))
    return lengths + struct.pack("<I", preamble_hash(lengths)) + hdr + payload


def read_full(s, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError("connection closed")
        buf += chunk
    return bytes(buf)


def read_packet(s):
    """(preamble, body, the header's fields) of the next packet on `s`."""
    pre = read_full(s, 12)
    h, p = struct.unpack("<II", pre[:8])
    body = read_full(s, h + p)
    return pre, body, fields(body[5:h] if body[:1] == b"\x75" else body[:h])


def fields(msg):
    """The scalar and byte fields of an encoded message: {number: value}."""
    out, i = {}, 0
    while i < len(msg):
        key, i = read_varint(msg, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            val, i = read_varint(msg, i)
        elif wire == 1:
            val, i = struct.unpack("<Q", msg[i:i + 8])[0], i + 8
        elif wire == 2:
            n, i = read_varint(msg, i)
            val, i = msg[i:i + n], i + n
        elif wire == 5:
            val, i = struct.unpack("<I", msg[i:i + 4])[0], i + 4
        else:
            raise ValueError("wire type %d" % wire)
        out[num] = val
    return out


def read_varint(b, i):
    n = shift = 0
    while True:
        byte = b[i]
        i += 1
        n |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return n, i


class Conn:
    def __init__(self, addr):
        self.s = socket.create_connection(addr)
        self.s.sendall(b"GET /___rPc_sWiTcH___ HTTP/1.0\n"
                       b"X-Korvane-RpcProtocolVersion: 1.9\n\n")
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += read_full(self.s, 1)

    def send(self, data):
        self.s.sendall(data)

    def answer(self):
        """(call id, error code, error text) of the next call answer."""
        while True:
            f = read_packet(self.s)[2]
            if f.get(1, 0) == 0 and 3 in f:  # a call's answer
                return f[3], f.get(17, 0), f.get(4, b"").decode(errors="replace")

    def stream_ends(self, ids, timeout):
        """{stream: the message of its end status} for the streams of
        `ids` that end, reading and dropping everything else, until all
        ended or nothing came for `timeout` seconds."""
        ends = {}
        self.s.settimeout(timeout)
        try:
            while len(ends) < len(ids):
                f = read_packet(self.s)[2]
                if f.get(1, 0) != 4 or f.get(3) not in ids or 23 not in f:
                    continue
                sh = fields(f[23])
                if sh.get(4):
                    st = fields(sh.get(6, b""))
                    ends[f[3]] = st.get(3, b"").decode(errors="replace")
        except (socket.timeout, EOFError):
            pass
        finally:
            self.s.settimeout(None)
        return ends

    def close(self):
        self.s.close()


def proc(pid, key):
    """A /proc status line's number; sizes in MiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                n = int(line.split()[1])
                return n // 1024 if line.rstrip().endswith("kB") else n
    return 0


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Peer:
    def __init__(self, path, flags, nofile=None):
        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.p = subprocess.Popen([path, "--listen=tcp:127.0.0.1:0"] + flags,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL,
                                  preexec_fn=limit)
        line = self.p.stdout.readline().decode().strip()
        assert line.startswith("listening tcp:"), line
        self.where = line.split(" ", 1)[1]
        host, port = self.where[4:].rsplit(":", 1)
        self.addr = (host, int(port))
        time.sleep(0.5)

    def rss(self):
        return proc(self.p.pid, "VmRSS")

    def hwm(self):
        return proc(self.p.pid, "VmHWM")

    def stop(self):
        self.p.kill()
        self.p.wait()


def zstd_of_zeros(n):
    """A zstd frame of n zero bytes whose header states no content size."""
    zeros = subprocess.Popen(["head", "-c", str(n), "/dev/zero"],
                             stdout=subprocess.PIPE)
    out = subprocess.run(["zstd", "-19", "-q", "-c"], stdin=zeros.stdout,
                         stdout=subprocess.PIPE, check=True).stdout
    zeros.wait()
    return out


def probe_call(probe, peer, size):
    r = subprocess.run([probe, "call", peer.where, "--size=%d" % size,
                        "--format=4"] + peer_flags, capture_output=True,
                       text=True)
    return r.stdout.strip()


def bombs(path, probe):
    mib = 1 << 20
    bomb = zstd_of_zeros(256 * mib)
    print("bomb: %d bytes of zstd inflating to 256 MiB" % len(bomb))
    forms = [("no stated size", None), ("stating 256 MiB", 256 * mib),
             ("stating 64 MiB", 64 * mib)]
    for name, stated in forms:
        peer = Peer(path, peer_flags)
        rss0, hwm0 = peer.rss(), peer.hwm()
        c = Conn(peer.addr)
        c.send(packet(request_header(1, "/Echo.Echo", 4, stated), bomb))
        _, code, text = c.answer()
        one = (peer.rss() - rss0, peer.hwm() - hwm0)
        conns = [Conn(peer.addr) for _ in range(4)]
        pkt = packet(request_header(2, "/Echo.Echo", 4, stated), bomb)
        threads = [threading.Thread(target=x.send, args=(pkt,)) for x in conns]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        answers = [x.answer()[1] for x in conns]
        four = (peer.rss() - rss0, peer.hwm() - hwm0)
        call = probe_call(probe, peer, mib)
        print("bomb %-16s: code %d %r; RSS/peak +%d/+%d MiB; four at once "
              "codes %s, RSS/peak +%d/+%d MiB; then 1 MiB call: %s" %
              (name, code, text[:60], one[0], one[1], answers, four[0],
               four[1], call))
        for x in conns + [c]:
            x.close()
        peer.stop()


def unknown_methods(path, n):
    peer = Peer(path, peer_flags)
    c = Conn(peer.addr)
    warm = 100
    for i in range(warm):
        c.send(packet(request_header(i + 1, "/Warm%d.M%d" % (i, i)), b""))
    for _ in range(warm):
        c.answer()
    time.sleep(0.5)
    rss0 = peer.rss()
    done = []

    def reader():
        codes = {}
        for _ in range(n):
            code = c.answer()[1]
            codes[code] = codes.get(code, 0) + 1
        done.append(codes)

    t = threading.Thread(target=reader)
    t.start()
    batch = bytearray()
    for i in range(n):
        batch += packet(request_header(warm + i + 1, "/Svc%d.Method%d" % (i, i)),
                        b"")
        if len(batch) > 1 << 16:
            c.send(bytes(batch))
            batch = bytearray()
    c.send(bytes(batch))
    t.join()
    time.sleep(1)
    print("%d calls to distinct unknown methods: answers by error code %s; "
          "RSS %d -> %d MiB (+%d)" % (n, done[0], rss0, peer.rss(),
                                      peer.rss() - rss0))
    c.close()
    peer.stop()


def connect_and_close(path, probe, n):
    peer = Peer(path, peer_flags)
    before = (fds(peer.p.pid), proc(peer.p.pid, "Threads"),
              proc(peer.p.pid, "VmSize"))
    for i in range(n):
        s = socket.create_connection(peer.addr)
        if i % 2:
            s.sendall(b"GET /___rPc_sWiTcH___ HTTP/1.0\n")
        s.close()
    time.sleep(2)
    print("%d connect-and-close clients: descriptors %d -> %d; threads %d "
          "-> %d; VmSize %d -> %d MiB; then a call: %s" %
          (n, before[0], fds(peer.p.pid), before[1],
           proc(peer.p.pid, "Threads"), before[2], proc(peer.p.pid, "VmSize"),
           probe_call(probe, peer, 100)))
    peer.stop()


def out_of_descriptors(path, probe):
    peer = Peer(path, peer_flags, nofile=64)
    held = [socket.create_connection(peer.addr) for _ in range(100)]
    time.sleep(1)
    during = fds(peer.p.pid)
    for s in held:
        s.close()
    time.sleep(2)
    print("ulimit -n 64, 100 clients held then closed: descriptors %d while "
          "held, %d after; then a call: %s" %
          (during, fds(peer.p.pid), probe_call(probe, peer, 100)))
    peer.stop()


def flood_streams(c, ids, per_stream):
    """Sends `per_stream` empty messages on each stream, 1,000 on each in
    turn, so that the streams fill together, in writes of about 1 MiB."""
    batch = bytearray()
    for first in range(1, per_stream + 1, 1000):
        for sid in ids:
            for seq in range(first, min(first + 1000, per_stream + 1)):
                batch += bare_packet(stream_message(sid, seq))
            if len(batch) >= 1 << 20:
                c.send(bytes(batch))
                batch = bytearray()
    c.send(bytes(batch))


def echo_after(c, call_id):
    """Whether a new stream on the connection still echoes."""
    c.send(bare_packet(stream_open(call_id, "/Echo.BidiMessage", 10, 10,
                                   MESSAGE), echo_request(b"after")))
    c.s.settimeout(20)
    try:
        while True:
            f = read_packet(c.s)[2]
            if f.get(3) == call_id and 23 in f and \
                    not fields(f[23]).get(5):
                return "echoes"
    except (socket.timeout, EOFError) as e:
        return "no echo (%s)" % type(e).__name__
    finally:
        c.s.settimeout(None)


def empty_message_floods(path):
    """Empty messages cost no token on a BYTE stream, so a window of 0
    does not stop them; the server's handler blocks on its own window of
    100 after a few answers and takes nothing more."""
    for streams, per in [(1, 1050000), (3, 1050000), (64, 20000)]:
        peer = Peer(path, peer_flags)
        rss0, hwm0 = peer.rss(), peer.hwm()
        c = Conn(peer.addr)
        ids = list(range(1, streams + 1))
        for sid in ids:
            # An empty first message: any byte would pass the window.
            c.send(bare_packet(stream_open(sid, "/Echo.BidiByte", 0, 100,
                                           BYTE)))
        start = time.time()
        flood_streams(c, ids, per)
        ends = c.stream_ends(set(ids), 10)
        took = time.time() - start
        rss, hwm = peer.rss() - rss0, peer.hwm() - hwm0
        print("%d stream(s) x %d empty messages (window 0): RSS/peak "
              "+%d/+%d MiB; %d ended %s, %d open after %.1f s; then a new "
              "stream: %s" % (streams, per, rss, hwm, len(ends),
                              sorted(set(ends.values())),
                              streams - len(ends), took, echo_after(c, 1000)))
        c.close()
        peer.stop()


def unread_echoes(path):
    """Server flow control off (initial_server_tokens -1), no reading."""
    peer = Peer(path, peer_flags)
    rss0, hwm0 = peer.rss(), peer.hwm()
    c = Conn(peer.addr)
    c.send(bare_packet(stream_open(1, "/Echo.BidiMessage", -1, -1,
                                   MESSAGE), echo_request(b"")))
    msg = echo_request(b"e" * (64 << 10))
    n = 8000
    batch = bytearray()
    for seq in range(1, n + 1):
        batch += bare_packet(stream_message(1, seq), msg)
        if len(batch) >= 1 << 20:
            c.send(bytes(batch))
            batch = bytearray()
    c.send(bytes(batch))
    time.sleep(2)
    rss, hwm = peer.rss() - rss0, peer.hwm() - hwm0
    end = c.stream_ends({1}, 20).get(1)
    print("%d x 64 KiB to the echo stream, server flow control off, not "
          "read: RSS/peak +%d/+%d MiB; the stream ended: %r; then a new "
          "stream: %s" % (n, rss, hwm, end, echo_after(c, 1000)))
    c.close()
    peer.stop()


class OversizingProxy:
    """Relays a client's connection to the peer, but answers each call
    with a response stated as `stated` bytes and then sends zeros, until
    the client goes away or all are sent."""

    def __init__(self, target, stated):
        self.target, self.stated = target, stated
        self.answers = 0
        self.lock = threading.Lock()
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(8)
        self.port = self.ls.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                down, _ = self.ls.accept()
            except OSError:
                return
            up = socket.create_connection(self.target)
            threading.Thread(target=self.pump, args=(down, up),
                             daemon=True).start()
            threading.Thread(target=self.answer, args=(up, down),
                             daemon=True).start()

    @staticmethod
    def pump(src, dst):
        try:
            while True:
                b = src.recv(1 << 16)
                if not b:
                    break
                dst.sendall(b)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def answer(self, up, down):
        try:
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += read_full(up, 1)
            down.sendall(head)
            while True:
                pre, body, f = read_packet(up)
                if f.get(1, 0) == 0 and 3 in f:  # a call's answer
                    with self.lock:
                        self.answers += 1
                    header = b"\x19" + struct.pack("<Q", f[3])
                    lengths = struct.pack("<II", len(header), self.stated)
                    down.sendall(lengths +
                                 struct.pack("<I", preamble_hash(lengths)) +
                                 header)
                    zeros = bytes(1 << 20)
                    for _ in range(self.stated >> 20):
                        down.sendall(zeros)
                    continue
                down.sendall(pre + body)
        except (OSError, EOFError):
            pass
        for s in (up, down):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.ls.close()


def oversized_response(path, probe):
    peer = Peer(path, peer_flags)
    proxy = OversizingProxy(peer.addr, 1 << 30)
    start = time.time()
    p = subprocess.Popen([probe, "call", "tcp:127.0.0.1:%d" % proxy.port,
                          "--size=100", "--deadline=60s"] + peer_flags,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    out = p.stdout.read().strip()
    _, _, ru = os.wait4(p.pid, 0)
    p.returncode = 0  # reaped here
    print("a response stated as 1 GiB (zeros follow) to rpc-probe: %r after "
          "%.1f s; probe peak RSS %d MiB, CPU %.1f s; calls answered %d" %
          (out, time.time() - start, ru.ru_maxrss // 1024,
           ru.ru_utime + ru.ru_stime, proxy.answers))
    proxy.close()
    peer.stop()


def zstd_of(data):
    """data compressed by the zstd program (its frame states the size)."""
    return subprocess.run(["zstd", "-19", "-q", "-c"], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def echo_request_of_size(size):
    """An Echo request whose encoding is exactly `size` bytes."""
    k = size - 2
    while 1 + len(varint(k)) + k > size:
        k -= 1
    return echo_request(b"e" * k)


def stated_sizes(path, probe):
    """Compressed requests of pool-class sizes, stating their size or a
    larger one; then an ordinary compressed call."""
    mib = 1 << 20
    forms = [("1 KiB stating its size, x20", echo_request_of_size(1024), 1024, 20),
             ("4 MiB stating its size, x20", echo_request_of_size(4 * mib), 4 * mib,
              20),
             ("1 KiB stating 64 MiB, x2", echo_request_of_size(1024), 64 * mib, 2)]
    for name, plain, stated, times in forms:
        peer = Peer(path, peer_flags)
        rss0 = peer.rss()
        c = Conn(peer.addr)
        z = zstd_of(plain)
        codes = {}
        for i in range(times):
            c.send(packet(request_header(i + 1, "/Echo.Echo", 4, stated), z))
            code = c.answer()[1]
            codes[code] = codes.get(code, 0) + 1
        time.sleep(0.5)
        print("stated size %-28s: answers by code %s; RSS +%d MiB; then "
              "1 MiB zstd call: %s" % (name, codes, peer.rss() - rss0,
                                       probe_call(probe, peer, mib)))
        c.close()
        peer.stop()


def inflated_echoes(path, conns, size_mib):
    """`conns` connections, each one small zstd packet decoding to a valid
    Echo request of `size_mib` MiB, sent 0.3 s apart (so that none is
    refused only because another was being decoded)."""
    mib = 1 << 20
    plain = echo_request_of_size(size_mib * mib)
    z = zstd_of(plain)
    pkt = packet(request_header(1, "/Echo.Echo", 4, len(plain)), z)
    del plain
    peer = Peer(path, peer_flags)
    rss0, hwm0 = peer.rss(), peer.hwm()
    cs = [Conn(peer.addr) for _ in range(conns)]
    held = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            held[0] = max(held[0], peer.rss() - rss0)
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    for x in cs:
        x.send(pkt)
        time.sleep(0.3)
    codes = {}
    for x in cs:
        code = x.answer()[1]
        codes[code] = codes.get(code, 0) + 1
    done.set()
    sampler.join()
    print("%d connections, one %d-byte zstd packet each decoding to a %d MiB "
          "Echo request: answers by code %s; RSS at most +%d MiB, peak +%d "
          "MiB" % (conns, len(pkt), size_mib, codes, held[0],
                   peer.hwm() - hwm0))
    for x in cs:
        x.close()
    peer.stop()


def held_stream_messages(path, probe):
    """One client opens two streams whose handlers wait for tokens it never
    grants, and sends each a second message decoding to 64 MiB; while it
    stays, an ordinary compressed call."""
    mib = 1 << 20
    plain = echo_request_of_size(64 * mib)
    z = zstd_of(plain)
    peer = Peer(path, peer_flags)
    rss0 = peer.rss()
    c = Conn(peer.addr)
    for sid in (1, 2):
        c.send(packet(stream_open(sid, "/Echo.BidiMessage", None, 0, MESSAGE),
                      b""))
        c.send(packet(stream_message(sid, 1, 4, len(plain)), z))
    time.sleep(3)
    print("two streams holding a 64 MiB message each (%d bytes sent): RSS "
          "+%d MiB; then 1 MiB zstd call: %s" %
          (2 * len(z), peer.rss() - rss0, probe_call(probe, peer, mib)))
    c.close()
    time.sleep(3)
    print("  after that client left: RSS +%d MiB; 1 MiB zstd call: %s" %
          (peer.rss() - rss0, probe_call(probe, peer, mib)))
    peer.stop()


if __name__ == "__main__":
    testpeer, probe_path = sys.argv[1], sys.argv[2]
    logs = tempfile.mkdtemp(prefix="rpcmeasure")
    peer_flags = [] if "--old" in sys.argv else [
        "-log_dir=" + logs, "-blog_dir=" + logs]
    cases = next((a.split("=", 1)[1].split(",") for a in sys.argv
                  if a.startswith("--cases=")), None)

    def wanted(case):
        return cases is None or case in cases

    try:
        # First, while this script is still small: a child's peak memory
        # starts from what its parent held when it was started.
        if wanted("oversized"):
            oversized_response(testpeer, probe_path)
        if wanted("other"):
            bombs(testpeer, probe_path)
            unknown_methods(testpeer, 50000)
            connect_and_close(testpeer, probe_path, 2000)
            out_of_descriptors(testpeer, probe_path)
        if wanted("stated"):
            stated_sizes(testpeer, probe_path)
        if wanted("inflated"):
            inflated_echoes(testpeer, 12, 60)
            inflated_echoes(testpeer, 12, 8)
        if wanted("held"):
            held_stream_messages(testpeer, probe_path)
        if wanted("floods"):
            empty_message_floods(testpeer)
        if wanted("unread"):
            unread_echoes(testpeer)
    finally:
        shutil.rmtree(logs, ignore_errors=True)
