// A private network namespace for one test file: loopback up, a veth pair carrying the two
// test addresses (the agent's address filter refuses loopback, so ICE needs these), and no
// default route, so nothing the agent, coturn or Chromium send can leave the machine.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { networkInterfaces } from 'node:os';

export const kAgentAddress = '10.213.7.1';
export const kViewerAddress = '10.213.7.2';
const kReady = 'QUELBRIN-NETNS-READY';
// Kept in step with SKIP_REGULAR_EXPRESSION in tests/e2e/CMakeLists.txt.
const kSkipped = 'QUELBRIN-E2E-SKIPPED:';

const kSetup = [
  'set -e',
  'ip link set lo up',
  'ip link add qe2e0 type veth peer name qe2e1',
  `ip addr add ${kAgentAddress}/24 dev qe2e0`,
  `ip addr add ${kViewerAddress}/24 dev qe2e1`,
  'ip link set qe2e0 up',
  'ip link set qe2e1 up',
  `echo ${kReady} >&2`,
  'exec "$@"',
].join('\n');

// True inside the namespace this module made (the marker alone is not trusted: the test
// addresses must be there too, and no default route).
export function insideTestNamespace() {
  if (process.env.QUELBRIN_E2E_NETNS !== '1') return false;
  const addrs = Object.values(networkInterfaces()).flat().map((a) => a.address);
  return addrs.includes(kAgentAddress) && addrs.includes(kViewerAddress);
}

// Runs `argv` inside a fresh namespace, its output passed through. Resolves {refused: reason}
// when the namespace cannot be made here (not root, unshare or veth refused), else {code, output}.
export async function runInNamespace(argv, env = {}) {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) {
    return { refused: 'needs root for unshare -n (a private network namespace)' };
  }
  // The outer test runner's context would make an inner node run think it is that runner's child.
  const { NODE_TEST_CONTEXT, ...outer } = process.env;
  const child = spawn('unshare', ['-n', '--', 'sh', '-c', kSetup, 'sh', ...argv], {
    env: { ...outer, ...env, QUELBRIN_E2E_NETNS: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let ready = false;
  child.stdout.on('data', (d) => { output += d; process.stderr.write(d); });
  child.stderr.on('data', (d) => {
    const text = d.toString();
    if (text.includes(kReady)) ready = true;
    output += text;
    process.stderr.write(d);
  });
  const code = await new Promise((resolve) => {
    child.on('error', () => resolve(-1));
    child.on('exit', (c, signal) => resolve(c ?? (signal ? 128 : -1)));
  });
  if (!ready) return { refused: `no private network namespace here (unshare/veth refused): ${output.trim().slice(-400)}` };
  return { code, output };
}

// A node:test file run inside the namespace, with the human-readable reporter.
function runInTestNamespace(file, env = {}) {
  return runInNamespace([process.execPath, '--test-reporter=spec', file], env);
}

// The one shape of a namespaced test file: run outside, it is a single test, `title`, that runs
// the file (`moduleUrl`, its import.meta.url) again inside a fresh namespace and passes when
// everything there passed; run inside, it declares its own tests through `body`.
export function inTestNamespace(title, moduleUrl, body) {
  if (insideTestNamespace()) {
    body();
    return;
  }
  test(title, async (t) => {
    const run = await runInTestNamespace(fileURLToPath(moduleUrl), {});
    if (run.refused) {
      // node's runner exits 0 on a skip: this line is what ctest reads as "skipped".
      console.log(`${kSkipped} ${run.refused}`);
      t.skip(run.refused);
      return;
    }
    assert.equal(run.code, 0, 'the tests inside the namespace failed (their output is above)');
  });
}
