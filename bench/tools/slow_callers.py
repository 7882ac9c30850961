# Slow callers of an HTTP server, for bench/flood.sh: PER connections from each of the source
# addresses (from any address when none are given), each sending its request head for PATH a
# byte a second for SECS seconds; with --silent-half every other one sends nothing at all.
#
#   python3 slow_callers.py HOST PORT PER SECS PATH [--host-header H] [--from A,B,...] [--silent-half]
#
# Prints "flooding: ..." once the connections are open, and at the end how many the server had
# not closed by then.
import argparse, resource, socket, time

p = argparse.ArgumentParser()
p.add_argument("host")
p.add_argument("port", type=int)
p.add_argument("per", type=int)
p.add_argument("secs", type=float)
p.add_argument("path")
p.add_argument("--host-header")
p.add_argument("--from", dest="sources", default="")
p.add_argument("--silent-half", action="store_true")
a = p.parse_args()
sources = [s for s in a.sources.split(",") if s] or [None]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, len(sources) * a.per + 64)), hard))
head = ("GET %s HTTP/1.1\r\nHost: %s\r\n" % (a.path, a.host_header or "%s:%d" % (a.host, a.port))).encode()

socks, slow = [], []
for src in sources:
    for i in range(a.per):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if src:
                s.bind((src, 0))
            s.settimeout(2)
            s.connect((a.host, a.port))
        except OSError:
            break  # this source gets no more
        socks.append(s)
        if not (a.silent_half and i % 2 == 0):
            slow.append(s)
if sources == [None] and len(slow) == len(socks):
    print("flooding: %d slow connections" % len(socks), flush=True)
else:
    print("flooding: %d connections from %d addresses, %d of them slow" % (len(socks), len(sources), len(slow)),
          flush=True)

end, at = time.time() + a.secs, 0
while time.time() < end:
    for s in list(slow):
        try:
            s.send(head[at % len(head):at % len(head) + 1])
        except OSError:
            slow.remove(s)
    at += 1
    time.sleep(1)


def still_open(s):
    # Past whatever the server answered (a refusal is a whole reply, then the close).
    s.setblocking(False)
    try:
        while s.recv(65536):
            pass
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


print("still open at the end: %d of %d" % (sum(1 for s in socks if still_open(s)), len(socks)), flush=True)
