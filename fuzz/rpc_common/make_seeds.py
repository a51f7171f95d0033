#!/usr/bin/env python3
"""Writes the seeds of the RPC fuzz targets that use rpc_common's records:
fuzz/rpc_serve/corpus/*, and the seeds of compressed and over-long
responses in fuzz/rpc_call/corpus and fuzz/rpc_conn/corpus.

Usage: python3 fuzz/rpc_common/make_seeds.py (from anywhere; the output
is the same on every run).

The records follow the harnesses: a form byte (records.h formPayload:
format in bits 0-2, bytes as they are in bit 3, the stated size in bits
4-5, a longer preamble in bit 6) and a repeat byte (1 + r*r copies) make a
few bytes decode to past the targets' cap (64 KiB), their budget (32 KiB
when tight, bit 6 of the first byte; 96 KiB otherwise) or their budget
less a share (24 KiB, or 72 KiB).
"""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SNAPPY, BROTLI, ZSTD = 1, 3, 4
TIGHT = 0x40  # in the first byte: the budget below the cap
STATED = 16  # the header states the true size
LONGER = 64  # the preamble states four caps more than follows


def repeat_for(size, chunk=64):
    """The repeat byte that makes `chunk` bytes decode to about `size`."""
    r = 0
    while chunk * (1 + (r + 1) * (r + 1)) <= size:
        r += 1
    return r


# ---- rpc_serve: kind, id, flags, [stream header], [form, repeat], payload.

REQUEST, STREAM, CANCEL = 0, 1, 2
ECHO, COUNT, ECHO_STREAM, BIDI_MESSAGE, BIDI_BYTE = 0, 1, 2, 3, 4
DUPS, DEADLINE, HEADER, WRAP, FORM = 1, 2, 4, 8, 16
# A deadline (the kind byte's top bits) of 10 ms, which passes while an
# answer the client does not take is being written (0 gives 2 ms).
DEADLINE_10MS = 6

# How the client behaves, in the first byte (rpc_serve_fuzz.cc clientPlan):
# it reads all along and then half-closes, or it never reads and then
# half-closes, sends junk or closes; LATE: it waits 25 ms first (before
# reading, or before it ends).
READ_ALL, HALF_CLOSE, JUNK, CLOSE = 0, 8, 16, 24
LATE = 32


def record(kind, call_id, flags=0, header=b"", form=None, payload=b""):
    out = bytes([kind, call_id, flags | (FORM if form else 0)]) + header
    if form:
        out += bytes(form)
    return out + bytes([len(payload)]) + payload


def request(path, call_id, flags=0, deadline=0, **kw):
    return record(REQUEST | path << 2 | deadline << 5, call_id, flags, **kw)


def zstd_of_about(size):
    return {"form": (ZSTD | STATED, repeat_for(size)), "payload": b"a" * 64}


CAP = 64 << 10


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


