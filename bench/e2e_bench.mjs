#!/usr/bin/env node
// End-to-end benchmark, run by hand as root (never from CTest):
//   node bench/e2e_bench.mjs [--seconds 60] [--codec h264]
// The agent streams a 1920x1080 Xvfb on which a Chromium window draws a moving pattern and
// the time of each frame in blocks; the viewer (headless Chromium) reads the time back from
// every decoded frame. Prints fps at the viewer, glass-to-glass latency (median, p95), the
// agent's CPU per frame and its memory over time, as text and as one JSON line.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const e2e = join(here, '..', 'tests', 'e2e');
const lib = (name) => import(join(e2e, 'lib', name));
const { insideTestNamespace, runInNamespace, kViewerAddress } = await lib('netns.mjs');

const arg = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
};
const seconds = Number(arg('seconds', '60'));
const codec = arg('codec', 'h264');
const kWarmupMs = 5000;
const kSampleMs = 5000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

if (!insideTestNamespace()) {
  const run = await runInNamespace([process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)]);
  if (run.refused) { console.error(`e2e bench: ${run.refused}`); process.exit(2); }
  process.exit(run.code);
}

const { startSignalServer } = await lib('signal_server.mjs');
const { startAgent } = await lib('agent_proc.mjs');
const { launchViewer } = await lib('viewer.mjs');
const require = createRequire(join(e2e, 'package.json'));
const { chromium } = require('playwright-core');

const clockTicks = 100;  // USER_HZ on Linux
const cpuSeconds = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / clockTicks;  // utime + stime
};
const rssMiB = (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];

const pageDir = join(e2e, 'webrtc-viewer');
const relay = await startSignalServer({ pageDir, pageHost: kViewerAddress });
const agent = await startAgent({ relayUrl: relay.agentUrl, password: 'bench-parola', encoder: codec, screen: '1920x1080x24' });
const cleanups = [() => relay.stop(), () => agent.stop()];
let exitCode = 0;
try {
  await agent.waitForLog('kayıtlı: device=', 30000, 'the registration');
  // The agent's own window maps first, so that the pattern window stacks above it.
  await agent.waitForLog('sayfa bağlandı', 30000, 'the agent window');

  // The pattern window on the agent's desktop, as a local user's application: an app window
  // in kiosk mode, so that its content starts at the desktop's top left corner.
  const profile = mkdtempSync(join(tmpdir(), 'quelbrin-pattern-'));
  const pattern = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: false, viewport: null,
    env: { ...process.env, DISPLAY: agent.display },
    args: ['--no-sandbox', '--disable-gpu', '--kiosk', `--app=http://127.0.0.1:${relay.port}/pattern.html`,
      '--window-position=0,0', '--window-size=1920,1080', '--no-first-run', '--disable-background-networking',
      '--disable-component-update'],
  });
  cleanups.unshift(async () => { await pattern.close(); rmSync(profile, { recursive: true, force: true }); });

  const viewer = await launchViewer(`http://${kViewerAddress}:${relay.port}`);
  cleanups.unshift(() => viewer.close());
  const page = await viewer.context.newPage();
  await page.goto(relay.pageUrl('?id=bench'));
  await page.evaluate(() => window.viewer.connect({ password: 'bench-parola', stamps: true }));
  await page.waitForFunction(() => window.viewer.state.frames > 0 || window.viewer.state.hangup, null, { timeout: 60000 });
  if ((await page.evaluate(() => window.viewer.state.hangup))) {
    throw new Error('the agent hung up instead of streaming:\n' + agent.log().slice(-1500));
  }
  await sleep(kWarmupMs);

  const start = { t: Date.now(), cpu: cpuSeconds(agent.pid), frames: await page.evaluate(() => window.viewer.state.frames),
    stamps: await page.evaluate(() => window.viewer.state.stamps.length) };
  const memory = [{ s: 0, mib: Math.round(rssMiB(agent.pid) * 10) / 10 }];
  while (Date.now() - start.t < seconds * 1000) {
    await sleep(kSampleMs);
    memory.push({ s: Math.round((Date.now() - start.t) / 1000), mib: Math.round(rssMiB(agent.pid) * 10) / 10 });
  }
  const end = { t: Date.now(), cpu: cpuSeconds(agent.pid), frames: await page.evaluate(() => window.viewer.state.frames) };
  const size = await page.evaluate(() => ({ width: window.viewer.state.width, height: window.viewer.state.height }));
  const stamps = (await page.evaluate((from) => window.viewer.state.stamps.slice(from), start.stamps));
  const latencies = stamps.map((s) => (s.shown - s.sent + (1 << 24)) % (1 << 24)).filter((ms) => ms < 10000).sort((a, b) => a - b);
  const frames = end.frames - start.frames;
  const elapsed = (end.t - start.t) / 1000;
  const result = {
    codec,
    stream: size,
    seconds: Math.round(elapsed),
    viewerFps: Math.round((frames / elapsed) * 10) / 10,
    framesRead: latencies.length,
    latencyMs: latencies.length ? { median: pct(latencies, 0.5), p95: pct(latencies, 0.95) } : null,
    agentCpuMsPerFrame: frames ? Math.round(((end.cpu - start.cpu) * 1000 / frames) * 100) / 100 : null,
    agentCpuPercent: Math.round(((end.cpu - start.cpu) / elapsed) * 1000) / 10,
    agentRssMiB: memory,
  };
  console.log(`stream ${size.width}x${size.height} ${codec}, ${result.seconds} s measured`);
  console.log(`viewer fps: ${result.viewerFps}`);
  console.log(`glass-to-glass: median ${result.latencyMs?.median} ms, p95 ${result.latencyMs?.p95} ms (${latencies.length} frames read)`);
  console.log(`agent CPU: ${result.agentCpuMsPerFrame} ms per frame (${result.agentCpuPercent} % of one core)`);
  console.log(`agent RSS (MiB): ${memory.map((m) => `${m.s}s=${m.mib}`).join(' ')}`);
  console.log(JSON.stringify(result));
} catch (e) {
  console.error(`e2e bench failed: ${e.message}`);
  exitCode = 1;
} finally {
  for (const c of cleanups) await c().catch(() => {});
}
process.exit(exitCode);
