// The one-machine demonstration behind scripts/demo.sh: the test relay of these tests on
// loopback, the real agent on this display pointed at it (in a scratch home, so the user's
// own settings stay untouched), and the demo viewer page in a Chromium window. The relay
// hands the agent a STUN server of its own on this machine (coturn): with an empty ICE list
// the agent would ask the build's default public STUN host, off this machine. The viewer
// asks for a session the local user accepts in the agent's window; the picture then shows
// this screen, a click on it moves the pointer, and text is copied both ways.
//
//   node tests/e2e/lib/demo.mjs           runs until Ctrl+C or the Chromium window closes
//   node tests/e2e/lib/demo.mjs --check   consents as the agent's window would, waits for
//                                         decoded frames, ends (exit code 0 when it worked)
import { homedir, networkInterfaces } from 'node:os';
import { createSocket } from 'node:dgram';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { startSignalServer } from './signal_server.mjs';
import { startAgent } from './agent_proc.mjs';
import { startTurnServer } from './turn_server.mjs';
import { launchViewer } from './viewer.mjs';
import { openSocket } from './page_socket.mjs';

const pageDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'webrtc-viewer');
export const kDemoViewer = 'demo-viewer';

// The agent hands ICE only addresses other than loopback and link-local (its local address
// filter), so the two ends meet on one of this machine's own addresses.
export function usableAddress() {
  return Object.values(networkInterfaces()).flat()
    .find((a) => a.family === 'IPv4' && !a.internal && !a.address.startsWith('169.254.'))?.address ?? null;
}

// A UDP port free on `address` just now, for the demo's STUN server.
async function freeUdpPort(address) {
  const socket = createSocket('udp4');
  await new Promise((resolve, reject) => { socket.once('error', reject); socket.bind(0, address, resolve); });
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
}

// The desktop session's own X authority and session bus (for the tray), which a scratch
// home would hide from the agent.
function desktopEnv() {
  const env = {};
  const xauth = process.env.XAUTHORITY || join(homedir(), '.Xauthority');
  if (existsSync(xauth)) env.XAUTHORITY = xauth;
  if (process.env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  return env;
}

// Starts the three parts; `stop` ends what was started, in reverse order, and may be called
// more than once.
export async function startDemo({ display = process.env.DISPLAY, headless = false, say = () => {} } = {}) {
  if (!display) throw new Error('no DISPLAY: the demo shows the agent and Chromium on an X display');
  const address = usableAddress();
  if (!address) throw new Error('this machine has no IPv4 address besides loopback and link-local, which the agent needs for ICE');
  const demo = {};
  let stopping = null;
  demo.stop = () => {
    stopping ??= (async () => {
      if (demo.bridge) demo.bridge.ws.close();
      if (demo.browser) await demo.browser.close().catch(() => {});
      if (demo.agent) await demo.agent.stop();
      if (demo.server) await demo.server.stop();
      if (demo.stun) await demo.stun.stop();
    })();
    return stopping;
  };
  try {
    const stunPort = await freeUdpPort(address);
    demo.stun = await startTurnServer({ address, port: stunPort });
    const stunUrl = `stun:${address}:${stunPort}`;
    say(`STUN server on this machine: ${stunUrl}`);
    demo.server = await startSignalServer({ listenHost: '127.0.0.1', pageHost: '127.0.0.1', pageDir,
      iceServers: [{ urls: [stunUrl] }] });
    say(`test signaling server (not a real one): ${demo.server.agentUrl}`);
    demo.agent = await startAgent({ relayUrl: demo.server.agentUrl, encoder: null, display, extraEnv: desktopEnv() });
    say(`agent pid ${demo.agent.pid}, scratch home ${demo.agent.home}`);
    // Open before the viewer asks, so that the consent request is not missed.
    demo.bridge = openSocket(demo.agent);
    await demo.bridge.opened;
    await demo.server.waitFor((from, m) => from === 'agent' && m.type === 'register', 60000, 'the agent\'s registration');
    const origin = `http://127.0.0.1:${demo.server.port}`;
    demo.browser = await launchViewer(origin, { headless, display, ownSignals: true, extraArgs: ['--window-size=1200,760'] });
    say(`chromium profile ${demo.browser.profile}`);
    demo.page = demo.browser.context.pages()[0] ?? await demo.browser.context.newPage();
    await demo.page.goto(`${origin}/demo.html?id=${kDemoViewer}`);
  } catch (e) {
    await demo.stop();
    throw e;
  }
  return demo;
}

// The consent the local user gives, sent as the agent's window sends it.
export async function consentAsTheWindow(demo, viewerId = kDemoViewer, timeoutMs = 30000) {
  await demo.bridge.next((m) => m.event === 'consent-request' && m.payload?.viewerId === viewerId, timeoutMs);
  // The answer comes at once; the session starts on its own (callers wait for its frames).
  demo.bridge.ws.send(JSON.stringify({ id: 7001, cmd: 'respond_consent', args: { viewerId, accepted: true } }));
  const reply = await demo.bridge.next((m) => m.id === 7001, timeoutMs);
  if (!reply.ok) throw new Error('respond_consent: ' + JSON.stringify(reply));
}

export async function waitForFrames(demo, frames, timeoutMs) {
  await demo.page.waitForFunction((n) => window.viewer.state.frames >= n, frames, { timeout: timeoutMs, polling: 100 });
  return demo.page.evaluate(() => ({ frames: window.viewer.state.frames, width: window.viewer.state.width,
    height: window.viewer.state.height }));
}

async function main(args) {
  const check = args.includes('--check');
  const say = (line) => console.log('demo: ' + line);
  let demo = null;
  let ended = null;
  const ends = new Promise((resolve) => { ended = resolve; });
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
      if (demo === null) process.exit(130);  // the launcher's exit handler ends what started
      ended(signal);
    });
  }
  try {
    demo = await startDemo({ say });
  } catch (e) {
    console.error('demo: ' + e.message);
    return 1;
  }
  demo.browser.context.on('close', () => ended('the Chromium window closed'));
  let code = 0;
  if (check) {
    try {
      const seen = await Promise.race([
        consentAsTheWindow(demo).then(() => waitForFrames(demo, 10, 60000)),
        ends.then((why) => { throw new Error('ended: ' + why); }),
      ]);
      say(`check passed: ${seen.frames} frames decoded at ${seen.width}x${seen.height}`);
    } catch (e) {
      console.error('demo: check failed: ' + e.message + '\n' + demo.agent.log().slice(-4000));
      code = 1;
    }
  } else {
    // The agent's window is the only page from here on.
    demo.bridge.ws.close();
    say('accept the request in the agent\'s window (within 30 s); then click the picture to move the');
    say('pointer, and copy text through the clipboard box. Ctrl+C ends the demo.');
    const watch = setInterval(() => { if (demo.agent.exited()) ended('the agent ended'); }, 500);
    say('ending: ' + await ends);
    clearInterval(watch);
  }
  await demo.stop();
  return code;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  process.exit(await main(process.argv.slice(2)));
}
