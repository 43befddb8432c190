// The soak and fault runs of bench/soak.mjs with small counts: the relay restarted and
// failing in four ways, sessions one after another, a file each way with a slow reader, and
// the viewer vanishing mid-transfer; the real agent and Chromium in a private network
// namespace. The relay runs go beside the others: they only wait on the agent's schedule.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { inTestNamespace } from './lib/netns.mjs';
import { runFaults, runRestarts, runSessions, runTransfer, runVanish, kFaultModes } from './lib/soak_runs.mjs';

const log = (line) => console.log(`# ${line}`);

inTestNamespace('soak runs in a private network namespace', import.meta.url, () => {
  describe('the agent under restarts and faults of its server', { concurrency: true }, () => {
    test('the relay failing in four ways: each time a reconnect after the next wait, nothing queued meanwhile', async () => {
      const figures = await runFaults({ log });
      assert.deepEqual(figures.map((f) => f.mode), kFaultModes);
    });
    test('the relay restarted: one registration each time, after the wait, at the same levels', async () => {
      const figures = await runRestarts({ count: 7, log });
      assert.equal(figures.registrations, 8);
    });
    test('sessions one after another leave no thread, descriptor or memory behind', async () => {
      const sessions = await runSessions({ count: 4, warmup: 2, log });
      assert.equal(sessions.levels.length, 4);
    });
    test('a large file each way, then a viewer vanishing mid-upload', async () => {
      await runTransfer({ bytes: 20 * 1024 * 1024, readMBps: 10, log });
      await runVanish({ bytes: 60 * 1024 * 1024, directions: ['in'], log });
    });
    // The killed browser says no goodbye: its session ends after 30 s of silence, with the
    // SCTP send buffer full.
    test('a viewer vanishing mid-download, then one whose browser is killed: each session closes', async () => {
      await runVanish({ bytes: 60 * 1024 * 1024, directions: ['out', 'killed'], log });
    });
  });
});
