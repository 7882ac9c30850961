#!/usr/bin/env bash
# Ctrl+C in the terminal of `make run` (SIGINT to its whole process group): the client ends while
# the demo cloud still serves, as with `kill <pid>`, and the cloud ends after it. The script runs
# from a copy of the repository's scripts with stand-ins for the build (a cmake that does
# nothing, a client and a cloud double that handle SIGINT and SIGTERM as the real ones do); the
# client stand-in writes whether the cloud was still there when it was told to stop.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
run=
trap '[ -z "$run" ] || kill -KILL -- -"$run" 2>/dev/null || true; rm -rf "$tmp"' EXIT

root=$tmp/root
mkdir -p "$root/scripts" "$tmp/bin" "$root/build/release/cmd" "$root/build/release/untitled" \
  "$root/build/release/subprocess/vendral_subprocess" "$root/build/release/tests/tools/osselhost" \
  "$root/build/release/tests/tools/cloud_double"
cp "$here/run-product.sh" "$here/demo-lib.sh" "$root/scripts/"
printf '#!/bin/sh\n' >"$root/scripts/install-deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/cmake"
chmod +x "$tmp/bin/cmake"
for f in untitled/libuntitled.so subprocess/vendral_subprocess/vendral_subprocess tests/tools/osselhost/osselhost; do
  : >"$root/build/release/$f"
done

# The cloud double: writes its address file and pid, serves until SIGINT or SIGTERM.
cat >"$root/build/release/tests/tools/cloud_double/tamsel_cloud_double" <<'PY'
#!/usr/bin/env python3
import os, signal, sys, time
args = sys.argv[1:]
addr = args[args.index("--addr-file") + 1]
demo = os.path.dirname(addr)
ended = []
for s in (signal.SIGINT, signal.SIGTERM):
    signal.signal(s, lambda n, f: ended.append(n))
with open(os.path.join(demo, "double.pid"), "w") as f:
    f.write(str(os.getpid()))
with open(addr, "w") as f:
    f.write("grpc=127.0.0.1:1\nadmin=127.0.0.1:2\nhttps=127.0.0.1:3\ndirectory=127.0.0.1:4\nstun=127.0.0.1:5\n")
print("ready", flush=True)
while not ended:
    time.sleep(0.05)
PY
# The client: on SIGINT or SIGTERM tells the cloud of its going, half a second into its stop (the
# real one's clean-up calls the cloud), here by looking whether the cloud is there, and ends. A
# Ctrl+C reaches it twice (the terminal's SIGINT, and the SIGTERM the script passes on); like
# the real one it stops once.
cat >"$root/build/release/cmd/Pellora" <<'PY'
#!/usr/bin/env python3
import os, signal, sys, time
demo = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0])))
stopping = []
def stop(n, f):
    if stopping:
        return
    stopping.append(n)
    time.sleep(0.5)
    pid = int(open(os.path.join(demo, "double.pid")).read())
    try:
        os.kill(pid, 0)
        seen = "cloud up"
    except ProcessLookupError:
        seen = "cloud gone"
    with open(os.path.join(demo, "client.stop"), "a") as out:
        out.write(seen + "\n")
    sys.exit(0)
for s in (signal.SIGINT, signal.SIGTERM):
    signal.signal(s, stop)
open(os.path.join(demo, "client.ready"), "w").close()
while True:
    time.sleep(0.05)
PY
chmod +x "$root/build/release/cmd/Pellora" "$root/build/release/tests/tools/cloud_double/tamsel_cloud_double"

# The script in a process group of its own with SIGINT at its default, as in a terminal.
demo=$tmp/demo
PATH=$tmp/bin:$PATH DEMO_DIR=$demo DISPLAY=:99 python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setpgid(0, 0)
os.execvp("bash", ["bash", sys.argv[1]])' "$root/scripts/run-product.sh" >"$tmp/run.log" 2>&1 &
run=$!

fail=0
for _ in $(seq 600); do [ -e "$demo/client.ready" ] && break; sleep 0.1; done
[ -e "$demo/client.ready" ] || { echo "FAIL: the client did not start"; cat "$tmp/run.log"; exit 1; }
double=$(cat "$demo/double.pid")
kill -INT -- -"$run"
for _ in $(seq 300); do kill -0 "$run" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$run" 2>/dev/null; then echo "FAIL: make run still runs 30 s after Ctrl+C"; fail=1; fi
seen=$(cat "$demo/client.stop" 2>/dev/null || true)
[ "$seen" = "cloud up" ] || { echo "FAIL: the client, told to stop, found: ${seen:-nothing}"; fail=1; }
if kill -0 "$double" 2>/dev/null; then echo "FAIL: the cloud double outlived make run"; fail=1; fi
[ -e "$demo/run.pid" ] && { echo "FAIL: run.pid is left"; fail=1; }
echo "the client, told to stop, found: $seen"
run=
exit "$fail"
