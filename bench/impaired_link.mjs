#!/usr/bin/env node
// Impaired-link benchmark, run by hand as root (never from CTest), after a build of the agent:
//   node bench/impaired_link.mjs [--seconds 40] [--cases clean,loss1,...] [--queue-ms 500]
//                                [--outage-at 15]
// The agent streams a 1920x1080 Xvfb to a headless Chromium viewer, one session per case, and
// every packet between them goes through a userspace link of this file's own (this kernel has
// no netem): a UDP forwarder on a third test address in the bench's private network namespace.
// The viewer is handed the forwarder's ports in place of the agent's candidates and sends none
// of its own, so the agent learns the viewer only as the forwarder's address. Each direction of
// the link has a rate (serialised, with a drop-tail queue of --queue-ms at that rate), random
// loss, a delay with jitter (packets keep their order) and outages.
//
// Cases (the workload is the moving pattern unless the case says noise):
//   clean, loss1, loss5, rtt50, rtt150 (150 ms +- 20 ms), outage10 (10 s without any packet,
//   --outage-at s into the measurement), rate1500 (1.5 Mbit/s), narrow (1.5 Mbit/s, 2 % loss,
//   80 ms), noise4000 (random noise on 4 Mbit/s)
// Printed per case: the viewer's fps, its freezes (gaps over 500 ms between frames that show a
// new stamp) and the longest, glass-to-glass median and p95, what the agent sent into the link
// (mean and the largest 1-s figure, in kbit/s), the retransmitted share of its RTP bytes, the
// viewer's keyframes and PLIs, and for the outage the time from the link's return to the first
// new frame; then everything as one JSON line. QUELBRIN_AGENT_EXE picks the agent to measure.
import { writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, enterTestNamespace, lib, openWorkload, sleep } from './bench_lib.mjs';

const e2e = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'e2e');
const seconds = Number(arg('seconds', '40'));
const queueMs = Number(arg('queue-ms', '500'));
const outageAt = Number(arg('outage-at', '15'));
const kAllCases = ['clean', 'loss1', 'loss5', 'rtt50', 'rtt150', 'outage10', 'rate1500', 'narrow', 'noise4000'];
const caseNames = arg('cases', kAllCases.join(',')).split(',');
const kWarmupMs = 5000;
const kFreezeMs = 500;
// The forwarder's address: a third one on the namespace's veth, private to it.
const kLinkAddress = '10.213.7.3';
const kMediaPayloadType = 96;

await enterTestNamespace(import.meta.url, 'impaired-link bench');
const { kViewerAddress } = await lib('netns.mjs');

const { startSignalServer } = await lib('signal_server.mjs');
const { startAgent, startXvfb } = await lib('agent_proc.mjs');
const { launchViewer } = await lib('viewer.mjs');

// Each case: the link's settings for both directions, and the workload page.
const kCases = {
  clean: { label: 'clean', link: {} },
  loss1: { label: '1 % loss', link: { loss: 0.01 } },
  loss5: { label: '5 % loss', link: { loss: 0.05 } },
  rtt50: { label: '50 ms RTT', link: { delayMs: 25 } },
  rtt150: { label: '150 ms +- 20 ms RTT', link: { delayMs: 75, jitterMs: 10 } },
  outage10: { label: '10 s outage', link: {}, outage: { atS: outageAt, forS: 10 } },
  rate1500: { label: '1.5 Mbit/s', link: { rateBps: 1_500_000 } },
  narrow: { label: '1.5 Mbit/s + 2 % loss + 80 ms RTT', link: { rateBps: 1_500_000, loss: 0.02, delayMs: 40 } },
  noise4000: { label: 'random-noise picture on 4 Mbit/s', link: { rateBps: 4_000_000 }, page: 'noise.html' },
};

const round = (v, digits = 1) => (v === null || v === undefined || Number.isNaN(v) ? null : Math.round(v * 10 ** digits) / 10 ** digits);
const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : null);
const nowMs = () => performance.timeOrigin + performance.now();

// One direction of the link. `offer` takes a datagram at its arrival and calls `deliver` with
// it once it has crossed, unless it is lost, finds the queue full or comes during an outage.
class Direction {
  constructor({ rateBps = 0, loss = 0, delayMs = 0, jitterMs = 0 }, isDown, outages) {
    Object.assign(this, { rateBps, loss, delayMs, jitterMs, isDown, outages });
    this.queueLimit = rateBps ? Math.max(15_000, (rateBps / 8) * (queueMs / 1000)) : Infinity;
    this.free = 0;  // when the serialiser is free again
    this.lastOut = 0;  // the last delivery, so that jitter never reorders
    this.dropped = 0;
  }

