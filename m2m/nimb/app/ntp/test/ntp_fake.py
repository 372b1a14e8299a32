# A fake NTP server: for each request it sends the replies its plan names
# (comma-separated, one plan for every request), logging each request.
#   good     a valid server reply
#   short    47 bytes
#   origin   the origin timestamp not echoing the request
#   stratum0 a kiss-o'-death
#   stratum16 a server that is not synchronised
#   long49   49 bytes: a valid reply and one byte more
#   leap3    a server whose clock is not synchronised
#   elsewhere a valid reply, from another port
#   none     nothing
import socket, struct, sys

host, port, plan = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(',')
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((host, port))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind((host, port + 1))
# 2026-01-02 03:04:05 UTC and a half second.
SECONDS = 1767323045 + 2208988800
print('READY', flush=True)
n = 0
while True:
    data, peer = s.recvfrom(512)
    n += 1
    print('REQ %d %d' % (n, len(data)), flush=True)
    if len(data) < 48:
        continue
    origin = data[40:48]
    for kind in plan:
        first, stratum, org = 0x24, 2, origin
        if kind == 'none':
            continue
        if kind == 'stratum0':
            stratum = 0
        if kind == 'stratum16':
            stratum = 16
        if kind == 'leap3':
            first = 0xE4
        if kind == 'origin':
            org = origin[:4] + struct.pack('!I', (struct.unpack('!I', origin[4:])[0] + 1) & 0xFFFFFFFF)
        reply = struct.pack('!BBbb', first, stratum, 6, -20) + b'\0' * 12 + struct.pack('!II', SECONDS - 10, 0)
        # A refused reply taken shows in the answer: its time is 1000 s later.
        sent = SECONDS if kind == 'good' else SECONDS + 1000
        reply += org + struct.pack('!II', SECONDS - 1, 0) + struct.pack('!II', sent, 0x80000000)
        if kind == 'short':
            reply = reply[:47]
        if kind == 'long49':
            reply += b'\0'
        (other if kind == 'elsewhere' else s).sendto(reply, peer)
