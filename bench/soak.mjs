#!/usr/bin/env node
// Soak and fault runs of the real agent process, by hand as root (never from CTest), after a
// build; one at a time on a shared machine (flock /tmp/e2e.lock node bench/soak.mjs ...):
//   node bench/soak.mjs [--runs restarts,faults,sessions,transfer,vanish]
//                       [--restarts 100] [--sessions 20] [--warmup 3]
//                       [--transfer-mb 200] [--read-mbps 20] [--vanish-mb 100] [--serial]
//   restarts  the test relay stopped and started again --restarts times: each time one new
//             registration after exactly the agent's own reconnect wait, and its threads,
//             descriptors and memory back at their level
//   faults    the relay closing, resetting, sending garbage and stopping mid-frame
//   sessions  --sessions sessions one after another, each with video, the clipboard and a
//             file each way; no growth after --warmup sessions
//   transfer  one --transfer-mb file each way (the agent takes at most 200 MB), the viewer
//             reading at --read-mbps; SHA-256 at both ends, the agent's peak RSS; then a
//             1 GiB file each way, which the agent refuses
//   vanish    the viewer's page closing mid-transfer, each way; then a viewer's browser
//             killed while the agent sends it a file
// The restarts run beside the others (its agent is idle but for its waits) unless --serial.
// Prints each step, then every figure as one JSON line.
import { arg, enterTestNamespace, lib } from './bench_lib.mjs';

await enterTestNamespace(import.meta.url, 'soak');

const soak = await lib('soak_runs.mjs');
const runs = arg('runs', 'restarts,faults,sessions,transfer,vanish').split(',');
const mb = (n) => Math.min(Number(n) * 1024 * 1024, soak.kMaxTransfer);
const stamp = () => new Date().toISOString().slice(11, 19);
const say = (what) => (line) => console.log(`${stamp()} [${what}] ${line}`);
const figures = {};

async function one(name, fn) {
  const t = Date.now();
  say(name)('start');
  try {
    figures[name] = await fn(say(name));
    figures[name].wallSeconds = (Date.now() - t) / 1000;
    say(name)(`done in ${figures[name].wallSeconds.toFixed(0)} s`);
  } catch (e) {
    figures[name] = { failed: String(e.stack || e) };
    say(name)(`FAILED: ${e.stack || e}`);
  }
}

const restarts = () => one('restarts', (log) => soak.runRestarts({ count: Number(arg('restarts', '100')), log }));
const rest = async () => {
  if (runs.includes('faults')) await one('faults', (log) => soak.runFaults({ log }));
  if (runs.includes('sessions')) {
    await one('sessions', (log) => soak.runSessions({ count: Number(arg('sessions', '20')), warmup: Number(arg('warmup', '3')), log }));
  }
  if (runs.includes('transfer')) {
    await one('transfer', (log) => soak.runTransfer({ bytes: mb(arg('transfer-mb', '200')), readMBps: Number(arg('read-mbps', '20')), log }));
  }
  if (runs.includes('vanish')) await one('vanish', (log) => soak.runVanish({ bytes: mb(arg('vanish-mb', '100')), directions: ['in', 'out', 'killed'], log }));
};

if (process.argv.includes('--serial')) {
  if (runs.includes('restarts')) await restarts();
  await rest();
} else {
  await Promise.all([runs.includes('restarts') ? restarts() : null, rest()]);
}
console.log(JSON.stringify(figures));
process.exit(Object.values(figures).some((f) => f.failed) ? 1 : 0);
