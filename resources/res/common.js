// Shared page code: the channel to the panel, dispatch of the panel's calls,
// and helpers that put service text into the page as text only.
'use strict';

const cv = (() => {
  const handlers = Object.create(null);
  const entities = { '&quot;': '"', '&amp;': '&', '&lt;': '<', '&gt;': '>', '&#39;': "'", '&#92;': '\\' };
  return {
    bridge: null,
    page: null,
    // Sets text; nothing is parsed as markup.
    text(el, s) {
      el.textContent = s === undefined || s === null ? '' : String(s);
    },
    // Undoes the service's page-safe escaping of list and message texts.
    decode(s) {
      return String(s === undefined || s === null ? '' : s).replace(/&(quot|amp|lt|gt|#39|#92);/g,
        (m) => entities[m]);
    },
    // A new element with an optional class and text.
    el(tag, cls, text) {
      const e = document.createElement(tag);
      if (cls) e.className = cls;
      if (text !== undefined) cv.text(e, text);
      return e;
    },
    button(label, onClick) {
      const b = cv.el('button', 'small', label);
      b.type = 'button';
      b.addEventListener('click', onClick);
      return b;
    },
    // Writes a text only when it changed (each write costs a repaint).
    set(el, s) {
      const t = s === undefined || s === null ? '' : String(s);
      if (el.textContent !== t) el.textContent = t;
    },
    register(name, fn) {
      handlers[name] = fn;
    },
    dispatch(fn, args) {
      const h = handlers[fn];
      if (typeof h !== 'function') {
        console.log('unknown page function: ' + String(fn));
        return;
      }
      h.apply(null, Array.isArray(args) ? args : []);
    },
  };
})();

document.addEventListener('DOMContentLoaded', () => {
  new QWebChannel(qt.webChannelTransport, (channel) => {
    cv.bridge = channel.objects.external;
    cv.page = channel.objects.cvpage;
    cv.page.call.connect((fn, args) => cv.dispatch(fn, args));
    cv.page.ready();
  });
});
