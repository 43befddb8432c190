#!/usr/bin/env node
// End-to-end benchmark, run by hand as root (never from CTest), after a build with bench/:
//   node bench/e2e_bench.mjs [--seconds 60] [--runs transform,openh264,vp8,av1]
//                            [--workloads pattern,terminal] [--reference-seconds 20]
//                            [--reference-bitrate 6000000]
// On one 1920x1080 Xvfb, for each workload, it runs first the plain GStreamer pipelines that
// the agent is measured against (quelbrin_gst_reference), then the agent once per run:
//   transform  H.264 through the software transform
//   openh264   H.264 with the transform switched off (QUELBRIN_NO_H264_MFT=1): the OpenH264
//              screen encoder, as on a machine without the transform
//   vp8, av1   the other encoder preferences
// Workloads: "pattern" is a Chromium window over the whole desktop drawing a moving pattern;
// "terminal" is a window of a terminal scrolling text on a still desktop. Both draw the time
// of each change in blocks at the top left (the pattern every frame, the terminal with each new
// line); the viewer (headless Chromium) reads it back from every decoded frame (each stamp
// counts on the first frame that shows it), and quelbrin_stamp_probe from the X screen itself
// before the references: the page's own draw-to-screen time, the part of every glass-to-glass figure
// that comes before the agent can see the frame. Printed per run: fps at the viewer (frames
// shown, and decoded), the agent's own count of samples sent, glass-to-glass latency (median,
// p95), the viewer's jitter-buffer and decode time per frame, the agent's CPU per shown and
// per sent frame and its memory over time, the ratios to the references; then everything as
// one JSON line.
import { readFileSync, existsSync, writeFileSync } from 'node:fs';
import { execFile } from 'node:child_process';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, enterTestNamespace, lib, openWorkload as openPage, sleep } from './bench_lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const e2e = join(here, '..', 'tests', 'e2e');
const seconds = Number(arg('seconds', '60'));
const runNames = arg('runs', 'transform,openh264,vp8,av1').split(',');
const workloadNames = arg('workloads', 'pattern,terminal').split(',');
const referenceSeconds = Number(arg('reference-seconds', '20'));
// The balanced quality's start bitrate, where the agent's stream begins.
const referenceBitrate = Number(arg('reference-bitrate', '6000000'));
const kWarmupMs = 5000;
const kSampleMs = 5000;

await enterTestNamespace(import.meta.url, 'e2e bench');
const { kViewerAddress } = await lib('netns.mjs');

const { startSignalServer } = await lib('signal_server.mjs');
const { startAgent, startXvfb, agentExe } = await lib('agent_proc.mjs');
const { launchViewer } = await lib('viewer.mjs');

const kRuns = {
  transform: { encoder: 'h264', env: {}, label: 'agent H.264, software transform', expect: 'encode: yazılım H.264 MFT' },
  openh264: { encoder: 'h264', env: { QUELBRIN_NO_H264_MFT: '1' }, label: 'agent H.264, OpenH264 (transform off)',
    expect: 'encode: openh264' },
  vp8: { encoder: 'vp8', env: {}, label: 'agent VP8', expect: 'encode: VP8' },
  av1: { encoder: 'av1', env: {}, label: 'agent AV1', expect: 'encode: av1' },
};
const kWorkloads = {
  pattern: { page: 'pattern.html', width: 1920, height: 1080, label: 'full-screen moving pattern' },
  terminal: { page: 'terminal.html', width: 1920, height: 1080, label: 'terminal scrolling text on a still desktop' },
};
const grab = 'ximagesrc use-damage=false ! video/x-raw,framerate=60/1 ! videoconvert ! video/x-raw,format=I420';
const kReferences = {
  screen: { label: 'GStreamer openh264enc screen (the OpenH264 encoder\'s settings)',
    pipeline: `${grab} ! openh264enc usage-type=screen complexity=medium rate-control=quality multi-thread=4 `
      + `num-slices=1 bitrate=${referenceBitrate} ! fakesink name=out sync=false` },
  // The same with the two settings of the agent's OpenH264 encoder that openh264enc leaves
  // off by default: frame skipping by rate control, and its key frame period.
  screenSkip: { label: 'GStreamer openh264enc screen, with frame skip and the agent\'s key frame period',
    pipeline: `${grab} ! openh264enc usage-type=screen complexity=medium rate-control=quality multi-thread=4 `
      + `num-slices=1 enable-frame-skip=true gop-size=240 bitrate=${referenceBitrate} ! fakesink name=out sync=false` },
  camera: { label: 'GStreamer openh264enc camera, 4 slices (the transform\'s engine)',
    pipeline: `${grab} ! openh264enc usage-type=camera complexity=low rate-control=bitrate slice-mode=n-slices `
      + `num-slices=4 multi-thread=4 bitrate=${referenceBitrate} ! fakesink name=out sync=false` },
  grab: { label: 'GStreamer grab + convert only', pipeline: `${grab} ! fakesink name=out sync=false` },
};
const referenceExe = process.env.QUELBRIN_GST_REFERENCE || join(dirname(agentExe), 'bench', 'quelbrin_gst_reference');
const probeExe = process.env.QUELBRIN_STAMP_PROBE || join(dirname(agentExe), 'bench', 'quelbrin_stamp_probe');

