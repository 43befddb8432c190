// Debian's Chromium driven by playwright-core, with a fresh profile each time: headless,
// or (headless: false) a window on `display` ($DISPLAY when not given) that takes the
// window's size as the page's. With ownSignals the caller closes it on Ctrl+C itself, where
// Playwright would otherwise close it and end the process.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const chromiumPath = process.env.QUELBRIN_CHROMIUM || '/usr/bin/chromium';

export async function launchChromium(extraArgs = [], { headless = true, display = null, ownSignals = false } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'quelbrin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless,
    ...(headless ? {} : { viewport: null }),
    ...(display ? { env: { ...process.env, DISPLAY: display } } : {}),
    ...(ownSignals ? { handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false } : {}),
    args: [
      ...(headless ? ['--headless'] : []), '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...extraArgs,
    ],
  });
  return {
    context,
    profile,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
