#!/usr/bin/env python3
"""Measures what hostile clients cost the rpc-testpeer program, and how
the bounds that stop them serve honest clients.

Usage: measure_hostile.py TESTPEER PROBE [--old] [--cases=LIST]

Starts the test peer program and reports, from /proc, its resident memory
(VmRSS, and the peak VmHWM) and descriptors around each case. Hostile
clients:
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
Honest clients, each to an idle peer (answer codes, and what the peer
held):
  - rpc-probe zstd Echo calls of 12, 40 and 60 MiB; one zstd Count call on
    a fresh connection decoding to 8, 12, 16, 32 and 60 MiB, and whether
    its handler ran (sizes);
  - zstd Echo calls at once on one connection, each handler waiting
    300 ms: 2 x 8 MiB, 4 and 8 x 4 MiB, 2 and 4 x 6 MiB (overlap);
  - a 12 MiB zstd Count call with suppress_dups sent 3 times with one id,
    at once and one after another: the answers and how often it executed
    (dups);
  - a stream upload of 300 zstd messages decoding to 1 MiB each, flow
    control off and a MESSAGE window of 64, the echoes read: how many came
    back and how the stream ended (uploads);
  - BYTE streams inside the client's window while the handler waits:
    200,000 x 20 bytes in 8 MiB, 1,200 x 33 KiB in 48 MiB, aborted or all
    queued (then released: the echoes); a BYTE stream with flow control
    off both ways, 10 messages (windows);
  - the two in-window shapes from rpc-probe stream --send-all-first, which
    reads no echo before it sent everything (ownclient);
  - 64, then 32, streams on one connection, each sent one small zstd
    message decoding to an 8 MiB Echo request, echoes never read; then a
    1 MiB zstd call (echoes);
  - 16 connections x 2 BYTE streams x 52,000 empty messages while the
    handlers wait, then the client leaves (queued).
--old leaves out the process flags (for a peer built before the program
started through korvane::Init). --cases=NAME,... runs only the cases
named (in parentheses above; the first four hostile ones are "other").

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


def request_header(call_id, method, fmt=0, stated=None, dups=False):
    h = b"\x11" + struct.pack("<Q", call_id)  # id, fixed64
    m = method.encode()
    h += b"\x1a" + varint(len(m)) + m  # method
    if dups:
        h += b"\x28\x01"  # suppress_dups
    return h + payload_fields(fmt, stated)


BYTE, MESSAGE = 2, 1  # StreamHeader.TokenUnit


def stream_header(seq=0, client_tokens=None, server_tokens=None, unit=None,
                  tokens=0, end_of_data=False, control=False):
    h = b"\x08" + varint(seq) if seq else b""
    if tokens:
        h += b"\x10" + varint64(tokens)  # a grant of send credit
    if end_of_data:
        h += b"\x18\x01"
    if control:
        h += b"\x28\x01"  # pure_control_message
    if client_tokens is not None:
        h += b"\x38" + varint64(client_tokens)  # initial_client_tokens
    if server_tokens is not None:
        h += b"\x40" + varint64(server_tokens)  # initial_server_tokens
    if unit is not None:
        h += b"\x58" + varint(unit)  # token_unit
    return b"\xca\x01" + varint(len(h)) + h  # RPC_Request.stream_header


def stream_open(call_id, method, client_tokens, server_tokens, unit, fmt=0,
                stated=None):
    """The request that opens a stream, with its flow-control set-up."""
    return request_header(call_id, method, fmt, stated) + stream_header(
        0, client_tokens, server_tokens, unit)


def stream_message(call_id, seq, fmt=0, stated=None):
    return (b"\x08\x04" + b"\x11" + struct.pack("<Q", call_id) +
            payload_fields(fmt, stated) + stream_header(seq))


def stream_control(call_id, seq, tokens=0, end_of_data=False):
    """A stream packet without data: a grant, the end of the client's data."""
    return (b"\x08\x04" + b"\x11" + struct.pack("<Q", call_id) +
            stream_header(seq, tokens=tokens, end_of_data=end_of_data,
                          control=True))


