// The real agent executable, started as a user would (no arguments) on a private Xvfb or a
// given display, with every folder it writes to inside one scratch home, a stored relay
// pointing at the test relay (so no discovery runs), and the unattended password stored the
// way the agent stores it. The one launcher of the agent for every end-to-end test.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes, scryptSync } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { readUrlFile } from './url_file.mjs';

const repo = resolve(new URL('../../..', import.meta.url).pathname);
export const agentExe = process.env.QUELBRIN_AGENT_EXE || join(repo, 'build', 'quelbrin-agent');
const kAppDir = 'com.quelbrin.agent';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Where every thread of a process that seems stuck is: gdb's backtraces, or why there are none.
function threadStacks(pid) {
  const r = spawnSync('gdb', ['-p', String(pid), '-batch', '-nx', '-ex', 'thread apply all bt 12'],
    { encoding: 'utf8', timeout: 30000 });
  if (r.error) return `(no backtraces: ${r.error.message})`;
  return r.stdout.split('\n').filter((l) => /^(Thread|#)/.test(l)).join('\n');
}

// "<32 hex salt>:<128 hex hash>": scrypt N=2^14, r=8, p=1 over the raw salt bytes.
export function unattendedPasswordLine(password) {
  const salt = randomBytes(16);
  const hash = scryptSync(password, salt, 64, { N: 1 << 14, r: 8, p: 1, maxmem: 64 << 20 });
  return `${salt.toString('hex')}:${hash.toString('hex')}`;
}

// Xvfb picking its own display number; resolves once it accepts clients.
export async function startXvfb(size = '1280x720x24') {
  const child = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  }));
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const display = await new Promise((resolveDisplay, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb gave no display number: ' + err)), 15000);
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) { clearTimeout(timer); resolveDisplay(':' + out.trim()); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb ended (${code}): ${err}`)); });
  });
  return {
    display,
    pid: child.pid,
    async stop() { await stopChild(child, 3000); },
  };
}

// Children still running when this node process ends are killed with it, so a failed test
// leaves no agent, Xvfb or coturn behind in the namespace (an agent with its whole group).
const running = new Set();
const groups = new Set();
process.on('exit', () => {
  for (const c of running) c.kill('SIGKILL');
  for (const kill of groups) kill('SIGKILL');
});
export function track(child) {
  running.add(child);
  child.once('exit', () => running.delete(child));
  return child;
}

export async function stopChild(child, graceMs) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await gone;
  clearTimeout(timer);
}

// Options: relayUrl (the test relay's ws URL) or relay (the whole stored relay record, which
// wins), password (stored when given), encoder ("h264", "vp8", ...; null writes no stream
// prefs, so the agent's own defaults hold), display (an X display to run on, left alone),
// xvfb (a running startXvfb() to use; left running when the agent stops), screen (the size
// of the Xvfb started when neither is given), extraEnv, waitForPage (resolve only once the
// page bridge wrote its URL file, whose fields the result then carries: url, origin, port,
// token, cookieHeader, browserCookie).
export async function startAgent({ relayUrl = null, relay = null, password = null, encoder = 'h264', display = null,
  xvfb: givenXvfb = null, screen = '1280x720x24', extraEnv = {}, waitForPage = true }) {
  if (!existsSync(agentExe)) throw new Error(`no agent executable at ${agentExe} (build it first)`);
  const storedRelay = relay ?? { id: 'e2e', signaling: relayUrl, host: null, tlsInsecure: false };
  if (!storedRelay.signaling) throw new Error('startAgent: relayUrl or relay is needed');
  const home = mkdtempSync(join(tmpdir(), 'quelbrin-agent-'));
  for (const sub of ['cache', 'data', 'config', 'state', 'rt', 'programdata']) mkdirSync(join(home, sub));
  chmodSync(join(home, 'rt'), 0o700);
  const settingsDir = join(home, 'config', kAppDir);
  mkdirSync(settingsDir);
  writeFileSync(join(settingsDir, 'preferred-relay.json'), JSON.stringify(storedRelay, null, 2));
  if (encoder !== null) {
    writeFileSync(join(settingsDir, 'stream-prefs.json'),
      JSON.stringify({ imageQuality: 'balanced', preferredFps: 0, customBitrateKbps: 8000, encoder }, null, 2));
  }
  if (password !== null) writeFileSync(join(settingsDir, 'unattended-password'), unattendedPasswordLine(password), { mode: 0o600 });

  const xvfb = display !== null ? null : givenXvfb ?? await startXvfb(screen);
  const ownXvfb = display === null && givenXvfb === null;
  const env = {
    PATH: process.env.PATH,
    DISPLAY: display ?? xvfb.display,
    HOME: home,
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_RUNTIME_DIR: join(home, 'rt'),
    ProgramData: join(home, 'programdata'),
    QUELBRIN_LOG: 'debug',
    QUELBRIN_SKIP_RELAY_PICKER: '1',
    NO_AT_BRIDGE: '1',
    // A desktop session's UTF-8 locale: in the C locale GTK leaves WM_NAME off windows whose
    // titles it cannot convert, and xdotool finds windows by WM_NAME.
    LANG: 'C.UTF-8',
    ...extraEnv,
  };
  // A group of its own, so that the webview's helper processes end with it.
  const child = spawn(agentExe, [], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const killGroup = (signal) => { try { process.kill(-child.pid, signal); } catch { /* already gone */ } };
  groups.add(killGroup);
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((r) => child.once('exit', r));
  const logFile = join(home, 'programdata', 'Quelbrin', 'agent.log');
  const urlFile = join(home, 'rt', 'quelbrin-ui.url');
  const log = () => { try { return readFileSync(logFile, 'utf8'); } catch { return ''; } };
  const hasEnded = () => child.exitCode !== null || child.signalCode !== null;

  async function stop({ keepHome = false } = {}) {
    if (!hasEnded()) {
      killGroup('SIGTERM');
      const timer = setTimeout(() => killGroup('SIGKILL'), 8000);
      await exited;
      clearTimeout(timer);
    }
    killGroup('SIGKILL');
    groups.delete(killGroup);
    if (ownXvfb) await xvfb.stop();
    if (!keepHome) rmSync(home, { recursive: true, force: true });
  }

  let bridge = {};
  if (waitForPage) {
    const deadline = Date.now() + 20000;
    while (!existsSync(urlFile)) {
      if (Date.now() > deadline || hasEnded()) {
        const why = hasEnded() ? `ended with ${child.exitCode ?? child.signalCode}` : 'wrote no URL file in time';
        const text = log() + output;
        const stacks = hasEnded() ? '' : `\nits threads:\n${threadStacks(child.pid).slice(0, 12000)}`;
        await stop();
        throw new Error(`the agent ${why}; output:\n${text.slice(-6000)}${stacks}`);
      }
      await sleep(20);
    }
    bridge = { ...readUrlFile(urlFile), urlFileMode: statSync(urlFile).mode & 0o777 };
  }

  return {
    ...bridge,
    pid: child.pid,
    home,
    settingsDir,
    display: env.DISPLAY,
    xvfbPid: xvfb?.pid ?? null,
    // The agent's log file; what it wrote to stdout and stderr is output().
    log,
    output: () => output,
    exited: hasEnded,
    running: () => !hasEnded(),
    // Resolves with the log once `pattern` (a RegExp, a text or a test of the whole log) holds.
    async waitForLog(pattern, timeoutMs, what = String(pattern)) {
      const deadline = Date.now() + timeoutMs;
      const hit = (text) => (typeof pattern === 'function' ? pattern(text)
        : pattern instanceof RegExp ? pattern.test(text) : text.includes(pattern));
      for (;;) {
        const text = log();
        if (hit(text)) return text;
        if (Date.now() > deadline) throw new Error(`agent log never showed ${what}; log tail:\n${text.slice(-4000)}`);
        if (child.exitCode !== null) throw new Error(`agent ended (${child.exitCode}) before ${what}:\n${output.slice(-2000)}\n${text.slice(-3000)}`);
        await sleep(50);
      }
    },
    // The names of the agent's threads, sorted.
    threadNames() {
      try {
        return readdirSync(`/proc/${child.pid}/task`)
          .map((tid) => { try { return readFileSync(`/proc/${child.pid}/task/${tid}/comm`, 'utf8').trim(); } catch { return null; } })
          .filter((n) => n !== null).sort();
      } catch { return []; }
    },
    stop,
  };
}
