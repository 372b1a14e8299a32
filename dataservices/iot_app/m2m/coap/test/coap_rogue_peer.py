#!/usr/bin/python3
# A CoAP peer that misbehaves on purpose, by the request's Uri-Path:
#   /mid     answers the first transmission with an ACK of another message
#            id, the retransmission properly
#   /token   acknowledges at once, then sends a separate response under a
#            wrong token, then the right one twice (as after a lost ACK)
#   /silent  never answers
# Every datagram it takes is logged as "rx <path or -> type=T mid=M t=SECONDS".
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


def msg(t, code, mid, token, payload=b""):
    out = bytes([0x40 | (t << 4) | len(token), code]) + struct.pack(">H", mid) + token
    return out + (b"\xff" + payload if payload else b"")


while True:
    d, peer = s.recvfrom(2048)
    t, code, mid, token, path = parse(d)
    print("rx %s type=%d mid=%d t=%.3f" % (path if code else "-", t, mid, time.monotonic() - start), flush=True)
    if code == 0:
        continue
    n = seen.get((path, mid), 0)
    seen[(path, mid)] = n + 1
    if path == "/mid":
        if n == 0:
            s.sendto(msg(2, 0x45, mid ^ 0x5555, token, b"wrong mid"), peer)
        else:
            s.sendto(msg(2, 0x45, mid, token, b"right"), peer)
    elif path == "/token" and n == 0:
        s.sendto(msg(2, 0, mid, b""), peer)
        s.sendto(msg(0, 0x45, next_mid, b"\xde\xad\xbe\xef", b"wrong token"), peer)
        s.sendto(msg(0, 0x45, next_mid + 1, token, b"right"), peer)
        time.sleep(0.3)
        s.sendto(msg(0, 0x45, next_mid + 1, token, b"right"), peer)
        next_mid += 2