_preambles = {}


def bare_packet(header, payload=b""):
    """A packet whose header has no checksum field (it is not checked)."""
    key = (len(header), len(payload))
    if key not in _preambles:
        lengths = struct.pack("<II", *key)
        _preambles[key] = lengths + struct.pack("<I", preamble_hash(lengths))
    return _preambles[key] + header + payload


def echo_request(payload, text=b"", delay_ms=0):
    r = b"\x0a" + varint(len(payload)) + payload
    if text:
        r += b"\x12" + varint(len(text)) + text
    if delay_ms:
        r += b"\x30" + varint(delay_ms)  # the handler waits this long
    return r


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


END_OF_DATA = "end of data"


def stream_event(pre, f):
    """What a packet from the server (its preamble and its header's fields)
    says of a client stream: (the stream, the length of the echo it
    carries or None, the credit it grants, how the stream ended: None
    while it goes on, END_OF_DATA, or "code C: TEXT" of its status). The
    stream is None for a packet of no stream."""
    sid = f.get(3)
    if f.get(1, 0) == 0:  # a call's answer: the stream was refused
        return sid, None, 0, "code %d: %s" % (
            f.get(17, 0), f.get(4, b"").decode(errors="replace"))
    if f.get(1) != 4 or 23 not in f:
        return None, None, 0, None
    sh = fields(f[23])
    echo = None if sh.get(5) else struct.unpack("<I", pre[4:8])[0]
    end = None
    if sh.get(4):
        st = fields(sh.get(6, b""))
        end = "code %d: %s" % (st.get(1, 0),
                               st.get(3, b"").decode(errors="replace"))
    elif sh.get(3):
        end = END_OF_DATA
    return sid, echo, sh.get(2, 0), end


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
        return self.answer_with_payload()[:3]

    def answer_with_payload(self):
        """The next call answer: (call id, error code, error text, the
        fields of its payload)."""
        while True:
            pre, body, f = read_packet(self.s)
            if f.get(1, 0) == 0 and 3 in f:  # a call's answer
                h = struct.unpack("<I", pre[:4])[0]
                return (f[3], f.get(17, 0),
                        f.get(4, b"").decode(errors="replace"),
                        fields(body[h:]))

    def read_streams(self, ids, timeout, on_packet=None):
        """Reads what the server sends until every stream of `ids` ended,
        `on_packet` answers true or nothing came for `timeout` seconds,
        dropping what belongs to no stream of `ids`. `on_packet` gets
        each packet of those streams: (its stream, the length of the echo
        it carries, or None, the credit it grants). Answers ({stream:
        echoes}, {stream: how it ended})."""
        echoes, ends = dict.fromkeys(ids, 0), {}
        self.s.settimeout(timeout)
        try:
            while len(ends) < len(ids):
                pre, _, f = read_packet(self.s)
                sid, echo, tokens, end = stream_event(pre, f)
                if sid not in echoes:
                    continue
                if echo is not None:
                    echoes[sid] += 1
                if end is not None:
                    ends[sid] = end
                if on_packet is not None and on_packet(sid, echo, tokens):
                    break
        except (socket.timeout, EOFError):
            pass
        finally:
            self.s.settimeout(None)
        return echoes, ends

    def stream_ends(self, ids, timeout):
        """{stream: how it ended} for the streams of `ids` that end,
        reading and dropping everything else, until all ended or nothing
        came for `timeout` seconds."""
        return self.read_streams(ids, timeout)[1]

    def close(self):
        self.s.close()


def by_code(codes):
    """{code: how often it came} of the answer codes `codes`."""
    out = {}
    for code in codes:
        out[code] = out.get(code, 0) + 1
    return out


def answer_codes(conns):
    """The codes of the next answer on each connection, by code."""
    return by_code(x.answer()[1] for x in conns)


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


