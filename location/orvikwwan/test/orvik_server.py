# A positioning server for the WWAN positioning tests, written from the
# protocol's bit layout alone: it decodes each upload (printed as one line
# "UPLOAD {json}") and answers with the positions of the current cells it
# knows, a reject, a cut-short answer or a busy answer, as the last "mode"
# line on stdin says. Arguments: port, certificate, key, positions (a JSON
# object "TYPE:ID1:ID2:ID3:ID4" -> [lat, lon, radius m, altitude m]).
import http.server, json, ssl, sys, threading


class Bits:
    def __init__(self, data=b''):
        self.data, self.pos, self.out = data, 0, []

    def get(self, n, signed=False):
        if self.pos + n > len(self.data) * 8:
            raise ValueError('past the end at bit %d' % self.pos)
        v = 0
        for _ in range(n):
            v = (v << 1) | ((self.data[self.pos // 8] >> (7 - self.pos % 8)) & 1)
            self.pos += 1
        if signed and v & (1 << (n - 1)):
            v -= 1 << n
        return v

    def put(self, n, v):
        v &= (1 << n) - 1
        for i in range(n - 1, -1, -1):
            self.out.append((v >> i) & 1)

    def align(self):
        if self.data:
            self.pos = (self.pos + 7) // 8 * 8
        while len(self.out) % 8:
            self.out.append(0)

    def bytes(self):
        self.align()
        return bytes(int(''.join(map(str, self.out[i:i + 8])), 2) for i in range(0, len(self.out), 8))


def unc_code(metres):
    u = int(metres)
    for k in range(1, 128):
        if 20 * (1.0557 ** k - 1) >= u:
            return k
    return 127


def cell_obs(b):
    mask = b.get(8)
    o = {'mask': mask, 'lat': b.get(24, True) * 180 / 2 ** 24, 'lon': b.get(24, True) * 360 / 2 ** 24,
         'hunc': b.get(8)}
    if mask & 1:
        o['alt'] = b.get(16)
    if mask & 2:
        o['altunc'] = b.get(8)
    if mask & 4:
        if b.get(8) != 1:
            raise ValueError('time marker')
        o['week'], o['tow'] = b.get(16), b.get(24)
        b.align()
    o['source'] = [b.get(8) for _ in range(6)]
    b.align()
    o['v16'] = b.get(16)
    if b.get(8) != 2:
        raise ValueError('observation marker')
    o['v32'] = b.get(32)
    b.align()
    return o


def ids(b):
    return [b.get(8), b.get(16), b.get(16), b.get(16)]


def decode_upload(data):
    b = Bits(data)
    u = {'length': b.get(16)}
    b.align()
    u['header'] = b.get(8)
    if b.get(8) != 1:
        raise ValueError('client information tag')
    ci_start = b.pos // 8 - 1
    u['ci_length'] = b.get(16)
    u['pcid'] = b.get(64)
    n = b.get(8)
    u['sw'] = bytes(b.get(8) for _ in range(n)).rstrip(b'\0').decode()
    u['major'], u['minor'] = b.get(8), b.get(8)
    b.align()
    if b.pos // 8 - ci_start != u['ci_length']:
        raise ValueError('client information length')
    if b.get(8) != 2:
        raise ValueError('request data tag')
    rd_start = b.pos // 8 - 1
    u['rd_length'] = b.get(16)
    req, opt = b.get(8), b.get(8)
    u['request_mask'], u['optional_mask'] = req, opt
    for bit, name in ((1, 'data_types'), (2, 'region_version'), (3, 'max_records')):
        if opt & (1 << bit):
            u[name] = b.get(8)
    b.align()
    cells, obs = [], []
    if req & 2:
        cells.append(ids(b) + [b.get(32)])
        b.align()
    if req & 8:
        for _ in range(b.get(8)):
            g = ids(b)
            cells += [g + [b.get(32)] for _ in range(b.get(8))]
            b.align()
    if req & 4:
        c = ids(b) + [b.get(32)]
        b.align()
        obs.append({'cell': c, **cell_obs(b)})
    if req & 16:
        for _ in range(b.get(8)):
            g = ids(b)
            for _ in range(b.get(8)):
                c = g + [b.get(32)]
                obs.append({'cell': c, **cell_obs(b)})
                b.align()
            b.align()
    b.align()
    if b.pos // 8 - rd_start != u['rd_length']:
        raise ValueError('request data length')
    if b.pos // 8 != u['length'] or u['length'] != len(data):
        raise ValueError('message length %d of %d bytes' % (u['length'], len(data)))
    u['cells'], u['obs'] = cells, obs
    return u


def message(tag, body_bits):
    b = Bits()
    payload = body_bits.bytes()
    b.put(16, 2 + 1 + 2 + len(payload))
    b.put(8, tag)
    b.put(16, 2 + len(payload))
    return b.bytes() + payload


def response(cells, positions):
    lists = {}
    for c in cells:
        key = ':'.join(map(str, c))
        if key in positions:
            lists.setdefault(tuple(c[:4]), []).append((c[4], positions[key]))
    b = Bits()
    b.put(8, 0x01 | 0x02)  # client controls, cell lists
    b.put(8, 1); b.put(4, 5); b.put(8, 10); b.put(4, 6); b.put(8, 30); b.put(8, 20)
    b.put(8, len(lists))
    for g, members in lists.items():
        b.put(8, g[0]); b.put(16, g[1]); b.put(16, g[2]); b.put(16, g[3]); b.put(8, len(members))
        for id4, (lat, lon, radius, alt) in members:
            b.put(8, 0x3)  # id4 and a position
            b.put(32, id4)
            b.put(8, 0x1)  # with an altitude
            b.put(24, int(lat * 2 ** 24 / 180)); b.put(24, int(lon * 2 ** 24 / 360))
            b.put(8, unc_code(radius)); b.put(16, int(alt))
            b.align()
    return message(0x81, b)


def reject(cause):
    b = Bits()
    text = b'go away'
    b.put(8, 0); b.put(8, cause); b.put(8, len(text))
    for ch in text:
        b.put(8, ch)
    return message(0x82, b)


mode = ['respond']
positions = json.load(open(sys.argv[4]))


def read_modes():
    while True:
        line = sys.stdin.readline()
        if not line:
            return
        w = line.split()
        if w and w[0] == 'mode':
            mode[0] = ' '.join(w[1:])
            print('MODE', mode[0], flush=True)


class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *a):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        try:
            u = decode_upload(body)
        except Exception as e:
            u = {'error': str(e)}
        u['path'] = self.path
        u['content_type'] = self.headers.get('Content-Type')
        u['user_agent'] = self.headers.get('User-Agent')
        print('UPLOAD', json.dumps(u), flush=True)
        m = mode[0].split()
        if m[0] == 'busy':
            self.send_response(503)
            self.send_header('Retry-After', m[1])
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        data = reject(int(m[1])) if m[0] == 'reject' else response(u.get('cells', []), positions)
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        if m[0] == 'truncate':
            self.send_header('Content-Length', str(len(data) + 40))
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)


threading.Thread(target=read_modes, daemon=True).start()
s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.set_ciphers('AES128-SHA:@SECLEVEL=0')
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print('listening', flush=True)
s.serve_forever()
