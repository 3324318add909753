#!/usr/bin/env bash
# Renders of a one-page and a 20-page invoice: inside the running application
# (build/bench/bench_docrender) against Chromium's page.pdf with a new page in a warm browser
# (Debian's chromium driven by playwright-core) and a cold `chromium --headless --print-to-pdf`,
# on the same invoices in the same run. Needs the X display for our renders.
#   DISPLAY=:NN bash bench/render_vs_chromium.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The comparison's own tools, installed on first use (not needed by the tests).
command -v chromium >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium >&2
(cd "$work" && npm install --silent --no-audit --no-fund playwright-core@1 >/dev/null 2>&1)

python3 - "$work" <<'PY'
import sys
def invoice(rows):
    body = "".join("<tr><td>%d</td><td><div>Product line %03d</div><div class=n>Batch B-%03d</div></td>"
                   "<td>2</td><td>%d.50</td></tr>" % (i, i, i, i * 3) for i in range(1, rows + 1))
    return ("<!doctype html><html><head><meta charset=utf-8><style>"
            "body{font:13px/1.3 sans-serif;margin:32px} table{width:100%;border-collapse:collapse}"
            "td{border-bottom:1px solid #ddd;padding:6px} .n{color:#666;font-size:.85em}"
            "</style></head><body><h1>Invoice 12/2024</h1><p>Billed to: Asha Traders, Pune</p>"
            "<table>" + body + "</table><p>Total due: \u20b9 1,234.50</p></body></html>")
for name, rows in (("one", 10), ("twenty", 455)):
    open(sys.argv[1] + "/" + name + ".html", "w").write(invoice(rows))
PY

echo "== ours (inside the running application)"
"$build/bench/bench_docrender" --benchmark_filter='BM_Render' --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null 2>&1 || true

cat > "$work/warm.js" <<'JS'
const { chromium } = require(process.argv[2] + "/node_modules/playwright-core");
const fs = require("fs");
(async () => {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"] });
  const out = {};
  for (const name of ["one", "twenty"]) {
    const html = fs.readFileSync(process.argv[2] + "/" + name + ".html", "utf8");
    const times = []; let size = 0;
    for (let i = 0; i < Number(process.argv[3]); i++) {
      const t0 = performance.now();
      const page = await browser.newPage();
      await page.setContent(html);
      const pdf = await page.pdf({ format: "A4" });
      await page.close();
      times.push(performance.now() - t0); size = pdf.length;
    }
    times.sort((a, b) => a - b);
    out[name] = { median_ms: times[Math.floor(times.length / 2)], bytes: size };
  }
  await browser.close();
  console.log(JSON.stringify(out));
})();
JS
echo "== warm Chromium (page.pdf, a new page each time)"
node "$work/warm.js" "$work" "$runs" > "$work/warm.json"

echo "== cold Chromium (--print-to-pdf)"
for name in one twenty; do
  for i in $(seq 1 "$runs"); do
    t0=$(date +%s%N)
    chromium --headless --no-sandbox --disable-gpu --disable-background-networking --no-first-run \
      --no-pdf-header-footer --user-data-dir="$work/profile-$i" --print-to-pdf="$work/$name-cold.pdf" \
      "file://$work/$name.html" >/dev/null 2>&1
    echo $(( ($(date +%s%N) - t0) / 1000000 ))
  done | sort -n | awk -v n="$name" '{a[NR]=$1} END {print n, a[int((NR+1)/2)]}' >> "$work/cold.txt"
done

python3 - "$work" <<'PY'
import json, sys
w = sys.argv[1]
ours = {}
for b in json.load(open(w + "/ours.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"]] = b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6
warm = json.load(open(w + "/warm.json"))
cold = dict(line.split() for line in open(w + "/cold.txt"))
print("ours (median ms):", {k: round(v) for k, v in ours.items()})
for name, rows in (("one", 10), ("twenty", 455)):
    mine = ours.get("BM_RenderOneAtATime/%d/real_time" % rows) or ours.get("BM_RenderOneAtATime/%d" % rows)
    wm = warm[name]["median_ms"]
    print("%-6s ours %s ms | warm Chromium %.0f ms (%d bytes) | cold Chromium %s ms | ratio to warm %s"
          % (name, "%.0f" % mine if mine else "?", wm, warm[name]["bytes"], cold[name],
             "%.2f" % (mine / wm) if mine else "?"))
PY
