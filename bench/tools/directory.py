# The peer directory the benchmarks' daemons find each other through: keeps their reports and
# answers lookups (python3 directory.py ADDRESS PORT).
import json, sys, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
from urllib.parse import urlparse, parse_qs
peers, lock = {}, threading.Lock()
class H(BaseHTTPRequestHandler):
    def reply(self, data):
        b = json.dumps({"code": 0, "message": "ok", "data": data}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def do_POST(self):
        rec = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        with lock: peers[rec["id"]] = rec
        self.reply(None)
    def do_GET(self):
        u = urlparse(self.path)
        if u.path == "/provider/get":
            with lock: self.reply(peers.get(parse_qs(u.query).get("id", [""])[0]))
        else:
            self.reply([])
    def log_message(self, *a): pass
ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()
