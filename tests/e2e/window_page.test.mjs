// The window's page against the real agent: its layout and texts, the consent prompt, chat,
// membership, support tickets, rating and the settings views, with a test relay standing in
// for the signaling server and Chromium as the local user.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startXvfb } from './lib/private_xvfb.mjs';
import { startAgent } from './lib/agent_proc.mjs';
import { startSignalServer } from './lib/signal_server.mjs';
import { launchChromium } from './lib/chromium.mjs';
import { openBridgePage } from './lib/url_file.mjs';

let server;
let xvfb;
let agent;
let browser;
let page;
const pageErrors = [];

before(async () => {
  const browserStarted = launchChromium().then((b) => { browser = b; });
  const agentStarted = (async () => {
    server = await startSignalServer({ listenHost: '127.0.0.1' });
    xvfb = await startXvfb();
    agent = await startAgent({
      display: xvfb.display,
      relay: { id: 'test', signaling: server.agentUrl, host: null, tlsInsecure: false },
      encoder: null,
    });
  })();
  const results = await Promise.allSettled([browserStarted, agentStarted]);
  for (const r of results) if (r.status === 'rejected') throw r.reason;
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 520, height: 640 });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  // The page's own timers run on a clock the test can move: a 30-second consent deadline
  // passes in no time. The clock still runs at its own pace otherwise.
  await page.clock.install();
  // Every consent answer with the agent's reply, and every text the status line takes.
  await page.addInitScript(() => {
    window.consentCalls = [];
    window.statusLines = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (frame) {
      const call = JSON.parse(frame);
      if (call.cmd === 'respond_consent') {
        const entry = { args: call.args, reply: null };
        window.consentCalls.push(entry);
        // Runs after the page's own handler and the promise reactions it started.
        const onReply = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.id !== call.id) return;
          entry.reply = m;
          this.removeEventListener('message', onReply);
        };
        this.addEventListener('message', onReply);
      }
      return send.call(this, frame);
    };
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.statusLines.push(n.textContent);
      }).observe(document.getElementById('status-line'), { childList: true });
    });
  });
  await openBridgePage(browser.context, agent, page);
  await server.waitFor((from, m) => from === 'agent' && m.type === 'register', 15000, 'the registration');
});

after(async () => {
  if (browser) await browser.close();
  if (agent) await agent.stop();
  if (xvfb) await xvfb.stop();
  if (server) await server.stop();
});

const text = (selector) => page.textContent(selector);
const visible = (selector) => page.isVisible(selector);
const waitText = (selector, expected, timeout = 10000) => page.waitForFunction(
  ([sel, want]) => { const n = document.querySelector(sel); return n && n.textContent === want; },
  [selector, expected], { timeout });
const nextFromAgent = (type, what) => server.waitFor((from, m) => from === 'agent' && m.type === type, 10000, what,
  { past: false });
const consentCalls = () => page.evaluate(() => window.consentCalls);
// The page's answer to the consent request of `viewerId`, once the agent has replied to it.
const consentReply = async (viewerId) => (await (await page.waitForFunction((v) => {
  const c = window.consentCalls.find((e) => e.args.viewerId === v);
  return c && c.reply;
}, viewerId, { timeout: 20000 })).jsonValue());

