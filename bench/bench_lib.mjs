// What the benches run by hand share: their command-line options, the move into the test
// network namespace, the e2e test library, and the workload window on the Xvfb.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const e2e = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'e2e');

// One module of tests/e2e/lib.
export const lib = (name) => import(join(e2e, 'lib', name));

// The value after --name on the command line, else `fallback`.
export const arg = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs the bench `script` (its import.meta.url) again inside the test network namespace and
// exits with its code, unless this process already runs there; `name` labels a refusal.
export async function enterTestNamespace(script, name) {
  const { insideTestNamespace, runInNamespace } = await lib('netns.mjs');
  if (insideTestNamespace()) return;
  const run = await runInNamespace([process.execPath, fileURLToPath(script), ...process.argv.slice(2)]);
  if (run.refused) { console.error(`${name}: ${run.refused}`); process.exit(2); }
  process.exit(run.code);
}

// Playwright from the e2e tests' own packages.
export const chromium = () => createRequire(join(e2e, 'package.json'))('playwright-core').chromium;

// A kiosk Chromium window over the Xvfb `display` showing `page` of the signal server on
// `port`; resolves once its first frames are drawn, to a function that closes it.
export async function openWorkload(display, port, page, width = 1920, height = 1080) {
  const profile = mkdtempSync(join(tmpdir(), 'quelbrin-workload-'));
  const context = await chromium().launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: false, viewport: null,
    env: { ...process.env, DISPLAY: display },
    args: ['--no-sandbox', '--disable-gpu', '--kiosk', `--app=http://127.0.0.1:${port}/${page}`,
      '--window-position=0,0', `--window-size=${width},${height}`, '--no-first-run',
      '--disable-background-networking', '--disable-component-update'],
  });
  await sleep(2000);
  return async () => { await context.close(); rmSync(profile, { recursive: true, force: true }); };
}
