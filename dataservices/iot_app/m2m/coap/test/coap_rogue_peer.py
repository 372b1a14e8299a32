#!/usr/bin/python3
# A CoAP peer that misbehaves on purpose, by the request's Uri-Path:
#   /mid     answers the first transmission with an ACK of another message
#            id, the retransmission properly
#   /token   acknowledges at once, then sends a separate response under a
#            wrong token, then the right one twice (as after a lost ACK)
#   /silent  never answers
#   /early   sends its separate response ahead of the empty ACK, then the
#            ACK and the response again
# and, acknowledging the trigger first, asks the engine itself, sending its
# requests more than once as after a lost answer:
#   /dupcon  a CON request (/req, mid 0x6100), then the same twice more once
#            it is answered
#   /duplate a CON request (/late, mid 0x6200) twice before it is answered,
#            acknowledges the separate response, then sends it once more
#   /dupnon  a NON request (/non, mid 0x6300) twice, then a CON /req (mid
#            0x6301) behind them
#   /dupempty a CON request (/empty, mid 0x6400) and, once acknowledged,
#            again; then acknowledges the separate response
#   /duplost a CON request (/lost, mid 0x6500) and, once acknowledged, waits
#            for its answer: the first transmission is let go unacknowledged
#            (as if lost), the next one acknowledged
#   /dupagain the CON request of /dupcon once more
# Every datagram it takes is logged as
# "rx <path or -> type=T mid=M code=C tok=HEX pl=PAYLOAD t=SECONDS".
import socket, struct, sys, time

addr, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((addr, port))
print("listening", flush=True)
start = time.monotonic()
seen = {}
next_mid = 0x7000


def parse(d):
    t = (d[0] >> 4) & 3
    tkl = d[0] & 15
    code = d[1]
    mid = struct.unpack(">H", d[2:4])[0]
    token = d[4:4 + tkl]
    at, num, path = 4 + tkl, 0, []
    while at < len(d) and d[at] != 0xFF:
        delta, length = d[at] >> 4, d[at] & 15
        at += 1
        if delta == 13:
            delta = 13 + d[at]; at += 1
        if length == 13:
            length = 13 + d[at]; at += 1
        num += delta
        if num == 11:
            path.append(d[at:at + length].decode())
        at += length
    return t, code, mid, token, "/" + "/".join(path)


def msg(t, code, mid, token, payload=b"", path=""):
    out = bytes([0x40 | (t << 4) | len(token), code]) + struct.pack(">H", mid) + token
    for i, seg in enumerate(path.encode().split(b"/") if path else []):
        out += bytes([((11 if i == 0 else 0) << 4) | len(seg)]) + seg
    return out + (b"\xff" + payload if payload else b"")


def receive(timeout):
    s.settimeout(timeout)
    try:
        d, peer = s.recvfrom(2048)
    except socket.timeout:
        return None
    finally:
        s.settimeout(None)
    t, code, mid, token, path = parse(d)
    payload = d.split(b"\xff", 1)[1] if b"\xff" in d[4 + len(token):] else b""
    print("rx %s type=%d mid=%d code=%d tok=%s pl=%s t=%.3f" % (path if code else "-", t, mid, code, token.hex(),
          payload.decode(errors="replace"), time.monotonic() - start), flush=True)
    return t, code, mid, token, peer


def await_ack(mid, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = receive(end - time.monotonic())
        if r and r[0] == 2 and r[2] == mid:
            return r
    return None


def req_con(peer):
    s.sendto(msg(0, 1, 0x6100, b"dupA", path="req"), peer)


def dup_flow(path, peer):
    if path == "/dupcon":
        req_con(peer)
        await_ack(0x6100)
        req_con(peer)
        req_con(peer)
        await_ack(0x6100)
        await_ack(0x6100)
    elif path == "/duplate":
        late = msg(0, 1, 0x6200, b"dupB", path="late")
        s.sendto(late, peer)
        s.sendto(late, peer)
        await_ack(0x6200)
        print("acked late", flush=True)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            r = receive(end - time.monotonic())
            if r and r[0] == 0 and r[3] == b"dupB":
                s.sendto(msg(2, 0, r[2], b""), peer)
                break
        s.sendto(late, peer)
        await_ack(0x6200)
    elif path == "/dupnon":
        non = msg(1, 1, 0x6300, b"dupC", path="non")
        s.sendto(non, peer)
        s.sendto(non, peer)
        s.sendto(msg(0, 1, 0x6301, b"dupD", path="req"), peer)
        await_ack(0x6301)
    elif path == "/dupempty":
        empty = msg(0, 1, 0x6400, b"dupE", path="empty")
        s.sendto(empty, peer)
        await_ack(0x6400)
        s.sendto(empty, peer)
        await_ack(0x6400)
        print("acked empty", flush=True)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            r = receive(end - time.monotonic())
            if r and r[0] == 0 and r[3] == b"dupE":
                s.sendto(msg(2, 0, r[2], b""), peer)
                break
    elif path == "/duplost":
        s.sendto(msg(0, 1, 0x6500, b"dupF", path="lost"), peer)
        await_ack(0x6500)
        print("acked lost", flush=True)
        end, heard = time.monotonic() + 20, 0
        while time.monotonic() < end:
            r = receive(end - time.monotonic())
            if r and r[1] != 0 and r[3] == b"dupF":
                heard += 1
                if heard == 2:
                    s.sendto(msg(2, 0, r[2], b""), peer)
                    break
    elif path == "/dupagain":
        req_con(peer)
        await_ack(0x6100)
    print("done %s" % path[1:], flush=True)


while True:
    d, peer = s.recvfrom(2048)
    t, code, mid, token, path = parse(d)
    print("rx %s type=%d mid=%d code=%d t=%.3f" % (path if code else "-", t, mid, code, time.monotonic() - start),
          flush=True)
    if code == 0 or t == 2:
        continue
    if path.startswith("/dup"):
        s.sendto(msg(2, 0x45, mid, token, b"go"), peer)
        dup_flow(path, peer)
        continue
    n = seen.get((path, mid), 0)
    seen[(path, mid)] = n + 1
    if path == "/mid":
        if n == 0:
            s.sendto(msg(2, 0x45, mid ^ 0x5555, token, b"wrong mid"), peer)
        else:
            s.sendto(msg(2, 0x45, mid, token, b"right"), peer)
    elif path == "/early" and n == 0:
        s.sendto(msg(0, 0x45, next_mid, token, b"early"), peer)
        time.sleep(0.2)
        s.sendto(msg(2, 0, mid, b""), peer)
        s.sendto(msg(0, 0x45, next_mid, token, b"early"), peer)
        next_mid += 1
    elif path == "/token" and n == 0:
        s.sendto(msg(2, 0, mid, b""), peer)
        s.sendto(msg(0, 0x45, next_mid, b"\xde\xad\xbe\xef", b"wrong token"), peer)
        s.sendto(msg(0, 0x45, next_mid + 1, token, b"right"), peer)
        time.sleep(0.3)
        s.sendto(msg(0, 0x45, next_mid + 1, token, b"right"), peer)
        next_mid += 2
