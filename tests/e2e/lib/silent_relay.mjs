// A relay on loopback that takes the agent's signaling connection and never answers a
// message (only the agent's pings, as any WebSocket server does): the agent stays
// connected until the test drops or freezes it, so its reconnect loop moves when the test
// says, not on its own growing delays.
import { WebSocketServer } from 'ws';

export async function startSilentRelay() {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws' });
  await new Promise((resolve, reject) => { server.once('listening', resolve); server.once('error', reject); });
  const open = new Set();
  let accepted = 0;
  const waiters = [];
  server.on('connection', (ws) => {
    accepted += 1;
    open.add(ws);
    ws.on('close', () => open.delete(ws));
    ws.on('error', () => {});
    for (const w of waiters.splice(0)) w();
  });

  return {
    url: 'ws://127.0.0.1:' + server.address().port + '/ws',
    accepted: () => accepted,
    // Resolves once `n` connections were accepted in all.
    async waitAccepted(n, ms = 10000) {
      const deadline = Date.now() + ms;
      while (accepted < n) {
        if (Date.now() > deadline) throw new Error('the relay saw ' + accepted + ' connections, not ' + n);
        await new Promise((r) => { waiters.push(r); setTimeout(r, 50); });
      }
    },
    dropAll() { for (const ws of open) ws.terminate(); },
    // Stops reading every open connection without closing it: no pong ever comes back,
    // while the kernel still acknowledges what the agent sends.
    freezeAll() { for (const ws of open) ws._socket.pause(); },
    async stop() {
      for (const ws of open) ws.terminate();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
