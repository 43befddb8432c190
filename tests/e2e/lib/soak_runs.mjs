// Soak and fault runs against the real agent process, shared by bench/soak.mjs (full counts,
// by hand) and tests/e2e/soak.test.mjs (small counts, in CI). Each run builds its own relay,
// agent and, where it needs one, Chromium viewer; each throws on the first broken promise and
// otherwise resolves with its figures. They run inside the private network namespace.
import { createHash, randomBytes } from 'node:crypto';
import { closeSync, existsSync, openSync, readdirSync, readFileSync, readlinkSync, ftruncateSync, writeSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSignalServer } from './signal_server.mjs';
import { startAgent } from './agent_proc.mjs';
import { launchViewer } from './viewer.mjs';
import { openAgentBridge, pickInFileDialog } from './agent_desktop.mjs';
import { kViewerAddress } from './netns.mjs';

const pageDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'webrtc-viewer');
const kPassword = 'soak-parola-7';
const kMiB = 1024 * 1024;
export const kMaxTransfer = 209715200;  // the agent's own limit per file
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const check = (ok, what) => { if (!ok) throw new Error(what); };
const sha256File = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
const countOf = (text, needle) => text.split(needle).length - 1;

// A socket's protocol and ends, from the process's view of its network tables.
function socketNames(pid) {
  const names = new Map();
  for (const proto of ['tcp', 'tcp6', 'udp', 'udp6', 'unix', 'netlink']) {
    let text = '';
    try { text = readFileSync(`/proc/${pid}/net/${proto}`, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 3) continue;
      if (proto === 'unix') names.set(f[6], `unix ${f[7] ?? ''}`);
      else if (proto === 'netlink') names.set(f[9], 'netlink');
      else names.set(f[9], `${proto} ${f[1]} ${f[2]} st ${f[3]}`);
    }
  }
  return names;
}

function fdTargets(pid) {
  let sockets = null;
  return readdirSync(`/proc/${pid}/fd`).map((fd) => {
    let target;
    try { target = readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { return '?'; }
    const inode = /^socket:\[(\d+)\]$/.exec(target)?.[1];
    if (!inode) return target;
    sockets ??= socketNames(pid);
    return sockets.get(inode) ?? target;
  });
}

// The agent's threads, open descriptors and memory, from /proc. `steady` leaves out GLib's
// worker pool ("pool-..."), whose idle threads end by themselves some seconds later.
export function procLevels(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [])[1]);
  const names = readdirSync(`/proc/${pid}/task`)
    .map((tid) => { try { return readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim(); } catch { return null; } })
    .filter((n) => n !== null);
  return {
    threads: names.length,
    steady: names.filter((n) => !n.startsWith('pool-')).length,
    fds: readdirSync(`/proc/${pid}/fd`).length,
    // What each descriptor is, for a message that names what grew.
    fdTargets: fdTargets(pid),
    rssKiB: field('VmRSS'),
    hwmKiB: field('VmHWM'),
  };
}

// Samples the agent's RSS every `ms` until stopped; resolves the peak in KiB.
function rssWatch(pid, ms = 200) {
  let peak = 0;
  let on = true;
  const loop = (async () => {
    while (on) {
      try { peak = Math.max(peak, procLevels(pid).rssKiB); } catch { return; /* the process is gone */ }
      await sleep(ms);
    }
  })();
  return { async stop() { on = false; await loop; return peak; } };
}

const unixFds = (levels) => levels.fdTargets.filter((t) => t.startsWith('unix')).length;
const otherFds = (levels) => levels.fds - unixFds(levels);

// The descriptor targets in `now` beyond those in `before`, each as often as it is new.
function newTargets(before, now) {
  const left = [...before];
  return now.filter((t) => { const i = left.indexOf(t); if (i < 0) return true; left.splice(i, 1); return false; });
}

// Waits up to `ms` for `levels()` to satisfy `ok`; gives the last levels either way.
async function settle(levels, ok, ms) {
  const deadline = Date.now() + ms;
  let now = levels();
  while (!ok(now) && Date.now() < deadline) { await sleep(200); now = levels(); }
  return now;
}


