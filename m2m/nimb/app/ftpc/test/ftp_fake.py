# A hostile FTP server for the client's tests: replies from a script, one
# case a run. Prints READY once listening and every command it is sent.
import socket, sys, time

host, port, case = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ls = socket.create_server((host, port))
if case == 'pasv-elsewhere':
    # A listener on the other address the PASV reply names, reporting any
    # connection the client makes there.
    import threading
    third = socket.create_server((sys.argv[4], 1025))
    def watch():
        third.accept()
        print('THIRD HOST CONTACTED', flush=True)
    threading.Thread(target=watch, daemon=True).start()
if case in ('pasv-nat', 'stalled-data', 'late-completion'):
    # The data listener on the server's own address; the PASV reply names
    # the address the server sees itself at behind a NAT.
    data = socket.create_server((host, 0))
print('READY', flush=True)


def session(c):
    f = c.makefile('rb')

    def send(text):
        c.sendall(text.encode())

    def commands():
        for line in f:
            cmd = line.decode().strip()
            print('CMD ' + cmd, flush=True)
            yield cmd

    if case == 'garbage-greeting':
        send('hello there\r\n')
    elif case == 'endless-greeting':
        try:
            send('220-welcome\r\n')
            while True:
                send('220-and more\r\n')
        except OSError:
            pass
    elif case == 'cut-greeting':
        send('220-welcome\r\n220-and then nothing\r\n')
    elif case == 'slow-greeting':
        # Each line well within a read's time-out, the greeting never ending.
        try:
            send('220-welcome\r\n')
            for _ in range(90):
                time.sleep(1)
                send('220-and more\r\n')
            print('SERVER GAVE UP', flush=True)
        except OSError:
            print('CLIENT GONE', flush=True)
    elif case == 'late-completion':
        # Explicit TLS (certificate and key files follow the case), then a
        # download whose data connection is plain: the client's TLS fails
        # on it and the client drops it. The completion reply goes out
        # when the server's patience for a next command ends, or just
        # ahead of the answer to that command.
        import select, ssl
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[4], sys.argv[5])
        send('220 ready\r\n')
        verbs = {'USER': '331 password', 'PASS': '230 in', 'TYPE': '200 type', 'QUIT': '221 bye'}
        while True:
            line = f.readline()
            if not line:
                break
            cmd = line.decode().strip()
            print('CMD ' + cmd, flush=True)
            verb = cmd.split(' ')[0]
            if verb == 'AUTH':
                send('234 go\r\n')
                c = tls.wrap_socket(c, server_side=True)
                f = c.makefile('rb')
            elif verb == 'EPSV':
                send('229 Entering Extended Passive Mode (|||%d|)\r\n' % data.getsockname()[1])
            elif verb == 'RETR':
                d, _ = data.accept()
                send('150 here it comes\r\n')
                try:
                    d.sendall(b'plain bytes, no TLS here\r\n' * 4000)
                    while d.recv(4096):
                        pass
                except OSError:
                    pass
                d.close()
                print('DATA CLOSED', flush=True)
                if not select.select([c], [], [], 2)[0]:
                    print('COMPLETION ALONE', flush=True)
                send('426 aborted\r\n')
            elif verb in verbs:
                send(verbs[verb] + '\r\n')
                if verb == 'QUIT':
                    break
            else:
                send('502 no\r\n')
    else:
        send('220 ready\r\n')
        for cmd in commands():
            verb = cmd.split(' ')[0]
            if verb == 'USER' and case == 'close-on-user':
                break
            elif verb == 'USER':
                send('331 password\r\n')
            elif verb == 'PASS':
                send('230 in\r\n')
            elif verb == 'TYPE' and case == 'extra-reply':
                # One reply too many, in the same write as the right one.
                send('200 type\r\n200 and again\r\n')
            elif verb == 'TYPE':
                send('200 type\r\n')
            elif verb == 'SIZE':
                send('213 many\r\n' if case == 'bad-size' else '213 7\r\n')
            elif verb == 'EPSV' and case == 'stalled-data':
                send('229 Entering Extended Passive Mode (|||%d|)\r\n' % data.getsockname()[1])
            elif verb == 'PASV':
                if case == 'pasv-nat':
                    p = data.getsockname()[1]
                    send('227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n' % (p >> 8, p & 255))
                elif case == 'pasv-elsewhere':
                    send('227 Entering Passive Mode (%s,4,1)\r\n' % sys.argv[4].replace('.', ','))
                else:
                    send('227 no address here\r\n')
            elif verb == 'RETR' and case == 'pasv-nat':
                d, _ = data.accept()
                send('150 here it comes\r\n')
                d.sendall(b'through the NAT')
                d.close()
                send('226 done\r\n')
            elif verb == 'RETR' and case == 'stalled-data':
                # A few bytes, then the stream goes quiet but stays open, as
                # behind a link that died: the client must give up on it.
                d, _ = data.accept()
                send('150 here it comes\r\n')
                d.sendall(b'first')
                d.settimeout(90)
                try:
                    gone = d.recv(1) == b''
                except socket.timeout:
                    gone = False
                except OSError:
                    gone = True
                print('CLIENT GONE' if gone else 'SERVER GAVE UP', flush=True)
                d.close()
                send('426 aborted\r\n')
            elif verb == 'RETR':
                send('150 here it comes\r\n')
            elif verb == 'QUIT' and case == 'quit-unanswered':
                break
            elif verb == 'QUIT':
                send('221 bye\r\n')
                break
            else:
                send('502 no\r\n')
    c.close()


# A dead-ish server that takes session after session.
while True:
    c, _ = ls.accept()
    session(c)
    if case != 'quit-unanswered':
        break