  offer(bytes, deliver) {
    const t = nowMs();
    if (this.outages.some((o) => t >= o.from && t < o.to) || Math.random() < this.loss) {
      this.dropped += 1;
      return;
    }
    let leave = t;
    if (this.rateBps) {
      const backlog = (Math.max(0, this.free - t) * this.rateBps) / 8000;
      if (backlog + bytes.length > this.queueLimit) { this.dropped += 1; return; }
      leave = Math.max(t, this.free) + ((bytes.length + 28) * 8000) / this.rateBps;
      this.free = leave;
    }
    const jitter = this.jitterMs ? (Math.random() * 2 - 1) * this.jitterMs : 0;
    const at = Math.max(this.lastOut, leave + this.delayMs + jitter);
    this.lastOut = at;
    const wait = at - t;
    if (wait < 0.5) deliver(); else setTimeout(deliver, wait);
  }
}

// What the agent sends into the link, per second: all bytes, and its RTP bytes split into the
// stream's own payload type and every other (the resends).
class SendMeter {
  constructor() { this.seconds = new Map(); }
  count(msg) {
    const s = Math.floor(nowMs() / 1000);
    let b = this.seconds.get(s);
    if (!b) { b = { all: 0, media: 0, rtx: 0 }; this.seconds.set(s, b); }
    b.all += msg.length + 28;
    if (msg.length >= 12 && (msg[0] & 0xc0) === 0x80 && !(msg[1] >= 192 && msg[1] <= 223)) {
      if ((msg[1] & 0x7f) === kMediaPayloadType) b.media += msg.length; else b.rtx += msg.length;
    }
  }
  between(fromMs, toMs) {
    const keys = [];
    for (let s = Math.ceil(fromMs / 1000); s < Math.floor(toMs / 1000); s++) keys.push(s);
    const at = (s) => this.seconds.get(s) ?? { all: 0, media: 0, rtx: 0 };
    const all = keys.map((s) => at(s).all);
    const media = keys.reduce((a, s) => a + at(s).media, 0);
    const rtx = keys.reduce((a, s) => a + at(s).rtx, 0);
    return {
      meanKbps: keys.length ? Math.round((all.reduce((a, v) => a + v, 0) * 8) / keys.length / 1000) : null,
      maxKbps: keys.length ? Math.round((Math.max(...all) * 8) / 1000) : null,
      retransmittedShare: media + rtx ? round(rtx / (media + rtx), 3) : null,
    };
  }
}

// The link: one forwarder port pair per candidate of the agent, all sharing the two
// directions, so that the case's rate holds for the whole session.
class ImpairedLink {
  constructor(settings, outages) {
    this.down = new Direction(settings, true, outages);  // agent to viewer
    this.up = new Direction(settings, false, outages);
    this.meter = new SendMeter();
    this.sockets = [];
    this.closed = false;
  }

  // A delivery that comes due after the case has ended goes nowhere.
  send(socket, msg, port, address) {
    if (!this.closed) socket.send(msg, port, address);
  }

  // A forwarder port for the agent's candidate at ip:port; resolves the port to give the viewer.
  async relay(ip, port) {
    const viewerSide = createSocket('udp4');
    const agentSide = createSocket('udp4');
    this.sockets.push(viewerSide, agentSide);
    let viewer = null;
    viewerSide.on('message', (msg, from) => {
      viewer = { address: from.address, port: from.port };
      this.up.offer(msg, () => this.send(agentSide, msg, port, ip));
    });
    agentSide.on('message', (msg) => {
      this.meter.count(msg);
      if (!viewer) return;
      const to = viewer;
      this.down.offer(msg, () => this.send(viewerSide, msg, to.port, to.address));
    });
    await new Promise((r) => viewerSide.bind(0, kLinkAddress, r));
    await new Promise((r) => agentSide.bind(0, kLinkAddress, r));
    return viewerSide.address().port;
  }

  close() {
    this.closed = true;
    for (const s of this.sockets) { try { s.close(); } catch { /* closed */ } }
  }
}