// A file of `size` random bytes written in pieces (or, `sparse`, only its length); its SHA-256.
function writeRandomFile(file, size, { sparse = false } = {}) {
  const fd = openSync(file, 'w');
  const hash = createHash('sha256');
  try {
    if (sparse) { ftruncateSync(fd, size); return null; }
    for (let left = size; left > 0;) {
      const piece = randomBytes(Math.min(left, 4 * kMiB));
      writeSync(fd, piece);
      hash.update(piece);
      left -= piece.length;
    }
  } finally {
    closeSync(fd);
  }
  return hash.digest('hex');
}

const transferId = () => randomBytes(16).toString('hex');
const increasing = (list) => list.every((v, i) => i === 0 || v > list[i - 1]);

// ---- a relay, an agent and a Chromium viewer ---------------------------------------------
async function startRig({ withBrowser = true, extraEnv = {} } = {}) {
  const rig = { closes: 0 };
  rig.stop = async () => {
    if (rig.ui) rig.ui.ws.close();
    if (rig.browser) await rig.browser.close().catch(() => {});
    if (rig.agent) await rig.agent.stop();
    if (rig.relay) await rig.relay.stop();
  };
  try {
    rig.relay = await startSignalServer({ pageDir, pageHost: kViewerAddress });
    rig.agent = await startAgent({ relayUrl: rig.relay.agentUrl, password: kPassword, extraEnv });
    await rig.agent.waitForLog('kayıtlı: device=', 30000, 'the registration');
    rig.ui = await openAgentBridge(rig.agent);
    if (withBrowser) rig.browser = await launchViewer(`http://${kViewerAddress}:${rig.relay.port}`);
  } catch (e) {
    await rig.stop();
    throw e;
  }
  rig.levels = () => procLevels(rig.agent.pid);
  rig.closeCount = () => countOf(rig.agent.log(), 'close: bitti');
  // A viewer page admitted and streaming, its channels open.
  rig.openViewer = async (viewerId, browser = rig.browser) => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(rig.relay.pageUrl(`?id=${viewerId}`));
    await page.evaluate((args) => window.viewer.connect(args), { password: kPassword });
    await page.waitForFunction(() => window.viewer.state.frames >= 10
      && ['input', 'input-move', 'files'].every((l) => window.viewer.state.channels[l]?.state === 'open'),
    null, { timeout: 60000, polling: 100 }).catch((e) => { throw new Error(`${viewerId}: no video or channels: ${e.message}`); });
    return { page, errors, viewerId };
  };
  // Hangs a viewer up and waits for the agent's session to close.
  rig.hangup = async (viewer) => {
    const closes = rig.closeCount();
    await viewer.page.evaluate(() => window.viewer.hangup());
    await rig.agent.waitForLog((t) => countOf(t, 'close: bitti') > closes, 20000, `${viewer.viewerId} closed`);
    await viewer.page.close();
  };
  // The page events "file-transfer" of one transfer id, in the order the page got them.
  rig.transferEvents = (id) => rig.ui.frames.filter((f) => f.event === 'file-transfer' && f.payload && f.payload.id === id)
    .map((f) => f.payload);
  return rig;
}

// A viewer that goes away without a hangup: its connection closes and its page is gone. (A
// viewer that only falls silent is noticed after 30 s of ICE silence, and that counts as a
// broken path: the next sessions are relay-only for 5 minutes, which this rig has no TURN for.)
async function vanish(viewer) {
  await viewer.page.evaluate(() => window.viewer.close());
  await viewer.page.close();
}

// A viewer whose browser is killed: every process of it stopped at once, then killed, so
// nothing of it says goodbye. The agent hears of it only through 30 s of silence.
function killBrowser(browser) {
  const pids = readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const read = (pid, what) => { try { return readFileSync(`/proc/${pid}/${what}`, 'utf8'); } catch { return ''; } };
  const parentOf = (pid) => Number(read(pid, 'stat').replace(/^.*\) /s, '').split(' ')[1]);
  const roots = pids.filter((pid) => read(pid, 'cmdline').split('\0').includes(`--user-data-dir=${browser.profile}`));
  const tree = new Set(roots.map(Number));
  for (let grew = true; grew;) {
    grew = false;
    for (const pid of pids.map(Number)) {
      if (!tree.has(pid) && tree.has(parentOf(pid))) { tree.add(pid); grew = true; }
    }
  }
  check(tree.size > 0, 'no process of the viewer\'s browser found');
  for (const signal of ['SIGSTOP', 'SIGKILL']) {
    for (const pid of tree) { try { process.kill(pid, signal); } catch { /* gone already */ } }
  }
}

