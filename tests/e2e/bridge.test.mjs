// The page bridge end to end: the real page in headless Chromium, and socket clients that
// send what no page would.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startBridgeHost } from './lib/bridge_host.mjs';
import { launchChromium } from './lib/chromium.mjs';
import { openSocket } from './lib/page_socket.mjs';
import { openBridgePage } from './lib/url_file.mjs';

let bridge;
before(async () => { bridge = await startBridgeHost(); });
after(async () => { if (bridge) await bridge.stop(); });

describe('the page in Chromium', () => {
  let browser;
  let page;
  const failures = [];
  before(async () => {
    browser = await launchChromium();
    page = await browser.context.newPage();
    page.on('requestfailed', (r) => failures.push(r.url()));
    page.on('console', (m) => { if (m.type() === 'error') failures.push(m.text()); });
    const { response } = await openBridgePage(browser.context, bridge, page);
    assert.equal(response.status(), 200);
  });
  after(async () => { if (browser) await browser.close(); });

  test('shows the status from get_agent_status and the agent-status events', async () => {
    await page.waitForFunction(() => document.getElementById('status-line').textContent === 'Çevrimiçi — bağlantı bekleniyor');
    assert.equal(await page.getAttribute('#status-line', 'data-kind'), 'ok');
    assert.equal(await page.textContent('#device-id'), '482 915 736');
    const payload = await page.evaluate(() => new Promise((resolve) => {
      const off = window.quelbrin.on('agent-status', (p) => { off(); resolve(p); });
    }));
    assert.equal(payload.connection, 'online');
    assert.equal(payload.platform, 'linux');
    // The record's own key order survives the bridge.
    assert.deepEqual(Object.keys(payload).slice(0, 3), ['deviceId', 'signalingUrl', 'connection']);
  });

  test('command calls resolve with results and reject with the agent text', async () => {
    const out = await page.evaluate(async () => {
      const q = window.quelbrin;
      // Rejections carry the agent's text itself.
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: typeof e === 'string' ? e : 'not a text: ' + e }));
      return {
        echo: await settle(q.invoke('echo', { text: 'Merhaba ğüşiöç', list: [1, null, true] })),
        later: await settle(q.invoke('echo_later', { n: 42 })),
        fail: await settle(q.invoke('fail')),
        unknown: await settle(q.invoke('get_agent_statuS')),
        forgotten: await settle(q.invoke('forget')),
        bad: await settle(q.invoke('set_custom_bitrate', { kbps: 5000.5 })),
      };
    });
    assert.deepEqual(out.echo, { ok: { text: 'Merhaba ğüşiöç', list: [1, null, true] } });
    assert.deepEqual(out.later, { ok: { n: 42 } });
    assert.deepEqual(out.fail, { err: 'Bu komut her zaman başarısız olur.' });
    assert.match(out.unknown.err, /get_agent_statuS/);
    assert.deepEqual(out.forgotten, { err: 'komut yanıt vermeden sonlandı' }, 'a dropped call is still settled');
    assert.match(out.bad.err, /kbps/);
  });

  test('an event emitted by the agent reaches the page handler', async () => {
    // The handler is in place before the event is sent: a slow evaluate would miss it.
    await page.evaluate(() => {
      window.relayPickerSeen = new Promise((resolve) => { window.quelbrin.on('relay-picker', resolve); });
    });
    const sock = openSocket(bridge);
    await sock.opened;
    const reply = await sock.call('emit', { event: 'relay-picker', payload: { relays: [], preferredId: null } });
    assert.equal(reply.ok, true);
    const got = await page.evaluate(() => Promise.race([window.relayPickerSeen,
      new Promise((resolve) => { setTimeout(() => resolve('no relay-picker event within 10 s'), 10000); })]));
    assert.deepEqual(got, { relays: [], preferredId: null });
    sock.ws.close();
  });

  test('a status without sessions hides the chat; only the end of its session clears it', async () => {
    const sock = openSocket(bridge);
    await sock.opened;
    const emit = (event, payload) => sock.call('emit', { event, payload });
    const chatLog = () => page.textContent('#chat-log');
    const status = { deviceId: '482915736', signalingUrl: 'wss://127.0.0.1:8443/ws', connection: 'session',
      detail: '1 aktif oturum — Op', hostname: 'test-host', platform: 'linux', version: '0.5.2', relayHost: null,
      sessions: [{ viewerId: 'viewer-A', operatorName: 'Op' }] };
    await emit('agent-status', status);
    await emit('chat-message', { type: 'chat_message', authorType: 'operator', authorName: 'Op', text: 'merhaba' });
    await page.waitForFunction(() => document.getElementById('chat-log').textContent.includes('merhaba'));
    // The host's own statuses list no session, as one taken while a lock is busy does. A
    // message shows the chat by itself, so the sessions card may already be hidden (a poll
    // answered between the status and the message) while the chat shows: what counts is that
    // the next such status hides the chat too.
    await page.waitForSelector('#chat-card', { state: 'hidden' });
    assert.equal(await page.isVisible('#sessions-card'), false);
    assert.match(await chatLog(), /merhaba/, 'hidden, not cleared');
    // A poll of the host's in flight may answer after the event and hide the card again at
    // once: the event is sent again until the card is seen.
    let shown = false;
    for (let i = 0; i < 10 && !shown; i++) {
      await emit('agent-status', status);
      shown = await page.waitForSelector('#chat-card:not([hidden])', { timeout: 2000 }).then(() => true, () => false);
    }
    assert.ok(shown, 'a status with the session shows the chat again');
    assert.match(await chatLog(), /merhaba/);
    await emit('session-ended', { viewerId: 'viewer-A' });
    await page.waitForFunction(() => document.getElementById('chat-log').textContent
      === 'Destek personeline buradan yazabilirsiniz.');
    sock.ws.close();
  });

  test('the relay picker: the agent\'s event, the change link, the list as shown, a refused and a good pick', async () => {
    // The status line is also rewritten by the host's periodic status: every text it takes
    // is kept, with its kind, rather than only the last.
    await page.evaluate(() => {
      window.statusSeen = [];
      const line = document.getElementById('status-line');
      new MutationObserver(() => window.statusSeen.push([line.textContent, line.dataset.kind]))
        .observe(line, { childList: true });
    });
    const statusSeen = async (text, kind) => page.waitForFunction(
      ([t, k]) => window.statusSeen.some(([st, sk]) => st === t && sk === k), [text, kind], { timeout: 10000 });
    const overlayShown = () => page.evaluate(() => !document.getElementById('relay-overlay').hidden);
    const link = () => page.evaluate(() => {
      const l = document.getElementById('relay-change');
      return { text: l.textContent, disabled: l.disabled };
    });
    const listed = () => page.evaluate(() => [...document.querySelectorAll('#relay-list .relay-btn')].map((b) => ({
      host: b.querySelector('.relay-host').textContent,
      meta: b.querySelector('.relay-meta').textContent,
      latency: b.querySelector('.relay-latency')?.className ?? null,
      disabled: b.disabled,
    })));
    const sock = openSocket(bridge);
    await sock.opened;

    // The agent's picker at start-up (the test before left one open, with no relays): the
    // relays it sends, and a pick closes it.
    const reply = await sock.call('emit', { event: 'relay-picker', payload: { relays: [{ id: 'a', reachable: true }] } });
    assert.equal(reply.ok, true);
    await statusSeen('Relay sunucusu seçin', 'warn');
    await page.waitForFunction(() => document.querySelectorAll('#relay-list .relay-btn').length === 1);
    assert.equal(await overlayShown(), true);
    assert.deepEqual(await listed(), [{ host: 'a', meta: '', latency: null, disabled: false }]);
    await page.click('#relay-list .relay-btn:nth-child(1)');
    await page.waitForFunction(() => document.getElementById('relay-overlay').hidden);
    await statusSeen('Relay kaydedildi — uygulamayı yeniden başlatın', 'warn');

    // A failed search shows its text and gives the link back.
    assert.equal((await sock.call('fail_next_relay_list', {})).ok, true);
    await page.click('#relay-change');
    await statusSeen('Relay sunucuları aranıyor…', 'warn');
    await statusSeen('HTTP 503', 'err');
    await page.waitForFunction(() => document.getElementById('relay-change').textContent === 'Relay değiştir');
    assert.deepEqual(await link(), { text: 'Relay değiştir', disabled: false });
    assert.equal(await overlayShown(), false);

    await page.click('#relay-change');
    await page.waitForFunction(() => !document.getElementById('relay-overlay').hidden);
    await statusSeen('Yeni relay seçin (sonra yeniden başlatın)', 'warn');
    assert.deepEqual(await link(), { text: 'Relay değiştir', disabled: false });
    const shown = [
      { host: 'h-a', meta: 'eu · 12 ms', latency: 'relay-latency reachable', disabled: false },
      { host: 'c', meta: '', latency: null, disabled: false },
      { host: 'h-b', meta: '80 ms · ulaşılamıyor', latency: 'relay-latency unreachable', disabled: true },
    ];
    assert.deepEqual(await listed(), shown);

    // A refused pick shows the agent's text and the same list again.
    await page.click('#relay-list .relay-btn:nth-child(2)');
    await statusSeen('Uygun relay bulunamadı', 'err');
    assert.equal(await overlayShown(), true);
    assert.deepEqual(await listed(), shown);

    await page.click('#relay-list .relay-btn:nth-child(1)');
    await page.waitForFunction(() => document.getElementById('relay-overlay').hidden);
    await statusSeen('Relay kaydedildi — uygulamayı yeniden başlatın', 'warn');

    sock.ws.close();
  });

  test('the token stays out of the script and the page loads every file', async () => {
    assert.equal(await page.evaluate(() => document.cookie), '');
    // The page stays loaded: what it was given earlier is still there a while later.
    await page.evaluate(() => { window.stillLoaded = true; });
    await new Promise((r) => setTimeout(r, 1200));
    assert.equal(await page.evaluate(() => window.stillLoaded), true);
    const logoLoaded = await page.evaluate(() => document.querySelector('img').naturalWidth > 0);
    assert.equal(logoLoaded, true);
    const styled = await page.evaluate(() => getComputedStyle(document.body).margin);
    assert.equal(styled, '0px');
    assert.deepEqual(failures, []);
  });

  test('the same origin without the token is refused', async () => {
    await browser.context.clearCookies();
    const p = await browser.context.newPage();
    const res = await p.goto(bridge.origin + '/');
    assert.equal(res.status(), 403);
    assert.equal(await p.evaluate(() => typeof window.quelbrin), 'undefined');
    await p.close();
  });
});