def waiting_echo(repeat, chunk=64):
    """A chunk that, repeated as the harness repeats it (1 + repeat**2
    times, no more than four caps in all), is an EchoRequest whose handler
    waits 5 ms and whose payload is the rest of the bytes."""
    total = min(1 + repeat * repeat, 4 * CAP // chunk) * chunk
    head = b"\x30\x05\x0a" + varint(total - 6)
    assert len(head) == 6
    return head + b"p" * (chunk - len(head))


# An answer of 256 KiB (as far as a repeat goes), more than the socket
# takes while the client does not read.
LARGE = {"form": (0, 78), "payload": b"a" * 51}


def serve_seeds():
    """{name: (tight, records) or (tight, records, client)}"""
    end = bytes([2 | 8])  # end of data, no data
    # Initial tokens 16 for the client, none for the server's handler,
    # which waits after taking the first message: the others queue.
    waiting = bytes([64, 16, 0, 1])
    return {
        "echo": (False, request(ECHO, 1, WRAP, payload=b"hello")),
        "tight_past_share": (True, request(ECHO, 1, WRAP,
                                           **zstd_of_about(30000))),
        "tight_past_budget": (True, request(
            ECHO, 1, WRAP, form=(SNAPPY | STATED, repeat_for(40000)),
            payload=b"a" * 64)),
        "count_past_cap": (False, request(COUNT, 1, WRAP,
                                          **zstd_of_about(80000))),
        "count_dups": (False, 2 * request(COUNT, 2, DUPS | WRAP,
                                          **zstd_of_about(20000))),
        "overlapping": (False, b"".join(
            request(ECHO, i, WRAP, **zstd_of_about(40000))
            for i in range(1, 4))),
        # Queued 40 KiB, then 40 KiB past the budget less a share, then
        # 60 KiB past the budget.
        "stream_queue_past_budget": (False, request(
            BIDI_MESSAGE, 3, HEADER | WRAP, header=waiting, payload=b"hi") +
            b"".join(record(STREAM, 3, HEADER | WRAP, header=b"\0",
                            **zstd_of_about(size))
                     for size in (40000, 40000, 60000))),
        # One stream more than the calls a connection may run at once.
        "five_streams": (False, b"".join(
            request(BIDI_MESSAGE, i, HEADER | WRAP, header=waiting,
                    payload=b"hi") for i in range(1, 6))),
        "bidi": (False, request(BIDI_MESSAGE, 3, HEADER | WRAP,
                                header=bytes([64, 16, 16, 1]), payload=b"hi") +
                 record(STREAM, 3, HEADER | WRAP, header=b"\0",
                        **zstd_of_about(20000)) +
                 record(STREAM, 3, HEADER, header=end)),
        "bidi_byte_unlimited": (False, request(
            BIDI_BYTE, 3, HEADER | WRAP, header=bytes([64, 255, 255, 2]),
            payload=b"x" * 20) + record(STREAM, 3, HEADER | WRAP,
                                        header=b"\0", payload=b"y" * 20)),
        # EchoRequest{delay_ms: 5}, then its cancellation.
        "cancel": (False, request(ECHO, 4, payload=b"\x30\x05") +
                   record(CANCEL, 4)),
        "deadline": (False, request(ECHO, 5, DEADLINE, deadline=1,
                                    payload=b"\x30\x05")),
        # EchoRequest{responses: 3}
        "legacy_stream": (False, request(ECHO_STREAM, 6, payload=b"\x18\x03")),
        # Calls of 10 ms whose large answers the client takes only after
        # 25 ms: their deadlines pass, and their deadline functions cancel
        # them on the timer task, while the answers are being written; the
        # client then reads them whole.
        "deadline_while_answering": (False, request(
            ECHO, 1, DEADLINE | WRAP, deadline=DEADLINE_10MS, **LARGE),
            READ_ALL | LATE),
        "deadline_while_answering_count": (False, request(
            COUNT, 1, DUPS | DEADLINE | WRAP, deadline=DEADLINE_10MS,
            **LARGE), READ_ALL | LATE),
        "deadline_while_answering_stream": (False, request(
            ECHO_STREAM, 1, DEADLINE | WRAP, deadline=DEADLINE_10MS,
            **LARGE), READ_ALL | LATE),
        # A client that never reads, and half-closes, sends junk or closes
        # once a large answer is being written (and its deadline, if any,
        # passed): the connection ends at once all the same.
        "stop_reading_half_close": (False, request(
            ECHO, 1, DEADLINE | WRAP, deadline=DEADLINE_10MS, **LARGE),
            HALF_CLOSE | LATE),
        "stop_reading_half_close_no_deadline": (False, request(
            ECHO, 1, WRAP, **LARGE), HALF_CLOSE | LATE),
        "stop_reading_junk": (False, request(
            COUNT, 1, DUPS | DEADLINE | WRAP, deadline=DEADLINE_10MS,
            **LARGE), JUNK | LATE),
        "stop_reading_junk_no_deadline": (False, request(
            ECHO_STREAM, 1, WRAP, **LARGE), JUNK | LATE),
        "stop_reading_close": (False, request(
            ECHO, 1, DEADLINE | WRAP, deadline=DEADLINE_10MS, **LARGE),
            CLOSE | LATE),
        "unknown_path": (False, request(7, 7, WRAP, payload=b"?")),
        # A Count of 5 ms answering 256 KiB, and three empty copies of it
        # right behind: they wait, then share its answer, answered one at
        # a time. Requests for a path nothing answers to, each refused on
        # the reading task in turn, keep the connection open meanwhile.
        "count_dups_waiting": (False, request(
            COUNT, 3, DUPS, form=(0, 64), payload=waiting_echo(64)) +
            3 * request(COUNT, 3, DUPS) + 40 * request(7, 7)),
        # The same with a 60 KiB zstd request, sent three times: the copies
        # find its entry, made before its decode, and are never decoded.
        "count_dups_compressed": (False, 3 * request(
            COUNT, 3, DUPS, form=(ZSTD | STATED, 31),
            payload=waiting_echo(31)) + 40 * request(7, 7)),
        # A Count answering 256 KiB and three empty copies of it, whose
        # client never reads and half-closes (or closes) after a wait:
        # the copies wait with their answers unwritten (their packets
        # refer to the first execution's answer) when the connection ends.
        "count_dups_stop_reading": (False, request(
            COUNT, 3, DUPS | WRAP, **LARGE) + 3 * request(COUNT, 3, DUPS),
            HALF_CLOSE | LATE),
        "count_dups_stop_reading_close": (False, request(
            COUNT, 3, DUPS | WRAP, **LARGE) + 3 * request(COUNT, 3, DUPS),
            CLOSE | LATE),
        # A zstd Count past the cap, refused for its size after its entry
        # was made, then an uncompressed copy: it runs itself.
        "count_dups_first_refused": (False, request(
            COUNT, 3, DUPS | WRAP, **zstd_of_about(80000)) +
            request(COUNT, 3, DUPS | WRAP, payload=b"again")),
    }


# ---- rpc_call and rpc_conn: responses, each record's fields up to its
# form byte, then form, repeat, payload.

def response_seeds(lead, fields):
    """`lead`: the leading bytes of the input, to which TIGHT is added for
    the budget's refusal."""
    def response(form, repeat, payload=b"", tight=False):
        return (bytes([lead[0] | (TIGHT if tight else 0)]) + lead[1:] +
                fields + bytes([form, repeat, len(payload)]) + payload)
    return {
        "compressed_past_budget": response(ZSTD | STATED, repeat_for(40000),
                                           b"a" * 64, tight=True),
        "compressed_past_cap": response(SNAPPY, repeat_for(80000), b"a" * 64),
        "brotli_unstated": response(BROTLI, repeat_for(20000), b"a" * 64),
        "stated_too_long": response(LONGER, 0),
    }


def main():
    # rpc_call: a unary call, records (flag 128: formed; value 0); rpc_conn:
    # records (a health check, type 1, which the reader unpacks itself,
    # with its top bit: formed; id 1).
    for target, seeds in [("rpc_serve", serve_seeds()),
                          ("rpc_call", response_seeds(b"\x00\x80", b"\x80\x00")),
                          ("rpc_conn", response_seeds(b"\x80", b"\x81\x01"))]:
        d = os.path.join(ROOT, target, "corpus")
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            if target == "rpc_serve":
                tight, records, client = (*data, READ_ALL)[:3]
                data = bytes([0x80 | (TIGHT if tight else 0) | client]) + records
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