const receiveFolder = (rig) => join(rig.agent.home, 'Downloads', 'Quelbrin');

// The viewer's file to the agent; checks the bytes on disk, the progress and the page's events.
async function fileToAgent(rig, viewer, size, name) {
  const id = transferId();
  const started = Date.now();
  const res = await viewer.page.evaluate((a) => window.viewer.sendGeneratedFile(a), { idHex: id, name, size });
  check(res.answer && res.answer.t === 'file_accept', `${name}: the agent answered ${JSON.stringify(res.answer)}`);
  let events;
  const deadline = Date.now() + 30000;
  do {
    await sleep(100);
    events = rig.transferEvents(id);
  } while (!events.some((e) => e.phase === 'received' || e.phase === 'error') && Date.now() < deadline);
  const ms = Date.now() - started;
  const done = events.find((e) => e.phase === 'received');
  check(done, `${name}: the page got no "received": ${JSON.stringify(events.map((e) => e.phase))}`);
  const phases = events.map((e) => e.phase);
  check(phases[0] === 'receiving' && phases.at(-1) === 'received' && phases.slice(1, -1).every((p) => p === 'progress'),
    `${name}: page events out of order: ${phases.join(',')}`);
  const pageProgress = events.filter((e) => e.phase === 'progress').map((e) => e.received);
  check(increasing(pageProgress) && pageProgress.at(-1) === size, `${name}: page progress ${pageProgress.slice(-5)}`);
  check(increasing(res.progress) && res.progress.at(-1) === size, `${name}: viewer progress ${res.progress.slice(-5)}`);
  const onDisk = sha256File(done.path);
  check(onDisk === res.sha256, `${name}: SHA-256 on disk ${onDisk} != sent ${res.sha256}`);
  return { ms, mbps: size / kMiB / (ms / 1000), path: done.path };
}

// The agent's file to the viewer, picked in its dialog; the viewer hashes it as it reads,
// at most `readMBps`. `vanishAfter`: the viewer's page closes once that many bytes came.
async function fileToViewer(rig, viewer, file, { size, sha, readMBps = 0, vanishAfter = null, vanishing = vanish, replyMs = 600000 }) {
  const callId = 5000 + Math.floor(Math.random() * 1e6);
  const from = await viewer.page.evaluate(() => window.viewer.state.received.files.length);
  rig.ui.ws.send(JSON.stringify({ id: callId, cmd: 'send_file_to_viewer', args: { viewerId: viewer.viewerId } }));
  await pickInFileDialog(rig.agent.display, file);
  const offerHandle = await viewer.page.waitForFunction((n) => window.viewer.state.received.files.slice(n)
    .map((m) => m.text && JSON.parse(m.text)).find((m) => m && m.t === 'file_offer'), from, { timeout: 30000, polling: 50 });
  const offer = await offerHandle.jsonValue();
  check(offer.size === size, `offer size ${offer.size} != ${size}`);
  await viewer.page.evaluate(([id, rate]) => window.viewer.sinkFile(id, rate), [offer.id, readMBps]);
  const started = Date.now();
  await viewer.page.evaluate((m) => window.viewer.sendText('files', m), JSON.stringify({ t: 'file_accept', id: offer.id }));
  if (vanishAfter !== null) {
    await viewer.page.waitForFunction(([id, n]) => (window.viewer.sinkState(id)?.bytes ?? 0) >= n, [offer.id, vanishAfter],
      { timeout: 60000, polling: 20 });
    const closes = rig.closeCount();
    await vanishing(viewer);
    const reply = await rig.ui.next((m) => m.id === callId, replyMs);
    await rig.agent.waitForLog((t) => countOf(t, 'close: bitti') > closes, 60000, `${viewer.viewerId} closed after it vanished`);
    return { offer, reply, events: rig.transferEvents(offer.id) };
  }
  const reply = await rig.ui.next((m) => m.id === callId, replyMs);
  check(reply.ok === true, `send_file_to_viewer: ${JSON.stringify(reply)}`);
  const sentMs = Date.now() - started;
  await viewer.page.waitForFunction(([n, id]) => window.viewer.state.received.files.slice(n)
    .some((m) => m.text && JSON.parse(m.text).t === 'file_done' && JSON.parse(m.text).id === id), [from, offer.id],
  { timeout: replyMs, polling: 100 });
  const readMs = Date.now() - started;
  const sink = await viewer.page.evaluate((id) => window.viewer.sinkState(id), offer.id);
  check(sink.bytes === size && sink.outOfOrder.length === 0, `viewer sink ${JSON.stringify(sink)}`);
  const digest = await viewer.page.evaluate((id) => window.viewer.sinkDigest(id), offer.id);
  check(digest === sha, `SHA-256 at the viewer ${digest} != the agent's file ${sha}`);
  const phases = rig.transferEvents(offer.id).map((e) => e.phase);
  check(phases[0] === 'sending' && phases.at(-1) === 'sent' && phases.slice(1, -1).every((p) => p === 'progress'),
    `page events out of order: ${phases.join(',')}`);
  const progress = rig.transferEvents(offer.id).filter((e) => e.phase === 'progress').map((e) => e.received);
  check(increasing(progress) && progress.at(-1) === size, `page progress ${progress.slice(-5)}`);
  return { sentMs, readMs, sendMBps: size / kMiB / (sentMs / 1000), readMBps: size / kMiB / (readMs / 1000) };
}

