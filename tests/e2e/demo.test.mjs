// The one-machine demonstration (scripts/demo.sh runs lib/demo.mjs) on a private Xvfb, inside
// a private network namespace: its check run streams the display to the demo page and ends,
// Ctrl+C ends it, and the page's controls move the pointer and set the clipboard.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startXvfb } from './lib/agent_proc.mjs';
import { startDemo, consentAsTheWindow, waitForFrames, usableAddress } from './lib/demo.mjs';
import { inTestNamespace } from './lib/netns.mjs';

const demoScript = join(dirname(fileURLToPath(import.meta.url)), 'lib', 'demo.mjs');
const kScreen = { width: 1280, height: 720 };

// Runs lib/demo.mjs on `display`; `onLine` sees each line it prints.
function runDemo(display, args, onLine = () => {}) {
  const child = spawn(process.execPath, [demoScript, ...args], {
    env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let pending = '';
  child.stdout.on('data', (d) => {
    output += d;
    pending += d;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const l of lines) onLine(l, child);
  });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited, output: () => output };
}

// What the demo said it started is gone: the agent's process group and every Chromium
// process of its profile (a killed helper may take a moment to be reaped by init).
async function assertNothingLeft(output) {
  const agentPid = Number(/agent pid (\d+)/.exec(output)?.[1]);
  const profile = /chromium profile (\S+)/.exec(output)?.[1];
  assert.ok(agentPid > 0 && profile, 'the demo names what it started:\n' + output);
  const groupAlive = () => { try { process.kill(-agentPid, 0); return true; } catch { return false; } };
  const chromiumLeft = () => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try { return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(profile); } catch { return false; }
  });
  for (let i = 0; i < 100 && (groupAlive() || chromiumLeft().length); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(groupAlive(), false, 'the agent\'s process group is gone');
  assert.deepEqual(chromiumLeft(), [], 'Chromium processes of the demo\'s profile');
}

const xdotool = (display, args) => new Promise((resolve, reject) => {
  execFile('xdotool', args, { env: { ...process.env, DISPLAY: display }, timeout: 20000 }, (err, stdout) => {
    if (err) reject(new Error(`xdotool ${args.join(' ')}: ${err.message}`)); else resolve(stdout.trim());
  });
});

inTestNamespace('the demo in a private network namespace', import.meta.url, () => {
  describe('the one-machine demo', () => {
    let xvfb;
    before(async () => { xvfb = await startXvfb(`${kScreen.width}x${kScreen.height}x24`); });
    after(async () => { if (xvfb) await xvfb.stop(); });

    test('--check consents as the window does, sees decoded frames of the display and ends with nothing left', async () => {
      const run = runDemo(xvfb.display, ['--check']);
      const { code } = await run.exited;
      assert.equal(code, 0, run.output());
      assert.match(run.output(), new RegExp(`check passed: \\d+ frames decoded at ${kScreen.width}x${kScreen.height}`));
      await assertNothingLeft(run.output());
    });

    test('Ctrl+C while the consent is awaited ends the demo and what it started', async () => {
      const run = runDemo(xvfb.display, [], (line, child) => { if (line.includes('Ctrl+C ends the demo')) child.kill('SIGINT'); });
      const { code } = await run.exited;
      assert.equal(code, 0, run.output());
      assert.match(run.output(), /ending: SIGINT/);
      await assertNothingLeft(run.output());
    });

    test('a click on the picture moves the pointer there, and the clipboard box sets the agent\'s clipboard', async () => {
      const demo = await startDemo({ display: xvfb.display });
      try {
        await consentAsTheWindow(demo);
        await waitForFrames(demo, 5, 60000);
        // The session's one STUN server is the demo's own on this machine, never the build's
        // default public one (port 19302), which an empty ICE list would have brought in.
        assert.deepEqual(demo.server.ice.iceServers.map((s) => s.urls), [[`stun:${usableAddress()}:${demo.stun.port}`]]);
        assert.match(demo.agent.log(), /ICE config: 1 sunucu/);
        assert.doesNotMatch(demo.agent.log(), /:19302/);
        await demo.page.waitForFunction(() => window.viewer.state.channels.input?.state === 'open', null, { timeout: 20000 });
        const box = await demo.page.evaluate(() => ({ w: document.getElementById('video').clientWidth,
          h: document.getElementById('video').clientHeight }));
        await demo.page.click('#video', { position: { x: box.w / 4, y: box.h / 2 } });
        const want = { x: kScreen.width / 4, y: kScreen.height / 2 };
        let at = null;
        for (let i = 0; i < 100; i++) {
          const m = /^x:(\d+) y:(\d+) /.exec(await xdotool(xvfb.display, ['getmouselocation']));
          at = { x: Number(m[1]), y: Number(m[2]) };
          if (Math.abs(at.x - want.x) <= 2 && Math.abs(at.y - want.y) <= 2) break;
          await new Promise((r) => setTimeout(r, 100));
        }
        assert.ok(Math.abs(at.x - want.x) <= 2 && Math.abs(at.y - want.y) <= 2, `pointer at ${JSON.stringify(at)}`);

        const text = 'demo pano ğüşiöç';
        await demo.page.fill('#clip-text', text);
        await demo.page.click('#clip-set');
        // The agent's clipboard, read back through the same channel, shows in the page; the
        // write reaches the X selection a moment later, so ask until it does.
        for (let i = 0; i < 20; i++) {
          await demo.page.evaluate(() => window.viewer.sendText('input', JSON.stringify({ t: 'clip_get' })));
          if (await demo.page.waitForFunction((t) => document.getElementById('clip-seen').textContent === t, text,
            { timeout: 1000 }).then(() => true, () => false)) break;
        }
        assert.equal(await demo.page.textContent('#clip-seen'), text);
      } finally {
        await demo.stop();
      }
    });
  });
});
