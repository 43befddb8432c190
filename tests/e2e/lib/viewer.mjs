// Headless Chromium as the viewer of a session. In a namespace without a default route it
// gathers host candidates only after one media permission, hence the fake media flags; the
// page's plain http origin is treated as secure so that getUserMedia exists there.
import { launchChromium } from './chromium.mjs';

export const viewerFlags = [
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
];

// Options as launchChromium's, and extraArgs for Chromium.
export function launchViewer(pageOrigin, { extraArgs = [], ...options } = {}) {
  return launchChromium([...viewerFlags, `--unsafely-treat-insecure-origin-as-secure=${pageOrigin}`, ...extraArgs],
    options);
}
