#!/usr/bin/env bash
# Renders of the same invoices by us and by a warm Chromium, interleaved render by render in
# one run: ours through the page command from window "main" (build/bench/bench_render_page,
# timed in the page from the call to the PDF's ArrayBuffer), Chromium's as page.pdf on a new
# page of one browser context kept warm (Debian's chromium driven by playwright-core, timed
# from newPage to the PDF's bytes). Both print A4 with 5 mm margins and backgrounds. Two
# fixtures: today's plain invoice and a realistic one (bold and regular text, grey notes, a
# coloured total, a logo image, a table header meant to repeat), at one and twenty pages.
# Prints per case the medians and ranges, the ratio of the medians, the PDF sizes and pages.
#   DISPLAY=:NN bash bench/render_vs_chromium.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-9}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The comparison's own tools, installed on first use (not needed by the tests).
command -v chromium >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium >&2
(cd "$work" && npm install --silent --no-audit --no-fund playwright-core@1 >/dev/null 2>&1)

python3 - "$work" <<'PY'
import sys, base64, zlib, struct
w = sys.argv[1]

def plain(rows):
    body = "".join("<tr><td>%d</td><td><div>Product line %03d</div><div class=n>Batch B-%03d</div></td>"
                   "<td>2</td><td>%d.50</td></tr>" % (i, i, i, i * 3) for i in range(1, rows + 1))
    return ("<!doctype html><html><head><meta charset=utf-8><style>"
            "body{font:13px/1.3 sans-serif;margin:32px} table{width:100%;border-collapse:collapse}"
            "td{border-bottom:1px solid #ddd;padding:6px} .n{color:#666;font-size:.85em}"
            "</style></head><body><h1>Invoice 12/2024</h1><p>Billed to: Asha Traders, Pune</p>"
            "<table>" + body + "</table><p>Total due: \u20b9 1,234.50</p></body></html>")

