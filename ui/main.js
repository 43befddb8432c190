// The page's side of the bridge to the agent: UI command calls and UI events over one
// WebSocket at the page's own origin.
//   window.quelbrin.invoke(cmd, args) -> Promise: the command's JSON result, or rejected
//                                        with the agent's error text (a string)
//   window.quelbrin.on(event, handler) -> function that removes the handler
'use strict';

(function () {
  const pending = new Map();   // id -> {resolve, reject}
  const listeners = new Map(); // event -> Set of handlers
  const outbox = [];           // frames waiting for the socket to open
  let nextId = 1;
  let socket = null;
  let retryMs = 250;

  function socketUrl() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    // The cookie carries the token; the query is passed on too for a webview that keeps no cookies.
    const token = new URLSearchParams(location.search).get('token');
    return scheme + '//' + location.host + '/ws' + (token ? '?token=' + encodeURIComponent(token) : '');
  }

  function setBridgeState(state, text) {
    const el = document.getElementById('bridge-state');
    if (el) { el.dataset.state = state; el.textContent = text; }
  }

  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler(payload); } catch (err) { console.error('quelbrin event handler', event, err); }
    }
  }

  function onFrame(text) {
    let msg;
    try { msg = JSON.parse(text); } catch (err) { console.error('quelbrin: bad frame'); return; }
    if (!msg || typeof msg !== 'object') return;
    if (typeof msg.event === 'string') { deliver(msg.event, msg.payload); return; }
    const call = pending.get(msg.id);
    if (!call) { if (msg.ok === false) console.warn('quelbrin:', msg.error); return; }
    pending.delete(msg.id);
    if (msg.ok === true) call.resolve(msg.result);
    else call.reject(typeof msg.error === 'string' ? msg.error : 'bilinmeyen hata');
  }

  function connect() {
    setBridgeState('connecting', 'bağlanıyor');
    const ws = new WebSocket(socketUrl());
    socket = ws;
    ws.onopen = () => {
      retryMs = 250;
      setBridgeState('open', 'bağlı');
      while (outbox.length && ws.readyState === WebSocket.OPEN) ws.send(outbox.shift());
      deliver('bridge-open', null);
    };
    ws.onmessage = (ev) => { if (typeof ev.data === 'string') onFrame(ev.data); };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      setBridgeState('closed', 'bağlantı koptu');
      // Calls in flight are lost with the connection: tell their callers instead of waiting forever.
      for (const [, call] of pending) call.reject('ajan bağlantısı koptu');
      pending.clear();
      // Calls still waiting for a connection were rejected with them: sent later, they
      // would run after their callers were told they failed.
      outbox.length = 0;
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 5000);
    };
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const frame = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
      if (socket && socket.readyState === WebSocket.OPEN) socket.send(frame);
      else outbox.push(frame);
    });
  }

  function on(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  window.quelbrin = Object.freeze({ invoke, on });
  connect();
})();

// The minimal home view: the agent's status as it arrives, and a counter that shows the
// page has stayed loaded.
(function () {
  const q = window.quelbrin;
  const $ = (id) => document.getElementById(id);

  function showStatus(s) {
    if (!s || typeof s !== 'object') return;
    if (typeof s.deviceId === 'string' && s.deviceId) $('device-id').textContent = s.deviceId;
    if (typeof s.connection === 'string') {
      $('connection').textContent = s.connection;
      $('connection-dot').dataset.connection = s.connection;
    }
    if (typeof s.detail === 'string') $('detail').textContent = s.detail;
    const list = $('sessions');
    list.replaceChildren();
    for (const session of Array.isArray(s.sessions) ? s.sessions : []) {
      const li = document.createElement('li');
      li.textContent = String(session && session.operatorName || 'Destek');
      list.appendChild(li);
    }
  }

  function refresh() {
    q.invoke('get_agent_status').then(showStatus, (text) => { $('detail').textContent = String(text); });
  }

  q.on('agent-status', showStatus);
  q.on('bridge-open', refresh);
  setInterval(refresh, 5000);

  let seconds = 0;
  setInterval(() => { seconds += 1; $('page-counter').textContent = String(seconds); }, 1000);
})();
