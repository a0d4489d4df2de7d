// Signing in through the front end with a NIP-07 signer: the owner's npub
// after sign-in, the messages for a missing signer, a refusing signer and a
// wrong signature, and the way back to sign-in when the token is refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as nip19 from 'nostr-tools/nip19';
import { verifyEvent } from 'nostr-tools/pure';
import {
  startServer, launchBrowser, makeSigner, openContext, screenshot, signIn, tokenOf,
} from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.stop();
});

test('the signer signs a NIP-98 login event; the owner npub shows; sign-out returns to sign-in', async () => {
  const signer = makeSigner();
  const ctx = await openContext(browser, server, { signer });
  ctx.allowStatus(501, /^\/api\/stats/); // statistics still being built
  const page = await ctx.page();
  await page.goto(`${server.base}/`);
  await screenshot(page, 'signin');
  // From the keyboard alone: Tab to the button, Enter.
  for (let i = 0; i < 5 && await page.evaluate(() => document.activeElement.id) !== 'sign-in'; i++) {
    await page.keyboard.press('Tab');
  }
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Your bots' }).waitFor();

  assert.equal(signer.signed.length, 1);
  const event = signer.signed[0];
  assert.ok(verifyEvent(event));
  assert.equal(event.kind, 27235);
  assert.deepEqual(event.tags.slice(0, 2), [['u', `${server.base}/api/auth/login`], ['method', 'POST']]);
  assert.equal(event.tags.length, 3);
  assert.match(event.tags[2][1], /^[0-9a-f]{32}$/);
  assert.equal(event.tags[2][0], 'nonce');
  // Our own bech32 writer against nostr-tools.
  assert.equal(await page.locator('#owner-npub').getAttribute('title'), nip19.npubEncode(signer.pubkey));
  const token = await tokenOf(page);
  const verify = await fetch(`${server.base}/api/auth/verify`, { headers: { Authorization: `Bearer ${token}` } });
  assert.deepEqual(await verify.json(), { pubkey: signer.pubkey });

  // A reload keeps the session, and so does a new tab: the token lives in
  // localStorage, and sign-in moves the focus to the page's heading.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Your bots');
  await page.reload();
  await page.getByRole('heading', { name: 'Your bots' }).waitFor();
  const second = await ctx.page();
  await second.goto(`${server.base}/`);
  await second.getByRole('heading', { name: 'Your bots' }).waitFor();
  assert.equal(await second.getByRole('button', { name: 'Sign in with Nostr' }).isVisible(), false);

  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('button', { name: 'Sign in with Nostr' }).waitFor();
  assert.equal(await tokenOf(page), null);
  // Signing out ends the session of every tab.
  await second.reload();
  await second.getByRole('button', { name: 'Sign in with Nostr' }).waitFor();
  await second.close();

  // Signing straight back in within the same second makes a new event: the
  // server accepts each login event only once.
  signer.createdAt = event.created_at;
  await page.getByRole('button', { name: 'Sign in with Nostr' }).click();
  await page.getByRole('heading', { name: 'Your bots' }).waitFor();
  assert.equal(signer.signed.length, 2);
  assert.notEqual(signer.signed[1].id, event.id);
  ctx.check();
  await ctx.close();
});

test('sign-in failures are explained next to the sign-in button', async () => {
  const cases = [
    { name: 'no signer installed', signer: null, text: 'No Nostr signer found' },
    { name: 'the signer refuses', mode: 'refuse', text: 'Your signer did not sign the login request (user rejected)' },
    { name: 'a wrong signature', mode: 'corrupt', text: 'The server refused the sign-in: invalid signature', status: 401 },
  ];
  for (const c of cases) {
    const signer = c.signer === null ? null : Object.assign(makeSigner(), { mode: c.mode });
    const ctx = await openContext(browser, server, { signer });
    if (c.status) ctx.allowStatus(c.status, /^\/api\/auth\/login$/);
    const page = await ctx.page();
    await page.goto(`${server.base}/`);
    await page.getByRole('button', { name: 'Sign in with Nostr' }).click();
    const message = page.getByRole('alert');
    await message.waitFor();
    assert.match(await message.textContent(), new RegExp(c.text.replace(/[()]/g, '\\$&')), c.name);
    assert.equal(await page.evaluate(() => localStorage.getItem('orvanta.token')), null, c.name);
    if (c.mode === 'corrupt') await screenshot(page, 'signin-refused');
    ctx.check();
    await ctx.close();
  }
});

test('a token the server refuses leads back to sign-in with a note', async () => {
  const ctx = await openContext(browser, server, { signer: makeSigner() });
  ctx.allowStatus(401, /^\/api\/auth\/verify$/);
  ctx.allowStatus(501, /^\/api\/stats/); // statistics still being built
  const page = await ctx.page();
  await page.addInitScript(() => {
    if (!sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('orvanta.token', 'bm90IGEgdG9rZW4=');
      localStorage.setItem('orvanta.owner', '00'.repeat(32));
    }
  });
  await page.goto(`${server.base}/`);
  await page.getByText('Your session has ended. Please sign in again.').waitFor();
  assert.equal(await tokenOf(page), null);
  // Signing in again works from there.
  await page.getByRole('button', { name: 'Sign in with Nostr' }).click();
  await page.getByRole('heading', { name: 'Your bots' }).waitFor();
  ctx.check();
  await ctx.close();
});

test('the content page sends a signed-out visitor to sign-in and back', async () => {
  const ctx = await openContext(browser, server, { signer: makeSigner() });
  ctx.allowStatus(404, /^\/api\/bots\/7$/); // this owner has no bot 7
  ctx.allowStatus(501, /^\/api\/stats/); // statistics still being built
  const page = await ctx.page();
  await page.goto(`${server.base}/content.html?bot=7`);
  await page.getByRole('button', { name: 'Sign in with Nostr' }).click();
  await page.waitForURL(`${server.base}/content.html?bot=7`);
  await page.getByText('This bot does not exist or is not yours.').waitFor();
  ctx.check();
  await ctx.close();
});
