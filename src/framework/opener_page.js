// The opener's page script: some link clicks open in the system's default handler straight
// from the page, before the web view's navigation and new-window policies are asked.
//
// A click is settled here when it is made with the primary button, with neither the Command
// nor the Option key held, and the page has not cancelled it already; it lands on a link whose
// target is "_blank" or is made while Control or Shift is held; and the link's address is
// http, https, mailto or tel. On Linux the Command key is the Super key and the Option key is
// Alt (altKey). WebKitGTK leaves Super out of a click's modifiers (metaKey stays false; only
// keydown and keyup name the key), so the script follows the key itself while the page has
// the focus. Every other click, and window.open, is left to the web view.
(function () {
  'use strict';
  var OPEN = 'plugin:opener|open_url';
  var SCHEMES = { 'http:': true, 'https:': true, 'mailto:': true, 'tel:': true };
  var COMMAND_KEYS = { Meta: true, OS: true, Super: true, Hyper: true };
  var commandHeld = false;

  window.addEventListener('keydown', function (event) {
    if (COMMAND_KEYS[event.key]) commandHeld = true;
  }, true);
  window.addEventListener('keyup', function (event) {
    if (COMMAND_KEYS[event.key]) commandHeld = false;
  }, true);
  window.addEventListener('blur', function () {
    commandHeld = false;
  });

  function text(value) {
    // SVG links carry animated strings.
    if (value && typeof value === 'object' && 'baseVal' in value) return String(value.baseVal);
    return value == null ? '' : String(value);
  }

  function linkOf(event) {
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && (node.localName === 'a' || node.localName === 'area') &&
          node.hasAttribute('href')) {
        return node;
      }
    }
    var target = event.target;
    return target && typeof target.closest === 'function' ? target.closest('a[href], area[href]') : null;
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || commandHeld || event.altKey) return;
    var link = linkOf(event);
    if (!link) return;
    var blank = text(link.target).toLowerCase() === '_blank';
    if (!blank && !event.ctrlKey && !event.shiftKey) return;
    var address;
    try {
      address = new URL(text(link.getAttribute('href')), document.baseURI);
    } catch (e) {
      return;
    }
    if (!SCHEMES[address.protocol]) return;
    var internals = window.__VANTIRO_INTERNALS__;
    // Without the command transport the click keeps its normal way to the policies.
    if (!internals || typeof internals.invoke !== 'function') return;
    event.preventDefault();
    try {
      Promise.resolve(internals.invoke(OPEN, { url: address.href })).catch(function () {});
    } catch (e) {
      // An open that cannot start leaves nothing to report.
    }
  });
})();