// ---- 1. the relay restarted again and again ------------------------------------------------
// The agent's own schedule: the k-th wait (from 1) is 2^(k-1) s, at most 30 s, never set back.
export const reconnectDelay = (k) => Math.min(2 ** (k - 1), 30);

export async function runRestarts({ count, log = () => {}, rssBoundKiB = 16 * 1024, slack = 2 }) {
  let relay = await startSignalServer({ listenHost: '127.0.0.1' });
  const port = relay.port;
  const agent = await startAgent({ relayUrl: relay.agentUrl });
  let ui = null;
  const out = { count, gaps: [], levels: [] };
  try {
    await agent.waitForLog('kayıtlı: device=', 30000, 'the first registration');
    ui = await openAgentBridge(agent);
    const started = Date.now();
    let base = null;
    for (let k = 1; k <= count; k++) {
      // The connection k is registered. Each registration starts the update check, whose
      // sockets and threads stay a while: the level is what remains once they are gone.
      const levels = await settle(() => procLevels(agent.pid),
        (l) => !base || (l.steady <= base.steady && l.fds <= base.fds), 10000);
      out.levels.push(levels);
      // The first minute carries start-up work (the window's web process, the first update
      // check): the base is the first level after it.
      if (!base && Date.now() - started >= 60000) base = levels;
      const ends = countOf(agent.log(), 'signaling oturumu bitti');
      const stoppedAt = Date.now();
      await relay.stop();
      relay = await startSignalServer({ listenHost: '127.0.0.1', port });
      await agent.waitForLog((t) => countOf(t, 'signaling oturumu bitti') > ends, 10000, `the end of connection ${k}`);
      const delay = reconnectDelay(k);
      await relay.waitFor((from, m) => from === 'agent' && m.type === 'register', delay * 1000 + 30000, `registration ${k + 1}`);
      const gapMs = relay.agentConnections[0].openedAt - stoppedAt;
      check(gapMs >= delay * 1000 - 100, `restart ${k}: reconnected after ${gapMs} ms, before the ${delay} s wait`);
      check(relay.agentConnections.length === 1, `restart ${k}: ${relay.agentConnections.length} connections`);
      // The wait the agent itself announced to its window.
      const said = ui.frames.filter((f) => f.event === 'agent-status' && f.payload.connection === 'reconnecting');
      const detail = said.at(-1)?.payload.detail ?? '';
      check(detail.startsWith(`${delay} sn sonra yeniden…`), `restart ${k}: the status said "${detail}"`);
      check(said.length === k, `restart ${k}: ${said.length} reconnecting statuses`);
      await agent.waitForLog((t) => countOf(t, 'kayıtlı: device=') > k, 10000, `registration ${k + 1} in the log`);
      out.gaps.push({ k, delay, gapMs });
      log(`restart ${k}/${count}: wait ${delay} s, back after ${gapMs} ms; threads ${levels.steady} (+${levels.threads - levels.steady} pool) fds ${levels.fds} `
        + `rss ${(levels.rssKiB / 1024).toFixed(1)} MiB`);
    }
    out.levels.push(await settle(() => procLevels(agent.pid),
      (l) => !base || (l.steady <= base.steady && l.fds <= base.fds), 30000));
    const last = out.levels.at(-1);
    check(base, 'the run ended within its first minute: no base level to compare with');
    // The bound: after the last restart, at most the level of the base, with
    // room for `slack` threads and descriptors still closing and `rssBoundKiB` of heap.
    const after = out.levels.slice(out.levels.indexOf(base));
    out.maxAbove = {
      threads: Math.max(...after.map((l) => l.steady - base.steady)),
      fds: Math.max(...after.map((l) => l.fds - base.fds)),
      rssKiB: Math.max(...after.map((l) => l.rssKiB - base.rssKiB)),
    };
    check(last.steady <= base.steady + slack && last.fds <= base.fds + slack && last.rssKiB <= base.rssKiB + rssBoundKiB,
      `after the last restart: ${JSON.stringify(last)}, the base: ${JSON.stringify(base)}`);
    out.registrations = countOf(agent.log(), 'kayıtlı: device=');
    check(out.registrations === count + 1, `${out.registrations} registrations for ${count} restarts`);
    out.seconds = (Date.now() - started) / 1000;
    out.base = base;
    out.maxLateMs = Math.max(...out.gaps.map((g) => g.gapMs - g.delay * 1000));
    return out;
  } finally {
    if (ui) ui.ws.close();
    await agent.stop();
    await relay.stop();
  }
}