// In the viewer's page: the agent's UDP candidates are swapped for the forwarder's, its TCP
// ones are dropped, and the page's own candidates never reach the agent.
function rewriteCandidatesInPage() {
  const P = RTCPeerConnection.prototype;
  const addIce = P.addIceCandidate;
  const relayed = async (line) => {
    const f = line.replace(/^a=/, '').split(' ');
    if (f.length < 8 || f[2].toLowerCase() !== 'udp') return null;
    const port = await window.quelbrinLink(f[4], Number(f[5]));
    f[4] = '10.213.7.3';
    f[5] = String(port);
    return f.join(' ');
  };
  P.addIceCandidate = async function (c) {
    if (!c || !c.candidate) return addIce.call(this, c);
    const line = await relayed(c.candidate);
    if (line === null) return undefined;
    return addIce.call(this, { ...c, candidate: line });
  };
  const setRemote = P.setRemoteDescription;
  P.setRemoteDescription = async function (d) {
    const lines = d.sdp.split('\r\n');
    const kept = lines.filter((l) => !l.startsWith('a=candidate:'));
    await setRemote.call(this, { type: d.type, sdp: kept.join('\r\n') });
    for (const l of lines.filter((x) => x.startsWith('a=candidate:'))) {
      const line = await relayed(l);
      if (line !== null) await addIce.call(this, { candidate: line, sdpMLineIndex: 0 });
    }
  };
  const onIce = Object.getOwnPropertyDescriptor(P, 'onicecandidate');
  Object.defineProperty(P, 'onicecandidate', {
    configurable: true,
    get() { return onIce.get.call(this); },
    set(h) { onIce.set.call(this, h && ((ev) => { if (!ev.candidate) h(ev); })); },
  });
}

async function measureCase(xvfb, relay, viewerBrowser, name) {
  const c = kCases[name];
  const outages = [];
  const link = new ImpairedLink(c.link, outages);
  const cleanups = [() => link.close()];
  let agent = null;
  try {
    agent = await startAgent({ relayUrl: relay.agentUrl, password: 'bench-parola', encoder: 'h264',
      screen: '1920x1080x24', xvfb });
    cleanups.unshift(() => agent.stop());
    await agent.waitForLog('kayıtlı: device=', 30000, 'the registration');
    await agent.waitForLog('sayfa bağlandı', 30000, 'the agent window');
    cleanups.unshift(await openWorkload(xvfb.display, relay.port, c.page ?? 'pattern.html'));

    currentLink = link;
    const page = await viewerBrowser.context.newPage();
    cleanups.unshift(() => page.close());
    await page.goto(relay.pageUrl(`?id=link-${name}`));
    await page.evaluate(() => window.viewer.connect({ password: 'bench-parola', stamps: true }));
    // A link too narrow for the content may show nothing for a long time: that is a result of
    // the case, measured like any other, not a failure of the bench.
    const asked = Date.now();
    await page.waitForFunction(() => window.viewer.state.frames > 0 || window.viewer.state.hangup, null, { timeout: 30000 })
      .catch(() => {});
    if (await page.evaluate(() => window.viewer.state.hangup)) throw new Error('the agent hung up instead of streaming');
    const firstFrameMs = (await page.evaluate(() => window.viewer.state.frames)) > 0 ? Date.now() - asked : null;
    const pair = await page.evaluate(() => window.viewer.selectedPair()).catch(() => null);
    await sleep(kWarmupMs);

    const stats = () => page.evaluate(() => window.viewer.videoStats());
    const start = { t: Date.now(), presented: await page.evaluate(() => window.viewer.state.presented),
      stamps: await page.evaluate(() => window.viewer.state.stamps.length), stats: await stats() };
    if (c.outage) outages.push({ from: nowMs() + c.outage.atS * 1000, to: nowMs() + (c.outage.atS + c.outage.forS) * 1000 });
    await sleep(seconds * 1000);
    const end = { t: Date.now(), presented: await page.evaluate(() => window.viewer.state.presented), stats: await stats(),
      hangup: await page.evaluate(() => window.viewer.state.hangup), connection: await page.evaluate(() => window.viewer.state.connection) };

    const elapsed = (end.t - start.t) / 1000;
    const wrap = (ms) => ((ms % (1 << 24)) + (1 << 24)) % (1 << 24);
    const span = (from, to) => wrap(to - from);
    // Each stamp counts once, on the first frame that shows it.
    const stamps = (await page.evaluate((from) => window.viewer.state.stamps.slice(from), start.stamps))
      .filter((s, i, all) => i === 0 || s.sent !== all[i - 1].sent);
    const latencies = stamps.map((s) => span(s.sent, s.shown)).filter((ms) => ms < 20000).sort((a, b) => a - b);
    // Gaps between new pictures, from the start of the measurement to its end.
    // (Stamps wrap at 2^24 ms; differences are taken signed, so that a stamp read just
    // before the start counts as no gap.)
    const signed = (from, to) => wrap(to - from + (1 << 23)) - (1 << 23);
    const shownTimes = [wrap(start.t), ...stamps.map((s) => s.shown), wrap(end.t)];
    const gaps = [];
    for (let i = 1; i < shownTimes.length; i++) gaps.push(Math.max(0, signed(shownTimes[i - 1], shownTimes[i])));
    const freezes = gaps.filter((g) => g > kFreezeMs);
    let afterOutageMs = null;
    if (c.outage) {
      const back = wrap(Math.round(outages[0].to));
      const first = stamps.find((s) => span(back, s.shown) < 20000);
      afterOutageMs = first ? span(back, first.shown) : null;
    }
    const d = (k) => (start.stats && end.stats ? end.stats[k] - start.stats[k] : null);
    const sent = link.meter.between(start.t, end.t);
    const log = agent.log();
    return {
      case: name, seconds: Math.round(elapsed), pair, firstFrameMs,
      viewerFps: round((end.presented - start.presented) / elapsed),
      freezes: freezes.length, longestFreezeMs: gaps.length ? Math.max(...gaps) : null,
      g2gMs: latencies.length ? { median: pct(latencies, 0.5), p95: pct(latencies, 0.95) } : null,
      sentKbps: { mean: sent.meanKbps, max1s: sent.maxKbps }, retransmittedShare: sent.retransmittedShare,
      receivedKbps: d('bytesReceived') !== null ? Math.round((d('bytesReceived') * 8) / elapsed / 1000) : null,
      keyframes: d('keyFramesDecoded'), pli: d('pliCount'), linkDropped: { down: link.down.dropped, up: link.up.dropped },
      afterOutageMs, sameSession: !end.hangup && end.connection === 'connected',
      agentNotes: {
        narrowLink: (log.match(/bağlantı dar:[^\n]*/g) ?? []).slice(0, 2),
        following: (log.match(/REMB alt sınırın altında/g) ?? []).length,
        resendLimited: (log.match(/yeniden gönderim sınırda[^\n]*/g) ?? []).slice(-1),
      },
    };
  } finally {
    if (agent) writeFileSync(join(tmpdir(), `quelbrin-link-${name}.log`), agent.log());
    for (const f of cleanups) await Promise.resolve().then(f).catch(() => {});
  }
}

