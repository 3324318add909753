// Runs at the start of every top-level page of window "main". When what loaded is a proxy or
// gateway error page in front of the web application (a Cloudflare or nginx 5xx page) rather
// than the application, it shows a calm reconnecting screen and reloads until the real page
// is back. It must be harmless on every other page: no globals, and it never throws.
(function () {
  "use strict";
  var CSS =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;" +
    "background:#f7f7f5;color:#16181d;font:500 15px/1.5 system-ui,-apple-system,sans-serif}" +
    ".vt-card{box-sizing:border-box;max-width:24rem;padding:1.5rem;border:1px solid #e8e8e3;" +
    "border-radius:10px;background:#fff;text-align:center}" +
    ".vt-card h1{margin:0 0 .4rem;font-size:1.1rem;font-weight:800}" +
    ".vt-card p{margin:0;color:#5b5f68;font-size:.9rem}" +
    ".vt-card button{margin-top:1rem;padding:.35rem .95rem;border:0;border-radius:6px;" +
    "background:#1559ea;color:#fff;font:600 .86rem system-ui,-apple-system,sans-serif;cursor:pointer}";
  var TITLE = "Vantiro \u2014 reconnecting";

  function isErrorPage() {
    if (document.getElementById("cf-error-details")) return true;
    var title = document.title || "";
    var root = document.documentElement;
    var html = (root && root.innerHTML) || "";
    return /\b5\d\d\b/.test(title) && (/cloudflare/i.test(html) || /<center>\s*nginx/i.test(html));
  }

  function reload() {
    try { location.reload(); } catch (e) {}
  }

  function takeOver() {
    document.title = TITLE;
    // The title element goes with the old head, so the new head carries it again.
    document.documentElement.innerHTML =
      '<head><meta charset="utf-8"><title>' + TITLE + "</title><style>" + CSS + "</style></head>" +
      '<body><div class="vt-card"><h1>Reconnecting to Vantiro\u2026</h1>' +
      "<p>The server did not answer just now. Nothing you saved is lost. " +
      "Trying again every few seconds.</p>" +
      '<button type="button">Try now</button></div></body>';
    // A listener rather than an onclick attribute: a page's content security policy may
    // forbid inline handlers, but not this script.
    var button = document.querySelector(".vt-card button");
    if (button) button.addEventListener("click", reload);
    setTimeout(reload, 8000);
  }

  function check() {
    try {
      if (isErrorPage()) takeOver();
    } catch (e) {}
  }

  try {
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", check, { once: true });
    } else {
      check();
    }
  } catch (e) {}
})();