// ---- 6. the server failing in the middle of a connection ----------------------------------
export const kFaultModes = ['close', 'reset', 'garbage', 'midframe'];

export async function runFaults({ modes = kFaultModes, log = () => {} } = {}) {
  const relay = await startSignalServer({ listenHost: '127.0.0.1' });
  const agent = await startAgent({ relayUrl: relay.agentUrl });
  let ui = null;
  const out = [];
  try {
    await agent.waitForLog('kayıtlı: device=', 30000, 'the first registration');
    ui = await openAgentBridge(agent);
    const ticket = (subject) => ui.call('create_support_ticket', { subject, description: 'soak', priority: 'normal' });
    for (const [i, mode] of modes.entries()) {
      const k = i + 1;
      const ends = countOf(agent.log(), 'signaling oturumu bitti');
      const before = (await ticket(`önce ${mode}`));
      check(before.ok, `a ticket before ${mode}: ${JSON.stringify(before)}`);
      await relay.waitFor((from, m) => from === 'agent' && m.type === 'support_ticket' && m.subject === `önce ${mode}`,
        10000, `the ticket before ${mode}`);
      const cutAt = Date.now();
      const connections = relay.agentConnections.length;
      relay.faultAgent(mode);
      const text = await agent.waitForLog((t) => countOf(t, 'signaling oturumu bitti') > ends, 20000, `the end after ${mode}`);
      const end = text.split('signaling oturumu bitti: ').at(-1).split('\n')[0];
      // While the agent waits, there is no connection to queue to: the window hears so.
      const during = await ticket(`arada ${mode}`);
      check(!during.ok, `a ticket while the connection is down was taken: ${JSON.stringify(during)}`);
      const delay = reconnectDelay(k);
      await relay.waitFor((from, m) => from === 'agent' && m.type === 'register' && relay.agentConnections.length > connections,
        delay * 1000 + 30000, `the registration after ${mode}`, { past: false });
      const gapMs = relay.agentConnections.at(-1).openedAt - cutAt;
      check(gapMs >= delay * 1000 - 100, `${mode}: reconnected after ${gapMs} ms, before the ${delay} s wait`);
      await agent.waitForLog((t) => countOf(t, 'kayıtlı: device=') > k, 10000, `registration ${k + 1} in the log`);
      const after = await ticket(`sonra ${mode}`);
      check(after.ok, `a ticket after ${mode}: ${JSON.stringify(after)}`);
      await relay.waitFor((from, m) => from === 'agent' && m.type === 'support_ticket' && m.subject === `sonra ${mode}`,
        10000, `the ticket after ${mode}`);
      check(!relay.records.some((r) => r.from === 'agent' && r.msg.subject === `arada ${mode}`),
        `the refused ticket of ${mode} was sent after all`);
      out.push({ mode, end, delay, gapMs, refused: during.error });
      log(`fault ${mode}: "${end}", refused while down: "${during.error}", back after ${gapMs} ms (wait ${delay} s)`);
    }
    const torn = relay.records.filter((r) => r.from === 'agent' && r.msg.type === '<not json>');
    check(torn.length === 0, `frames from the agent that are not JSON: ${JSON.stringify(torn)}`);
    check(agent.exited() === false, 'the agent ended');
    return out;
  } finally {
    if (ui) ui.ws.close();
    await agent.stop();
    await relay.stop();
  }
}