describe('the window page', () => {
  test('layout and first texts', async () => {
    await waitText('#status-line', 'Çevrimiçi — bağlantı bekleniyor');
    assert.equal(await page.getAttribute('#status-line', 'data-kind'), 'ok');
    assert.equal(await page.title(), 'Quelbrin');
    assert.equal(await page.getAttribute('html', 'lang'), 'tr');
    assert.equal(await page.getAttribute('nav.sidebar', 'aria-label'), 'Menü');
    assert.deepEqual(await page.$$eval('.tab', (tabs) => tabs.map((t) => t.textContent)),
      ['Ana', 'Görüntüle', 'Güvenlik', 'Ayarlar', 'Hakkında']);
    assert.equal(await text('#view-home h1'), 'Bağlantı');
    const deviceId = readFileSync(join(agent.settingsDir, 'device-id'), 'utf8');
    await waitText('#device-id', deviceId.replace(/^(\d{3})(\d{3})(\d{3})$/, '$1 $2 $3'));
    assert.equal(await page.getAttribute('#device-id', 'title'), 'Kopyalamak için tıklayın');
    assert.match(await text('#host-line'), / · linux · v0\.5\.2$/);
    assert.equal(await text('#server-line'), server.agentUrl);
    assert.equal(await visible('#sessions-card'), false, 'no session, no sessions card');
    assert.equal(await visible('#chat-card'), false, 'no session, no chat');
    assert.equal(await visible('#membership-badge'), false);
    assert.equal(await visible('#support-open'), false);
    await waitText('#version-line', 'v0.5.2');
    // The agent always has the screen permission here, so its dialog never shows.
    assert.equal(await visible('#macos-overlay'), false);
    assert.equal(await page.$$eval('.overlay', (all) => all.filter((o) => !o.hidden).length), 0);
  });

  test('two columns down to 421 px, one with the tabs in a row at 420 px', async () => {
    const tabTops = () => page.$$eval('.tab', (tabs) => tabs.map((t) => Math.round(t.getBoundingClientRect().top)));
    const sidebarWidth = () => page.$eval('.sidebar', (s) => s.getBoundingClientRect().width);
    await page.setViewportSize({ width: 421, height: 640 });
    assert.equal(await sidebarWidth(), 148);
    assert.equal(new Set(await tabTops()).size, 5, 'stacked tabs');
    await page.setViewportSize({ width: 420, height: 640 });
    assert.equal(await sidebarWidth(), 420);
    assert.equal(new Set(await tabTops()).size, 1, 'one row of tabs');
    await page.setViewportSize({ width: 520, height: 640 });
  });

  test('a consent request is answered by the buttons, or refused when its time runs out', async () => {
    server.toAgent({ type: 'incoming', viewerId: 'viewer-deny', operatorName: '<b>Ayşe</b> & "Co"', mode: 'ask' });
    await page.waitForSelector('#consent-overlay:not([hidden])');
    assert.equal(await text('#consent-operator'), '<b>Ayşe</b> & "Co" bağlanmak istiyor');
    assert.equal(await page.$$eval('#consent-overlay b', (b) => b.length), 0, 'the name is text, not markup');
    assert.match(await text('#consent-timer'), /^(30|29) saniye içinde yanıt verin$/);
    assert.equal(await text('#status-line'), 'Bağlantı isteği — onay bekleniyor');
    // Status polls while the prompt is open leave the status line alone.
    await page.clock.runFor(3500);
    assert.equal(await text('#status-line'), 'Bağlantı isteği — onay bekleniyor');
    const rejected = nextFromAgent('reject', 'the refusal');
    await page.click('#consent-deny');
    assert.deepEqual(await rejected, { reason: 'user_denied', type: 'reject', viewerId: 'viewer-deny' });
    assert.equal(await visible('#consent-overlay'), false);

    server.toAgent({ type: 'incoming', viewerId: 'viewer-late', mode: 'ask' });
    await page.waitForSelector('#consent-overlay:not([hidden])');
    assert.equal(await text('#consent-operator'), 'Destek bağlanmak istiyor');
    await page.clock.runFor(21000);
    assert.equal(await page.$eval('#consent-timer', (t) => t.classList.contains('urgent')), true, 'the last ten seconds');
    // The agent's own timer decides; the page waits two seconds longer before it refuses by itself.
    await page.clock.runFor(10000);
    assert.equal(await visible('#consent-overlay'), true, 'still open past the 30 seconds');
    assert.equal(await text('#consent-timer'), '0 saniye içinde yanıt verin');
    const timedOut = nextFromAgent('reject', 'the refusal at the deadline');
    await page.clock.runFor(1100);
    assert.deepEqual(await timedOut, { reason: 'user_denied', type: 'reject', viewerId: 'viewer-late' });
    await page.waitForSelector('#consent-overlay', { state: 'hidden' });

    // One long word as the operator's name wraps inside the card.
    server.toAgent({ type: 'incoming', viewerId: 'viewer-long', operatorName: 'W'.repeat(300), mode: 'ask' });
    await page.waitForSelector('#consent-overlay:not([hidden])');
    const fits = await page.$eval('#consent-overlay .dialog', (d) => {
      const name = document.getElementById('consent-operator');
      return d.scrollWidth <= d.clientWidth && name.scrollWidth <= name.clientWidth
        && d.getBoundingClientRect().right <= window.innerWidth;
    });
    assert.equal(fits, true, 'the name stays inside the card');
    const denied = nextFromAgent('reject', 'the refusal of the long name');
    await page.click('#consent-deny');
    assert.equal((await denied).viewerId, 'viewer-long');
  });

  test('a request left alone is refused by the agent\'s own timer, and the page adds nothing', { timeout: 90000 },
    async () => {
      // Real timers: the agent's 30 seconds against the page's own deadline.
      server.toAgent({ type: 'incoming', viewerId: 'viewer-alone', mode: 'ask' });
      await page.waitForSelector('#consent-overlay:not([hidden])');
      const refused = await server.waitFor((from, m) => from === 'agent' && m.type === 'reject'
        && m.viewerId === 'viewer-alone', 60000, 'the refusal by the agent\'s timer');
      assert.equal(refused.reason, 'timeout');
      await page.waitForSelector('#consent-overlay', { state: 'hidden' });
      // Whatever the page still had running would fire now.
      await page.clock.runFor(5000);
      assert.deepEqual((await consentCalls()).filter((c) => c.args.viewerId === 'viewer-alone'), []);
      assert.deepEqual(server.fromAgent('reject').filter((m) => m.viewerId === 'viewer-alone'), [refused]);
      assert.deepEqual((await page.evaluate(() => window.statusLines)).filter((t) => t.startsWith('Onay hatası')), []);
    });

  test('an accepted viewer shows its session and the chat, which renders text as text', async () => {
    server.toAgent({ type: 'incoming', viewerId: 'viewer-accept-1234', operatorName: 'Mehmet', mode: 'ask' });
    await page.waitForSelector('#consent-overlay:not([hidden])');
    const accepted = nextFromAgent('accept', 'the acceptance');
    // No status poll in between: only the answer and the session's own events write the line.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
    await page.click('#consent-allow');
    assert.deepEqual(await accepted, { type: 'accept', viewerId: 'viewer-accept-1234' });
    assert.equal((await consentReply('viewer-accept-1234')).ok, true);
    // The answer does not wait for the start: the session's own line follows it (or came
    // first, and the answer left it alone).
    const deadline = Date.now() + 15000;
    while (await text('#status-line') !== '1 aktif oturum — Mehmet' && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(await text('#status-line'), '1 aktif oturum — Mehmet');
    await page.clock.resume();
    await page.waitForSelector('#sessions-card:not([hidden])', { timeout: 15000 });
    assert.equal(await text('.session-operator'), 'Mehmet');
    assert.equal(await text('.session-viewer'), 'viewer-a');
    assert.equal(await visible('#chat-card'), true);
    assert.equal(await text('#chat-log'), 'Destek personeline buradan yazabilirsiniz.');

    const hostile = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>\nikinci satır';
    server.toAgent({ type: 'chat_message', authorType: 'operator', authorName: '<i>Op</i>', text: hostile,
      at: '2026-12-15T10:05:00Z' });
    await page.waitForSelector('.chat-entry.operator');
    assert.equal(await text('.chat-entry.operator .chat-text'), hostile);
    assert.match(await text('.chat-entry.operator .chat-head'), /^<i>Op<\/i> · \d\d:\d\d$/);
    assert.equal(await page.$$eval('#chat-log img, #chat-log script, #chat-log i', (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.$eval('.chat-entry.operator .chat-text', (n) => n.getClientRects().length > 1
      || n.offsetHeight > 20), true, 'line breaks are kept');

    // The session in the agent's map may still be starting; chat works once it is there.
    const sent = nextFromAgent('chat_message', 'the chat message');
    await page.fill('#chat-input', '   merhaba   ');
    let outcome;
    for (let i = 0; i < 50; i++) {
      await page.click('#chat-send');
      outcome = await page.waitForFunction(() => {
        if (document.querySelector('.chat-entry.own')) return 'sent';
        const err = document.getElementById('chat-error');
        return !err.hidden && err.textContent;
      }, null, { timeout: 5000 }).then((h) => h.jsonValue());
      if (outcome === 'sent') break;
      assert.equal(outcome, 'Sohbet yalnızca aktif oturum sırasında kullanılabilir.');
      assert.equal(await page.inputValue('#chat-input'), '   merhaba   ', 'a failed send keeps the text');
      await page.$eval('#chat-error', (e) => { e.hidden = true; });
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(outcome, 'sent');
    assert.deepEqual(await sent, { text: 'merhaba', type: 'chat_message' });
    assert.match(await text('.chat-entry.own .chat-head'), /^Siz · \d\d:\d\d$/);
    assert.equal(await text('.chat-entry.own .chat-text'), 'merhaba');
    assert.equal(await page.inputValue('#chat-input'), '');

    // Someone else's guess, and another request, leave the running session and its chat alone.
    const chatEntries = () => page.$$eval('.chat-entry .chat-text', (n) => n.map((e) => e.textContent));
    const guessed = nextFromAgent('reject', 'the refused guess');
    server.toAgent({ type: 'incoming', viewerId: 'guess-1', mode: 'password', password: 'yanlis' });
    assert.equal((await guessed).viewerId, 'guess-1');
    server.toAgent({ type: 'incoming', viewerId: 'viewer-second', operatorName: 'Zeynep', mode: 'ask' });
    await page.waitForSelector('#consent-overlay:not([hidden])');
    const second = nextFromAgent('reject', 'the second request refused');
    await page.click('#consent-deny');
    assert.equal((await second).viewerId, 'viewer-second');
    server.toAgent({ type: 'chat_message', authorType: 'operator', authorName: 'Op', text: 'sonra' });
    await page.waitForFunction(() => [...document.querySelectorAll('.chat-text')].some((n) => n.textContent === 'sonra'));
    assert.deepEqual(await chatEntries(), [hostile, 'merhaba', 'sonra']);
    assert.equal(await visible('#sessions-card'), true);
    assert.equal(await visible('#chat-card'), true);

    // "Tümünü Sonlandır" ends it: the viewer gets its hangup and the cards go away, the chat emptied.
    const hangup = nextFromAgent('hangup', 'the hangup');
    await page.click('#end-all');
    assert.deepEqual(await hangup, { to: 'viewer-accept-1234', type: 'hangup' });
    await page.waitForSelector('#sessions-card', { state: 'hidden' });
    assert.equal(await visible('#chat-card'), false);
    // The status pushed after the end hides the cards; the end's own status query, answered
    // a moment later, is what empties the conversation.
    await page.waitForFunction(() => document.getElementById('chat-log').textContent
      === 'Destek personeline buradan yazabilirsiniz.', null, { timeout: 5000 });
    assert.equal(await page.$$eval('#chat-log .chat-entry', (n) => n.length), 0);
  });

  test('membership, the binding code and a support ticket with the server\'s answers', async () => {
    server.toAgent({ type: 'membership_update', bound: true, membershipName: 'Acme <Ltd>' });
    await page.waitForSelector('#support-open:not([hidden])');
    assert.equal(await text('#membership-badge'), '✓ Acme <Ltd>');

    server.toAgent({ type: 'bind_code', code: 'K7Q2M9', membershipName: 'Acme', expiresInSec: 125 });
    await page.waitForSelector('#bind-overlay:not([hidden])');
    assert.equal(await text('#bind-code'), 'K 7 Q 2 M 9');
    assert.equal(await text('#bind-sub'), '"Acme" üyeliğine eklemek için bu kodu portala girin');
    assert.equal(await text('#bind-timer'), '2:05 geçerli');
    await page.keyboard.press('Escape');
    assert.equal(await visible('#bind-overlay'), false);

    await page.click('#support-open');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'support-subject');
    await page.fill('#support-subject', '   ');
    await page.click('#support-send');
    assert.equal(await text('#support-error'), 'Lütfen konuyu yazın.');

    await page.fill('#support-subject', '  Yazıcı çalışmıyor  ');
    await page.fill('#support-description', 'Sabahtan beri\n');
    await page.selectOption('#support-priority', 'high');
    const ticket = nextFromAgent('support_ticket', 'the ticket');
    await page.click('#support-send');
    assert.deepEqual(await ticket, { description: 'Sabahtan beri', priority: 'high', subject: 'Yazıcı çalışmıyor',
      type: 'support_ticket' });
    assert.equal(await text('#support-send'), 'Gönderiliyor…');
    await page.click('#support-send', { force: true });
    server.toAgent({ type: 'error', code: 'rate_limited', message: '<u>Çok sık</u> talep' });
    await waitText('#support-error', '<u>Çok sık</u> talep');
    assert.equal(await text('#support-send'), 'Gönder');
    assert.equal(server.fromAgent('support_ticket').length, 1, 'a click while pending sends nothing');

    const again = nextFromAgent('support_ticket', 'the ticket again');
    await page.click('#support-send');
    await again;
    server.toAgent({ type: 'support_ticket_ack', ticketNo: 'T-0042' });
    await page.waitForSelector('#ticket-overlay:not([hidden])');
    assert.equal(await text('#ticket-number'), 'Talep T-0042');
    assert.equal(await visible('#support-overlay'), false);
    assert.equal(await page.inputValue('#support-subject'), '', 'the form is reset');
    assert.equal(await page.inputValue('#support-priority'), 'normal');
    await page.click('#ticket-close');
    assert.equal(await visible('#ticket-overlay'), false);

    server.toAgent({ type: 'membership_update', bound: false });
    await waitText('#membership-badge', 'Üyeliğe bağlı değil');
    assert.equal(await visible('#support-open'), false);
  });

  test('a finished session is rated; short or failed ones are not', async () => {
    server.toAgent({ type: 'session_recorded', session: { id: 501, result: 'completed', durationSec: 4 } });
    server.toAgent({ type: 'session_recorded', session: { id: 502, result: 'failed', durationSec: 60 } });
    server.toAgent({ type: 'session_recorded', session: { id: -77, result: 'completed', durationSec: 5 } });
    await page.waitForSelector('#rating-overlay:not([hidden])');
    assert.equal(await text('#rating-score'), 'Puan seçin');
    assert.equal(await page.isDisabled('#rating-send'), true);
    await page.click('.star[data-score="4"]');
    assert.equal(await text('#rating-score'), 'Memnun kaldım');
    assert.equal(await page.$$eval('.star.on', (s) => s.length), 4);
    await page.fill('#rating-comment', '  Hızlıydı  ');
    const rating = nextFromAgent('session_rating', 'the rating');
    await page.click('#rating-send');
    assert.deepEqual(await rating, { comment: 'Hızlıydı', rating: 4, sessionId: -77, type: 'session_rating' });
    await page.waitForSelector('#rating-overlay', { state: 'hidden' });
    assert.deepEqual(server.fromAgent('session_rating').map((m) => m.sessionId), [-77]);
  });

  test('the settings views call the real commands', async () => {
    await page.click('.tab[data-view="security"]');
    assert.equal(await visible('#view-security'), true);
    assert.equal(await visible('#view-home'), false);
    await page.fill('#password-input', 'abc');
    await page.click('#password-save');
    await waitText('#status-line', 'Parola en az 4 karakter olmalı');
    assert.equal(await page.getAttribute('#status-line', 'data-kind'), 'err');
    await page.fill('#password-input', 'uzun-parola');
    await page.click('#password-save');
    await waitText('#status-line', 'Parola kaydedildi');
    await waitText('#password-state', 'Parola tanımlı — unattended bağlanılabilir');
    assert.equal(await page.inputValue('#password-input'), '');
    assert.equal(existsSync(join(agent.settingsDir, 'unattended-password')), true);
    await page.click('#password-clear');
    await waitText('#status-line', 'Parola kaldırıldı');
    await waitText('#password-state', 'Parola yok — yalnızca onaylı bağlantı');
    assert.equal(existsSync(join(agent.settingsDir, 'unattended-password')), false);

    await page.click('.tab[data-view="display"]');
    assert.equal(await visible('#custom-panel'), false);
    await page.check('input[name="encoder"][value="vp9"]');
    await waitText('#status-line', 'Kodlayıcı: VP9→VP8 — sonraki oturumda');
    await page.check('input[name="quality"][value="custom"]');
    await waitText('#status-line', 'Özel kalite');
    assert.equal(await visible('#custom-panel'), true);
    await page.selectOption('#fps-select', '50');
    await waitText('#status-line', 'FPS sabit: 50');
    // Two releases of the slider within 150 ms make one change, with the second value.
    await page.evaluate(() => {
      window.sentBitrates = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (frame) {
        const call = JSON.parse(frame);
        if (call.cmd === 'set_custom_bitrate') window.sentBitrates.push(call.args.kbps);
        return send.call(this, frame);
      };
    });
    await page.$eval('#bitrate-slider', (s) => {
      s.value = '9000'; s.dispatchEvent(new Event('change'));
      s.value = '12500'; s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change'));
    });
    assert.equal(await text('#bitrate-value'), '12500');
    await page.clock.runFor(200);
    await waitText('#status-line', 'Bitrate: 12500 kbps');
    assert.deepEqual(await page.evaluate(() => window.sentBitrates), [12500]);
    const prefs = await page.evaluate(() => window.quelbrin.invoke('get_display_prefs'));
    assert.equal(prefs.encoder, 'vp9');
    assert.equal(prefs.imageQuality, 'custom');
    assert.equal(prefs.preferredFps, 50);
    assert.equal(prefs.customBitrateKbps, 12500);
    await page.click('.tab[data-view="home"]');
    assert.deepEqual(pageErrors, []);
  });

  test('the device id is copied by a click, by the agent or else by the page itself', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: agent.origin });
    await page.click('#device-id');
    await waitText('#status-line', 'Destek numarası kopyalandı');
    assert.equal(await page.$eval('#device-id', (d) => d.classList.contains('copied')), true);
    await page.clock.runFor(1300);
    assert.equal(await page.$eval('#device-id', (d) => d.classList.contains('copied')), false);
  });

  // Last: the request left behind stays with the old connection until its own timer ends it.
  test('a deadline answer that finds no request waiting shows nothing', async () => {
    server.toAgent({ type: 'incoming', viewerId: 'viewer-cut', mode: 'ask' });
    await page.waitForSelector('#consent-overlay:not([hidden])');
    // The connection goes; the request stays with the old one, and the new one has none.
    const registered = server.waitFor((from, m) => from === 'agent' && m.type === 'register', 20000,
      'the registration after the cut', { past: false });
    server.dropAgent();
    await registered;
    await page.clock.runFor(32500);
    const reply = await consentReply('viewer-cut');
    assert.deepEqual({ ok: reply.ok, error: reply.error }, { ok: false, error: 'bekleyen istek yok' });
    assert.equal(await visible('#consent-overlay'), false);
    assert.deepEqual((await page.evaluate(() => window.statusLines)).filter((t) => t.startsWith('Onay hatası')), []);
    assert.deepEqual(pageErrors, []);
  });
});
