// The real agent on an X server with two monitors of different sizes (Xorg on the dummy
// driver), streaming to Chromium through the test relay inside a private network namespace:
// the viewer is offered both screens, picks the second, and switches back and again during
// the session; each time the video decodes at that screen's size with that screen's picture.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { rmSync, writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSignalServer } from './lib/signal_server.mjs';
import { startAgent } from './lib/agent_proc.mjs';
import { startXorg } from './lib/private_xorg.mjs';
import { launchViewer } from './lib/viewer.mjs';
import { xdotool } from './lib/agent_desktop.mjs';
import { inTestNamespace, kViewerAddress } from './lib/netns.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = join(here, 'webrtc-viewer');
const kPassword = 'e2e-parola-ekran';
const kMonitors = [{ x: 0, y: 0, width: 1280, height: 720 }, { x: 1280, y: 0, width: 1024, height: 768 }];
// Each monitor in its own colour (the root window's background, tiled from one row).
const kColours = [[200, 30, 50], [50, 70, 220]];
const kScreens = kMonitors.map((m, i) => ({ id: `screen:${i}`, width: m.width, height: m.height, colour: kColours[i] }));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const hex = ([r, g, b]) => '#' + [r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('');

// One row as wide as the screen, set bits over the first monitor: xsetroot tiles it down the
// root window in the foreground colour there and the background colour over the second.
function paintMonitors(display) {
  const width = Math.max(...kMonitors.map((m) => m.x + m.width));
  const bytes = [];
  for (let x = 0; x < width; x += 8) {
    let byte = 0;
    for (let bit = 0; bit < 8; bit++) if (x + bit < kMonitors[0].width) byte |= 1 << bit;
    bytes.push('0x' + byte.toString(16).padStart(2, '0'));
  }
  const dir = mkdtempSync(join(tmpdir(), 'quelbrin-root-'));
  const file = join(dir, 'row.xbm');
  // xsetroot reads the bitmap a line at a time, and refuses a line longer than its buffer.
  const lines = [];
  for (let i = 0; i < bytes.length; i += 12) lines.push('  ' + bytes.slice(i, i + 12).join(', '));
  writeFileSync(file, `#define row_width ${width}\n#define row_height 1\nstatic unsigned char row_bits[] = {\n${lines.join(',\n')}\n};\n`);
  return new Promise((resolve, reject) => {
    execFile('xsetroot', ['-display', display, '-bitmap', file, '-fg', hex(kColours[0]), '-bg', hex(kColours[1])],
      { timeout: 20000 }, (err) => {
        rmSync(dir, { recursive: true, force: true });
        if (err) reject(new Error(`xsetroot: ${err.message}`)); else resolve();
      });
  });
}

// The agent shows its window at start, over the first monitor's corner (there is no window
// manager to place it): moved off the screen, it leaves each monitor's picture plain.
async function moveAgentWindowAway(display) {
  const [x, y] = [Math.max(...kMonitors.map((m) => m.x + m.width)), Math.max(...kMonitors.map((m) => m.y + m.height))];
  const deadline = Date.now() + 20000;
  let ids = '';
  while (!ids && Date.now() < deadline) {
    ids = await xdotool(display, ['search', '--onlyvisible', '--name', '^Quelbrin$']).catch(() => '');
    if (!ids) await sleep(200);
  }
  for (const id of ids.split('\n').filter(Boolean)) await xdotool(display, ['windowmove', id, String(x), String(y)]);
}

// The decoded video's size and its colour at a few points, away from the middle where the
// viewer's pointer lands.
const kPoints = [[0.1, 0.1], [0.4, 0.6], [0.25, 0.8], [0.75, 0.2], [0.95, 0.95]];
const look = (page) => page.evaluate((points) => {
  const video = document.getElementById('video');
  const w = video.videoWidth;
  const h = video.videoHeight;
  if (!w || !h) return { width: 0, height: 0, frames: window.viewer.state.frames, colours: [] };
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  g.drawImage(video, 0, 0);
  const colours = points.map(([fx, fy]) => [...g.getImageData(Math.floor(fx * w), Math.floor(fy * h), 1, 1).data.slice(0, 3)]);
  return { width: w, height: h, frames: window.viewer.state.frames, colours };
}, kPoints);
const near = (a, b) => a.every((c, i) => Math.abs(c - b[i]) <= 24);

// Waits until the video shows `screen` at its size and in its colour, and still does a few
// decoded frames later.
async function showsScreen(page, screen) {
  const deadline = Date.now() + 30000;
  const right = (v) => v.width === screen.width && v.height === screen.height && v.colours.every((c) => near(c, screen.colour));
  let seen = await look(page);
  while (!right(seen)) {
    if (Date.now() > deadline) {
      throw new Error(`the video never showed ${screen.id} (${screen.width}x${screen.height} in ${hex(screen.colour)}): `
        + JSON.stringify(seen));
    }
    await sleep(100);
    seen = await look(page);
  }
  const from = seen.frames;
  await page.waitForFunction((n) => window.viewer.state.frames > n + 5, from, { timeout: 15000, polling: 50 });
  const later = await look(page);
  assert.ok(right(later), `${screen.id} a few frames later: ${JSON.stringify(later)}`);
}

// The viewer's pointer in the middle of the video lands in the middle of the screen shown.
async function pointsInto(rig, screen) {
  await rig.page.waitForFunction(() => window.viewer.state.channels['input-move']?.state === 'open', null,
    { timeout: 20000, polling: 50 });
  const monitor = kMonitors[Number(screen.id.split(':')[1])];
  const want = `x:${monitor.x + monitor.width / 2} y:${monitor.y + monitor.height / 2} `;
  await rig.page.evaluate((m) => window.viewer.sendText('input-move', m), JSON.stringify({ t: 'move', x: 0.5, y: 0.5 }));
  const deadline = Date.now() + 10000;
  let at = '';
  while (!at.startsWith(want) && Date.now() < deadline) {
    await sleep(100);
    at = await xdotool(rig.xorg.display, ['getmouselocation']);
  }
  assert.ok(at.startsWith(want), `the pointer on ${screen.id}: ${at}, not ${want}`);
}

inTestNamespace('agent and Chromium on two monitors in a private network namespace', import.meta.url, () => {
  describe('a session on the second of two monitors', () => {
    const rig = {};
    let started = false;
    before(async () => {
      rig.xorg = await startXorg({ monitors: kMonitors });
      await paintMonitors(rig.xorg.display);
      rig.relay = await startSignalServer({ pageDir, pageHost: kViewerAddress });
      rig.agent = await startAgent({ relayUrl: rig.relay.agentUrl, password: kPassword, xvfb: rig.xorg });
      await rig.agent.waitForLog('kayıtlı: device=', 60000, 'the registration');
      await moveAgentWindowAway(rig.xorg.display);
      rig.browser = await launchViewer(`http://${kViewerAddress}:${rig.relay.port}`);
      rig.page = await rig.browser.context.newPage();
      rig.pageErrors = [];
      rig.page.on('pageerror', (e) => rig.pageErrors.push(e.message));
      await rig.page.goto(rig.relay.pageUrl('?id=viewer-1'));
    });
    after(async () => {
      if (rig.browser) await rig.browser.close().catch(() => {});
      if (rig.agent) await rig.agent.stop();
      if (rig.relay) await rig.relay.stop();
      if (rig.xorg) await rig.xorg.stop();
    });
    const pick = (id) => rig.relay.toAgent({ type: 'signal', from: 'viewer-1', data: { screen: id } });

    test('the admitted viewer is offered both screens, with the size and a thumbnail of each, before any video', async () => {
      await rig.page.evaluate((args) => window.viewer.connect(args), { password: kPassword });
      const answer = await rig.relay.waitFor((from, m) => from === 'agent' && m.viewerId === 'viewer-1'
        && (m.type === 'accept' || m.type === 'reject'), 20000, 'the admission answer');
      assert.deepEqual(answer, { type: 'accept', viewerId: 'viewer-1' });
      const offer = await rig.relay.waitFor((from, m) => from === 'agent' && m.to === 'viewer-1' && m.type === 'signal'
        && (m.data.screens || m.data.sdp), 30000, 'the screen list');
      assert.ok(offer.data.screens, `the list comes before the video: ${JSON.stringify(offer.data).slice(0, 300)}`);
      const listed = offer.data.screens.map(({ id, name, width, height }) => ({ id, name, width, height }));
      assert.deepEqual(listed, kScreens.map(({ id, width, height }, i) => ({ id, name: `Ekran ${i + 1}`, width, height })));
      for (const s of offer.data.screens) assert.match(s.thumbnail, /^data:image\/png;base64,iVBORw0KGgo/);
    });

    test('the pick of the second screen starts the video at its size with its picture, and the pointer on it', async () => {
      pick('screen:1');
      const offer = await rig.relay.waitFor((from, m) => from === 'agent' && m.to === 'viewer-1' && m.type === 'signal'
        && m.data.sdp, 30000, 'the offer');
      assert.deepEqual(offer.data.stream, { width: 1024, height: 768 });
      await showsScreen(rig.page, kScreens[1]);
      await pointsInto(rig, kScreens[1]);
      started = true;
    });

    test('switching back to the first screen and again to the second shows each at its size, the pointer on it', async () => {
      assert.ok(started, 'no session on the second screen');
      for (const screen of [kScreens[0], kScreens[1]]) {
        pick(screen.id);
        const reply = await rig.relay.waitFor((who, m) => who === 'agent' && m.to === 'viewer-1' && m.type === 'signal'
          && m.data.screen !== undefined, 15000, `the answer to ${screen.id}`, { past: false });
        assert.deepEqual(reply.data, { screen: screen.id, stream: { width: screen.width, height: screen.height } });
        await showsScreen(rig.page, screen);
        await pointsInto(rig, screen);
      }
      const state = await rig.page.evaluate(() => window.viewer.state);
      assert.equal(state.connection, 'connected');
      assert.deepEqual(state.errors, []);
      assert.deepEqual(rig.pageErrors, []);
    });
  });
});
