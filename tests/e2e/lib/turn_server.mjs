// Debian's coturn on one test address, long-term credentials, no TLS, no database, no
// files outside a scratch folder.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { stopChild, track } from './agent_proc.mjs';

export const turnserverPath = process.env.QUELBRIN_TURNSERVER || 'turnserver';

export async function startTurnServer({ address, port = 3478, user = 'e2e', password = 'p@ss/w+rd' }) {
  const dir = mkdtempSync(join(tmpdir(), 'quelbrin-turn-'));
  const args = [
    '-n', '--no-cli', '--no-tls', '--no-dtls', '--fingerprint', '--lt-cred-mech',
    '--realm', 'quelbrin.test', '--user', `${user}:${password}`,
    '--listening-ip', address, '--relay-ip', address, '--listening-port', String(port),
    '--min-port', '49160', '--max-port', '49300',
    '--pidfile', join(dir, 'turn.pid'), '--userdb', join(dir, 'turn.db'), '--log-file', 'stdout', '--simple-log',
  ];
  const child = track(spawn(turnserverPath, args, { stdio: ['ignore', 'pipe', 'pipe'] }));
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  // Ready once its TCP listener answers.
  const deadline = Date.now() + 10000;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = createConnection({ host: address, port }, () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) break;
    if (Date.now() > deadline || child.exitCode !== null) {
      child.kill('SIGKILL');
      throw new Error('coturn did not start:\n' + output.slice(-2000));
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    address,
    port,
    url: `turn:${address}:${port}?transport=udp`,
    user,
    password,
    output: () => output,
    async stop() {
      await stopChild(child, 3000);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