function printCase(r) {
  if (r.error) { console.log(`  ${kCases[r.case].label}: FAILED ${r.error}`); return; }
  console.log(`  ${kCases[r.case].label}: ${r.firstFrameMs === null ? 'NO FRAME in the first 30 s, then ' : ''}`
    + `viewer fps ${r.viewerFps}, freezes ${r.freezes} (longest ${r.longestFreezeMs} ms), `
    + `g2g median ${r.g2gMs?.median} ms p95 ${r.g2gMs?.p95} ms, agent sent ${r.sentKbps.mean} kbit/s mean `
    + `(1-s max ${r.sentKbps.max1s}), retransmitted ${round((r.retransmittedShare ?? 0) * 100)} %, `
    + `keyframes ${r.keyframes}, PLI ${r.pli}, received ${r.receivedKbps} kbit/s, link drops ${r.linkDropped.down}/${r.linkDropped.up}`
    + `${r.afterOutageMs !== null ? `, first new frame ${r.afterOutageMs} ms after the link returned` : ''}`
    + `${r.sameSession ? '' : ', SESSION LOST'}`);
  for (const line of [...r.agentNotes.narrowLink, ...r.agentNotes.resendLimited]) console.log(`    agent: ${line}`);
}

let exitCode = 0;
const results = [];
execFileSync('ip', ['addr', 'add', `${kLinkAddress}/24`, 'dev', 'qe2e1']);
const xvfb = await startXvfb('1920x1080x24');
const relay = await startSignalServer({ pageDir: join(e2e, 'webrtc-viewer'), pageHost: kViewerAddress });
const viewer = await launchViewer(`http://${kViewerAddress}:${relay.port}`);
// The link of the case that runs; the page asks it for the forwarder's ports.
let currentLink = null;
await viewer.context.exposeFunction('quelbrinLink', (ip, port) => currentLink.relay(ip, port));
await viewer.context.addInitScript(rewriteCandidatesInPage);
try {
  console.log(`impaired link, ${seconds} s per case, queue ${queueMs} ms, agent ${process.env.QUELBRIN_AGENT_EXE ?? 'build/quelbrin-agent'}`);
  for (const name of caseNames) {
    let r;
    try {
      r = await measureCase(xvfb, relay, viewer, name);
    } catch (e) {
      // The whole text (the agent's log and threads, when it hung) goes to a file.
      const file = join(tmpdir(), `quelbrin-link-${name}.error.txt`);
      writeFileSync(file, e.message);
      r = { case: name, error: `${e.message.slice(0, 1500)} (all of it: ${file})` };
      exitCode = 1;
    }
    results.push(r);
    printCase(r);
  }
  console.log(JSON.stringify({ seconds, queueMs, cases: results }));
} finally {
  await viewer.close().catch(() => {});
  await relay.stop().catch(() => {});
  await xvfb.stop().catch(() => {});
}
process.exit(exitCode);
