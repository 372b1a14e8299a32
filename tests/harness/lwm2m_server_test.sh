#!/bin/sh
# The LwM2M test server against libcoap3's own client on the loopback:
# registration over coap:// and coaps:// with the PSK, an update and a
# deregistration, a client with a wrong key or identity refused.
#   lwm2m_server_test.sh SERVER PORT
# PORT 0 takes a free pair (PORT for coap://, PORT+1 for coaps://) on the
# loopback, so that runs beside each other never reach each other's server.
set -u
server=$1
port=$2
if [ "$port" = 0 ]; then
  port=$(python3 -c '
import socket
while True:
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 0))
    p = a.getsockname()[1]
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if p < 65535:
            b.bind(("127.0.0.1", p + 1))
            print(p)
            break
    except OSError:
        pass
    finally:
        a.close()
        b.close()
')
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/in"
"$server" "$port" node-1 secretkey123 < "$dir/in" > "$dir/out" 2> "$dir/err" &
pid=$!
exec 3> "$dir/in"
# Waits for a line of the server's output (events come as they happen);
# the minute is a hang guard for a loaded host, not a timing.
wait_for() {
  i=0
  while ! grep -q "$1" "$dir/out"; do
    i=$((i + 1))
    if [ $i -gt 1200 ]; then echo "no '$1' in:"; cat "$dir/out" "$dir/err"; kill $pid; exit 1; fi
    sleep 0.05
  done
}
fail() { echo "$1"; cat "$dir/out"; kill $pid; exit 1; }
wait_for "^READY $port"
client=coap-client-openssl
$client -B 5 -m post -e '</3/0>,</1/0>' "coap://127.0.0.1:$port/rd?ep=plain&lt=300" > /dev/null || fail "plain register"
wait_for "^REGISTER plain rd/1 300 </3/0>,</1/0>"
$client -B 5 -m post "coap://127.0.0.1:$port/rd/1?lt=600" > /dev/null || fail "update"
wait_for "^UPDATE rd/1 lt=600"
$client -B 5 -m post -u node-1 -k secretkey123 -e '</3/0>' "coaps://127.0.0.1:$((port + 1))/rd?ep=secure&lt=60" \
  > /dev/null || fail "secure register"
wait_for "^REGISTER secure rd/2 60"
$client -B 10 -m post -u node-1 -k wrongkey "coaps://127.0.0.1:$((port + 1))/rd?ep=badkey" > /dev/null 2>&1
$client -B 10 -m post -u other -k secretkey123 "coaps://127.0.0.1:$((port + 1))/rd?ep=badid" > /dev/null 2>&1
wait_for "^PSK_REFUSED other"
$client -B 5 -m delete "coap://127.0.0.1:$port/rd/1" > /dev/null || fail "deregister"
wait_for "^DEREGISTER rd/1"
echo list >&3
wait_for "^END"
grep -q "^CLIENT secure rd/2" "$dir/out" || fail "secure client not listed"
grep -q "badkey\|badid" "$dir/out" && fail "a client with a wrong PSK was registered"
grep -q "^CLIENT plain" "$dir/out" && fail "a deregistered client is still listed"
echo quit >&3
wait $pid || fail "server exit"
echo ok
