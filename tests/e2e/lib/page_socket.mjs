// A WebSocket client of the page bridge that reads frames as the page would.
import WebSocket from 'ws';

// `cookie`: the Cookie header to send; the bridge's own when not given, none when null.
export function openSocket(bridge, { path, origin, host, headers, cookie } = {}) {
  const target = 'ws://127.0.0.1:' + new URL(bridge.url).port + (path ?? '/ws');
  const h = { ...(headers || {}) };
  if (host !== undefined) h.Host = host;
  const sentCookie = cookie === undefined ? 'quelbrin_token=' + bridge.token : cookie;
  if (sentCookie !== null) h.Cookie = sentCookie;
  const ws = new WebSocket(target, {
    headers: h,
    ...(origin === null ? {} : { origin: origin ?? bridge.origin }),
  });
  const frames = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const msg = isBinary ? { binary: true } : JSON.parse(data.toString());
    frames.push(msg);
    for (const w of waiters.splice(0)) w();
  });
  const closed = new Promise((resolve) => ws.on('close', (code) => { resolve(code); for (const w of waiters.splice(0)) w(); }));
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (_req, res) => reject(new Error('HTTP ' + res.statusCode)));
    ws.once('error', reject);
  });

  // The next frame that matches, waiting at most `ms`.
  async function next(match, ms = 5000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const i = frames.findIndex(match);
      if (i >= 0) return frames.splice(i, 1)[0];
      if (Date.now() > deadline) throw new Error('no matching frame within ' + ms + ' ms');
      if (ws.readyState === WebSocket.CLOSED) throw new Error('socket closed');
      await new Promise((r) => { waiters.push(r); setTimeout(r, 50); });
    }
  }
  let nextId = 1;
  async function call(cmd, args) {
    const id = nextId++;
    ws.send(JSON.stringify(args === undefined ? { id, cmd } : { id, cmd, args }));
    return next((m) => m.id === id);
  }
  return { ws, opened, closed, next, call, frames };
}
