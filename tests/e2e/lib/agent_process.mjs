// Starts the real agent as a user would (no arguments) on a given X display, with every
// folder it writes to inside a private home, and waits for the page URL it writes to
// $XDG_RUNTIME_DIR. The stored relay, on loopback, keeps it from discovery and from any
// outside address.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, writeFileSync, readFileSync, existsSync, statSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readUrlFile } from './url_file.mjs';

const readOr = (file, fallback) => { try { return readFileSync(file, 'utf8'); } catch { return fallback; } };

export async function startAgent({ display, relay }) {
  const exe = process.env.QUELBRIN_AGENT_EXE;
  if (!exe) throw new Error('QUELBRIN_AGENT_EXE is not set (run through ctest)');
  const home = mkdtempSync(join(tmpdir(), 'quelbrin-agent-e2e-'));
  const dir = (sub) => join(home, sub);
  for (const sub of ['cache', 'data', 'config', 'state', 'rt', 'programdata']) mkdirSync(dir(sub));
  chmodSync(dir('rt'), 0o700);
  const settingsDir = join(dir('config'), 'com.quelbrin.agent');
  mkdirSync(settingsDir);
  writeFileSync(join(settingsDir, 'preferred-relay.json'), JSON.stringify(relay, null, 2));

  const child = spawn(exe, [], {
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_CACHE_HOME: dir('cache'),
      XDG_DATA_HOME: dir('data'),
      XDG_CONFIG_HOME: dir('config'),
      XDG_STATE_HOME: dir('state'),
      XDG_RUNTIME_DIR: dir('rt'),
      ProgramData: dir('programdata'),
      QUELBRIN_LOG: 'debug',
    },
    // A group of its own, so that the webview's helper processes end with it.
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const logFile = join(dir('programdata'), 'Quelbrin', 'agent.log');
  const urlFile = join(dir('rt'), 'quelbrin-ui.url');

  const killGroup = (signal) => { try { process.kill(-child.pid, signal); } catch { /* already gone */ } };
  async function stop() {
    if (child.exitCode === null && child.signalCode === null) {
      killGroup('SIGTERM');
      const timer = setTimeout(() => killGroup('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    killGroup('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }

  const deadline = Date.now() + 20000;
  while (!existsSync(urlFile)) {
    if (Date.now() > deadline || child.exitCode !== null) {
      const why = child.exitCode !== null ? 'ended with ' + child.exitCode : 'wrote no URL file in time';
      const log = readOr(logFile, '') + output;
      await stop();
      throw new Error('the agent ' + why + '; output:\n' + log);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    ...readUrlFile(urlFile),
    urlFileMode: statSync(urlFile).mode & 0o777,
    settingsDir,
    log: () => readOr(logFile, '') + output,
    running: () => child.exitCode === null && child.signalCode === null,
    stop,
  };
}
