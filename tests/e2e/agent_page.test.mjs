// The real agent's page in headless Chromium: the agent runs as a user starts it, on a
// private Xvfb with a private home, and Chromium opens the same URL as its window.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startXvfb } from './lib/private_xvfb.mjs';
import { startAgent } from './lib/agent_proc.mjs';
import { startSilentRelay } from './lib/silent_relay.mjs';
import { launchChromium } from './lib/chromium.mjs';
import { openSocket } from './lib/page_socket.mjs';
import { openBridgePage } from './lib/url_file.mjs';

const uiDir = new URL('../../ui/', import.meta.url);
const statusKeys = ['deviceId', 'signalingUrl', 'connection', 'detail', 'hostname', 'platform', 'version', 'relayHost',
  'sessions'];

// A plain HTTP GET that may say whatever it likes in Host and Origin, as no browser would.
function rawGet(agent, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: agent.port, path, headers: { host: agent.host, ...headers } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

let relay;
let stubRelay;
let xvfb;
let agent;
let browser;
let page;
const failures = [];
// Its log file and what it wrote to stdout and stderr.
const agentText = () => agent.log() + agent.output();

before(async () => {
  // Chromium takes seconds to start on a busy machine; the agent starts meanwhile.
  const browserStarted = launchChromium().then((b) => { browser = b; });
  const agentStarted = (async () => {
    relay = await startSilentRelay();
    stubRelay = { id: 'test', signaling: relay.url, host: null, tlsInsecure: false };
    xvfb = await startXvfb();
    agent = await startAgent({ display: xvfb.display, relay: stubRelay, encoder: null });
  })();
  const results = await Promise.allSettled([browserStarted, agentStarted]);
  for (const r of results) if (r.status === 'rejected') throw r.reason;
  page = await browser.context.newPage();
  page.on('requestfailed', (r) => failures.push(r.url()));
  page.on('console', (m) => { if (m.type() === 'error') failures.push(m.text()); });
  const { response } = await openBridgePage(browser.context, agent, page);
  assert.equal(response.status(), 200);
});

after(async () => {
  if (browser) await browser.close();
  if (agent) await agent.stop();
  if (xvfb) await xvfb.stop();
  if (relay) await relay.stop();
});

// Each call settles as {ok: result} or {err: rejection text}.
function calls(list) {
  return page.evaluate(async (items) => {
    const out = [];
    for (const [cmd, args] of items) {
      out.push(await window.quelbrin.invoke(cmd, args).then((v) => ({ ok: v }),
        (e) => ({ err: typeof e === 'string' ? e : 'not a text: ' + e })));
    }
    return out;
  }, list);
}

// The agent takes calls before its connection state is registered, and rejects the ones
// that need it until then (a loaded machine shows that moment); the tests start after it.
async function untilConnectionStateRegistered() {
  const deadline = Date.now() + 20000;
  for (;;) {
    const [status] = await calls([['get_agent_status']]);
    if (!/henüz kayıtlı değil/.test(status.err ?? '')) return;
    if (Date.now() > deadline) throw new Error(`get_agent_status still refused: ${status.err}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('the page in Chromium', () => {
  test('the page shows the status it asked the agent for', async () => {
    await page.waitForFunction(() => /^\d{3} \d{3} \d{3}$/.test(document.getElementById('device-id').textContent));
    const deviceId = readFileSync(join(agent.settingsDir, 'device-id'), 'utf8');
    assert.equal((await page.textContent('#device-id')).replaceAll(' ', ''), deviceId);
    assert.equal(await page.textContent('#bridge-state'), 'bağlı');
  });

  test('command calls get the real commands\' results and rejections', async () => {
    await untilConnectionStateRegistered();
    const deviceId = readFileSync(join(agent.settingsDir, 'device-id'), 'utf8');
    const [version, id, relay, status, unknown, trailing, noKey] = await calls([
      ['get_app_version'],
      ['get_device_id'],
      ['get_preferred_relay'],
      ['get_agent_status'],
      ['get_agent_statuS'],
      ['get_app_version '],
      ['set_unattended_password', {}],
    ]);
    assert.deepEqual(version, { ok: '0.5.2' });
    assert.deepEqual(id, { ok: deviceId });
    assert.deepEqual(relay, { ok: stubRelay });
    assert.deepEqual(Object.keys(status.ok), statusKeys);
    assert.equal(status.ok.deviceId, deviceId);
    assert.equal(status.ok.signalingUrl, stubRelay.signaling);
    assert.equal(status.ok.platform, 'linux');
    assert.deepEqual(unknown, { err: 'bilinmeyen komut: get_agent_statuS' });
    assert.deepEqual(trailing, { err: 'bilinmeyen komut: get_app_version ' });
    assert.match(noKey.err, /set_unattended_password.*password/);
  });

  test('the unattended password is set, kept hashed and cleared through the page', async () => {
    const file = join(agent.settingsDir, 'unattended-password');
    const secret = 'gizli-parola-ğüş';
    const [before1, tooShort, afterShort, set, afterSet] = await calls([
      ['has_unattended_password'],
      ['set_unattended_password', { password: 'abc' }],
      ['has_unattended_password'],
      ['set_unattended_password', { password: secret }],
      ['has_unattended_password'],
    ]);
    assert.deepEqual(before1, { ok: false });
    assert.deepEqual(tooShort, { err: 'Parola en az 4 karakter olmalı' });
    assert.deepEqual(afterShort, { ok: false }, 'a refused password stores nothing');
    assert.deepEqual(set, { ok: null });
    assert.deepEqual(afterSet, { ok: true });
    assert.equal(readFileSync(file, 'utf8').includes(secret), false, 'the password is never stored in the clear');

    const [cleared, afterClear, clearedAgain] = await calls([
      ['clear_unattended_password'], ['has_unattended_password'], ['clear_unattended_password']]);
    assert.deepEqual(cleared, { ok: null });
    assert.deepEqual(afterClear, { ok: false });
    assert.deepEqual(clearedAgain, { ok: null }, 'no password to clear is no error');
    assert.equal(existsSync(file), false);
  });

  test('the stream settings answer and keep an encoder choice', async () => {
    const [first, chosen, after1] = await calls([
      ['get_display_prefs'], ['set_encoder_pref', { pref: 'hevc' }], ['get_stream_stats']]);
    assert.equal(first.ok.encoder, 'auto');
    assert.equal(first.ok.preferredFps, 0);
    assert.equal(first.ok.autoFps, true);
    assert.deepEqual(chosen, { ok: 'h265' });
    assert.deepEqual(after1.ok, { ...first.ok, encoder: 'h265' });
  });

  test('agent-status events of the reconnect loop reach the page', { timeout: 20000 }, async () => {
    await relay.waitAccepted(1);
    await page.evaluate(() => {
      window.seenStatus = [];
      window.quelbrin.on('agent-status', (p) => window.seenStatus.push(p));
    });
    relay.dropAll();
    // The lost connection, then the next attempt one second later. The first connection's
    // own "registering" may still be on its way when the drop comes.
    const [lost, retry] = await (await page.waitForFunction(() => {
      const i = window.seenStatus.findIndex((s) => s.connection === 'reconnecting');
      return i >= 0 && window.seenStatus.length > i + 1 && window.seenStatus.slice(i, i + 2);
    }, null, { timeout: 15000 })).jsonValue();
    const deviceId = readFileSync(join(agent.settingsDir, 'device-id'), 'utf8');
    // The record's own key order survives the bridge.
    assert.deepEqual(Object.keys(lost), statusKeys);
    assert.equal(lost.deviceId, deviceId);
    assert.equal(lost.signalingUrl, stubRelay.signaling);
    assert.equal(lost.connection, 'reconnecting');
    assert.match(lost.detail, /^1 sn sonra yeniden… \(.+\)$/);
    assert.equal(lost.platform, 'linux');
    assert.equal(lost.version, '0.5.2');
    assert.deepEqual(lost.sessions, []);
    assert.equal(retry.connection, 'connecting');
    assert.equal(retry.detail, 'Sunucuya bağlanılıyor…');
    await relay.waitAccepted(2);
  });

  // The agent's keep-alive: a ping after 15 s without a word from the server, given up
  // when nothing comes back within 15 s more; then the next attempt after the reconnect delay.
  test('a relay that stops answering without closing is left, and the agent connects again', { timeout: 70000 }, async () => {
    await relay.waitAccepted(1);
    const before = relay.accepted();
    relay.freezeAll();
    await relay.waitAccepted(before + 1, 60000);
    assert.match(agentText(), /signaling oturumu bitti: okuma: sunucu 30 sn yanıt vermedi/);
  });

  test('an unknown path opens the page, which loads every file', async () => {
    const other = await browser.context.newPage();
    const res = await other.goto(agent.origin + '/settings/does-not-exist');
    assert.equal(res.status(), 200);
    assert.equal(res.headers()['content-type'], 'text/html');
    await other.waitForFunction(() => document.getElementById('bridge-state').textContent === 'bağlı');
    assert.equal(await other.evaluate(() => window.quelbrin.invoke('get_app_version')), '0.5.2');
    assert.equal(await other.evaluate(() => document.querySelector('img').naturalWidth > 0), true);
    await other.close();
    assert.deepEqual(failures, []);
  });
  test('a call the page was told had failed never runs later', async () => {
    const other = await browser.context.newPage();
    await other.goto(agent.origin + '/'); // the cookie alone lets this page in
    await other.waitForFunction(() => document.getElementById('bridge-state').dataset.state === 'open');
    // Without the cookie the page's reconnects are refused until it is back.
    await browser.context.clearCookies();
    const told = await other.evaluate(async (secret) => {
      const q = window.quelbrin;
      const settle = (p) => p.then(() => 'resolved', (e) => e);
      // A frame over the bridge's limit ends the page's connection.
      const tooBig = settle(q.invoke('get_app_version', { blob: 'x'.repeat((1 << 20) + 10) }));
      while (document.getElementById('bridge-state').dataset.state === 'open') {
        await new Promise((r) => setTimeout(r, 10));
      }
      return { tooBig: await tooBig, queued: await settle(q.invoke('set_unattended_password', { password: secret })) };
    }, 'sonradan-calismamali');
    assert.deepEqual(told, { tooBig: 'ajan bağlantısı koptu', queued: 'ajan bağlantısı koptu' });
    await browser.context.addCookies([agent.browserCookie]);
    await other.waitForFunction(() => document.getElementById('bridge-state').dataset.state === 'open', null,
      { timeout: 10000 });
    assert.equal(await other.evaluate(() => window.quelbrin.invoke('has_unattended_password')), false);
    await other.close();
  });
});

describe('raw clients', () => {
  test('page files by path: the page for unknown paths, the script as text/javascript', async () => {
    const cookie = agent.cookieHeader;
    const first = await rawGet(agent, '/', { cookie });
    assert.equal(first.status, 200);
    assert.equal(first.headers['set-cookie'], undefined, 'the page gets no cookie: the shell set it');
    assert.equal(first.headers['content-type'], 'text/html');
    assert.equal(first.headers['content-security-policy'],
      "default-src 'self'; img-src 'self' data:; connect-src 'self' ws: wss: https:; style-src 'self' 'unsafe-inline'");
    assert.equal(first.body, readFileSync(new URL('index.html', uiDir), 'utf8'));
    for (const path of ['/settings', '/settings/', '/a/b.html', '/missing.js', '/%2e%2e/%2e%2e/etc/passwd', '/index']) {
      const r = await rawGet(agent, path, { cookie });
      assert.equal(r.status, 200, path);
      assert.equal(r.headers['content-type'], 'text/html', path);
      assert.equal(r.body, first.body, path);
    }
    const script = await rawGet(agent, '/main.js', { cookie });
    assert.equal(script.status, 200);
    assert.equal(script.headers['content-type'], 'text/javascript');
    assert.equal(script.body, readFileSync(new URL('main.js', uiDir), 'utf8'));
  });

  test('requests without the token, from a foreign Origin or to a foreign Host are refused', async () => {
    const cookie = agent.cookieHeader;
    const http = [
      ['no token', '/', {}],
      ['no token, script', '/main.js', {}],
      ['wrong token', '/', { cookie: 'quelbrin_token=' + '0'.repeat(64) }],
      ['the token in the URL', '/?token=' + agent.token, {}],
      ['foreign origin', '/', { cookie, origin: 'http://evil.example' }],
      ['foreign host', '/', { cookie, host: 'evil.example:' + agent.port }],
      ['localhost host', '/', { cookie, host: 'localhost:' + agent.port }],
    ];
    for (const [what, path, headers] of http) {
      const r = await rawGet(agent, path, headers);
      assert.equal(r.status, 403, what);
      assert.doesNotMatch(r.body, /quelbrin/i, what + ': nothing of the page is served');
    }

    const bridge = { url: agent.url, origin: agent.origin, token: agent.token };
    const sockets = [
      ['no token', { cookie: null }],
      ['wrong token', { cookie: 'quelbrin_token=' + 'f'.repeat(64) }],
      ['the token in the URL', { cookie: null, path: '/ws?token=' + agent.token }],
      ['foreign origin', { origin: 'http://evil.example' }],
      ['no origin', { origin: null }],
      ['foreign host', { host: 'evil.example' }],
      ['foreign port', { host: '127.0.0.1:' + (agent.port === 65535 ? 1 : agent.port + 1) }],
    ];
    for (const [what, opts] of sockets) {
      await assert.rejects(openSocket(bridge, opts).opened, /HTTP 403/, what);
    }
    // The same socket with everything right is let in, and the agent still answers.
    const good = openSocket(bridge);
    await good.opened;
    assert.deepEqual((await good.call('get_app_version')).result, '0.5.2');
    good.ws.close();

    assert.ok(agent.running());
    assert.match(agentText(), /reddedildi/, 'refusals are logged');
    assert.equal(agentText().includes(agent.token), false, 'the token never reaches the log nor the output');
  });

  test('the URL file is private to the user', () => {
    assert.equal(agent.urlFileMode, 0o600);
  });
});