def png(width, height):
    # A two-colour logo as a real PNG (a raster image, as shops' logos are).
    raw = b"".join(b"\x00" + b"".join(
        (b"\x0a\x3d\x62" if (x - width / 2) ** 2 + (y - height / 2) ** 2 < (width / 2.2) ** 2 else b"\xff\xff\xff")
        for x in range(width)) for y in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

logo = base64.b64encode(png(96, 96)).decode()

def realistic(rows):
    body = "".join("<tr><td>%d</td><td><b>Item %03d</b><div class=n>Lot L-%03d, keep dry</div></td>"
                   "<td class=q>%d</td><td class=a>%d.25</td></tr>" % (i, i, i, 1 + i % 5, i * 3) for i in range(1, rows + 1))
    return ("<!doctype html><html><head><meta charset=utf-8><title>Invoice 7/2025</title><style>"
            "body{font:13px/1.35 sans-serif;margin:28px;color:#222} header{display:flex;gap:16px;align-items:center}"
            "h1{font-size:22px;margin:0} .n{color:#777;font-size:.85em} .q,.a{text-align:right}"
            "table{width:100%;border-collapse:collapse;margin-top:16px} th{background:#0a3d62;color:#fff;text-align:left;padding:6px}"
            "td{border-bottom:1px solid #ddd;padding:5px} .total{color:#c0392b;font-weight:bold;font-size:18px;text-align:right}"
            "</style></head><body><header><img width=64 height=64 src='data:image/png;base64," + logo + "'>"
            "<div><h1>Asha Traders</h1><div class=n>GSTIN 27ABCDE1234F1Z5 · Pune</div></div></header>"
            "<p><b>Invoice 7/2025</b> · Billed to: Mehta Stores, Nashik</p>"
            "<table><thead><tr><th>#</th><th>Item</th><th>Qty</th><th>Amount</th></tr></thead><tbody>" + body +
            "</tbody></table><p class=total>Total due: \u20b9 9,876.50</p></body></html>")

for name, html in (("plain-1", plain(10)), ("plain-20", plain(455)),
                   ("realistic-1", realistic(14)), ("realistic-20", realistic(540))):
    open(w + "/" + name + ".html", "w").write(html)
PY

cat > "$work/compare.js" <<'JS'
const { chromium } = require(process.argv[2] + "/node_modules/playwright-core");
const { spawn, execFileSync } = require("child_process");
const fs = require("fs");
const readline = require("readline");
const [work, build, runs] = [process.argv[2], process.argv[3], Number(process.argv[4])];
const cases = ["plain-1", "plain-20", "realistic-1", "realistic-20"];

// Ours: the bench program, one request and one answer line at a time.
const ours = spawn(build + "/bench/bench_render_page", [], { stdio: ["pipe", "pipe", "inherit"] });
const lines = readline.createInterface({ input: ours.stdout });
const waiting = [], early = [];
lines.on("line", (l) => { const w = waiting.shift(); if (w) w(l); else early.push(l); });
ours.on("exit", (code) => { for (const w of waiting.splice(0)) w("exited " + code); });
const ask = (text) => new Promise((res) => {
  if (text !== null) ours.stdin.write(text + "\n");
  if (early.length) res(early.shift()); else waiting.push(res);
});

const pages = (file) => Number(/Pages:\s+(\d+)/.exec(execFileSync("pdfinfo", [file]).toString())[1]);
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

(async () => {
  if ((await ask(null)) !== "ready") throw new Error("bench_render_page did not start");
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"] });
  const context = await browser.newContext();
  const pdfOptions = { format: "A4", printBackground: true,
                       margin: { top: "5mm", bottom: "5mm", left: "5mm", right: "5mm" } };
  const chrome = async (html) => {
    const t0 = performance.now();
    const page = await context.newPage();
    await page.setContent(html);
    const pdf = await page.pdf(pdfOptions);
    const ms = performance.now() - t0;
    await page.close();
    return [ms, pdf];
  };
  const result = {};
  for (const name of cases) {
    const html = fs.readFileSync(work + "/" + name + ".html", "utf8");
    const ok = await ask("load " + name + " " + work + "/" + name + ".html");
    if (ok !== "ok") throw new Error(ok);
    // Warm both sides on this document, then alternate render by render.
    await ask("render " + name + " " + work + "/ours-" + name);
    await chrome(html);
    const r = { ours: [], chromium: [] };
    for (let i = 0; i < runs; i++) {
      const answer = await ask("render " + name + " " + work + "/ours-" + name);
      const [ms, bytes] = answer.split(" ").map(Number);
      if (!(ms > 0)) throw new Error("our render failed: " + answer);
      r.ours.push(ms); r.oursBytes = bytes;
      const [cms, pdf] = await chrome(html);
      r.chromium.push(cms); r.chromiumBytes = pdf.length;
      fs.writeFileSync(work + "/chromium-" + name + ".pdf", pdf);
    }
    fs.writeFileSync(work + "/ours-" + name + ".pdf", Buffer.from(fs.readFileSync(work + "/ours-" + name + ".b64", "utf8"), "base64"));
    r.oursPages = pages(work + "/ours-" + name + ".pdf");
    r.chromiumPages = pages(work + "/chromium-" + name + ".pdf");
    result[name] = r;
  }
  await browser.close();
  await ask("quit").catch(() => {});
  ours.stdin.end();
  const f = (a) => median(a).toFixed(0) + " ms [" + Math.min(...a).toFixed(0) + "-" + Math.max(...a).toFixed(0) + "]";
  console.log("runs per case: " + runs + ", interleaved");
  for (const name of cases) {
    const r = result[name];
    const ratios = r.ours.map((v, i) => v / r.chromium[i]);
    console.log(name.padEnd(13) + " ours " + f(r.ours) + " | warm Chromium " + f(r.chromium) +
      " | ratio of medians " + (median(r.ours) / median(r.chromium)).toFixed(2) +
      " [per pair " + Math.min(...ratios).toFixed(2) + "-" + Math.max(...ratios).toFixed(2) + "]" +
      " | PDF " + (r.oursBytes / 1024).toFixed(0) + " KB vs " + (r.chromiumBytes / 1024).toFixed(0) + " KB (" +
      (r.oursBytes / r.chromiumBytes).toFixed(2) + "x) | pages " + r.oursPages + " vs " + r.chromiumPages);
  }
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
JS

echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GB, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%Y-%m-%d)"
node "$work/compare.js" "$work" "$build" "$runs"
