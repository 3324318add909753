#!/usr/bin/env python3
"""Start to first paint: from process start until window "main" has loaded a small local page,
against a bare WebKitGTK program of ours loading the same page in the same run; then the idle
memory of both. Usage: bench/first_paint.py BUILD_DIR [RUNS]"""
import http.server, os, statistics, subprocess, sys, tempfile, threading, time

build = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
PAGE = b"<!doctype html><title>t</title><p>hello</p><script>addEventListener('load',()=>fetch('/loaded',{method:'POST'}))</script>"
loaded = threading.Event()

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Type", "text/html"); self.end_headers(); self.wfile.write(PAGE)
    def do_POST(self):
        loaded.set(); self.send_response(204); self.end_headers()

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d/" % server.server_address[1]

def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"): return int(line.split()[1])
    return 0

def tree_rss_kib(pid):
    total = rss_kib(pid)
    for child in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split():
        try: total += tree_rss_kib(int(child))
        except OSError: pass
    return total

def one(cmd, env):
    loaded.clear()
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not loaded.wait(60): p.kill(); raise SystemExit("no load: %s" % cmd)
    ms = (time.monotonic() - t0) * 1000
    time.sleep(2)
    mem = (rss_kib(p.pid), tree_rss_kib(p.pid))
    p.kill(); p.wait()
    return ms, mem

results = {"vantiro": [], "bare": []}
for i in range(runs):
    home = tempfile.mkdtemp()
    os.makedirs(home + "/run", mode=0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home + "/run", XDG_DATA_HOME=home + "/d",
               XDG_CONFIG_HOME=home + "/c", XDG_CACHE_HOME=home + "/cache", TMPDIR=home, VANTIRO_URL=url)
    results["vantiro"].append(one([build + "/vantiro"], env))
    results["bare"].append(one([build + "/bench/bare-webview", url], env))

def med(name, k): return statistics.median(r[k] if k == 0 else r[1][k - 1] for r in results[name])
v, b = med("vantiro", 0), med("bare", 0)
print("start to first load, median of %d: vantiro %.0f ms, bare WebKitGTK %.0f ms, ratio %.2f (goal <= 1.10)" % (runs, v, b, v / b))
vm, bm = med("vantiro", 1), med("bare", 1)
vt, bt = med("vantiro", 2), med("bare", 2)
print("idle memory of the UI process: vantiro %.1f MB, bare %.1f MB, difference %.1f MB (goal <= 10 MB)" % (vm / 1024, bm / 1024, (vm - bm) / 1024))
print("with the web processes: vantiro %.1f MB, bare %.1f MB" % (vt / 1024, bt / 1024))
