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
    // The access cookie, set before the page was loaded, lets the socket in; the token is
    // never part of a URL.
    return scheme + '//' + location.host + '/ws';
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

// The window's page: the home view kept current by polls and events, the consent prompt,
// chat, sessions, file transfer and update progress; then the dialogs and the settings.
// Every text that comes from the agent, the server or the viewer goes in as plain text.
(function () {
  const q = window.quelbrin;
  const $ = (id) => document.getElementById(id);
  const isText = (v) => typeof v === 'string' && v.length > 0;
  const errText = (e) => (typeof e === 'string' ? e : String(e && e.message ? e.message : e));
  const ignore = () => {};

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // ---- page state ----------------------------------------------------------------------
  let consent = null;          // {viewerId, tick, deadline}
  let serviceInstalling = false;
  let serviceState = null;
  let bitrateTimer = null;
  let lastDeviceId = '';
  let relaySelecting = false;
  let bindTimer = null;
  let supportPending = false;
  let supportTimer = null;
  let ratingSessionId = null;
  let ratingScore = 0;
  let chatActive = false;
  let audioContext = null;
  let statusWrites = 0;        // counts the writes of the status line, to tell older from newer

  function show(node, visible) { node.hidden = !visible; }

  // ---- status line ----------------------------------------------------------------------
  function setStatus(text, kind) {
    const line = $('status-line');
    line.textContent = text;
    line.dataset.kind = kind;
    statusWrites += 1;
  }

  const kConnectionTexts = {
    online: ['Çevrimiçi — bağlantı bekleniyor', 'ok', true],
    connecting: ['Sunucuya bağlanıyor…', 'warn', false],
    registering: ['Kayıt gönderiliyor…', 'warn', false],
    reconnecting: ['Yeniden bağlanıyor…', 'warn', true],
    incoming: ['Bağlantı isteği — onay bekleniyor', 'session', true],
    session: ['Uzak oturum aktif', 'session', true],
    starting: ['Başlatılıyor…', 'warn', true],
    error: ['Hata', 'err', true],
  };

  // [text, kind] of an agent status; some words keep their fixed text whatever the detail.
  function connectionText(connection, detail) {
    const known = Object.prototype.hasOwnProperty.call(kConnectionTexts, connection) ? kConnectionTexts[connection] : null;
    if (!known) return [isText(detail) ? detail : String(connection ?? ''), 'warn'];
    const [fallback, kind, usesDetail] = known;
    return [usesDetail && isText(detail) ? detail : fallback, kind];
  }

  function formatDeviceId(id) {
    if (!isText(id)) return '——— ——— ———';
    if (/^\d{9}$/.test(id)) return id.slice(0, 3) + ' ' + id.slice(3, 6) + ' ' + id.slice(6);
    return id;
  }

  function setDeviceId(id) {
    if (typeof id !== 'string') return;
    if (id) lastDeviceId = id;
    $('device-id').textContent = formatDeviceId(id);
  }

  function applyStatus(s) {
    if (!s || typeof s !== 'object') return;
    setDeviceId(s.deviceId);
    $('host-line').textContent = [s.hostname, s.platform, isText(s.version) ? 'v' + s.version : '']
      .filter(isText).join(' · ');
    $('server-line').textContent = isText(s.signalingUrl)
      ? s.signalingUrl + (isText(s.relayHost) ? ' (' + s.relayHost + ')' : '') : '';
    renderSessions(Array.isArray(s.sessions) ? s.sessions : []);
    if (!consent) {
      const [text, kind] = connectionText(s.connection, s.detail);
      setStatus(text, kind);
    }
    if (s.connection === 'online' || s.connection === 'session') refreshPassword();
  }

  function refreshStatus() {
    q.invoke('get_agent_status').then(applyStatus, ignore);
    q.invoke('get_device_id').then(setDeviceId, ignore);
    refreshPassword();
  }

  // ---- sessions and chat ----------------------------------------------------------------
  function renderSessions(sessions) {
    const list = $('session-list');
    list.replaceChildren();
    if (sessions.length === 0) {
      show($('sessions-card'), false);
      hideChat();
      return;
    }
    for (const session of sessions) {
      const viewerId = session && typeof session.viewerId === 'string' ? session.viewerId : '';
      const name = session && isText(session.operatorName) ? session.operatorName : 'Destek';
      const row = el('li', 'session-row');
      row.appendChild(el('span', 'session-operator', name));
      row.appendChild(el('span', 'session-viewer', viewerId.slice(0, 8)));
      const end = el('button', 'session-end', '×');
      end.type = 'button';
      end.title = 'Bu oturumu sonlandır';
      end.setAttribute('aria-label', 'Sonlandır');
      end.addEventListener('click', () => {
        q.invoke('end_remote_session_viewer', { viewerId }).catch((e) => setStatus(errText(e), 'err'));
      });
      row.appendChild(end);
      list.appendChild(row);
    }
    show($('sessions-card'), true);
    showChat();
  }

  function showChat() {
    chatActive = true;
    show($('chat-card'), true);
  }

  // Hidden only: a status taken while the agent was busy may list no session for a moment,
  // and the conversation of a session that still runs must survive it.
  function hideChat() {
    chatActive = false;
    show($('chat-card'), false);
  }

  function clearChat() {
    $('chat-log').replaceChildren(el('div', 'chat-empty', 'Destek personeline buradan yazabilirsiniz.'));
    $('chat-input').value = '';
    showChatError('');
  }

  function showChatError(text) {
    $('chat-error').textContent = text;
    show($('chat-error'), text !== '');
  }

  function chatTime(at) {
    const when = at === undefined || at === null ? new Date() : new Date(at);
    if (Number.isNaN(when.getTime())) return '';
    return when.toLocaleTimeString('tr-TR', { hour: '2-digit', minute: '2-digit' });
  }

  function appendChat(message, own) {
    if (!message || typeof message !== 'object') return;
    const log = $('chat-log');
    for (const empty of log.querySelectorAll('.chat-empty')) empty.remove();
    const entry = el('div', 'chat-entry ' + (own ? 'own' : 'operator'));
    const author = own ? 'Siz' : (isText(message.authorName) ? message.authorName : 'Destek');
    const time = chatTime(message.at);
    entry.appendChild(el('div', 'chat-head', time ? author + ' · ' + time : author));
    entry.appendChild(el('div', 'chat-text', typeof message.text === 'string' ? message.text : ''));
    log.appendChild(entry);
    log.scrollTop = log.scrollHeight;
  }

  function chime() {
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return;
      if (!audioContext) audioContext = new Ctx();
      const ctx = audioContext;
      const play = () => {
        const start = ctx.currentTime;
        [[880, 0], [1174.7, 0.11]].forEach(([freq, delay]) => {
          const osc = ctx.createOscillator();
          const gain = ctx.createGain();
          const t = start + delay;
          osc.type = 'sine';
          osc.frequency.value = freq;
          gain.gain.setValueAtTime(0, t);
          gain.gain.linearRampToValueAtTime(0.18, t + 0.015);
          gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.28);
          osc.connect(gain).connect(ctx.destination);
          osc.start(t);
          osc.stop(t + 0.3);
        });
      };
      if (ctx.state === 'suspended') ctx.resume().then(play, ignore);
      else play();
    } catch (err) {
      // A page without sound still shows the message.
    }
  }

  $('chat-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const input = $('chat-input');
    const text = input.value.trim();
    if (!text) return;
    showChatError('');
    q.invoke('send_chat_message', { text }).then(() => {
      appendChat({ text }, true);
      input.value = '';
    }, (e) => showChatError(errText(e)));
  });

  q.on('chat-message', (p) => {
    showChat();
    appendChat(p, p && p.authorType === 'user');
    chime();
    q.invoke('notify_chat_attention').catch(ignore);
  });

  q.on('chat-history', (p) => {
    if (!p || !Array.isArray(p.messages) || p.messages.length === 0) return;
    showChat();
    $('chat-log').replaceChildren();
    for (const m of p.messages) appendChat(m, m && m.authorType === 'user');
  });

  $('end-all').addEventListener('click', () => {
    q.invoke('end_remote_session').catch((e) => setStatus(errText(e), 'err'));
  });

  // ---- consent --------------------------------------------------------------------------
  const kConsentGraceMs = 2000;

  function closeConsent() {
    if (consent) {
      clearInterval(consent.tick);
      clearTimeout(consent.deadline);
      consent = null;
    }
    show($('consent-overlay'), false);
  }

  function answerConsent(request, accepted, byDeadline) {
    if (consent !== request) return;
    closeConsent();
    const writesBefore = statusWrites;
    q.invoke('respond_consent', { viewerId: request.viewerId, accepted }).then(() => {
      // The answer does not wait for the session's start; whatever the line got meanwhile
      // (the session's own text, when the start was quicker) is newer than "being prepared".
      if (accepted && statusWrites === writesBefore) {
        setStatus('Bağlantı kabul edildi — görüntü hazırlanıyor…', 'session');
      }
    }, (e) => {
      // The agent's own timer decides a request nobody answered; the page's late refusal
      // finding it already gone is no failure of the user's.
      if (byDeadline) return;
      setStatus('Onay hatası: ' + errText(e), 'err');
    });
  }

  q.on('consent-request', (p) => {
    if (!p || !isText(p.viewerId)) return;
    closeConsent();
    const seconds = typeof p.timeoutSec === 'number' && Number.isFinite(p.timeoutSec) ? p.timeoutSec : 30;
    const endsAt = Date.now() + seconds * 1000;
    const request = { viewerId: p.viewerId, tick: null, deadline: null };
    consent = request;
    $('consent-operator').textContent = (isText(p.operatorName) ? p.operatorName : 'Destek') + ' bağlanmak istiyor';
    const timer = $('consent-timer');
    const tick = () => {
      const left = Math.max(0, Math.ceil((endsAt - Date.now()) / 1000));
      timer.textContent = left + ' saniye içinde yanıt verin';
      timer.classList.toggle('urgent', left <= 10);
      if (left === 0) clearInterval(request.tick);
    };
    tick();
    request.tick = setInterval(tick, 500);
    // Later than the agent's timer, which decides and closes the prompt: the page refuses by
    // itself only when that word never came.
    request.deadline = setTimeout(() => answerConsent(request, false, true),
      Math.max(0, endsAt + kConsentGraceMs - Date.now()));
    show($('consent-overlay'), true);
    setStatus('Bağlantı isteği — onay bekleniyor', 'session');
  });

  q.on('consent-closed', () => closeConsent());
  $('consent-allow').addEventListener('click', () => answerConsent(consent, true));
  $('consent-deny').addEventListener('click', () => answerConsent(consent, false));

  // ---- sessions, file transfer, update ----------------------------------------------------
  q.on('agent-status', applyStatus);

  q.on('session-started', (p) => {
    setStatus(p && isText(p.detail) ? p.detail : '1 aktif oturum', 'session');
    refreshStatus();
  });

  // The conversation goes with the last session: only an end, never a status alone, clears it.
  q.on('session-ended', () => {
    q.invoke('get_agent_status').then((s) => {
      applyStatus(s);
      if (!s || !Array.isArray(s.sessions) || s.sessions.length === 0) clearChat();
    }, () => {
      setStatus('Çevrimiçi — bağlantı bekleniyor', 'ok');
      renderSessions([]);
      clearChat();
    }).then(refreshFigures);
  });

  function setFileLine(text, kind) {
    const line = $('file-line');
    line.textContent = text;
    line.dataset.kind = kind;
    show(line, text !== '');
  }

  $('send-file').addEventListener('click', () => {
    setFileLine('Dosya seçiliyor…', 'warn');
    q.invoke('send_file_to_viewer', { viewerId: null }).catch((e) => setFileLine(errText(e), 'err'));
  });

  q.on('file-transfer', (p) => {
    if (!p || typeof p !== 'object') return;
    const name = isText(p.name) ? p.name : (isText(p.id) ? p.id : 'dosya');
    switch (p.phase) {
      case 'sending': setFileLine('Gönderiliyor: ' + name, 'warn'); break;
      case 'receiving': setFileLine('Alınıyor: ' + name, 'warn'); break;
      case 'progress': {
        const size = Number(p.size);
        if (!size) break;
        const pct = Math.min(100, Math.round((100 * Number(p.received || 0)) / size));
        setFileLine('Aktarım %' + pct + ' — ' + name, 'warn');
        break;
      }
      case 'sent': setFileLine('Gönderildi: ' + name, 'ok'); break;
      case 'received': setFileLine('Kaydedildi: ' + (isText(p.path) ? p.path : name), 'ok'); break;
      case 'rejected':
      case 'aborted':
      case 'error': setFileLine('Dosya aktarımı başarısız (' + p.phase + ')', 'err'); break;
      default: break;
    }
  });

  let updateCloseTimer = null;
  q.on('agent-update', (p) => {
    if (!p || typeof p !== 'object') return;
    const failed = p.phase === 'error';
    const detail = $('update-detail');
    detail.textContent = isText(p.detail) ? p.detail : String(p.phase ?? '');
    detail.classList.toggle('failed', failed);
    const raw = typeof p.progress === 'number' && Number.isFinite(p.progress) ? p.progress : 0;
    const pct = Math.min(100, Math.max(0, raw));
    $('update-bar').style.width = pct + '%';
    $('update-percent').textContent = Math.round(pct) + '%';
    show($('update-overlay'), true);
    clearTimeout(updateCloseTimer);
    if (failed) updateCloseTimer = setTimeout(() => show($('update-overlay'), false), 5000);
  });

  // ---- stream figures ---------------------------------------------------------------------
  function refreshFigures() {
    return q.invoke('get_stream_stats').then((s) => {
      if (!s || typeof s !== 'object') return;
      const figures = $('stream-figures');
      if (Number(s.measuredFps) > 0) {
        figures.textContent = s.measuredFps + ' fps · ' + s.measuredBitrateKbps + ' kbps';
        figures.classList.remove('muted');
      } else {
        figures.textContent = 'hedef ' + s.targetFps + ' fps · ' + s.targetBitrateKbps + ' kbps';
        figures.classList.add('muted');
      }
      const mode = s.autoFps === true ? 'auto' : 'fix' + s.preferredFps;
      figures.title = s.imageQuality + ' · ' + mode + ' · hedef ' + s.targetFps + ' fps / ' + s.targetBitrateKbps + ' kbps';
    }, ignore);
  }

  // ---- tabs -------------------------------------------------------------------------------
  for (const tab of document.querySelectorAll('.tab')) {
    tab.addEventListener('click', () => {
      for (const other of document.querySelectorAll('.tab')) {
        other.classList.toggle('active', other === tab);
        other.setAttribute('aria-selected', other === tab ? 'true' : 'false');
      }
      for (const view of document.querySelectorAll('.view')) {
        const active = view.id === 'view-' + tab.dataset.view;
        view.classList.toggle('active', active);
        show(view, active);
      }
      if (tab.dataset.view === 'security') refreshPassword();
      if (tab.dataset.view === 'settings') refreshAutostart();
    });
  }

  // ---- session rating ---------------------------------------------------------------------
  const kScoreTexts = ['', 'Hiç memnun kalmadım', 'Memnun kalmadım', 'Orta', 'Memnun kaldım', 'Çok memnun kaldım'];

  function setRatingScore(score) {
    ratingScore = score;
    for (const star of document.querySelectorAll('#rating-stars .star')) {
      star.classList.toggle('on', Number(star.dataset.score) <= score);
    }
    $('rating-score').textContent = score ? kScoreTexts[score] : 'Puan seçin';
    $('rating-send').disabled = score === 0;
  }

  function showRatingError(text) {
    $('rating-error').textContent = text;
    show($('rating-error'), text !== '');
  }

  q.on('session-recorded', (p) => {
    const session = p && typeof p === 'object' ? p.session : null;
    if (!session || typeof session !== 'object') return;
    if (session.id === undefined || session.id === null) return;
    if (session.result !== 'completed' || !(Number(session.durationSec) >= 5)) return;
    ratingSessionId = session.id;
    setRatingScore(0);
    $('rating-comment').value = '';
    showRatingError('');
    show($('rating-overlay'), true);
  });

  for (const star of document.querySelectorAll('#rating-stars .star')) {
    star.addEventListener('click', () => setRatingScore(Number(star.dataset.score)));
  }
  $('rating-later').addEventListener('click', () => show($('rating-overlay'), false));
  $('rating-send').addEventListener('click', () => {
    if (ratingSessionId === null || !ratingScore) return;
    const send = $('rating-send');
    send.disabled = true;
    showRatingError('');
    q.invoke('send_session_rating', {
      sessionId: ratingSessionId, rating: ratingScore, comment: $('rating-comment').value.trim(),
    }).then(() => show($('rating-overlay'), false), (e) => {
      showRatingError(errText(e));
      send.disabled = false;
    });
  });

  // ---- support request --------------------------------------------------------------------
  function showSupportError(text) {
    $('support-error').textContent = text;
    show($('support-error'), text !== '');
  }

  function restoreSupportButton() {
    const send = $('support-send');
    send.disabled = false;
    send.textContent = 'Gönder';
    supportPending = false;
    clearTimeout(supportTimer);
    supportTimer = null;
  }

  $('support-open').addEventListener('click', () => {
    showSupportError('');
    show($('support-overlay'), true);
    $('support-subject').focus();
  });
  $('support-cancel').addEventListener('click', () => show($('support-overlay'), false));
  $('support-send').addEventListener('click', () => {
    const subject = $('support-subject').value.trim();
    if (!subject) {
      showSupportError('Lütfen konuyu yazın.');
      $('support-subject').focus();
      return;
    }
    if (supportPending) return;
    supportPending = true;
    const send = $('support-send');
    send.disabled = true;
    send.textContent = 'Gönderiliyor…';
    showSupportError('');
    q.invoke('create_support_ticket', {
      subject, description: $('support-description').value, priority: $('support-priority').value,
    }).then(() => {
      if (!supportPending) return;
      supportTimer = setTimeout(() => {
        restoreSupportButton();
        showSupportError('Sunucudan yanıt alınamadı. Tekrar deneyin.');
      }, 10000);
    }, (e) => {
      restoreSupportButton();
      showSupportError(errText(e));
    });
  });

  q.on('support-ticket-ack', (p) => {
    restoreSupportButton();
    show($('support-overlay'), false);
    $('support-subject').value = '';
    $('support-description').value = '';
    $('support-priority').value = 'normal';
    showSupportError('');
    const number = p && (typeof p.ticketNo === 'string' || typeof p.ticketNo === 'number') ? String(p.ticketNo) : '';
    $('ticket-number').textContent = number ? 'Talep ' + number : '';
    show($('ticket-overlay'), true);
  });

  q.on('support-ticket-error', (p) => {
    restoreSupportButton();
    showSupportError(p && isText(p.message) ? p.message : 'Talep oluşturulamadı.');
  });

  $('ticket-close').addEventListener('click', () => show($('ticket-overlay'), false));

  // ---- membership and binding code -------------------------------------------------------
  function closeBindCode() {
    clearInterval(bindTimer);
    bindTimer = null;
    show($('bind-overlay'), false);
  }

  q.on('membership-update', (p) => {
    if (!p || typeof p !== 'object') return;
    const bound = p.bound === true;
    const badge = $('membership-badge');
    badge.textContent = bound ? '✓ ' + (isText(p.membershipName) ? p.membershipName : 'Üyeliğe bağlı') : 'Üyeliğe bağlı değil';
    badge.classList.toggle('bound', bound);
    show(badge, true);
    show($('support-open'), bound);
    if (!bound) closeBindCode();
  });

  q.on('bind-code', (p) => {
    if (!p || !isText(p.code)) return;
    closeBindCode();
    $('bind-code').textContent = Array.from(p.code).join(' ');
    $('bind-sub').textContent = isText(p.membershipName)
      ? '"' + p.membershipName + '" üyeliğine eklemek için bu kodu portala girin' : 'Bu kodu portala girin';
    const seconds = typeof p.expiresInSec === 'number' && Number.isFinite(p.expiresInSec) ? p.expiresInSec : 180;
    const endsAt = Date.now() + seconds * 1000;
    const timer = $('bind-timer');
    const tick = () => {
      const left = Math.max(0, Math.ceil((endsAt - Date.now()) / 1000));
      timer.classList.toggle('urgent', left <= 30);
      if (left === 0) {
        timer.textContent = 'Süresi doldu — portaldan yeni kod isteyin';
        clearInterval(bindTimer);
        bindTimer = null;
        return;
      }
      timer.textContent = Math.floor(left / 60) + ':' + String(left % 60).padStart(2, '0') + ' geçerli';
    };
    show($('bind-overlay'), true);
    bindTimer = setInterval(tick, 500);
    tick();
  });

  $('bind-close').addEventListener('click', closeBindCode);
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !$('bind-overlay').hidden) closeBindCode();
  });

  // ---- relay picker -----------------------------------------------------------------------
  function openRelayPicker(relays) {
    const list = $('relay-list');
    list.replaceChildren();
    const entries = Array.isArray(relays) ? relays : [];
    if (entries.length === 0) list.appendChild(el('div', 'muted', 'Ulaşılabilir sunucu bulunamadı'));
    for (const relay of entries) {
      if (!relay || typeof relay !== 'object') continue;
      const button = el('button', 'relay-btn');
      button.type = 'button';
      const host = isText(relay.host) ? relay.host : (isText(relay.id) ? relay.id : 'relay');
      const hostLine = el('div', 'relay-host', host);
      button.appendChild(hostLine);
      // Region, latency and the unreachable mark, each present only when known, with one
      // separator between them.
      const meta = el('div', 'relay-meta');
      const parts = [];
      if (isText(relay.region)) parts.push(document.createTextNode(relay.region));
      if (typeof relay.latencyMs === 'number') {
        parts.push(el('span', 'relay-latency ' + (relay.reachable ? 'reachable' : 'unreachable'), relay.latencyMs + ' ms'));
      }
      if (!relay.reachable) {
        parts.push(document.createTextNode('ulaşılamıyor'));
        button.disabled = true;
      }
      parts.forEach((part, i) => {
        if (i > 0) meta.appendChild(document.createTextNode(' · '));
        meta.appendChild(part);
      });
      button.appendChild(meta);
      button.addEventListener('click', () => {
        if (relaySelecting || button.disabled) return;
        relaySelecting = true;
        hostLine.textContent = 'Bağlanılıyor…';
        q.invoke('select_relay', { relayId: relay.id }).then((answer) => {
          relaySelecting = false;
          show($('relay-overlay'), false);
          if (answer === 'restart_required') setStatus('Relay kaydedildi — uygulamayı yeniden başlatın', 'warn');
          else setStatus('Relay seçildi — bağlanılıyor…', 'warn');
        }, (e) => {
          relaySelecting = false;
          setStatus(errText(e), 'err');
          openRelayPicker(entries);
        });
      });
      list.appendChild(button);
    }
    show($('relay-overlay'), true);
  }

  q.on('relay-picker', (p) => {
    setStatus('Relay sunucusu seçin', 'warn');
    openRelayPicker(p && p.relays);
  });

  $('relay-change').addEventListener('click', () => {
    const link = $('relay-change');
    link.disabled = true;
    link.textContent = 'Aranıyor…';
    setStatus('Relay sunucuları aranıyor…', 'warn');
    q.invoke('change_relay').then((relays) => {
      openRelayPicker(relays);
      setStatus('Yeni relay seçin (sonra yeniden başlatın)', 'warn');
    }, (e) => setStatus(errText(e), 'err')).finally(() => {
      link.disabled = false;
      link.textContent = 'Relay değiştir';
    });
  });

  // ---- display settings -------------------------------------------------------------------
  const kQualityTexts = { best: 'İyi görüntü kalitesi', balanced: 'Dengelenmiş', low: 'Tepki süresi optimize', custom: 'Özel kalite' };
  const kEncoderLabels = {
    auto: 'Otomatik (H264)', vp8: 'VP8', vp9: 'VP9→VP8', av1: 'AV1', h264: 'H264', h265: 'H265→H264 (tarayıcı)',
  };

  function checkRadio(name, value) {
    const radio = document.querySelector('input[name="' + name + '"][value="' + value + '"]');
    if (radio) radio.checked = true;
    return radio !== null;
  }

  function setBitrate(kbps) {
    $('bitrate-slider').value = String(kbps);
    $('bitrate-value').textContent = $('bitrate-slider').value;
  }

  function applyPrefs(s) {
    if (!s || typeof s !== 'object') return;
    const quality = Object.prototype.hasOwnProperty.call(kQualityTexts, s.imageQuality) ? s.imageQuality : 'balanced';
    checkRadio('quality', quality);
    show($('custom-panel'), quality === 'custom');
    const encoder = Object.prototype.hasOwnProperty.call(kEncoderLabels, s.encoder) ? s.encoder : 'auto';
    checkRadio('encoder', encoder);
    $('fps-select').value = String(typeof s.preferredFps === 'number' ? s.preferredFps : 0);
    if (typeof s.customBitrateKbps === 'number' && s.customBitrateKbps !== 0) setBitrate(s.customBitrateKbps);
  }

  for (const radio of document.querySelectorAll('input[name="quality"]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      const quality = radio.value;
      q.invoke('set_image_quality', { quality }).then((s) => {
        applyPrefs(s);
        refreshFigures();
        setStatus(kQualityTexts[quality] || 'Kalite güncellendi', 'ok');
      }, (e) => setStatus(errText(e), 'err'));
    });
  }

  for (const radio of document.querySelectorAll('input[name="encoder"]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      q.invoke('set_encoder_pref', { pref: radio.value }).then((applied) => {
        checkRadio('encoder', applied);
        const label = Object.prototype.hasOwnProperty.call(kEncoderLabels, applied) ? kEncoderLabels[applied] : String(applied);
        setStatus('Kodlayıcı: ' + label + ' — sonraki oturumda', 'ok');
      }, (e) => setStatus(errText(e), 'err'));
    });
  }

  $('bitrate-slider').addEventListener('input', () => {
    $('bitrate-value').textContent = $('bitrate-slider').value;
  });
  $('bitrate-slider').addEventListener('change', () => {
    clearTimeout(bitrateTimer);
    bitrateTimer = setTimeout(() => {
      bitrateTimer = null;
      const kbps = Number($('bitrate-slider').value);
      q.invoke('set_custom_bitrate', { kbps }).then((s) => {
        applyPrefs(s);
        refreshFigures();
        setStatus('Bitrate: ' + kbps + ' kbps', 'ok');
      }, (e) => setStatus(errText(e), 'err'));
    }, 150);
  });

  $('fps-select').addEventListener('change', () => {
    const fps = Number($('fps-select').value);
    q.invoke('set_preferred_fps', { fps }).then((applied) => {
      $('fps-select').value = String(applied);
      return q.invoke('get_display_prefs').then(applyPrefs, ignore).then(() => {
        refreshFigures();
        setStatus(Number(applied) === 0 ? 'FPS: otomatik (40–60)' : 'FPS sabit: ' + applied, 'ok');
      });
    }, (e) => setStatus(errText(e), 'err'));
  });

  // ---- service pill -----------------------------------------------------------------------
  const kServiceTexts = {
    running: 'Servis çalışıyor',
    stopped: 'Servis durdu — tıkla',
    not_installed: 'Servis yok — kur',
    checking: 'Servis kontrol…',
    unknown: 'Servis bilinmiyor',
  };

  function setPill(look, text) {
    $('service-pill').dataset.state = look;
    $('service-text').textContent = text;
  }

  function showServiceState(state) {
    serviceState = typeof state === 'string' ? state : 'unknown';
    const text = Object.prototype.hasOwnProperty.call(kServiceTexts, serviceState) ? kServiceTexts[serviceState] : serviceState;
    setPill(serviceState, text);
  }

  function refreshService() {
    if (serviceInstalling) return;
    q.invoke('get_service_status').then((state) => {
      if (!serviceInstalling) showServiceState(state);
    }, ignore);
  }

  $('service-pill').addEventListener('click', () => {
    if (serviceInstalling || (serviceState !== 'not_installed' && serviceState !== 'stopped')) return;
    serviceInstalling = true;
    setPill('busy', 'Yönetici onayı…');
    q.invoke('install_service').then(() => {
      setPill('busy', 'Kuruluyor…');
      let polls = 0;
      const poll = () => {
        polls += 1;
        q.invoke('get_service_status').then((s) => s, () => null).then((state) => {
          if (state === 'running' || polls >= 16) {
            serviceInstalling = false;
            refreshService();
          } else {
            setTimeout(poll, 1000);
          }
        });
      };
      setTimeout(poll, 1000);
    }, () => {
      serviceInstalling = false;
      setPill('not_installed', 'Kurulum iptal');
      setTimeout(refreshService, 2500);
    });
  });

  // ---- password ---------------------------------------------------------------------------
  function refreshPassword() {
    q.invoke('has_unattended_password').then((set) => {
      const line = $('password-state');
      line.textContent = set === true ? 'Parola tanımlı — unattended bağlanılabilir' : 'Parola yok — yalnızca onaylı bağlantı';
      line.classList.toggle('muted', set !== true);
      line.style.color = set === true ? 'var(--ok)' : '';
    }, ignore);
  }

  $('password-save').addEventListener('click', () => {
    const input = $('password-input');
    const password = input.value;
    input.value = '';
    q.invoke('set_unattended_password', { password }).then(() => {
      refreshPassword();
      setStatus('Parola kaydedildi', 'ok');
    }, (e) => setStatus(errText(e), 'err'));
  });

  $('password-clear').addEventListener('click', () => {
    $('password-input').value = '';
    q.invoke('clear_unattended_password').then(() => {
      refreshPassword();
      setStatus('Parola kaldırıldı', 'ok');
    }, (e) => setStatus(errText(e), 'err'));
  });

  // ---- start with the session ----------------------------------------------------------------
  function showAutostart(enabled) {
    $('autostart').checked = enabled;
    $('autostart-hint').textContent = enabled ? 'Açık — oturum açılınca Quelbrin başlar.' : 'Kapalı — yalnızca elle başlatılır.';
  }

  function refreshAutostart() {
    q.invoke('get_autostart_enabled').then((v) => showAutostart(v === true),
      () => { $('autostart-hint').textContent = 'Durum okunamadı.'; });
  }

  $('autostart').addEventListener('change', () => {
    const wanted = $('autostart').checked;
    q.invoke('set_autostart_enabled', { enabled: wanted }).then((v) => {
      showAutostart(v === true);
      setStatus(v === true ? 'Otomatik başlatma açıldı' : 'Otomatik başlatma kapatıldı', 'ok');
    }, (e) => {
      $('autostart').checked = !wanted;
      setStatus(errText(e), 'err');
    });
  });

  // ---- device id copy ---------------------------------------------------------------------
  function writeClipboard(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(() => copyBySelection(text));
    }
    return copyBySelection(text);
  }

  function copyBySelection(text) {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const done = document.execCommand('copy');
    area.remove();
    return done ? Promise.resolve() : Promise.reject(new Error('pano'));
  }

  function copied() {
    const frame = $('device-id');
    frame.classList.add('copied');
    setTimeout(() => frame.classList.remove('copied'), 1200);
    setStatus('Destek numarası kopyalandı', 'ok');
  }

  function copyDeviceId() {
    q.invoke('copy_device_id').then(copied, (first) => {
      const known = lastDeviceId
        ? Promise.resolve(lastDeviceId)
        : q.invoke('get_device_id').then((id) => { setDeviceId(id); return id; });
      known.then((id) => {
        if (!isText(id)) throw new Error('no id');
        return writeClipboard(id);
      }).then(copied, () => setStatus(errText(first), 'err'));
    });
  }

  $('device-id').addEventListener('click', copyDeviceId);
  $('device-id').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      copyDeviceId();
    }
  });

  // ---- screen permission (always given here) ----------------------------------------------------
  function checkPermission() {
    q.invoke('macos_izinleri').then((p) => show($('macos-overlay'), !(p && p.ekran === true)),
      () => show($('macos-overlay'), false));
  }

  function openPermissionSettings() {
    return q.invoke('macos_ayarlari_ac', { bolme: 'ekran' }).catch(ignore);
  }

  $('macos-allow').addEventListener('click', () => {
    q.invoke('macos_ekran_izni_iste').catch(ignore).then(openPermissionSettings).then(() => {
      setTimeout(checkPermission, 1200);
    });
  });
  $('macos-settings').addEventListener('click', openPermissionSettings);
  window.addEventListener('focus', checkPermission);

  // ---- start-up -----------------------------------------------------------------------------
  refreshStatus();
  refreshAutostart();
  refreshService();
  q.invoke('get_display_prefs').then(applyPrefs, ignore);
  refreshFigures();
  q.invoke('get_app_version').then((v) => { if (typeof v === 'string') $('version-line').textContent = 'v' + v; }, ignore);
  checkPermission();
  setInterval(refreshStatus, 3000);
  setInterval(refreshService, 5000);
  setInterval(refreshFigures, 1000);

  // After the agent came back the page catches up at once instead of at the next poll.
  let opened = 0;
  q.on('bridge-open', () => { opened += 1; if (opened > 1) refreshStatus(); });
})();
