// The demonstration's controls over viewer.js: asks the agent for a session that the local
// user accepts in the agent's window, shows how it goes, moves the agent's pointer to where
// the picture is clicked, and copies text both ways. A click moves the pointer once: sending
// every move would chase the pointer the agent itself moves on the same screen.
'use strict';

(() => {
  const v = window.viewer;
  const $ = (id) => document.getElementById(id);
  const video = $('video');
  const status = $('status');

  const input = (m) => v.sendText('input', JSON.stringify(m));
  const inputOpen = () => v.state.channels.input?.state === 'open';

  async function ask() {
    $('again').hidden = true;
    status.textContent = 'waiting for the consent in the agent\'s window';
    try {
      await v.connect({ mode: 'ask', operatorName: 'Demo' });
    } catch (e) {
      status.textContent = 'could not ask: ' + e.message;
      $('again').hidden = false;
    }
  }
  $('again').onclick = () => location.reload();
  // A reload or a closed tab leaves at once, rather than when the agent notices the silence.
  window.addEventListener('pagehide', () => { try { v.hangup(); } catch { /* never connected */ } });

  // The picture sits in the element as object-fit: contain puts it; a click beside it is no move.
  video.addEventListener('click', (ev) => {
    if (!inputOpen() || !video.videoWidth || !video.videoHeight) return;
    const box = video.getBoundingClientRect();
    const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
    const w = video.videoWidth * scale;
    const h = video.videoHeight * scale;
    const x = (ev.clientX - box.left - (box.width - w) / 2) / w;
    const y = (ev.clientY - box.top - (box.height - h) / 2) / h;
    if (x < 0 || x > 1 || y < 0 || y > 1) return;
    input({ t: 'move', x, y });
  });
  $('clip-set').onclick = () => { if (inputOpen()) input({ t: 'clip_set', text: $('clip-text').value }); };

  setInterval(() => {
    const s = v.state;
    const answer = s.relayMessages.find((m) => m.type === 'reject');
    if (answer) status.textContent = 'refused: ' + answer.reason;
    else if (s.hangup) status.textContent = 'the agent ended the session';
    else if (s.frames > 0) status.textContent = `streaming ${s.width}x${s.height}, click to move the pointer`;
    else if (s.relayMessages.some((m) => m.type === 'accept')) status.textContent = 'accepted, connecting';
    $('again').hidden = !(answer || s.hangup || s.connection === 'failed');
    const clips = (s.received.input || []).filter((m) => m.text !== undefined).map((m) => JSON.parse(m.text))
      .filter((m) => m.t === 'clip');
    if (clips.length) $('clip-seen').textContent = clips.at(-1).text;
  }, 200);

  ask();
})();
