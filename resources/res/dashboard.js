// The dashboard: live figures, server figures, recent sessions and active
// filters. The panel calls reset, status, addSessions, addInfo and filters;
// the page runs no timers of its own.
'use strict';

(() => {
  const kMaxRows = 100;
  const seen = new Map();  // session key -> row
  const $ = (id) => document.getElementById(id);
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : 0);

  const serverRows = [
    ['mtat', 'Delivery tasks'], ['qc', 'Pool threads'], ['hq', 'History queue'],
    ['con_peak', 'Peak connections'], ['cpu', 'CPU system / service'], ['mem', 'Memory (MB)'],
    ['mem_peak', 'Memory peak (MB)'], ['tc', 'Threads'], ['mtc', 'Threads peak'],
    ['tarc', 'Tarpit clients'], ['tartime', 'Tarpit time'],
  ];
  const serverCells = {};

  function buildServer() {
    const body = $('server').tBodies[0];
    for (const [key, caption] of serverRows) {
      const tr = document.createElement('tr');
      tr.appendChild(cv.el('td', '', caption));
      const td = cv.el('td', 'num', '');
      tr.appendChild(td);
      body.appendChild(tr);
      serverCells[key] = td;
    }
  }

  // The moment a session started, from the digits that begin its id
  // (yymmddhhmmss).
  function sessionTime(sid) {
    const s = String(sid || '');
    if (!/^\d{12}/.test(s)) return '';
    return '20' + s.slice(0, 2) + '-' + s.slice(2, 4) + '-' + s.slice(4, 6) + ' ' +
      s.slice(6, 8) + ':' + s.slice(8, 10) + ':' + s.slice(10, 12);
  }

  function result(s) {
    if (s.virus) return ['infected: ' + String(s.virus), true];
    if (s.quar) return ['quarantined', true];
    if (s.del) return ['deleted', true];
    if (s.snfcode) return ['SNF code ' + String(s.snfcode), true];
    return ['delivered', false];
  }

  function sessionRow(s) {
    const tr = document.createElement('tr');
    tr.appendChild(cv.el('td', '', sessionTime(s.sid)));
    const country = s.country || (s.ccode ? s.ccode : '');
    tr.appendChild(cv.el('td', '', String(s.ip || '') + (country ? ' (' + country + ')' : '')));
    tr.appendChild(cv.el('td', '', s.from));
    tr.appendChild(cv.el('td', '', Array.isArray(s.to) ? s.to.join(', ') : s.to));
    tr.appendChild(cv.el('td', 'num', s.dur));
    const [text, bad] = result(s);
    tr.appendChild(cv.el('td', bad ? 'result-bad' : '', text));
    tr.appendChild(cv.el('td', '', Array.isArray(s.attr) ? s.attr.map(String).join(', ') : ''));
    const actions = cv.el('td');
    const sid = String(s.sid || '');
    const from = String(s.from || '');
    actions.appendChild(cv.button('History', () => cv.bridge.GoHistory(sid)));
    actions.appendChild(cv.button('Log', () => cv.bridge.ViewLog(sid)));
    if (from) {
      actions.appendChild(cv.button('Good list', () => cv.bridge.AddGoodList(from)));
      actions.appendChild(cv.button('Bad list', () => cv.bridge.AddBadList(from)));
    }
    tr.appendChild(actions);
    return tr;
  }

  cv.register('reset', () => {
    cv.set($('state'), 'Not connected');
    for (const id of ['f-con', 'f-st', 'f-et', 'f-spam']) cv.set($(id), '-');
    for (const key in serverCells) cv.set(serverCells[key], '');
    const body = $('sessions').tBodies[0];
    while (body.firstChild) body.removeChild(body.firstChild);
    seen.clear();
    const list = $('filters');
    while (list.firstChild) list.removeChild(list.firstChild);
  });

  cv.register('status', (info) => {
    if (!info || typeof info !== 'object') return;
    cv.set($('state'), 'Connected');
    cv.set($('f-con'), num(info.con));
    cv.set($('f-st'), num(info.st));
    cv.set($('f-et'), num(info.et));
    cv.set($('f-spam'), num(info.spam) + '%');
    cv.bridge.UpdateStats(num(info.con), num(info.st), num(info.et), num(info.spam));
  });

  cv.register('addSessions', (list) => {
    if (!Array.isArray(list)) return;
    const body = $('sessions').tBodies[0];
    for (const s of list) {
      if (!s || typeof s !== 'object') continue;
      const key = String(s.sid) + '/' + String(s.id);
      if (seen.has(key)) continue;
      const tr = sessionRow(s);
      seen.set(key, tr);
      body.insertBefore(tr, body.firstChild);
    }
    while (body.rows.length > kMaxRows) {
      const last = body.rows[body.rows.length - 1];
      for (const [key, tr] of seen) {
        if (tr === last) {
          seen.delete(key);
          break;
        }
      }
      body.removeChild(last);
    }
  });

  cv.register('addInfo', (adv) => {
    if (!adv || typeof adv !== 'object') return;
    const mb = (v) => (num(v) / 1048576).toFixed(1);
    const values = {
      mtat: num(adv.mtat), qc: num(adv.qc), hq: num(adv.hq),
      con_peak: num(adv.con_peak) + (adv.con_at ? ' at ' + String(adv.con_at) : ''),
      cpu: num(adv.cpu_sys) + '% / ' + num(adv.cpu_srv) + '%',
      mem: mb(adv.mem),
      mem_peak: mb(adv.mem_peak) + (adv.mem_peak_at ? ' at ' + String(adv.mem_peak_at) : ''),
      tc: num(adv.tc), mtc: num(adv.mtc) + (adv.mtc_at ? ' at ' + String(adv.mtc_at) : ''),
      tarc: num(adv.tarc), tartime: num(adv.tartime),
    };
    for (const key in values) cv.set(serverCells[key], values[key]);
  });

  cv.register('filters', (ids) => {
    if (!Array.isArray(ids)) return;
    const list = $('filters');
    const wanted = ids.map(String);
    const present = Array.from(list.children).map((li) => li.textContent);
    if (wanted.join('\n') === present.join('\n')) return;
    while (list.firstChild) list.removeChild(list.firstChild);
    for (const id of wanted) list.appendChild(cv.el('li', '', id));
  });

  document.addEventListener('DOMContentLoaded', () => {
    buildServer();
    $('b-logs').addEventListener('click', () => cv.bridge.ProxyLogs());
    $('b-stats').addEventListener('click', () => cv.bridge.ProxyStats());
    $('b-quarantine').addEventListener('click', () => cv.bridge.ProxyQuarantine());
    $('b-options').addEventListener('click', () => cv.bridge.ProxyOptions());
    $('b-stop').addEventListener('click', () => cv.bridge.ProxyOnOff());
  });
})();