const clockTicks = 100;  // USER_HZ on Linux
const cpuSeconds = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / clockTicks;  // utime + stime
};
const rssMiB = (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
const round = (v, digits = 1) => (v === null || v === undefined || Number.isNaN(v) ? null : Math.round(v * 10 ** digits) / 10 ** digits);
const pageDir = join(e2e, 'webrtc-viewer');

// The workload window on the desktop, as a local user's application: an app window in kiosk
// mode at the top left corner, opened after the agent's own window so that it stacks above.
function openWorkload(display, port, workload) {
  const w = kWorkloads[workload];
  return openPage(display, port, w.page, w.width, w.height);
}

// One JSON line from a bench helper run on the Xvfb.
function runHelper(exe, args, display) {
  return new Promise((resolve) => {
    execFile(exe, args, {
      env: { ...process.env, DISPLAY: display }, timeout: (referenceSeconds + 30) * 1000,
    }, (err, stdout, stderr) => {
      if (err) { resolve({ error: (stderr || err.message).trim().slice(-300) }); return; }
      try { resolve(JSON.parse(stdout.trim().split('\n').pop())); } catch { resolve({ error: stdout.slice(-300) }); }
    });
  });
}
const runReference = (display, name) => runHelper(referenceExe, [String(referenceSeconds), kReferences[name].pipeline], display);

async function videoStats(page) {
  return page.evaluate(() => window.viewer.videoStats());
}

async function measureAgent(xvfb, relay, viewer, runName, workload) {
  const run = kRuns[runName];
  const cleanups = [];
  let lastAgent = null;
  try {
    const agent = await startAgent({ relayUrl: relay.agentUrl, password: 'bench-parola', encoder: run.encoder,
      screen: '1920x1080x24', extraEnv: run.env, xvfb });
    cleanups.unshift(() => agent.stop());
    lastAgent = agent;
    await agent.waitForLog('kayıtlı: device=', 30000, 'the registration');
    await agent.waitForLog('sayfa bağlandı', 30000, 'the agent window');
    cleanups.unshift(await openWorkload(xvfb.display, relay.port, workload));

    const page = await viewer.context.newPage();
    cleanups.unshift(() => page.close());
    await page.goto(relay.pageUrl(`?id=bench-${runName}-${workload}`));
    await page.evaluate(() => window.viewer.connect({ password: 'bench-parola', stamps: true }));
    await page.waitForFunction(() => window.viewer.state.frames > 0 || window.viewer.state.hangup, null, { timeout: 60000 });
    if ((await page.evaluate(() => window.viewer.state.hangup))) {
      throw new Error('the agent hung up instead of streaming:\n' + agent.log().slice(-1500));
    }
    const encoderLine = (agent.log().match(/encode: [^\n]*\(1920x1080[^\n]*/) || [null])[0];
    if (!agent.log().includes(run.expect)) throw new Error(`${runName}: the agent did not open "${run.expect}": ${encoderLine}`);
    await sleep(kWarmupMs);

    // The agent's own count of handed-off samples, from its stage-timing lines.
    const sentSoFar = () => { const all = [...agent.log().matchAll(/gönderilen=(\d+)/g)]; return all.length ? Number(all[all.length - 1][1]) : 0; };
    const start = { t: Date.now(), sent: sentSoFar(), cpu: cpuSeconds(agent.pid), frames: await page.evaluate(() => window.viewer.state.frames),
      presented: await page.evaluate(() => window.viewer.state.presented),
      stamps: await page.evaluate(() => window.viewer.state.stamps.length), stats: await videoStats(page) };
    const memory = [{ s: 0, mib: round(rssMiB(agent.pid)) }];
    while (Date.now() - start.t < seconds * 1000) {
      await sleep(kSampleMs);
      memory.push({ s: Math.round((Date.now() - start.t) / 1000), mib: round(rssMiB(agent.pid)) });
    }
    const end = { t: Date.now(), sent: sentSoFar(), cpu: cpuSeconds(agent.pid), frames: await page.evaluate(() => window.viewer.state.frames),
      presented: await page.evaluate(() => window.viewer.state.presented),
      stats: await videoStats(page) };
    const size = await page.evaluate(() => ({ width: window.viewer.state.width, height: window.viewer.state.height }));
    // Each stamp counts once, on the first frame that shows it: a frame that repeats the picture
    // before it (the agent's repeat of a still screen) shows an old stamp, not a late one.
    const stamps = (await page.evaluate((from) => window.viewer.state.stamps.slice(from), start.stamps))
      .filter((s, i, all) => i === 0 || s.sent !== all[i - 1].sent);
    const span = (from, to) => (from === null || to === null ? null : (to - from + (1 << 24)) % (1 << 24));
    const spread = (key, from, to) => {
      const v = stamps.map((s) => span(s[from], s[to])).filter((ms) => ms !== null && ms < 10000).sort((a, b) => a - b);
      return v.length ? { [key]: { median: pct(v, 0.5), p95: pct(v, 0.95) } } : {};
    };
    const latencies = stamps.map((s) => span(s.sent, s.shown)).filter((ms) => ms < 10000).sort((a, b) => a - b);
    // The viewer's share, by its own instants of each frame: from the last packet's arrival to
    // the hand-over to the compositor. (From there to the frame callback is not given: the
    // browser's instants and the wall clock of the stamps lay up to 90 ms apart in some runs,
    // and the browser's clock read in the callback gave figures that do not add up with the
    // rest.)
    const stages = spread('receivedToPresented', 'received', 'presented');
    // Frames shown: what the compositor presented. The page's frame callbacks, which also read
    // the stamps, come at most once per rendering step of its own and may see two frames as one.
    const frames = end.frames - start.frames;
    const shown = end.presented - start.presented;
    const elapsed = (end.t - start.t) / 1000;
    const d = (k) => (start.stats && end.stats ? end.stats[k] - start.stats[k] : null);
    const emitted = d('jitterBufferEmittedCount');
    const decoded = d('framesDecoded');
    return {
      run: runName, workload, stream: size, seconds: Math.round(elapsed), encoder: encoderLine,
      viewerFps: round(shown / elapsed),
      frameCallbacksPerS: round(frames / elapsed),
      decodedFps: decoded !== null ? round(decoded / elapsed) : null,
      agentSentFps: round((end.sent - start.sent) / elapsed),
      framesRead: latencies.length,
      latencyMs: latencies.length ? { median: pct(latencies, 0.5), p95: pct(latencies, 0.95) } : null,
      latencyStagesMs: stages,
      jitterBufferMsPerFrame: emitted ? round((d('jitterBufferDelay') * 1000) / emitted) : null,
      decodeMsPerFrame: decoded ? round((d('totalDecodeTime') * 1000) / decoded, 2) : null,
      viewerFramesDropped: d('framesDropped'),
      viewerKeyFrames: d('keyFramesDecoded'),
      viewerPli: d('pliCount'),
      viewerFreezes: d('freezeCount'),
      jitterBufferTargetMsPerFrame: emitted ? round((d('jitterBufferTargetDelay') * 1000) / emitted) : null,
      jitterBufferMinimumMsPerFrame: emitted ? round((d('jitterBufferMinimumDelay') * 1000) / emitted) : null,
      processingMsPerFrame: decoded ? round((d('totalProcessingDelay') * 1000) / decoded) : null,
      interFrameJitterMs: d('framesDecoded') > 1 ? round(1000 * Math.sqrt(Math.max(0,
        d('totalSquaredInterFrameDelay') / d('framesDecoded') - (d('totalInterFrameDelay') / d('framesDecoded')) ** 2))) : null,
      receivedKbps: d('bytesReceived') !== null ? Math.round((d('bytesReceived') * 8) / elapsed / 1000) : null,
      agentCpuMsPerFrame: shown ? round(((end.cpu - start.cpu) * 1000) / shown, 2) : null,
      agentCpuMsPerSentFrame: end.sent > start.sent ? round(((end.cpu - start.cpu) * 1000) / (end.sent - start.sent), 2) : null,
      agentCpuPercent: round(((end.cpu - start.cpu) / elapsed) * 100),
      agentRssMiB: memory,
    };
  } finally {
    // The agent's log stays for a look at its stage timing and keyframes.
    if (lastAgent) writeFileSync(join(tmpdir(), `quelbrin-bench-${runName}-${workload}.log`), lastAgent.log());
    for (const c of cleanups) await c().catch(() => {});
  }
}

function printRun(r, refs) {
  if (r.error) { console.log(`  ${kRuns[r.run].label}: FAILED ${r.error}`); return; }
  const ratio = (a, b) => (a && b ? ` (${round(a / b, 2)}x ${b === refs.camera?.cpuMsPerFrame ? 'camera' : 'screen'})` : '');
  console.log(`  ${kRuns[r.run].label}: ${r.stream.width}x${r.stream.height}, ${r.seconds} s, ${r.encoder ?? ''}`);
  console.log(`    viewer fps ${r.viewerFps}${r.run === 'openh264' ? ratio(r.viewerFps, refs.screen?.fps) : ''} `
    + `(frame callbacks ${r.frameCallbacksPerS}) `
    + `(decoded ${r.decodedFps}, sent by the agent ${r.agentSentFps}), `
    + `glass-to-glass median ${r.latencyMs?.median} ms p95 ${r.latencyMs?.p95} ms (${r.framesRead} read; `
    + `${Object.entries(r.latencyStagesMs).map(([k, v]) => `${k} ${v.median}/${v.p95}`).join(', ')}), `
    + `jitter buffer ${r.jitterBufferMsPerFrame} ms/frame, decode ${r.decodeMsPerFrame} ms/frame, `
    + `(target ${r.jitterBufferTargetMsPerFrame}, minimum ${r.jitterBufferMinimumMsPerFrame}), `
    + `receive to decoded ${r.processingMsPerFrame} ms/frame, inter-frame deviation ${r.interFrameJitterMs} ms, `
    + `dropped ${r.viewerFramesDropped}, freezes ${r.viewerFreezes}, keyframes ${r.viewerKeyFrames}, PLI ${r.viewerPli}, `
    + `${r.receivedKbps} kbps`);
  console.log(`    agent CPU ${r.agentCpuMsPerFrame} ms per viewer frame, ${r.agentCpuMsPerSentFrame} ms per sent frame`
    + `${ratio(r.agentCpuMsPerSentFrame, refs.camera?.cpuMsPerFrame)} `
    + `(${r.agentCpuPercent} % of one core), RSS MiB ${r.agentRssMiB.map((m) => `${m.s}s=${m.mib}`).join(' ')}`);
}

let exitCode = 0;
const results = { references: {}, runs: [] };
const xvfb = await startXvfb('1920x1080x24');
const relay = await startSignalServer({ pageDir, pageHost: kViewerAddress });
const viewer = await launchViewer(`http://${kViewerAddress}:${relay.port}`);
try {
  if (!existsSync(referenceExe)) console.log(`(no ${referenceExe}: the references are skipped)`);
  for (const workload of workloadNames) {
    console.log(`\n${kWorkloads[workload].label}, 1920x1080 Xvfb`);
    const refs = {};
    if (existsSync(referenceExe)) {
      const closeWorkload = await openWorkload(xvfb.display, relay.port, workload);
      // The page's own share of every glass-to-glass figure: from its drawing of a frame to
      // that frame on the X screen, before the agent can see it.
      if (existsSync(probeExe)) {
        refs.page = await runHelper(probeExe, ['5'], xvfb.display);
        const p = refs.page;
        console.log(`  the page's own draw-to-screen time: ${p.error ? `FAILED ${p.error}` : `median ${p.median} ms, p95 ${p.p95} ms (${p.stamps} frames)`}`);
      }
      for (const name of Object.keys(kReferences)) {
        refs[name] = await runReference(xvfb.display, name);
        const r = refs[name];
        console.log(`  ${kReferences[name].label}: ${r.error ? `FAILED ${r.error}` : `${r.fps} fps, ${r.cpuMsPerFrame} ms CPU per frame (${r.cpuPercent} %), ${r.keyFrames} key frames in ${referenceSeconds} s`}`);
      }
      await closeWorkload();
    }
    results.references[workload] = refs;
    for (const runName of runNames) {
      let r;
      try {
        r = await measureAgent(xvfb, relay, viewer, runName, workload);
      } catch (e) {
        r = { run: runName, workload, error: e.message.slice(0, 2000) };
        exitCode = 1;
      }
      results.runs.push(r);
      printRun(r, refs);
    }
  }
  console.log(JSON.stringify({ referenceBitrate, ...results }));
} catch (e) {
  console.error(`e2e bench failed: ${e.message}`);
  exitCode = 1;
} finally {
  await viewer.close().catch(() => {});
  await relay.stop().catch(() => {});
  await xvfb.stop().catch(() => {});
}
process.exit(exitCode);
