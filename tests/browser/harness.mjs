// What the browser tests share: the real server started in a temporary
// folder with a copy of web/, headless Chromium through playwright-core, a
// NIP-07 signer built on nostr-tools injected into the page, and guards that
// fail a test on console errors and on any request that leaves the server.
import assert from 'node:assert/strict';
import { accessSync, constants, cpSync, mkdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { startServer as startBinary } from '../support/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const webSource = path.resolve(here, '../../web');
export const screenshotDir = process.env.ORVANTA_SCREENSHOTS || path.join(os.tmpdir(), 'orvanta-browser-screenshots');

// Debian's chromium, found on PATH (CHROMIUM names another one).
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // Not here.
      }
    }
  }
  throw new Error('chromium is not on PATH (scripts/deps installs it)');
}

// Starts the real binary in a fresh folder that holds a copy of web/.
export function startServer() {
  return startBinary({
    prefix: 'orvanta-browser-',
    password: 'browser secret',
    prepare(dir) {
      cpSync(webSource, path.join(dir, 'web'), { recursive: true });
      // Media servers on a closed local port: a scheduled run that fires
      // during a test fails at once instead of reaching out. The test media
      // servers owners pick are local too, which the operator allows here.
      writeFileSync(path.join(dir, 'config.yaml'),
        'media:\n  allow_private_addresses: true\n' +
        '  nip94:\n    server_url: http://127.0.0.1:9/\n  blossom:\n    server_url: http://127.0.0.1:9/\n');
    },
  });
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: findChromium(), args: ['--no-sandbox'] });
}

// The owner's signer: a nostr-tools key behind window.nostr. `mode` picks
// how it behaves: "sign" signs, "refuse" throws like a signer whose user
// said no, "corrupt" returns an event whose signature does not verify.
export function makeSigner() {
  const sk = generateSecretKey();
  return { sk, pubkey: getPublicKey(sk), mode: 'sign', signed: [] };
}

// A fresh browser context for one scenario, with its guards. The returned
// `check()` asserts that nothing went wrong behind the test's back.
// `mediaOrigins` are the test's own media servers, whose pictures the pages
// may show.
export async function openContext(browser, server, { signer = null, mediaOrigins = [], ...options } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...options });
  const problems = [];
  const consoleErrors = [];
  const allowed = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    const origin = new URL(url).origin;
    if (origin === server.base || mediaOrigins.includes(origin)) return route.continue();
    problems.push(`request outside the server: ${url}`);
    return route.abort();
  });
  if (signer) {
    await context.exposeFunction('__orvantaTestSigner', (op, event) => {
      if (signer.mode === 'refuse') throw new Error('user rejected');
      if (op === 'getPublicKey') return signer.pubkey;
      // A signer with `createdAt` set signs every event with that time, as
      // if all its sign-ins fell in one second.
      const signed = finalizeEvent(signer.createdAt ? { ...event, created_at: signer.createdAt } : event, signer.sk);
      signer.signed.push(signed);
      if (signer.mode === 'corrupt') {
        const last = signed.sig.at(-1) === '0' ? '1' : '0';
        return { ...signed, sig: signed.sig.slice(0, -1) + last };
      }
      return signed;
    });
    await context.addInitScript(() => {
      window.nostr = {
        getPublicKey: () => window.__orvantaTestSigner('getPublicKey'),
        signEvent: (event) => window.__orvantaTestSigner('signEvent', event),
      };
    });
  }
  const watch = (page) => {
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      const status = /status of (\d+)/.exec(text);
      const where = msg.location().url || '';
      consoleErrors.push({ text: `console error: ${text} ${where}`, status: status && Number(status[1]), path: new URL(where, server.base).pathname });
    });
  };
  context.on('page', watch);
  return {
    context,
    async page() {
      const page = await context.newPage();
      return page;
    },
    // An error answer that the test causes on purpose; the browser reports
    // it on the console, which is no fault of the page.
    allowStatus(status, pathPattern) { allowed.push({ status, path: pathPattern }); },
    check() {
      const unexpected = consoleErrors
        .filter((e) => !allowed.some((a) => a.status === e.status && a.path.test(e.path)))
        .map((e) => e.text);
      const all = [...problems, ...unexpected];
      assert.deepEqual(all, [], all.join('\n'));
    },
    close: () => context.close(),
  };
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  // From the top, so that the sticky header sits where it belongs.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
}

// Signs in through the page with the injected signer.
export async function signIn(page, base) {
  await page.goto(`${base}/`);
  await page.getByRole('button', { name: 'Sign in with Nostr' }).click();
  await page.getByRole('heading', { name: 'Your bots' }).waitFor();
}

// The session token the page holds.
export function tokenOf(page) {
  return page.evaluate(() => localStorage.getItem('orvanta.token'));
}

// One request as the owner, for setting up and checking what the server
// stored: { status, body } with the body decoded from JSON when it is JSON.
export async function apiCall(base, token, method, route, body) {
  const init = { method, headers: { Authorization: `Bearer ${token}` } };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(`${base}${route}`, init);
  const text = await res.text();
  let decoded = text || null;
  try {
    decoded = text ? JSON.parse(text) : null;
  } catch {
    // Not JSON (the front end's page from a server without the route).
  }
  return { status: res.status, body: decoded };
}

// Whether the server has a route yet (anything but 501 and the front end's
// fallback page).
export async function hasRoute(base, token, method, route) {
  const res = await fetch(`${base}${route}`, { method, headers: { Authorization: `Bearer ${token}` } });
  const type = res.headers.get('content-type') || '';
  return res.status !== 501 && !type.startsWith('text/html');
}

// A small solid-colour PNG, for uploads that must show as thumbnails.
export function makePng(width, height, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// While the statistics routes answer 501, the pages say so quietly; the
// browser still logs the 501, which is then no fault of the page. Returns
// whether the server has them.
export async function statisticsOrTolerate(ctx, page, base) {
  const token = await tokenOf(page);
  const present = await hasRoute(base, token, 'GET', '/api/stats');
  if (!present) ctx.allowStatus(501, /^\/api\/stats/);
  return present;
}

// Every visible form control and button has a name a screen reader can say.
export async function assertLabelled(page, where) {
  const unnamed = await page.evaluate(() => {
    const named = (el) => {
      if (el.getAttribute('aria-label')?.trim()) return true;
      const by = el.getAttribute('aria-labelledby');
      if (by && by.split(/\s+/).some((id) => document.getElementById(id)?.textContent.trim())) return true;
      if (el.labels && [...el.labels].some((l) => l.textContent.trim())) return true;
      if ((el.tagName === 'BUTTON' || el.tagName === 'A') && el.textContent.trim()) return true;
      return false;
    };
    return [...document.querySelectorAll('input, select, textarea, button, a[href]')]
      .filter((el) => el.getClientRects().length > 0 && !el.closest('[hidden]'))
      .filter((el) => !(el.type === 'file' && el.labels.length > 0))
      .filter((el) => !named(el))
      .map((el) => el.outerHTML.slice(0, 120));
  });
  assert.deepEqual(unnamed, [], `controls without a name on ${where}`);
}