// ---- 2. sessions one after another ---------------------------------------------------------
// Unix sockets are bounded apart: the agent's file dialog keeps a few connections of its own
// (unix stream sockets to services outside the agent) that some of its openings make. Two runs
// of 20 sessions both ended four above the first session's count, one by the sixth session,
// the other by the last; without the dialog, sessions leave none. `unixSlack` is room for
// them. Every other kind of descriptor keeps to the warm level.
export async function runSessions({ count, warmup, fileBytes = kMiB, log = () => {}, rssBoundKiB = 32 * 1024, slack = 2,
  unixSlack = 5 }) {
  const rig = await startRig();
  const out = { count, warmup, levels: [] };
  try {
    const outFile = join(rig.agent.home, 'oturum-dosyasi.bin');
    const outSha = writeRandomFile(outFile, 256 * 1024 + 7);
    out.idle = rig.levels();
    const started = Date.now();
    let warm = null;
    for (let i = 1; i <= count; i++) {
      const viewer = await rig.openViewer(`viewer-s${i}`);
      const text = `pano ${i} ğüşiöç `.repeat(50);
      const send = (m) => viewer.page.evaluate((t) => window.viewer.sendText('input', t), JSON.stringify(m));
      await send({ t: 'clip_set', text });
      let got = null;
      for (let n = 0; n < 30 && got !== text; n++) {
        const before = await viewer.page.evaluate(() => window.viewer.state.received.input.length);
        await send({ t: 'clip_get' });
        const h = await viewer.page.waitForFunction((b) => window.viewer.state.received.input.slice(b)
          .map((m) => m.text && JSON.parse(m.text)).find((m) => m && m.t === 'clip'), before, { timeout: 10000, polling: 50 });
        got = (await h.jsonValue()).text;
        if (got !== text) await sleep(200);
      }
      check(got === text, `session ${i}: the clipboard came back as ${JSON.stringify(got).slice(0, 80)}`);
      await fileToAgent(rig, viewer, fileBytes, `oturum-${i}.bin`);
      await fileToViewer(rig, viewer, outFile, { size: 256 * 1024 + 7, sha: outSha });
      check(viewer.errors.length === 0, `session ${i}: page errors ${viewer.errors}`);
      await rig.hangup(viewer);
      // The session's threads end a moment after its close; later ones get up to 20 s to
      // come down to the warm level.
      await sleep(2000);
      const levels = await settle(rig.levels, (l) => !warm || (l.steady <= warm.steady && otherFds(l) <= otherFds(warm)), 20000);
      out.levels.push(levels);
      if (i === warmup) warm = levels;
      log(`session ${i}/${count}: threads ${levels.steady} (+${levels.threads - levels.steady} pool) fds ${levels.fds} (${unixFds(levels)} unix) rss ${(levels.rssKiB / 1024).toFixed(1)} MiB`);
    }
    out.seconds = (Date.now() - started) / 1000;
    out.warm = warm;
    out.last = out.levels.at(-1);
    // The bound: after the last session, at most the level after the warm-up, with room for
    // `slack` threads and descriptors still closing and `rssBoundKiB` of heap.
    const { last } = out;
    check(last.steady <= warm.steady + slack, `after ${count} sessions: ${last.steady} threads, ${warm.steady} after the warm-up`);
    check(otherFds(last) <= otherFds(warm) + slack && unixFds(last) <= unixFds(warm) + unixSlack,
      `after ${count} sessions: ${last.fds} descriptors (${unixFds(last)} unix sockets), ${warm.fds} (${unixFds(warm)}) after the warm-up; `
      + `new: ${JSON.stringify(newTargets(warm.fdTargets, last.fdTargets))}`);
    check(last.rssKiB <= warm.rssKiB + rssBoundKiB, `after ${count} sessions: RSS ${last.rssKiB} KiB, ${warm.rssKiB} KiB after the warm-up`);
    out.hwmKiB = rig.levels().hwmKiB;
    return out;
  } finally {
    await rig.stop();
  }
}

