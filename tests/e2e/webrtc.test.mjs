// The real agent process streaming to Chromium as the viewer, through the test relay, all
// inside a private network namespace. QUELBRIN_E2E_CODEC picks the encoder ("h264", "vp8");
// QUELBRIN_E2E_RELAY=0 leaves out the relay-only run, which does not depend on the codec.
import { test as nodeTest, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { startSignalServer } from './lib/signal_server.mjs';
import { startAgent } from './lib/agent_proc.mjs';
import { startTurnServer } from './lib/turn_server.mjs';
import { launchViewer } from './lib/viewer.mjs';
import { openAgentBridge, pickInFileDialog, xdotool } from './lib/agent_desktop.mjs';
import { inTestNamespace, kAgentAddress, kViewerAddress } from './lib/netns.mjs';
import { procLevels } from './lib/soak_runs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = join(here, 'webrtc-viewer');
const codec = process.env.QUELBRIN_E2E_CODEC || 'h264';
const kCodecMime = { h264: 'video/H264', vp8: 'video/VP8' };
const kPassword = 'e2e-parola-7';
const kScreen = { width: 1280, height: 720 };
const kFileChunk = 128 * 1024 + 20;

// The rig of the suite that runs; a failed test shows the end of its agent's log, which
// says what the agent made of the steps (the test's own error only says what was missing).
let currentRig = null;
const test = (name, ...rest) => {
  const fn = rest.pop();
  return nodeTest(name, ...rest, async (t) => {
    try {
      return await fn(t);
    } catch (e) {
      const log = currentRig?.agent?.log();
      if (log === undefined) throw e;
      throw new Error(`${e.message}\nthe agent's log, its end:\n${log.slice(-6000)}`, { cause: e });
    }
  });
};

// One agent, one relay and one Chromium viewer; `admit` connects the viewer and resolves once
// the offer reached it.
async function startRig({ relayOnly = false } = {}) {
  const rig = {};
  currentRig = rig;
  rig.stop = async () => {
    if (rig.browser) await rig.browser.close().catch(() => {});
    if (rig.agent) await rig.agent.stop();
    if (rig.relay) await rig.relay.stop();
    if (rig.turn) await rig.turn.stop();
  };
  try {
    await buildRig(rig, relayOnly);
  } catch (e) {
    await rig.stop();
    throw e;
  }
  return rig;
}

async function buildRig(rig, relayOnly) {
  if (relayOnly) rig.turn = await startTurnServer({ address: kAgentAddress });
  const iceServers = relayOnly ? [{ urls: [rig.turn.url], username: rig.turn.user, credential: rig.turn.password }] : [];
  rig.relay = await startSignalServer({ pageDir, pageHost: kViewerAddress, iceServers,
    iceTransportPolicy: relayOnly ? 'relay' : null });
  rig.agent = await startAgent({ relayUrl: rig.relay.agentUrl, password: kPassword, encoder: codec,
    screen: `${kScreen.width}x${kScreen.height}x24` });
  await rig.relay.waitFor((from, m) => from === 'agent' && m.type === 'register', 60000, 'the agent\'s register');
  await rig.agent.waitForLog('kayıtlı: device=', 20000, 'the registration');
  rig.browser = await launchViewer(`http://${kViewerAddress}:${rig.relay.port}`);
  rig.page = await rig.browser.context.newPage();
  rig.pageErrors = [];
  rig.page.on('pageerror', (e) => rig.pageErrors.push(e.message));
  const res = await rig.page.goto(rig.relay.pageUrl('?id=viewer-1'));
  assert.equal(res.status(), 200);
  rig.admit = async () => {
    const config = relayOnly ? { iceServers: [{ urls: rig.turn.url, username: rig.turn.user, credential: rig.turn.password }],
      iceTransportPolicy: 'relay' } : {};
    await rig.page.evaluate((args) => window.viewer.connect(args), { password: kPassword, config });
    const first = await rig.relay.waitFor((from, m) => from === 'agent' && m.viewerId === 'viewer-1' && (m.type === 'accept' || m.type === 'reject'),
      20000, 'the admission answer');
    assert.deepEqual(first, { type: 'accept', viewerId: 'viewer-1' });
    const next = await rig.relay.waitFor((from, m) => from === 'agent' && m.to === 'viewer-1'
      && (m.type === 'hangup' || (m.type === 'signal' && m.data && m.data.sdp)), 30000, 'the offer or a hangup');
    // Every build starts a real session: a hangup here is a failure, whatever the agent logs.
    assert.notEqual(next.type, 'hangup', 'the agent hung up on an admitted viewer:\n' + rig.agent.log().slice(-3000));
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fnv1a = (bytes) => {
  let h = 0x811c9dc5;
  for (const b of bytes) { h ^= b; h = Math.imul(h, 0x01000193) >>> 0; }
  return h;
};
const filesTexts = (page) => page.evaluate(() => window.viewer.state.received.files
  .filter((m) => m.text !== undefined).map((m) => JSON.parse(m.text)));
// The first text message on "files" after the first `from` that passes `match`.
async function nextFilesText(page, from, match, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const hit = (await filesTexts(page)).slice(from).find(match);
    if (hit) return hit;
    if (Date.now() > deadline) throw new Error(`viewer: no ${what} on "files"`);
    await sleep(50);
  }
}

const viewerState = (page) => page.evaluate(() => window.viewer.state);
const waitViewer = (page, fn, arg, ms, what) =>
  page.waitForFunction(fn, arg, { timeout: ms, polling: 50 }).catch((e) => { throw new Error(`viewer: ${what}: ${e.message}`); });

inTestNamespace('agent and Chromium in a private network namespace', import.meta.url, () => {
  describe(`a ${codec} session over host candidates`, () => {
    let rig;
    let admitted = false;
    // The tests after the admission use its session: without one they fail at once.
    const session = () => {
      assert.ok(admitted, 'no session: the admission failed');
      return true;
    };
    before(async () => { rig = await startRig(); });
    after(async () => { if (rig) await rig.stop(); });

    test('a wrong or missing password is refused and starts nothing', async () => {
      const cases = [
        { id: 'guess-1', attempt: 'wrong', reason: 'bad_password' },
        { id: 'guess-2', attempt: '', reason: 'bad_password' },
      ];
      for (const c of cases) {
        const ws = new WebSocket(`ws://127.0.0.1:${rig.relay.port}/viewer?id=${c.id}`);
        await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
        ws.send(JSON.stringify({ type: 'connect', password: c.attempt }));
        const answer = await rig.relay.waitFor((from, m) => from === 'agent' && m.viewerId === c.id, 20000, `the answer to ${c.id}`);
        assert.deepEqual(answer, { reason: c.reason, type: 'reject', viewerId: c.id });
        ws.close();
      }
      assert.equal(rig.relay.fromAgent('signal').filter((m) => m.to.startsWith('guess-')).length, 0);
    });

    test('the right password admits the viewer, whose offer carries one video codec', async (t) => {
      await rig.admit();
      const offer = rig.relay.fromAgent('signal').find((m) => m.to === 'viewer-1' && m.data.sdp).data;
      assert.equal(offer.sdp.type, 'offer');
      assert.deepEqual(offer.stream, kScreen);
      const video = offer.sdp.sdp.split(/\r?\n/);
      const mline = video.find((l) => l.startsWith('m=video'));
      assert.ok(mline, 'the offer has a video section');
      const encodings = video.filter((l) => l.startsWith('a=rtpmap:')).map((l) => l.split(' ')[1].split('/')[0].toUpperCase());
      const media = encodings.filter((e) => !['RTX', 'RED', 'ULPFEC', 'WEBRTC-DATACHANNEL'].includes(e));
      assert.deepEqual(media, [codec.toUpperCase()], `one codec in the offer: ${encodings}`);
      if (codec === 'h264') {
        const fmtp = video.find((l) => l.startsWith('a=fmtp:') && /packetization-mode/.test(l)) || '';
        assert.match(fmtp, /packetization-mode=1/);
        assert.doesNotMatch(fmtp, /profile-level-id/);
      }
      const mms = /a=max-message-size:(\d+)/.exec(offer.sdp.sdp);
      assert.ok(mms && Number(mms[1]) >= kFileChunk, `max-message-size ${mms && mms[1]} carries a file chunk`);
      admitted = true;
    });

    test('the video decodes in Chromium at the stream size with frames advancing', async (t) => {
      if (!session(t)) return;
      await waitViewer(rig.page, () => window.viewer.state.connection === 'connected', null, 30000, 'connected');
      await waitViewer(rig.page, () => window.viewer.state.frames >= 10, null, 30000, 'ten decoded frames');
      const a = await viewerState(rig.page);
      assert.deepEqual({ width: a.width, height: a.height }, kScreen);
      const stats = await rig.page.evaluate(() => window.viewer.videoStats());
      assert.equal(stats.codec, kCodecMime[codec]);
      assert.ok(stats.keyFramesDecoded >= 1);
      if (codec === 'h264') {
        // H.264 goes through the software transform, not the OpenH264 last resort.
        assert.match(rig.agent.log(), /encode: yazılım H\.264 MFT \(1280x720, \d+ kbps\)/);
        assert.doesNotMatch(rig.agent.log(), /openh264 fallback/);
      }
      await waitViewer(rig.page, (n) => window.viewer.state.frames > n + 5, a.frames, 15000, 'frames advancing');
      assert.deepEqual(rig.pageErrors, []);
      // The browser takes up the agent's request to show each frame without a playout delay.
      const answer = rig.relay.records.find((r) => r.from !== 'agent' && r.msg.type === 'signal' && r.msg.data?.sdp?.type === 'answer');
      assert.match(answer?.msg.data.sdp.sdp ?? '', /^a=extmap:1 http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay\r?$/m);
      // Chromium's receiver estimate retargets the encoder.
      await rig.agent.waitForLog(/REMB bitrate → \d+ kbps/, 20000, 'a bitrate taken from REMB');
    });

    test('the viewer sees the stream "quelbrin", and the agent\'s candidates name their section and end', async (t) => {
      if (!session(t)) return;
      const offer = rig.relay.fromAgent('signal').find((m) => m.to === 'viewer-1' && m.data.sdp).data.sdp.sdp;
      const video = offer.split(/\r?\n/m).join('\n').split(/^m=/m).find((sec) => sec.startsWith('video'));
      assert.match(video, /^a=msid:quelbrin video$/m, 'the video section announces its stream and track');
      await waitViewer(rig.page, () => window.viewer.state.track !== null, null, 20000, 'the track');
      const { track } = await viewerState(rig.page);
      assert.equal(track.kind, 'video');
      assert.deepEqual(track.streams, ['quelbrin']);
      const trackId = await rig.page.evaluate(() => document.getElementById('video').srcObject.getVideoTracks()[0].id);
      assert.equal(trackId, track.id);
      // Gathering ends with the marker even where the default STUN host does not resolve
      // (there is no name server in the test's network).
      await rig.relay.waitFor((from, m) => from === 'agent' && m.to === 'viewer-1' && m.type === 'signal'
        && m.data.ice && m.data.ice.candidate === null, 20000, 'the end-of-candidates marker');
      const mids = [...offer.matchAll(/^a=mid:(.+?)\r?$/gm)].map((m) => m[1]);
      const sent = rig.relay.fromAgent('signal').filter((m) => m.to === 'viewer-1' && m.data.ice && m.data.ice.candidate);
      assert.ok(sent.length > 0);
      for (const { data: { ice } } of sent) {
        assert.deepEqual(Object.keys(ice), ['candidate', 'sdpMLineIndex', 'sdpMid', 'usernameFragment']);
        assert.equal(ice.sdpMid, mids[ice.sdpMLineIndex], 'a candidate names its section by the offer\'s mid');
      }
      assert.deepEqual((await viewerState(rig.page)).errors, []);
    });

    test('the three data channels open with their options', async (t) => {
      if (!session(t)) return;
      await waitViewer(rig.page, () => ['input', 'input-move', 'files'].every((l) => window.viewer.state.channels[l]?.state === 'open'),
        null, 20000, 'channels open');
      const { channels } = await viewerState(rig.page);
      const pick = (c) => ({ ordered: c.ordered, maxRetransmits: c.maxRetransmits, negotiated: c.negotiated, protocol: c.protocol });
      assert.deepEqual(pick(channels.input), { ordered: true, maxRetransmits: null, negotiated: false, protocol: '' });
      assert.deepEqual(pick(channels['input-move']), { ordered: false, maxRetransmits: 0, negotiated: false, protocol: '' });
      assert.deepEqual(pick(channels.files), { ordered: true, maxRetransmits: null, negotiated: false, protocol: '' });
    });

    test('"input" and "input-move" carry the viewer\'s events and the agent\'s answers', async (t) => {
      if (!session(t)) return;
      const send = (label, m) => rig.page.evaluate(([l, text]) => window.viewer.sendText(l, text), [label, JSON.stringify(m)]);
      // A move lands on the agent's screen at the fraction given: 0.25 × 1280, 0.5 × 720.
      await send('input-move', { t: 'move', x: 0.25, y: 0.5 });
      const deadline = Date.now() + 10000;
      let at = '';
      while (!/^x:320 y:360 /.test(at) && Date.now() < deadline) {
        await sleep(100);
        at = await xdotool(rig.agent.display, ['getmouselocation']);
      }
      assert.match(at, /^x:320 y:360 /);
      // Binary on "input" means nothing to the agent and leaves the channel working.
      await rig.page.evaluate(() => window.viewer.sendBinary('input', 64));
      // The clipboard text the viewer sets comes back on request, a short one and one that
      // is larger than 64 KiB on the wire.
      const clips = () => rig.page.evaluate(() => window.viewer.state.received.input
        .filter((m) => m.text !== undefined).map((m) => JSON.parse(m.text)).filter((m) => m.t === 'clip'));
      for (const text of ['e2e pano ğüşiöç', 'uzun pano ğ '.repeat(8000)]) {
        await send('input', { t: 'clip_set', text });
        // The write reaches the X selection a moment later: ask again until it does.
        let last;
        for (let i = 0; i < 20 && last?.text !== text; i++) {
          const before = (await clips()).length;
          await send('input', { t: 'clip_get' });
          await waitViewer(rig.page, (n) => window.viewer.state.received.input
            .filter((m) => m.text && JSON.parse(m.text).t === 'clip').length > n, before, 5000, 'the clipboard answer');
          last = (await clips()).at(-1);
          if (last.text !== text) await sleep(200);
        }
        assert.equal(last.text.length, text.length);
        assert.ok(last.text === text, 'the clipboard text comes back unchanged');
      }
      assert.equal((await viewerState(rig.page)).channels.input.state, 'open');
    });

    test('"files" takes a 128 KiB + 20 byte chunk from the viewer', async (t) => {
      if (!session(t)) return;
      assert.ok(await rig.page.evaluate(() => window.viewer.maxMessageSize()) >= kFileChunk);
      const id = '0123456789abcdef0123456789abcdef';
      const size = kFileChunk - 20;
      const from = (await filesTexts(rig.page)).length;
      await rig.page.evaluate((m) => window.viewer.sendText('files', m),
        JSON.stringify({ t: 'file_offer', id, name: '..\\gelen.bin', size }));
      const accept = await nextFilesText(rig.page, from, (m) => m.t === 'file_accept' || m.t === 'file_reject', 'the answer');
      assert.deepEqual(accept, { id, t: 'file_accept' });
      await rig.page.evaluate(([i, n]) => window.viewer.sendFileChunk('files', i, 0, n), [id, size]);
      const progress = await nextFilesText(rig.page, from, (m) => m.t === 'file_progress', 'the progress report');
      assert.deepEqual(progress, { id, received: size, t: 'file_progress' });
      await rig.page.evaluate((m) => window.viewer.sendText('files', m), JSON.stringify({ t: 'file_done', id }));
      await sleep(300);
      const kept = readFileSync(join(rig.agent.home, 'Downloads', 'Quelbrin', 'gelen.bin'));
      assert.equal(kept.length, size);
      assert.ok(kept.every((b, i) => b === ((i * 31 + 7) & 0xff)), 'the payload arrives unchanged');
      const s = await viewerState(rig.page);
      assert.equal(s.channels.files.state, 'open', 'the channel survives a full-size chunk');
      assert.equal(s.connection, 'connected');
    });

    test('"files" brings a 128 KiB + 20 byte chunk to the viewer', async (t) => {
      if (!session(t)) return;
      const size = 2 * 131072 + 5;
      const bytes = Buffer.alloc(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 13 + 3) & 0xff;
      const file = join(rig.agent.home, 'gonder rapor.bin');
      writeFileSync(file, bytes);
      const ui = await openAgentBridge(rig.agent);
      try {
        const from = (await filesTexts(rig.page)).length;
        const framesFrom = (await rig.page.evaluate(() => window.viewer.state.received.files.length));
        ui.ws.send(JSON.stringify({ id: 900, cmd: 'send_file_to_viewer', args: { viewerId: null } }));
        await pickInFileDialog(rig.agent.display, file);
        const offer = await nextFilesText(rig.page, from, (m) => m.t === 'file_offer', 'the offer');
        assert.deepEqual(Object.keys(offer), ['id', 'name', 'size', 't']);
        assert.match(offer.id, /^[0-9a-f]{32}$/);
        assert.deepEqual({ name: offer.name, size: offer.size }, { name: 'gonder rapor.bin', size });
        await rig.page.evaluate((m) => window.viewer.sendText('files', m), JSON.stringify({ t: 'file_accept', id: offer.id }));
        const reply = await ui.next((m) => m.id === 900, 60000);
        assert.deepEqual(reply, { id: 900, ok: true, result: null });
        await waitViewer(rig.page, (n) => window.viewer.state.received.files.slice(n)
          .some((m) => m.text && JSON.parse(m.text).t === 'file_done'), framesFrom, 10000, 'file_done');
        const got = (await rig.page.evaluate(() => window.viewer.state.received.files)).slice(framesFrom);
        const chunks = got.filter((m) => m.bytes !== undefined);
        const header = (index) => Buffer.concat([Buffer.from(offer.id, 'hex'), Buffer.from([0, 0, 0, index])]);
        const expected = [0, 1, 2].map((i) => {
          const frame = Buffer.concat([header(i), bytes.subarray(i * 131072, (i + 1) * 131072)]);
          return { bytes: frame.length, sum: fnv1a(frame) };
        });
        assert.deepEqual(chunks, expected, 'two 128 KiB + 20 byte chunks and the rest, in order');
        assert.deepEqual(JSON.parse(got.at(-1).text), { id: offer.id, t: 'file_done' });
      } finally {
        ui.ws.close();
      }
    });

    test('a hangup from the viewer ends the agent\'s session', async (t) => {
      if (!session(t)) return;
      const sentBefore = rig.relay.fromAgent().length;
      await rig.page.evaluate(() => window.viewer.hangup());
      await rig.agent.waitForLog('hangup: viewer-1', 10000, 'the hangup');
      await rig.agent.waitForLog('close: bitti', 15000, 'the session closed');
      const after = rig.relay.fromAgent().slice(sentBefore);
      assert.equal(after.filter((m) => m.type === 'hangup').length, 0, 'no hangup is sent back');
      assert.ok(rig.relay.records.some((r) => r.from === 'viewer-1' && r.msg.type === 'hangup'));
    });

    // The first session may start threads that stay for the process (the clipboard listener,
    // GStreamer's own); a second one must leave none beyond those behind.
    test('a second session leaves no thread beyond those the first left', async (t) => {
      if (!session(t)) return;
      const beyond = (names, base) => {
        const left = [...base];
        return names.filter((n) => { const at = left.indexOf(n); if (at < 0) return true; left.splice(at, 1); return false; });
      };
      const afterFirst = rig.agent.threadNames();
      const page = await rig.browser.context.newPage();
      await page.goto(rig.relay.pageUrl('?id=viewer-2'));
      await page.evaluate((args) => window.viewer.connect(args), { password: kPassword });
      await waitViewer(page, () => window.viewer.state.frames >= 5, null, 30000, 'the second session\'s frames');
      const closes = (rig.agent.log().match(/close: bitti/g) || []).length;
      await page.evaluate(() => window.viewer.hangup());
      await rig.agent.waitForLog((text) => (text.match(/close: bitti/g) || []).length > closes, 15000, 'the second close');
      const deadline = Date.now() + 20000;
      let extra = beyond(rig.agent.threadNames(), afterFirst);
      while (extra.length && Date.now() < deadline) { await sleep(200); extra = beyond(rig.agent.threadNames(), afterFirst); }
      assert.deepEqual(extra.map((n) => n.replace(/\d+/g, 'N')), [], 'threads the second session left running');
      await page.close();
    });

    // The local user accepts, the viewer hangs up at once: the start still under way when
    // the hangup arrives must not leave a session behind.
    test('a viewer that hangs up right after the accept leaves no session', async (t) => {
      if (!session(t)) return;
      const ui = await openAgentBridge(rig.agent);
      try {
        const viewerId = 'viewer-late';
        rig.relay.toAgent({ type: 'incoming', viewerId, operatorName: 'Geç Kalan', mode: 'ask' });
        await ui.next((m) => m.event === 'consent-request' && m.payload.viewerId === viewerId, 10000);
        ui.ws.send(JSON.stringify({ id: 9101, cmd: 'respond_consent', args: { viewerId, accepted: true } }));
        await rig.relay.waitFor((from, m) => from === 'agent' && m.type === 'accept' && m.viewerId === viewerId,
          10000, 'the accept');
        rig.relay.toAgent({ type: 'hangup', from: viewerId });
        const reply = await ui.next((m) => m.id === 9101, 30000);
        assert.deepEqual({ ok: reply.ok, result: reply.result }, { ok: true, result: null }, JSON.stringify(reply));
        // The answer does not wait for the start; the start ends on its own, whether the
        // hangup came during the screen listing (nothing starts), during the session's build
        // (it is closed at once) or after it (the hangup ends it).
        await rig.agent.waitForLog(/oturum başlatılmadı: viewer-late|kabul sona ermiş: viewer-late|hangup: viewer-late[^]*close: bitti/,
          30000, 'the end of the late viewer\'s start');
        ui.ws.send(JSON.stringify({ id: 9102, cmd: 'get_agent_status' }));
        const status = await ui.next((m) => m.id === 9102, 10000);
        assert.ok(status.ok, JSON.stringify(status));
        assert.deepEqual(status.result.sessions, [], 'a session is still listed');
        assert.equal(rig.relay.fromAgent('hangup').filter((m) => m.to === viewerId).length, 0,
          'no hangup goes to a viewer that left');
      } finally {
        ui.ws.close();
      }
    });

    // The viewer gives up while the local user still looks at the prompt: the prompt goes,
    // and the user's accept after that sends nothing and starts nothing.
    test('a viewer that hangs up during the consent prompt gets no session when the user accepts', async (t) => {
      if (!session(t)) return;
      const ui = await openAgentBridge(rig.agent);
      try {
        const viewerId = 'viewer-gone';
        rig.relay.toAgent({ type: 'incoming', viewerId, operatorName: 'Vazgeçen', mode: 'ask' });
        await ui.next((m) => m.event === 'consent-request' && m.payload.viewerId === viewerId, 10000);
        rig.relay.toAgent({ type: 'hangup', from: viewerId });
        await ui.next((m) => m.event === 'consent-closed' && m.payload.viewerId === viewerId, 10000);
        ui.ws.send(JSON.stringify({ id: 9111, cmd: 'respond_consent', args: { viewerId, accepted: true } }));
        const reply = await ui.next((m) => m.id === 9111, 10000);
        assert.deepEqual({ ok: reply.ok, error: reply.error }, { ok: false, error: 'bekleyen istek yok' });
        ui.ws.send(JSON.stringify({ id: 9112, cmd: 'get_agent_status' }));
        const status = await ui.next((m) => m.id === 9112, 10000);
        assert.ok(status.ok, JSON.stringify(status));
        assert.deepEqual(status.result.sessions, [], 'a session is listed');
        const toGone = rig.relay.records.filter((r) => r.from === 'agent' && (r.msg.viewerId === viewerId || r.msg.to === viewerId));
        assert.deepEqual(toGone.map((r) => r.msg.type), [], 'the agent wrote to the viewer that left');
      } finally {
        ui.ws.close();
      }
    });

    // Chromium closes its peer connection before the server's hangup comes: that is the
    // viewer leaving, not a broken path, and the next session still runs on direct ICE.
    test('a viewer that closes its connection itself does not make the next sessions relay-only', async (t) => {
      if (!session(t)) return;
      const from = rig.agent.log().length;
      const page = await rig.browser.context.newPage();
      await page.goto(rig.relay.pageUrl('?id=viewer-closing'));
      await page.evaluate((args) => window.viewer.connect(args), { password: kPassword });
      await waitViewer(page, () => window.viewer.state.frames >= 5, null, 30000, 'the session\'s frames');
      await page.evaluate(() => window.viewer.close());
      await rig.agent.waitForLog((text) => text.slice(from).includes('izleyici bağlantıyı kapattı: viewer-closing')
        || text.slice(from).includes('P2P bağlantı çöktü'), 40000, 'the agent noticing the close');
      rig.relay.toAgent({ type: 'hangup', from: 'viewer-closing' });
      await rig.agent.waitForLog((text) => text.slice(from).includes('close: bitti'), 15000, 'the session closed');
      await page.close();
      assert.doesNotMatch(rig.agent.log().slice(from), /P2P bağlantı çöktü/);

      const next = await rig.browser.context.newPage();
      await next.goto(rig.relay.pageUrl('?id=viewer-after'));
      await next.evaluate((args) => window.viewer.connect(args), { password: kPassword });
      await rig.agent.waitForLog(/WebRTC başlıyor: viewer-after [^\n]*relay_only=(true|false)/, 20000, 'the next start');
      assert.match(rig.agent.log().slice(from), /WebRTC başlıyor: viewer-after [^\n]*relay_only=false/);
      await waitViewer(next, () => window.viewer.state.frames >= 5, null, 30000, 'the next session\'s frames');
      await next.evaluate(() => window.viewer.hangup());
      await next.close();
    });

    // Nothing of the signaling connection waits for a transfer: the viewer's hangup ends
    // the session at once, which ends the send, and the agent goes on answering.
    test('a viewer that hangs up while its answer to a file is awaited is ended at once', async (t) => {
      if (!session(t)) return;
      const page = await rig.browser.context.newPage();
      try {
        await page.goto(rig.relay.pageUrl('?id=viewer-3'));
        await page.evaluate((args) => window.viewer.connect(args), { password: kPassword });
        await waitViewer(page, () => window.viewer.state.channels.files?.state === 'open', null, 30000, 'the files channel');
        const file = join(rig.agent.home, 'bekleyen.bin');
        writeFileSync(file, Buffer.alloc(4096, 7));
        const ui = await openAgentBridge(rig.agent);
        try {
          const from = (await filesTexts(page)).length;
          ui.ws.send(JSON.stringify({ id: 901, cmd: 'send_file_to_viewer', args: { viewerId: 'viewer-3' } }));
          await pickInFileDialog(rig.agent.display, file);
          await nextFilesText(page, from, (m) => m.t === 'file_offer', 'the offer');
          // The viewer never answers the offer, which the send would wait 60 s for.
          const closes = (rig.agent.log().match(/close: bitti/g) || []).length;
          await page.evaluate(() => window.viewer.hangup());
          await rig.agent.waitForLog((text) => (text.match(/close: bitti/g) || []).length > closes, 10000,
            'the session closed while the send waited');
          const reply = await ui.next((m) => m.id === 901, 10000);
          assert.deepEqual(reply, { id: 901, ok: false, error: 'Karşı taraf dosyayı reddetti' });
          // The connection still reads and answers.
          const ws = new WebSocket(`ws://127.0.0.1:${rig.relay.port}/viewer?id=guess-3`);
          await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
          ws.send(JSON.stringify({ type: 'connect', password: 'wrong' }));
          const answer = await rig.relay.waitFor((from, m) => from === 'agent' && m.viewerId === 'guess-3', 5000,
            'the answer to guess-3');
          assert.deepEqual(answer, { reason: 'bad_password', type: 'reject', viewerId: 'guess-3' });
          ws.close();
        } finally {
          ui.ws.close();
        }
      } finally {
        await page.close();
      }
    });

    // What one admitted viewer can make the agent hold: candidates far too long and
    // candidates for a section its offer does not have, channels of its own, clipboard
    // requests faster than it reads the answers. The session streams on through all of it.
    test('a hostile viewer grows the agent by less than 32 MiB and a few threads, and still streams', async (t) => {
      if (!session(t)) return;
      const viewerId = 'viewer-hostile';
      const kMiBinKiB = 1024;
      const page = await rig.browser.context.newPage();
      let sampling = true;
      let sampler = null;
      try {
        await page.goto(rig.relay.pageUrl(`?id=${viewerId}`));
        await page.evaluate((args) => window.viewer.connect(args), { password: kPassword });
        await waitViewer(page, () => window.viewer.state.frames >= 5 && window.viewer.state.channels.input?.state === 'open',
          null, 30000, 'the session\'s frames');
        const send = (m) => page.evaluate((text) => window.viewer.sendText('input', text), JSON.stringify(m));
        const clips = () => page.evaluate(() => window.viewer.state.received.input
          .filter((m) => m.text !== undefined && JSON.parse(m.text).t === 'clip').map((m) => JSON.parse(m.text).text.length));
        // The clipboard text is set, and has reached the X selection, before the levels are taken.
        const text = 'p'.repeat(250 * 1024);
        await send({ t: 'clip_set', text });
        for (let i = 0; i < 20 && (await clips()).at(-1) !== text.length; i++) {
          await send({ t: 'clip_get' });
          await sleep(300);
        }
        assert.equal((await clips()).at(-1), text.length, 'the clipboard text came back');
        const base = procLevels(rig.agent.pid);
        const peak = { rssKiB: base.rssKiB, steady: base.steady };
        sampler = (async () => {
          while (sampling) {
            const l = procLevels(rig.agent.pid);
            peak.rssKiB = Math.max(peak.rssKiB, l.rssKiB);
            peak.steady = Math.max(peak.steady, l.steady);
            await sleep(100);
          }
        })();
        // Each kind of flood is measured from the level it started at, its peak included.
        const grew = (what, from) => {
          const now = procLevels(rig.agent.pid);
          peak.rssKiB = Math.max(peak.rssKiB, now.rssKiB);
          peak.steady = Math.max(peak.steady, now.steady);
          t.diagnostic(`${what}: RSS +${((now.rssKiB - from.rssKiB) / kMiBinKiB).toFixed(1)} MiB `
            + `(peak +${((peak.rssKiB - from.rssKiB) / kMiBinKiB).toFixed(1)} MiB), threads ${from.steady} → ${now.steady} (peak ${peak.steady})`);
          return now;
        };
        const within = (what, from, now) => {
          assert.ok(now.rssKiB - from.rssKiB < 32 * kMiBinKiB, `${what}: RSS grew by ${now.rssKiB - from.rssKiB} KiB`);
          assert.ok(peak.rssKiB - from.rssKiB < 64 * kMiBinKiB, `${what}: RSS peaked ${peak.rssKiB - from.rssKiB} KiB over its start`);
          peak.rssKiB = now.rssKiB;
          peak.steady = now.steady;
        };

        const from = rig.agent.log().length;
        const huge = 'candidate:' + 'y'.repeat(1024 * 1024);
        for (let i = 0; i < 20; i++) rig.relay.toAgent({ type: 'signal', from: viewerId, data: { ice: { candidate: huge, sdpMid: null, sdpMLineIndex: 0 } } });
        const long = 'candidate:' + 'x'.repeat(64 * 1024);
        for (let i = 0; i < 2000; i++) rig.relay.toAgent({ type: 'signal', from: viewerId, data: { ice: { candidate: long, sdpMid: null, sdpMLineIndex: 7 } } });
        // A pick of no screen is answered in the log only, after everything before it.
        rig.relay.toAgent({ type: 'signal', from: viewerId, data: { screen: 'screen:hostile' } });
        await rig.agent.waitForLog((l) => l.slice(from).includes('ekran bulunamadı: screen:hostile'), 120000, 'the candidates handled');
        assert.equal(rig.agent.log().slice(from).split('aday sınırına ulaşıldı').length - 1, 1, 'one warning at the bound');
        const afterCandidates = grew('2020 candidates', base);
        within('2020 candidates', base, afterCandidates);

        const channels = await page.evaluate(() => window.viewer.openChannels(500));
        t.diagnostic(`500 channels: first closed after ${channels.firstCloseMs} ms, the last after ${channels.lastCloseMs} ms`);
        assert.equal(channels.closed, 500, `the agent closes the viewer's own channels: ${JSON.stringify(channels)}`);
        assert.equal(rig.agent.log().slice(from).split('izleyicinin açtığı veri kanalı kapatıldı').length - 1, 1,
          'one log line for them all');
        grew('500 channels', afterCandidates);

        const answered = (await clips()).length;
        await page.evaluate(() => { for (let i = 0; i < 2000; i++) window.viewer.sendText('input', '{"t":"clip_get"}'); });
        let seen = -1;
        for (let n = (await clips()).length; n !== seen; n = (await clips()).length) { seen = n; await sleep(1500); }
        t.diagnostic(`2000 clip_get: ${seen - answered} answers`);
        assert.ok(seen > answered, 'the requests are answered');
        grew('2000 clip_get', afterCandidates);

        // The threads of the closed channels end a moment after their close.
        const deadline = Date.now() + 20000;
        while (procLevels(rig.agent.pid).steady > base.steady + 4 && Date.now() < deadline) await sleep(200);
        sampling = false;
        await sampler;
        // The viewer's channels each start two threads in webrtcbin before the agent can close
        // them, so the peak counts a moment of those; what stays is the bound.
        within('500 channels and 2000 clip_get', afterCandidates, grew('channels and clip_get, settled', afterCandidates));
        assert.ok(procLevels(rig.agent.pid).steady <= base.steady + 4, `threads ${base.steady} → ${procLevels(rig.agent.pid).steady}`);
        const frames = (await viewerState(page)).frames;
        await waitViewer(page, (n) => window.viewer.state.frames > n + 10, frames, 15000, 'frames advancing');
        assert.equal((await viewerState(page)).connection, 'connected');
        const closes = (rig.agent.log().match(/close: bitti/g) || []).length;
        await page.evaluate(() => window.viewer.hangup());
        await rig.agent.waitForLog((l) => (l.match(/close: bitti/g) || []).length > closes, 15000, 'the session closed');
      } finally {
        sampling = false;
        if (sampler) await sampler;
        await page.close();
      }
    });
  });

  describe('relay-only ICE through coturn', { skip: process.env.QUELBRIN_E2E_RELAY === '0' && 'run with the H.264 session' }, () => {
    let rig;
    let relayed = false;
    before(async () => { rig = await startRig({ relayOnly: true }); });
    after(async () => { if (rig) await rig.stop(); });

    test('the session connects over relay candidates only', async (t) => {
      await rig.admit();
      await waitViewer(rig.page, () => window.viewer.state.connection === 'connected', null, 30000, 'connected through TURN');
      await waitViewer(rig.page, () => window.viewer.state.frames >= 5, null, 30000, 'frames through TURN');
      const pair = await rig.page.evaluate(() => window.viewer.selectedPair());
      assert.deepEqual({ local: pair.local, remote: pair.remote }, { local: 'relay', remote: 'relay' });
      const agentIce = rig.relay.fromAgent('signal').filter((m) => m.data.ice && m.data.ice.candidate).map((m) => m.data.ice);
      assert.ok(agentIce.length > 0);
      // Each candidate names its section by the offer's own mid.
      const offerSdp = rig.relay.fromAgent('signal').find((m) => m.to === 'viewer-1' && m.data.sdp).data.sdp.sdp;
      const mids = [...offerSdp.matchAll(/^a=mid:(\S+)/gm)].map((m) => m[1]);
      for (const c of agentIce) {
        assert.match(c.candidate, / typ relay/, c.candidate);
        assert.equal(c.sdpMid, mids[c.sdpMLineIndex], c.candidate);
      }
      relayed = true;
    });

    test('a viewer that vanishes ends the session through the failure handler within 45 s', async (t) => {
      assert.ok(relayed, 'no relayed session to lose');
      const gone = Date.now();
      await rig.browser.close();
      rig.browser = null;
      await rig.relay.waitFor((from, m) => from === 'agent' && m.type === 'hangup' && m.to === 'viewer-1', 45000,
        'the agent\'s hangup after the viewer vanished');
      assert.ok(Date.now() - gone <= 45000);
      await rig.agent.waitForLog('close: bitti', 15000, 'the session closed');
    });
  });
});
