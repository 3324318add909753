#!/usr/bin/env bash
# Warm local start of the built application against its two children started directly, in
# the same run: from process start until window "main" shows the engine's page (the
# stand-in's page reports its address from inside the window), against the database
# server's own start (process start until its port answers) plus the stand-in engine's own
# start (the same, with the database up).
#   bench/local_start.sh [BUILD_DIR] [RUNS]      (defaults: build, 5)
# As root the measurement runs as the unprivileged test user (mariadbd refuses root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
source "$root/scripts/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
work=$(mktemp -d /tmp/vantiro-bench-ls.XXXXXX)
chmod 755 "$work"
trap 'vantiro_stop_xvfb; rm -rf "$work"' EXIT
mkdir -p "$work/res/local-runtime/engine/app" "$work/res/local-runtime/dashboard" "$work/home"
bash "$root/scripts/make-mariadb-runtime.sh" "$work/res/local-runtime/mariadb"
cp "$build/tests/fixtures/vantiro_standin_engine" "$work/res/local-runtime/engine/vantiro-engine"
bash "$root/scripts/as-test-user.sh" true
[ "$(id -u)" -eq 0 ] && chown -R vantiro-test: "$work/home"
vantiro_start_xvfb
cat > "$work/measure.py" <<'PY'
import os, re, socket, subprocess, sys, time
build, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
home = os.path.join(work, "home")
local = os.path.join(home, "data", "com.norvale.vantiro", "local")
env = {k: v for k, v in os.environ.items() if not k.startswith("VANTIRO_")}
env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
           XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
           TMPDIR=os.path.join(home, "tmp"), NO_AT_BRIDGE="1",
           VANTIRO_RESOURCE_DIR=os.path.join(work, "res"))
for d in ("run", "tmp"):
    os.makedirs(os.path.join(home, d), mode=0o700, exist_ok=True)
locations = os.path.join(local, "standin-locations.txt")

def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.05).close()
        return True
    except OSError:
        return False

def app_start():
    if os.path.exists(locations):
        os.remove(locations)
    t0 = time.time()
    app = subprocess.Popen([os.path.join(build, "vantiro")], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(locations) or os.path.getsize(locations) == 0:
        if app.poll() is not None or time.time() - t0 > 300:
            sys.exit("the application did not reach the engine")
        time.sleep(0.002)
    took = os.stat(locations).st_mtime - t0
    if os.environ.get("BENCH_DETAIL"):
        for f in ("mariadb.cnf", "database.pid", "standin-env.txt", "standin-locations.txt"):
            print("   %-22s %6.0f ms" % (f, (os.stat(os.path.join(local, f)).st_mtime - t0) * 1000))
    ids = []
    while not ids:
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.pid)],
                             capture_output=True, text=True).stdout.split()
    subprocess.run([os.path.join(build, "tests", "fixtures", "x11-close"), ids[0]], check=True)
    app.wait(120)
    return took

def direct_start():
    mariadb = os.path.join(work, "res", "local-runtime", "mariadb")
    cnf = os.path.join(local, "mariadb.cnf")
    port = int(re.search(r"^port=(\d+)", open(cnf).read(), re.M).group(1))
    t0 = time.time()
    server = subprocess.Popen([os.path.join(mariadb, "bin", "mariadbd"), "--defaults-file=" + cnf],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not answers(port):
        time.sleep(0.002)
    t_db = time.time() - t0
    engine_env = dict(line.split("=", 1) for line in open(os.path.join(local, "standin-env.txt")).read().splitlines() if "=" in line)
    s = socket.socket(); s.bind(("127.0.0.1", 0)); engine_port = s.getsockname()[1]; s.close()
    engine_env.update(PORT=str(engine_port), DB_PORT=str(port), VANTIRO_PARENT_PID=str(os.getpid()))
    t0 = time.time()
    engine = subprocess.Popen([os.path.join(work, "res", "local-runtime", "engine", "vantiro-engine")], env=engine_env,
                              cwd=local, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not answers(engine_port):
        time.sleep(0.002)
    t_engine = time.time() - t0
    engine.kill(); engine.wait()
    root_pw = re.search(r"^DB_ROOT_PASSWORD=(.*)$", open(os.path.join(local, "secrets.env")).read(), re.M).group(1)
    subprocess.run([os.path.join(mariadb, "bin", "mariadb-admin"), "--no-defaults", "--host=127.0.0.1",
                    "--port=%d" % port, "--user=root", "shutdown"], env=dict(os.environ, MYSQL_PWD=root_pw), check=True)
    server.wait()
    return t_db, t_engine

first = app_start()
print("first run (database created):   %7.0f ms" % (first * 1000))
rows = []
for _ in range(runs):
    t_app = app_start()
    t_db, t_engine = direct_start()
    rows.append((t_app, t_db, t_engine))
    print("warm start %7.0f ms   server alone %6.0f ms + engine alone %6.0f ms = %6.0f ms   ratio %.2f"
          % (t_app * 1000, t_db * 1000, t_engine * 1000, (t_db + t_engine) * 1000, t_app / (t_db + t_engine)))
rows.sort(key=lambda r: r[0])
m = rows[len(rows) // 2]
print("median warm start %.0f ms against %.0f ms (ratio %.2f; goal < 1.15)" % (m[0] * 1000, (m[1] + m[2]) * 1000, m[0] / (m[1] + m[2])))
PY
bash "$root/scripts/as-test-user.sh" env DISPLAY="$DISPLAY" python3 "$work/measure.py" "$build" "$work" "$runs"