// ---- 3. one large file each way, the viewer reading slowly ---------------------------------
export async function runTransfer({ bytes, readMBps, log = () => {} }) {
  const rig = await startRig();
  const out = { bytes, readMBps };
  let watch = null;
  try {
    const viewer = await rig.openViewer('viewer-big');
    out.before = rig.levels();
    // A watch still running would keep this process alive after a failed step.
    watch = rssWatch(rig.agent.pid);
    const inbound = await fileToAgent(rig, viewer, bytes, 'büyük-gelen.bin');
    out.in = { ...inbound, peakRssKiB: await watch.stop() };
    log(`viewer → agent ${bytes} bytes: ${(inbound.ms / 1000).toFixed(1)} s, ${inbound.mbps.toFixed(1)} MiB/s, `
      + `peak RSS ${(out.in.peakRssKiB / 1024).toFixed(1)} MiB`);
    const outFile = join(rig.agent.home, 'buyuk giden.bin');
    const sha = writeRandomFile(outFile, bytes);
    watch = rssWatch(rig.agent.pid);
    const outbound = await fileToViewer(rig, viewer, outFile, { size: bytes, sha, readMBps });
    out.out = { ...outbound, peakRssKiB: await watch.stop() };
    log(`agent → viewer ${bytes} bytes: sent in ${(outbound.sentMs / 1000).toFixed(1)} s (${outbound.sendMBps.toFixed(1)} MiB/s), `
      + `read in ${(outbound.readMs / 1000).toFixed(1)} s (${outbound.readMBps.toFixed(1)} MiB/s), peak RSS ${(out.out.peakRssKiB / 1024).toFixed(1)} MiB`);

    // Above the agent's limit, both ways: a clear refusal, and the session goes on.
    const id = transferId();
    const refused = await viewer.page.evaluate((a) => window.viewer.sendGeneratedFile(a), { idHex: id, name: 'gb.bin', size: 1024 * kMiB });
    check(refused.answer && refused.answer.t === 'file_reject' && refused.answer.reason === 'too_large',
      `a 1 GiB offer: ${JSON.stringify(refused.answer)}`);
    const gbFile = join(rig.agent.home, 'gb.bin');
    writeRandomFile(gbFile, 1024 * kMiB, { sparse: true });
    rig.ui.ws.send(JSON.stringify({ id: 777, cmd: 'send_file_to_viewer', args: { viewerId: viewer.viewerId } }));
    await pickInFileDialog(rig.agent.display, gbFile);
    const reply = await rig.ui.next((m) => m.id === 777, 30000);
    check(reply.ok === false && /200 MB/.test(reply.error), `sending 1 GiB: ${JSON.stringify(reply)}`);
    out.oversize = { in: refused.answer.reason, out: reply.error };
    await fileToAgent(rig, viewer, kMiB, 'sonraki.bin');
    await rig.hangup(viewer);
    out.after = rig.levels();
    return out;
  } finally {
    if (watch) await watch.stop();
    await rig.stop();
  }
}