class HeldRSS:
    """Within a `with` block, samples a peer's resident memory every 10 ms:
    `most` is the most it held above what it held at the start (MiB), and
    `peak` its peak (VmHWM) above the start's, once the block ended."""

    def __init__(self, peer):
        self.peer, self.most, self.peak = peer, 0, 0
        self.done = threading.Event()

    def __enter__(self):
        self.rss0, self.hwm0 = self.peer.rss(), self.peer.hwm()
        self.t = threading.Thread(target=self.sample)
        self.t.start()
        return self

    def sample(self):
        while not self.done.is_set():
            self.most = max(self.most, self.peer.rss() - self.rss0)
            time.sleep(0.01)

    def __exit__(self, *exc):
        self.done.set()
        self.t.join()
        self.peak = self.peer.hwm() - self.hwm0


def zstd_of_zeros(n):
    """A zstd frame of n zero bytes whose header states no content size."""
    zeros = subprocess.Popen(["head", "-c", str(n), "/dev/zero"],
                             stdout=subprocess.PIPE)
    out = subprocess.run(["zstd", "-19", "-q", "-c"], stdin=zeros.stdout,
                         stdout=subprocess.PIPE, check=True).stdout
    zeros.wait()
    return out


def run_probe(probe, args):
    """Runs rpc-probe with `args` and the process flags: (what it printed,
    its peak resident memory in MiB, its CPU seconds)."""
    p = subprocess.Popen([probe] + args + peer_flags, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    out = p.stdout.read().strip()
    _, _, ru = os.wait4(p.pid, 0)
    p.returncode = 0  # reaped here
    return out, ru.ru_maxrss // 1024, ru.ru_utime + ru.ru_stime


def probe_call(probe, peer, size, zstd=False):
    """One rpc-probe Echo call of `size` bytes asking for payload format 4,
    which the channel uses only with zstd compression enabled (`zstd`);
    otherwise its connection's cap, Snappy, applies."""
    args = ["call", peer.where, "--size=%d" % size, "--format=4"]
    if zstd:
        args.append("-rpc_zstd_compression_enabled")
    return run_probe(probe, args)[0]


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
        done.append(by_code(c.answer()[1] for _ in range(n)))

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


def flood_streams(c, ids, per_stream, payload=b""):
    """Sends `per_stream` messages of `payload` (from sequence 1) on each
    stream, 1,000 on each in turn, so that the streams fill together, in
    writes of about 1 MiB. Answers the bytes sent."""
    batch = bytearray()
    sent = 0
    for first in range(1, per_stream + 1, 1000):
        for sid in ids:
            for seq in range(first, min(first + 1000, per_stream + 1)):
                batch += bare_packet(stream_message(sid, seq), payload)
            if len(batch) >= 1 << 20:
                c.send(bytes(batch))
                sent += len(batch)
                batch = bytearray()
    c.send(bytes(batch))
    return sent + len(batch)


def echo_after(c, call_id):
    """Whether a new stream on the connection still echoes."""
    c.send(bare_packet(stream_open(call_id, "/Echo.BidiMessage", 10, 10,
                                   MESSAGE), echo_request(b"after")))
    echoes, ends = c.read_streams(
        {call_id}, 20, lambda sid, echo, tokens: echo is not None)
    if echoes[call_id]:
        return "echoes"
    return "no echo (%s)" % ends.get(call_id, "nothing within 20 s")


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
    out, peak, cpu = run_probe(probe, ["call", "tcp:127.0.0.1:%d" % proxy.port,
                                       "--size=100", "--deadline=60s"])
    print("a response stated as 1 GiB (zeros follow) to rpc-probe: %r after "
          "%.1f s; probe peak RSS %d MiB, CPU %.1f s; calls answered %d" %
          (out, time.time() - start, peak, cpu, proxy.answers))
    proxy.close()
    peer.stop()


def zstd_of(data):
    """data compressed by the zstd program (its frame states the size)."""
    return subprocess.run(["zstd", "-19", "-q", "-c"], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def payload_of(size, rest=0):
    """The payload length that makes an Echo request `size` bytes long
    when its other fields take `rest` bytes."""
    k = size - rest - 2
    while 1 + len(varint(k)) + k + rest > size:
        k -= 1
    return k


def echo_request_of_size(size, text=b"", delay_ms=0):
    """An Echo request whose encoding is exactly `size` bytes."""
    rest = len(echo_request(b"", text, delay_ms)) - 2  # beside the payload
    return echo_request(b"e" * payload_of(size, rest), text, delay_ms)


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
        codes = []
        for i in range(times):
            c.send(packet(request_header(i + 1, "/Echo.Echo", 4, stated), z))
            codes.append(c.answer()[1])
        codes = by_code(codes)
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
    cs = [Conn(peer.addr) for _ in range(conns)]
    with HeldRSS(peer) as held:
        for x in cs:
            x.send(pkt)
            time.sleep(0.3)
        codes = answer_codes(cs)
    print("%d connections, one %d-byte zstd packet each decoding to a %d MiB "
          "Echo request: answers by code %s; RSS at most +%d MiB, peak +%d "
          "MiB" % (conns, len(pkt), size_mib, codes, held.most, held.peak))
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


MIB = 1 << 20


def settle(peer, quiet=2, limit=30):
    """Waits until the peer's resident memory has stayed within 1 MiB for
    `quiet` seconds, or for `limit` seconds at most."""
    start = moved = time.time()
    last = peer.rss()
    while time.time() - moved < quiet and time.time() - start < limit:
        time.sleep(0.1)
        rss = peer.rss()
        if abs(rss - last) > 1:
            last, moved = rss, time.time()


def executions(c, call_id, text):
    """How often the peer's Count ran requests of `text`, learnt from one
    more (uncompressed) Count call of that text on `c`."""
    c.send(packet(request_header(call_id, "/Echo.Count"), echo_request(b"", text)))
    return c.answer_with_payload()[3].get(4, 0) - 1


def honest_sizes(path, probe):
    """rpc-probe zstd Echo calls of 12, 40 and 60 MiB, each to an idle
    peer; then one zstd Count call on a fresh connection to an idle peer
    for each decoded size, and whether its handler ran."""
    for size in (12, 40, 60):
        peer = Peer(path, peer_flags)
        with HeldRSS(peer) as held:
            out = probe_call(probe, peer, size * MIB, zstd=True)
        print("rpc-probe zstd Echo call of %d MiB: %s; peer RSS at most +%d "
              "MiB, peak +%d MiB" % (size, out, held.most, held.peak))
        peer.stop()
    for size in (8, 12, 16, 32, 60):
        text = b"sizes %d" % size
        plain = echo_request_of_size(size * MIB, text)
        z = zstd_of(plain)
        del plain
        peer = Peer(path, peer_flags)
        c = Conn(peer.addr)
        with HeldRSS(peer) as held:
            c.send(packet(request_header(1, "/Echo.Count", 4, size * MIB), z))
            _, code, why, _ = c.answer_with_payload()
        print("one zstd Count call decoding to %d MiB (%d bytes sent), fresh "
              "connection: code %d %r; handler ran %d time(s); peer RSS at "
              "most +%d MiB, peak +%d MiB" %
              (size, len(z), code, why[:100], executions(c, 2, text),
               held.most, held.peak))
        c.close()
        peer.stop()


def overlapping_calls(path):
    """zstd Echo calls sent at once on one connection, each handler waiting
    300 ms before it answers, so that all overlap."""
    for calls, size in [(2, 8), (4, 4), (8, 4), (2, 6), (4, 6)]:
        plain = echo_request_of_size(size * MIB, delay_ms=300)
        z = zstd_of(plain)
        pkts = b"".join(packet(request_header(i + 1, "/Echo.Echo", 4,
                                              len(plain)), z)
                        for i in range(calls))
        del plain
        peer = Peer(path, peer_flags)
        c = Conn(peer.addr)
        with HeldRSS(peer) as held:
            c.send(pkts)
            codes = by_code(c.answer()[1] for _ in range(calls))
        print("%d overlapping zstd Echo calls of %d MiB on one connection: "
              "answers by code %s; RSS at most +%d MiB, peak +%d MiB" %
              (calls, size, codes, held.most, held.peak))
        c.close()
        peer.stop()


def retried_duplicates(path):
    """A 12 MiB zstd Count call asking for duplicate suppression, its handler
    waiting 300 ms, sent three times with one id on one connection: at once
    (the resends arrive while the first runs and wait for its answer), then
    each after the answer to the one before (a response past the duplicate
    cache's 1 MiB is not kept, so such a resend runs again)."""
    for shape in ["at once", "one after another"]:
        text = b"dups " + shape.encode()
        plain = echo_request_of_size(12 * MIB, text, delay_ms=300)
        z = zstd_of(plain)
        pkt = packet(request_header(7, "/Echo.Count", 4, len(plain),
                                    dups=True), z)
        peer = Peer(path, peer_flags)
        c = Conn(peer.addr)
        answers = []

        def answer():
            _, code, _, body = c.answer_with_payload()
            answers.append("code %d%s" % (code, " (executions %d)" % body[4]
                                          if 4 in body else ""))
        if shape == "at once":
            c.send(pkt * 3)
            for _ in range(3):
                answer()
        else:
            for _ in range(3):
                c.send(pkt)
                answer()
        print("a 12 MiB zstd Count call with suppress_dups sent 3 times with "
              "one id, %s: answers %s; executions %d" %
              (shape, ", ".join(answers), executions(c, 8, text)))
        c.close()
        peer.stop()


def compressed_uploads(path):
    """A stream of 300 messages, each a small zstd payload decoding to a
    1 MiB Echo request, with flow control off and with a MESSAGE window of
    64 each way (the client sends within the credit it is granted and
    grants the server credit for the echoes it reads); the echoes are read
    as they come."""
    n = 300
    plain = echo_request_of_size(MIB)
    z = zstd_of(plain)
    for name, window in [("flow control off", -1), ("MESSAGE window 64", 64)]:
        peer = Peer(path, peer_flags)
        c = Conn(peer.addr)
        sent, seq, owed = 1, 1, 0
        credit = window - 1 if window >= 0 else None

        def send_more():
            nonlocal sent, seq, credit
            out = bytearray()
            while sent < n and (credit is None or credit > 0):
                out += packet(stream_message(1, seq, 4, len(plain)), z)
                seq, sent = seq + 1, sent + 1
                if credit is not None:
                    credit -= 1
            if sent == n:
                out += bare_packet(stream_control(1, seq, end_of_data=True))
                seq, sent = seq + 1, sent + 1
            if out:
                c.send(bytes(out))

        def on_packet(sid, echo, tokens):
            nonlocal seq, credit, owed
            if credit is not None:
                credit += tokens
            if echo is not None and window >= 0:
                owed += 1
                if owed >= window // 2:
                    c.send(bare_packet(stream_control(1, seq, tokens=owed)))
                    seq, owed = seq + 1, 0
            send_more()

        with HeldRSS(peer) as held:
            c.send(packet(stream_open(1, "/Echo.BidiMessage", window, window,
                                      MESSAGE, 4, len(plain)), z))
            send_more()
            echoes, ends = c.read_streams({1}, 20, on_packet)
        print("compressed stream upload, %s, %d x 1 MiB (%d bytes each sent): "
              "%d echoed; ended: %s; RSS at most +%d MiB, peak +%d MiB" %
              (name, n, len(z), echoes[1], ends.get(1, "not within 20 s"),
               held.most, held.peak))
        c.close()
        peer.stop()


# Streams whose client keeps inside the window it announced: (messages,
# their encoded size, the client's BYTE window).
IN_WINDOW = [(200000, 20, 8 * MIB), (1200, 33 * 1024, 48 * MIB)]


def in_window_streams(path):
    """BYTE streams whose client keeps inside its window while the server's
    handler waits (its own window, twice a message, is never granted more
    after its first echo), so that the messages queue at the server: was
    the stream aborted? Then the client grants the handler credit and
    closes its side, so the echoes show what was queued. Last, a BYTE
    stream with flow control off both ways (windows -1), 10 messages."""
    for count, size, window in IN_WINDOW:
        msg = echo_request_of_size(size)
        peer = Peer(path, peer_flags)
        c = Conn(peer.addr)
        with HeldRSS(peer) as held:
            c.send(bare_packet(stream_open(1, "/Echo.BidiByte", window, 2 * size,
                                           BYTE), msg))
            flood_streams(c, [1], count - 1, msg)
            echoes, ends = c.read_streams({1}, 5)
        if 1 in ends:
            outcome = "%s, %d echoed" % (ends[1], echoes[1])
        else:
            c.send(bare_packet(stream_control(1, count, tokens=1 << 40,
                                              end_of_data=True)))
            more, ends = c.read_streams({1}, 20)
            outcome = "not aborted; then granted credit: %d echoed, ended: " \
                "%s" % (echoes[1] + more[1], ends.get(1, "not within 20 s"))
        print("BYTE stream inside a window of %d MiB, %d messages of %d bytes "
              "while the handler waits: RSS at most +%d MiB, peak +%d MiB; %s"
              % (window // MIB, count, size, held.most, held.peak, outcome))
        c.close()
        peer.stop()
    peer = Peer(path, peer_flags)
    c = Conn(peer.addr)
    msg = echo_request(b"x" * 100)
    c.send(bare_packet(stream_open(1, "/Echo.BidiByte", -1, -1, BYTE), msg) +
           b"".join(bare_packet(stream_message(1, seq), msg)
                    for seq in range(1, 10)) +
           bare_packet(stream_control(1, 10, end_of_data=True)))
    echoes, ends = c.read_streams({1}, 10)
    print("BYTE stream with flow control off both ways (windows -1), 10 "
          "messages: %d echoed; ended: %s" %
          (echoes[1], ends.get(1, "not within 10 s")))
    c.close()
    peer.stop()


def own_client_streams(path, probe):
    """The in-window shapes through rpc-probe stream, which sends every
    message and closes its side before it reads an echo."""
    for count, size, window in IN_WINDOW:
        peer = Peer(path, peer_flags)
        start = time.time()
        # The probe's requests carry abort_after (0) beside the payload.
        out, peak, _ = run_probe(probe, [
            "stream", peer.where, "--unit=BYTE", "--window=%d" % window,
            "--count=%d" % count, "--size=%d" % payload_of(size, 2),
            "--send-all-first"])
        print("rpc-probe stream, BYTE window %d MiB, %d messages of %d bytes "
              "sent before reading: %r after %.1f s; probe peak RSS %d MiB" %
              (window // MIB, count, size, out, time.time() - start, peak))
        peer.stop()


def unread_compressed_echoes(path, probe):
    """64, then 32, streams on one connection, flow control off both ways,
    each opened with an empty Echo request and then sent one small zstd
    message decoding to an 8 MiB Echo request; the client never reads.
    Then, while it stays, a 1 MiB zstd call through rpc-probe."""
    plain = echo_request_of_size(8 * MIB)
    z = zstd_of(plain)
    for streams in (64, 32):
        peer = Peer(path, peer_flags)
        c = Conn(peer.addr)
        with HeldRSS(peer) as held:
            c.send(b"".join(
                bare_packet(stream_open(sid, "/Echo.BidiMessage", -1, -1,
                                        MESSAGE), echo_request(b"")) +
                packet(stream_message(sid, 1, 4, len(plain)), z)
                for sid in range(1, streams + 1)))
            settle(peer)
        call = probe_call(probe, peer, MIB, zstd=True)
        # Read at last: which streams echoed their 8 MiB message (after the
        # empty one), and which ended how.
        echoes, ends = c.read_streams(set(range(1, streams + 1)), 3)
        print("%d streams, one %d-byte zstd message each decoding to an 8 MiB "
              "Echo request, echoes not read: RSS at most +%d MiB, peak +%d "
              "MiB; then 1 MiB zstd call: %s; read at last: %d echoed it, "
              "ends by how %s" %
              (streams, len(z), held.most, held.peak, call,
               sum(1 for n in echoes.values() if n > 1),
               by_code(ends.values())))
        c.close()
        peer.stop()


def queued_empty_messages(path):
    """16 connections with 2 BYTE streams each, 52,000 empty messages on
    each stream while its handler waits (its window of 40 bytes is never
    granted more after a few echoes); then the client leaves."""
    peer = Peer(path, peer_flags)
    rss0 = peer.rss()
    cs = [Conn(peer.addr) for _ in range(16)]
    sent = 0
    with HeldRSS(peer) as held:
        for c in cs:
            for sid in (1, 2):
                c.send(bare_packet(stream_open(sid, "/Echo.BidiByte", 64 << 10,
                                               40, BYTE)))
            sent += flood_streams(c, [1, 2], 52000)
        settle(peer)
    ended = by_code(end for c in cs for end in c.stream_ends({1, 2}, 1).values())
    for c in cs:
        c.close()
    settle(peer)
    print("16 connections x 2 streams x 52,000 empty messages (%d bytes sent) "
          "while the handlers wait: RSS at most +%d MiB, peak +%d MiB; "
          "streams ended by how: %s; after the client left: RSS +%d MiB" %
          (sent, held.most, held.peak, ended, peer.rss() - rss0))
    peer.stop()


if __name__ == "__main__":
    if any(a in ("-h", "--help") for a in sys.argv[1:]):
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) < 3 or sys.argv[1].startswith("--"):
        sys.exit(__doc__.split("\n\n")[1])
    testpeer, probe_path = sys.argv[1], sys.argv[2]
    logs = tempfile.mkdtemp(prefix="rpcmeasure")
    peer_flags = [] if "--old" in sys.argv else [
        "-log_dir=" + logs, "-blog_dir=" + logs]
    cases = next((a.split("=", 1)[1].split(",") for a in sys.argv
                  if a.startswith("--cases=")), None)

    t, pr = testpeer, probe_path  # (short, for the table)
    # In this order; first, while this script is still small, those that
    # measure rpc-probe: a child's peak memory starts from what its parent
    # held when it was started.
    runs = [
        ("oversized", lambda: oversized_response(t, pr)),
        ("ownclient", lambda: own_client_streams(t, pr)),
        ("other", lambda: (bombs(t, pr), unknown_methods(t, 50000),
                           connect_and_close(t, pr, 2000),
                           out_of_descriptors(t, pr))),
        ("stated", lambda: stated_sizes(t, pr)),
        ("inflated", lambda: (inflated_echoes(t, 12, 60),
                              inflated_echoes(t, 12, 8))),
        ("held", lambda: held_stream_messages(t, pr)),
        ("floods", lambda: empty_message_floods(t)),
        ("unread", lambda: unread_echoes(t)),
        ("sizes", lambda: honest_sizes(t, pr)),
        ("overlap", lambda: overlapping_calls(t)),
        ("dups", lambda: retried_duplicates(t)),
        ("uploads", lambda: compressed_uploads(t)),
        ("windows", lambda: in_window_streams(t)),
        ("echoes", lambda: unread_compressed_echoes(t, pr)),
        ("queued", lambda: queued_empty_messages(t)),
    ]
    try:
        for name, run in runs:
            if cases is None or name in cases:
                run()
    finally:
        shutil.rmtree(logs, ignore_errors=True)
