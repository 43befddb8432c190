// A test relay: the server side of the agent's signaling protocol on /ws, a viewer socket on
// /viewer?id=..., and the viewer page itself over plain http. Every frame it receives is
// recorded, so a test can check what the agent said and when.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { WebSocketServer } from 'ws';

const kTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// `port`: the port to listen on (0: any free one); a relay stopped and started again on the
// same port is the agent's server restarting.
export async function startSignalServer({ listenHost = '0.0.0.0', pageHost = '127.0.0.1', pageDir = null, iceServers = [], iceTransportPolicy = null, port: wantedPort = 0 } = {}) {
  const records = [];  // {at, from: 'agent'|viewerId, msg}
  const agentConnections = [];  // {openedAt, closedAt} of every agent connection, in order
  const waiters = new Set();
  const viewers = new Map();  // viewerId -> ws
  let agent = null;
  let agentGone = null;
  const ice = { iceServers, iceTransportPolicy };

  const record = (from, msg) => {
    records.push({ at: Date.now(), from, msg });
    for (const w of [...waiters]) {
      if (w.match(from, msg)) { waiters.delete(w); clearTimeout(w.timer); w.resolve(msg); }
    }
  };

  const toAgent = (msg) => {
    if (!agent) throw new Error('no agent connected');
    agent.send(JSON.stringify(msg));
  };

  const http = createServer(async (req, res) => {
    if (!pageDir) { res.writeHead(404).end(); return; }
    const path = new URL(req.url, 'http://x').pathname;
    const rel = normalize(path === '/' ? '/viewer.html' : path);
    if (rel.includes('..')) { res.writeHead(400).end(); return; }
    try {
      const body = await readFile(join(pageDir, rel));
      res.writeHead(200, { 'content-type': kTypes[extname(rel)] || 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });

  const agentWss = new WebSocketServer({ noServer: true });
  const viewerWss = new WebSocketServer({ noServer: true });
  http.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/ws') {
      agentWss.handleUpgrade(req, socket, head, (ws) => agentWss.emit('connection', ws, req));
    } else if (url.pathname === '/viewer' && url.searchParams.get('id')) {
      viewerWss.handleUpgrade(req, socket, head, (ws) => viewerWss.emit('connection', ws, url.searchParams.get('id')));
    } else {
      socket.destroy();
    }
  });

  agentWss.on('connection', (ws) => {
    agent = ws;
    const seen = { openedAt: Date.now(), closedAt: null };
    agentConnections.push(seen);
    agentGone = new Promise((resolve) => ws.on('close', () => { seen.closedAt = Date.now(); resolve(); }));
    ws.on('message', (data, isBinary) => {
      if (isBinary) { record('agent', { type: '<binary frame>' }); return; }
      let msg;
      try { msg = JSON.parse(data.toString('utf8')); } catch { record('agent', { type: '<not json>', text: data.toString() }); return; }
      record('agent', msg);
      if (msg.type === 'register') {
        const answer = { type: 'registered', iceServers: ice.iceServers };
        if (ice.iceTransportPolicy) answer.iceTransportPolicy = ice.iceTransportPolicy;
        ws.send(JSON.stringify(answer));
        return;
      }
      const viewer = viewers.get(msg.viewerId ?? msg.to);
      if (!viewer) return;
      if (msg.type === 'accept' || msg.type === 'reject') viewer.send(JSON.stringify(msg));
      else if (msg.type === 'signal') viewer.send(JSON.stringify({ type: 'signal', data: msg.data }));
      else if (msg.type === 'hangup') viewer.send(JSON.stringify({ type: 'hangup' }));
    });
  });

  // The viewer's own protocol: {type:'connect', password, operatorName} asks for a session
  // with the unattended password, {type:'connect', mode:'ask', operatorName} for one the local
  // user consents to; {type:'signal', data} and {type:'hangup'} go to the agent with this
  // viewer's id.
  viewerWss.on('connection', (ws, viewerId) => {
    viewers.set(viewerId, ws);
    ws.on('message', (data) => {
      let msg;
      try { msg = JSON.parse(data.toString('utf8')); } catch { return; }
      record(viewerId, msg);
      try {
        if (msg.type === 'connect' && msg.mode === 'ask') {
          toAgent({ type: 'incoming', viewerId, operatorName: msg.operatorName ?? 'Test Operatör', mode: 'ask' });
        } else if (msg.type === 'connect') {
          toAgent({ type: 'incoming', viewerId, operatorName: msg.operatorName ?? 'Test Operatör', mode: 'password', passwordAttempt: msg.password ?? '' });
        } else if (msg.type === 'signal') {
          toAgent({ type: 'signal', from: viewerId, data: msg.data });
        } else if (msg.type === 'hangup') {
          toAgent({ type: 'hangup', from: viewerId });
        }
      } catch (e) {
        ws.send(JSON.stringify({ type: 'error', message: String(e.message) }));
      }
    });
    ws.on('close', () => { if (viewers.get(viewerId) === ws) viewers.delete(viewerId); });
  });

  await new Promise((resolve, reject) => { http.once('error', reject); http.listen(wantedPort, listenHost, resolve); });
  const port = http.address().port;

  return {
    port,
    pageHost,
    agentUrl: `ws://127.0.0.1:${port}/ws`,
    pageUrl: (query = '') => `http://${pageHost}:${port}/viewer.html${query}`,
    records,
    ice,
    fromAgent: (type) => records.filter((r) => r.from === 'agent' && (!type || r.msg.type === type)).map((r) => r.msg),
    // Resolves with the first message (recorded from now on, or already recorded when `past`)
    // for which match(from, msg) holds.
    waitFor(match, timeoutMs, what = 'a message', { past = true } = {}) {
      if (past) {
        const hit = records.find((r) => match(r.from, r.msg));
        if (hit) return Promise.resolve(hit.msg);
      }
      return new Promise((resolve, reject) => {
        const w = { match, resolve };
        w.timer = setTimeout(() => { waiters.delete(w); reject(new Error(`timed out waiting for ${what}`)); }, timeoutMs);
        waiters.add(w);
      });
    },
    // Sends one message to the agent as the server would.
    toAgent,
    agentConnected: () => agent !== null && agent.readyState === 1,
    // Cuts the agent's connection as a dead network would, without a close frame.
    dropAgent: () => { if (agent) agent.terminate(); },
    agentConnections,
    // Ends the agent's connection the way a failing server does:
    //   close     a close frame with code 1011 and a reason
    //   reset     a TCP reset, nothing before it
    //   garbage   bytes that are no WebSocket frame, then the end
    //   midframe  the first half of a text frame, then the end, as a server that stops
    //             while it writes
    faultAgent(mode) {
      if (!agent) throw new Error('no agent connected');
      const socket = agent._socket;
      if (mode === 'close') agent.close(1011, 'test fault');
      else if (mode === 'reset') socket.resetAndDestroy();
      else if (mode === 'garbage') socket.end(Buffer.from('\xff\x00garbage, not a frame\r\n\xfe\xfe', 'latin1'));
      else if (mode === 'midframe') {
        const text = Buffer.from(JSON.stringify({ type: 'signal', from: 'nobody', data: { pad: 'x'.repeat(200) } }));
        const header = Buffer.from([0x81, 126, text.length >> 8, text.length & 0xff]);
        socket.end(Buffer.concat([header, text.subarray(0, text.length >> 1)]));
      } else throw new Error(`no fault mode ${mode}`);
    },
    agentClosed: () => agentGone,
    async stop() {
      for (const w of waiters) clearTimeout(w.timer);
      waiters.clear();
      for (const ws of [...agentWss.clients, ...viewerWss.clients]) ws.terminate();
      await new Promise((resolve) => http.close(resolve));
    },
  };
}