// ---- 4. the viewer vanishing mid-transfer, each way ----------------------------------------
export async function runVanish({ bytes, directions = ['in', 'out'], log = () => {} }) {
  const rig = await startRig();
  const out = {};
  try {
    let viewer;
    if (directions.includes('in')) {
      // Viewer → agent: the page closes after part of the file.
      viewer = await rig.openViewer('viewer-v1');
      const id = transferId();
      const closes = rig.closeCount();
      await viewer.page.evaluate((a) => window.viewer.sendGeneratedFile(a),
        { idHex: id, name: 'yarım.bin', size: bytes, stopAfter: Math.floor(bytes / 3) });
      await rig.agent.waitForLog(() => rig.transferEvents(id).some((e) => e.phase === 'progress'), 20000,
        'the partial file in progress');
      const partial = rig.transferEvents(id).find((e) => e.phase === 'receiving').path;
      check(existsSync(partial), 'the partial file exists while the transfer runs');
      await vanish(viewer);
      await rig.agent.waitForLog((t) => countOf(t, 'close: bitti') > closes, 60000, 'the session closed after the viewer vanished');
      check(!existsSync(partial), `the partial file ${partial} is still there`);
      const left = readdirSync(receiveFolder(rig));
      check(left.length === 0, `files left in the receive folder: ${left}`);
      const phases = rig.transferEvents(id).map((e) => e.phase);
      check(['aborted', 'error'].includes(phases.at(-1)), `the page's events of the vanished upload: ${phases.join(',')}`);
      out.in = { lastPhase: phases.at(-1) };
      viewer = await rig.openViewer('viewer-v2');
      await fileToAgent(rig, viewer, kMiB, 'sonra.bin');
      log(`viewer → agent vanished: partial file removed, page told "${phases.at(-1)}", next transfer fine`);
    }
    if (directions.includes('out')) await vanishMidDownload(rig, viewer ?? await rig.openViewer('viewer-v2'), bytes, out, log);
    if (directions.includes('killed')) await killedMidDownload(rig, bytes, out, log);
    return out;
  } catch (e) {
    e.message += `\nagent log tail:\n${rig.agent.log().slice(-6000)}`;
    throw e;
  } finally {
    await rig.stop();
  }
}

async function vanishMidDownload(rig, viewer, bytes, out, log) {
  // Agent → viewer: the viewer, reading slowly, closes once the first bytes came.
  const file = join(rig.agent.home, 'kesik giden.bin');
  writeRandomFile(file, bytes);
  const gone = await fileToViewer(rig, viewer, file, { size: bytes, sha: null, readMBps: 5, vanishAfter: 1 });
  check(gone.reply.ok === false, `the send to a vanished viewer was reported as done: ${JSON.stringify(gone.reply)}`);
  const outPhases = gone.events.map((e) => e.phase);
  check(outPhases.at(-1) === 'error' && !outPhases.includes('sent'), `the page's events of the vanished download: ${outPhases.join(',')}`);
  out.out = { reply: gone.reply.error, lastPhase: outPhases.at(-1) };
  viewer = await rig.openViewer('viewer-v3');
  // A name of plain letters: xdotool types letters outside the keymap through a remapped
  // key, which the dialog misses now and then, and this step is about the next session.
  const small = join(rig.agent.home, 'kucuk.bin');
  await fileToViewer(rig, viewer, small, { size: 64 * 1024, sha: writeRandomFile(small, 64 * 1024) });
  await rig.hangup(viewer);
  log(`agent → viewer vanished: reply "${gone.reply.error}", page told "${outPhases.at(-1)}", next transfer fine`);
}

// Agent → viewer, the viewer's browser killed with SCTP's send buffer full: the session's
// close ends all the same. The last step of a rig: the path counts as broken afterwards.
async function killedMidDownload(rig, bytes, out, log) {
  const browser = await launchViewer(`http://${kViewerAddress}:${rig.relay.port}`);
  try {
    const viewer = await rig.openViewer('viewer-k1', browser);
    const file = join(rig.agent.home, 'kesik giden 2.bin');
    writeRandomFile(file, bytes);
    const gone = await fileToViewer(rig, viewer, file, { size: bytes, sha: null, readMBps: 5, vanishAfter: 1,
      vanishing: () => killBrowser(browser) });
    check(gone.reply.ok === false, `the send to a killed viewer was reported as done: ${JSON.stringify(gone.reply)}`);
    const phases = gone.events.map((e) => e.phase);
    check(phases.at(-1) === 'error' && !phases.includes('sent'), `the page's events of the killed download: ${phases.join(',')}`);
    out.killed = { reply: gone.reply.error, lastPhase: phases.at(-1) };
    log(`agent → viewer killed: reply "${gone.reply.error}", page told "${phases.at(-1)}", the close ended`);
  } finally {
    await browser.close().catch(() => {});
  }
}