describe('socket clients', () => {
  test('upgrades without the token, with a foreign Origin or Host are refused', async () => {
    const cases = [
      { what: 'no token', opts: { cookie: null } },
      { what: 'wrong token', opts: { cookie: 'quelbrin_token=' + '0'.repeat(64) } },
      { what: 'the token in the URL', opts: { cookie: null, path: '/ws?token=' + bridge.token } },
      { what: 'foreign origin', opts: { origin: 'http://evil.example' } },
      { what: 'no origin', opts: { origin: null } },
      { what: 'foreign host', opts: { host: 'evil.example' } },
      { what: 'localhost host', opts: { host: 'localhost:' + new URL(bridge.url).port } },
    ];
    for (const c of cases) {
      const s = openSocket(bridge, c.opts);
      await assert.rejects(s.opened, /HTTP 403/, c.what);
    }
    const page = await fetch(bridge.origin + '/main.js');
    assert.equal(page.status, 403);
  });

  test('page files are served by path with their types', async () => {
    const cookie = bridge.cookieHeader;
    const get = (path) => fetch(bridge.origin + path, { headers: { cookie } });
    const first = await get('/');
    assert.equal(first.headers.get('content-type'), 'text/html');
    assert.equal(first.headers.get('set-cookie'), null);
    assert.equal((await fetch(bridge.url + '?token=' + bridge.token)).status, 403, 'a token in a URL grants nothing');
    const script = await get('/main.js');
    assert.equal(script.headers.get('content-type'), 'text/javascript');
    assert.match(await script.text(), /window\.quelbrin/);
    const unknown = await get('/settings');
    assert.equal(unknown.status, 200);
    assert.equal(await unknown.text(), await (await get('/')).text());
  });

  test('bad frames get rejections and the connection goes on', async () => {
    const s = openSocket(bridge);
    await s.opened;
    const noId = (m) => m.id === null;
    const bad = ['not json', '[1,2]', '"text"', '{"cmd":"echo"}', '{"id":-1,"cmd":"echo"}', '{"id":1.5,"cmd":"echo"}',
      '{"id":"7","cmd":"echo"}', '{"id":1,"id":2,"cmd":"echo"}', '{"id":1,"cmd":"echo"} trailing'];
    for (const text of bad) {
      s.ws.send(text);
      const r = await s.next(noId);
      assert.equal(r.ok, false, text);
      assert.equal(typeof r.error, 'string', text);
    }
    s.ws.send(Buffer.from([1, 2, 3]), { binary: true });
    assert.equal((await s.next(noId)).ok, false);

    const byId = [
      [{ id: 20 }, /cmd/],
      [{ id: 21, cmd: 5 }, /cmd/],
      [{ id: 22, cmd: 'echo', args: [1] }, /args/],
      [{ id: 23, cmd: 'echo', args: 'x' }, /args/],
      [{ id: 24, cmd: 'nope' }, /nope/],
      [{ id: 25, cmd: 'echo ' }, /echo /],
      [{ id: 26, cmd: 'set_custom_bitrate', args: { kbps: '5000' } }, /kbps/],
      [{ id: 27, cmd: 'set_custom_bitrate', args: { kbps: -1 } }, /kbps/],
      [{ id: 28, cmd: 'set_custom_bitrate', args: {} }, /kbps/],
    ];
    for (const [msg, pattern] of byId) {
      s.ws.send(JSON.stringify(msg));
      const r = await s.next((m) => m.id === msg.id);
      assert.equal(r.ok, false, JSON.stringify(msg));
      assert.match(r.error, pattern, JSON.stringify(msg));
    }
    const good = await s.call('set_custom_bitrate', { kbps: 5000 });
    assert.deepEqual(good, { id: good.id, ok: true, result: 5000 });
    const nullArgs = await s.call('echo', null);
    assert.deepEqual(nullArgs.result, {});
    s.ws.close();
  });

  test('many calls in flight are each answered under their own id', async () => {
    const s = openSocket(bridge);
    await s.opened;
    const replies = await Promise.all(Array.from({ length: 200 }, (_, i) =>
      s.call(i % 2 ? 'echo_later' : 'echo', { i })));
    replies.forEach((r, i) => assert.deepEqual(r.result, { i }));
    s.ws.close();
  });

  test('a frame over 1 MiB closes that connection only', async () => {
    const s = openSocket(bridge);
    await s.opened;
    const other = openSocket(bridge);
    await other.opened;
    s.ws.send(JSON.stringify({ id: 1, cmd: 'echo', args: { blob: 'x'.repeat((1 << 20) + 10) } }));
    // 1009 when the close frame arrives; 1006 when the unread rest of the frame resets the socket first.
    assert.ok([1006, 1009].includes(await s.closed));
    const r = await other.call('echo', { still: 'here' });
    assert.deepEqual(r.result, { still: 'here' });
    // Just under the limit is fine.
    const big = await other.call('echo', { blob: 'y'.repeat((1 << 20) - 100) });
    assert.equal(big.ok, true);
    other.ws.close();
  });

  test('events go to every connected page', async () => {
    const a = openSocket(bridge);
    const b = openSocket(bridge);
    await Promise.all([a.opened, b.opened]);
    await a.call('emit', { event: 'chat-message', payload: { text: 'selam' } });
    for (const s of [a, b]) {
      const ev = await s.next((m) => m.event === 'chat-message');
      assert.deepEqual(ev.payload, { text: 'selam' });
    }
    a.ws.close();
    b.ws.close();
  });
});

describe('shutdown', () => {
  test('the URL file is private, the token never logged, and the file gone at exit', async () => {
    assert.equal(bridge.urlFileMode, 0o600);
    const result = await bridge.stop();
    assert.equal(result.code, 0);
    assert.equal(bridge.urlFileExists(), false);
    assert.ok(bridge.log().includes('reddedildi'), 'refusals were logged');
    assert.equal(bridge.log().includes(bridge.token), false);
    bridge = null;
  });
});
