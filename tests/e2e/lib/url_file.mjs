// The page bridge's URL file: the page's address on its first line and, on the second, the
// cookie that lets a client in ("quelbrin_token=TOKEN"). The token is never part of a URL:
// a browser is given the cookie before it opens the page, as the agent's window is.
import { readFileSync } from 'node:fs';

export function readUrlFile(file) {
  const [url, cookie] = readFileSync(file, 'utf8').trim().split('\n');
  const parsed = new URL(url);
  const token = cookie.slice(cookie.indexOf('=') + 1);
  return {
    url,
    origin: parsed.origin,
    host: parsed.host,
    port: Number(parsed.port),
    token,
    cookieHeader: cookie,
    // For a Playwright context, as the window's shell sets it.
    browserCookie: { name: 'quelbrin_token', value: token, url: parsed.origin, httpOnly: true, sameSite: 'Strict' },
  };
}

// Opens the page in `context` with the access cookie set first.
export async function openBridgePage(context, bridge, page) {
  await context.addCookies([bridge.browserCookie]);
  const p = page ?? await context.newPage();
  return { page: p, response: await p.goto(bridge.url) };
}
