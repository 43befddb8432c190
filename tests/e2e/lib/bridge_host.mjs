// Starts tests/tools/bridge_host (the page bridge with a scripted command handler) in a
// private XDG_RUNTIME_DIR and waits for the page URL it writes there.
import { spawn } from 'node:child_process';
import { mkdtempSync, existsSync, statSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readUrlFile } from './url_file.mjs';

export async function startBridgeHost() {
  const exe = process.env.QUELBRIN_BRIDGE_HOST;
  if (!exe) throw new Error('QUELBRIN_BRIDGE_HOST is not set (run through ctest)');
  const runtimeDir = mkdtempSync(join(tmpdir(), 'quelbrin-e2e-'));
  const urlFile = join(runtimeDir, 'quelbrin-ui.url');
  const child = spawn(exe, [], {
    env: { ...process.env, XDG_RUNTIME_DIR: runtimeDir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  child.stdout.on('data', () => {});
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const deadline = Date.now() + 10000;
  while (!existsSync(urlFile)) {
    if (Date.now() > deadline || child.exitCode !== null) {
      child.kill('SIGKILL');
      throw new Error('bridge_host wrote no URL file; log:\n' + log);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    ...readUrlFile(urlFile),
    urlFile,
    urlFileMode: statSync(urlFile).mode & 0o777,
    log: () => log,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      const result = await exited;
      rmSync(runtimeDir, { recursive: true, force: true });
      return result;
    },
    urlFileExists: () => existsSync(urlFile),
  };
}
