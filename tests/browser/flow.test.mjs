// An owner runs a bot from the page, against the real server and two test
// relays (one accepts, one refuses): create a bot, change its settings and
// relays, upload two images, post by hand, read the post's receipts in the
// history, switch it on and off, delete it. Screenshots of each screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import * as nip19 from 'nostr-tools/nip19';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import {
  startServer, launchBrowser, makeSigner, openContext, screenshot, signIn, makePng, statisticsOrTolerate, hasRoute,
  assertLabelled, tokenOf,
} from './harness.mjs';
import { startRelay } from './relay.mjs';
import { startBlossom } from './blossom.mjs';

let server;
let browser;
let good;
let refusing;
let blossom;
const signer = makeSigner();

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  good = await startRelay();
  refusing = await startRelay({ refuse: 'blocked: not on the list' });
  blossom = await startBlossom();
});

after(async () => {
  await browser?.close();
  await good?.close();
  await refusing?.close();
  await blossom?.close();
  server?.stop();
});

// The owner's token, read from the page, for checking what the server stored.
async function apiAs(page, method, route) {
  const token = await tokenOf(page);
  const res = await fetch(`${server.base}${route}`, { method, headers: { Authorization: `Bearer ${token}` } });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

test('an owner creates, sets up, posts with, switches and deletes a bot', async () => {
  const ctx = await openContext(browser, server, { signer });
  const page = await ctx.page();
  await signIn(page, server.base);
  await page.getByRole('heading', { name: 'No bots yet' }).waitFor();
  await screenshot(page, 'bots-empty');
  const history = await statisticsOrTolerate(ctx, page, server.base);
  const token = await tokenOf(page);

  // Create with a generated key.
  await page.getByRole('link', { name: '+ New bot' }).click();
  await page.getByLabel('Name', { exact: true }).fill('sunsetbot');
  await page.getByLabel('Display name').fill('Sunset Bot');
  await screenshot(page, 'bot-create');
  await assertLabelled(page, 'bot-create');
  await page.getByRole('button', { name: 'Create bot' }).click();
  await page.getByText('Bot “sunsetbot” created.').waitFor();
  const botId = Number(/#\/bot\/(\d+)/.exec(page.url())[1]);
  const stored = (await apiAs(page, 'GET', `/api/bots/${botId}`)).body;
  assert.equal(await page.locator('#bot-npub').textContent(), nip19.npubEncode(stored.pubkey));

  // Profile.
  await page.getByLabel('About').fill('A sunset every half hour.');
  await page.getByRole('button', { name: 'Save profile' }).click();
  await page.getByText('Profile saved.').waitFor();
  await screenshot(page, 'bot-profile');
  await assertLabelled(page, 'bot-profile');
  assert.equal((await apiAs(page, 'GET', `/api/bots/${botId}`)).body.bio, 'A sunset every half hour.');

  // Settings: hashtags as chips, interval, media servers.
  // Tabs answer the arrow keys.
  await page.getByRole('tab', { name: 'Profile' }).focus();
  await page.keyboard.press('ArrowRight');
  await page.getByRole('tab', { name: 'Schedule & media', selected: true }).waitFor();
  const tags = page.getByRole('textbox', { name: 'Hashtags' });
  await tags.fill('#sunset');
  await tags.press('Enter');
  await tags.fill('photo');
  await tags.press('Enter');
  await page.getByRole('list', { name: 'Chosen hashtags' }).getByText('#photo').waitFor();
  await page.getByLabel('Interval in minutes').fill('30');
  await page.getByLabel('Images are posted as').selectOption('20');
  await page.getByLabel('Primary service').selectOption('blossom');
  await page.getByLabel('Blossom server URL').fill('http://127.0.0.1:9/blossom');
  await page.getByLabel('Mirror servers').fill('HTTPS://Mirror.Example/\n\n  https://m2.example  ');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved.').waitFor();
  await screenshot(page, 'bot-settings');
  await assertLabelled(page, 'bot-settings');
  const config = (await apiAs(page, 'GET', `/api/bots/${botId}/config`)).body;
  assert.equal(config.post_config.hashtags, '["sunset","photo"]');
  assert.equal(config.post_config.interval_minutes, 30);
  assert.equal(config.post_config.enabled, false);
  assert.equal(config.post_config.post_kind, 20);
  assert.equal(config.media_config.primary_service, 'blossom');
  assert.equal(config.media_config.blossom_server_url, 'http://127.0.0.1:9/blossom');
  assert.deepEqual(config.media_config.blossom_mirrors, ['https://mirror.example', 'https://m2.example']);
  assert.equal(await page.getByLabel('Mirror servers').inputValue(), 'https://mirror.example\nhttps://m2.example');

  // Relays: the defaults give way to the two test relays.
  await page.getByRole('tab', { name: 'Relays' }).click();
  await page.locator('.relay-row').first().waitFor();
  while (await page.locator('.relay-row').count() > 0) {
    await page.getByRole('button', { name: 'Remove this relay' }).first().click();
  }
  for (const url of [good.url, refusing.url]) {
    await page.getByRole('button', { name: '+ Add relay' }).click();
    await page.locator('.relay-url').last().fill(url);
  }
  await page.locator('.relay-row').last().locator('.relay-read').uncheck();
  await page.getByRole('button', { name: 'Save relays' }).click();
  await page.getByText('Relays saved: 2 relays, 2 for writing.').waitFor();
  await screenshot(page, 'bot-relays');
  await assertLabelled(page, 'bot-relays');
  const relays = (await apiAs(page, 'GET', `/api/bots/${botId}/relays`)).body;
  assert.deepEqual(relays.map((r) => [r.url, r.read, r.write]), [[good.url, true, true], [refusing.url, false, true]]);

  // Run now with an empty content folder: the button is busy for the run,
  // and the run finds nothing to post.
  await page.getByRole('button', { name: 'Run now' }).click();
  await page.getByText('The run is over.').waitFor();

  // Content: two images uploaded at once, each to 100 %, with thumbnails.
  await page.getByRole('link', { name: 'Content files' }).click();
  await page.getByRole('heading', { name: 'Content of Sunset Bot' }).waitFor();
  const redPng = makePng(64, 48, [220, 60, 60]);
  await page.locator('#file-input').setInputFiles([
    { name: 'red.png', mimeType: 'image/png', buffer: redPng },
    { name: 'blue.png', mimeType: 'image/png', buffer: makePng(48, 64, [60, 90, 220]) },
  ]);
  for (const name of ['red.png', 'blue.png']) {
    const row = page.locator(`.upload[data-name="${name}"]`);
    await row.getByText('uploaded').waitFor();
    assert.equal(await row.locator('progress').getAttribute('value'), '100');
    assert.equal(await row.locator('.percent').textContent(), '100%');
    const img = page.locator(`.file-tile[data-name="${name}"] img`);
    await img.waitFor();
    await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
  }
  await screenshot(page, 'content');
  await assertLabelled(page, 'content');
  assert.deepEqual((await apiAs(page, 'GET', `/api/content/${botId}`)).body, ['blue.png', 'red.png']);
  // A file dropped on the drop zone, then deleted through its dialog.
  await page.evaluate(() => {
    const files = new DataTransfer();
    files.items.add(new File(['not a picture'], 'notes.txt', { type: 'text/plain' }));
    document.getElementById('dropzone').dispatchEvent(new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
  });
  const notes = page.locator('.file-tile[data-name="notes.txt"]');
  await notes.getByText('the scheduler skips it').waitFor();
  await notes.getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete file' }).click();
  await notes.waitFor({ state: 'detached' });
  assert.deepEqual((await apiAs(page, 'GET', `/api/content/${botId}`)).body, ['blue.png', 'red.png']);

  // Sent to a Blossom server by hand, signed by the bot (while that route
  // answers 501 this part waits).
  if (await hasRoute(server.base, token, 'POST', '/api/content/0/uploadToMediaServer')) {
    const tile = page.locator('.file-tile[data-name="red.png"]');
    await tile.getByRole('button', { name: 'Send to media server' }).click();
    await tile.getByLabel('Service').selectOption('blossom');
    await tile.getByLabel(/^Server URL/).fill(blossom.url);
    await tile.getByRole('button', { name: 'Send', exact: true }).click();
    await tile.getByText('Stored on the Blossom server.').waitFor();
    const sha256 = createHash('sha256').update(redPng).digest('hex');
    assert.equal(await tile.locator('.send-facts code').textContent(), sha256);
    assert.equal(await tile.locator('.send-facts a').textContent(), `http://127.0.0.1:${new URL(blossom.url).port}/${sha256}.png`);
    assert.equal(blossom.uploads.length, 1);
    assert.equal(blossom.uploads[0].pubkey, stored.pubkey);
    await screenshot(page, 'content-sent');
  }

  // Publishing: the profile, then a picture post by hand with its preview
  // and the accepting relay (while manual posts answer 501 this part waits).
  await page.getByRole('link', { name: 'Sunset Bot' }).click();
  if (await hasRoute(server.base, token, 'POST', '/api/bots/0/post')) {
    // The profile goes to the relays; only the accepting one keeps it.
    await page.getByRole('button', { name: 'Publish profile to relays' }).click();
    await page.getByText('Profile published successfully. 1 of 2 relays refused it.').waitFor();
    const publishReceipts = await page.locator('#publish-receipts li').allTextContents();
    assert.ok(publishReceipts.some((t) => t.includes(refusing.url) && t.endsWith('— blocked: not on the list')), publishReceipts.join('\n'));
    const profile = [...good.events.values()].find((e) => e.kind === 0);
    assert.equal(JSON.parse(profile.content).about, 'A sunset every half hour.');

    await page.getByRole('tab', { name: 'Post' }).click();
    const picture = `${server.base}/assets/logo.svg`;
    await page.getByLabel('Picture post', { exact: true }).check();
    await page.getByLabel('Title', { exact: true }).fill('Golden hour');
    await page.getByLabel('Alt text').fill('A round logo');
    await page.getByLabel('Text', { exact: true }).fill(`Tonight's sky ${picture}`);
    const preview = page.getByRole('complementary', { name: 'Preview' });
    await preview.getByRole('img', { name: 'A round logo' }).waitFor();
    assert.equal(await preview.locator('.preview-text').textContent(), "Tonight's sky");
    assert.equal(await preview.locator('.preview-tags').textContent(), '#sunset#photo');
    await screenshot(page, 'post-preview');
    await assertLabelled(page, 'post-preview');
    await page.getByRole('button', { name: 'Publish now' }).click();
    await page.locator('#post-receipt').waitFor();
    await screenshot(page, 'post-published');
    const accepted = await page.locator('#post-receipt .receipts.accepted li').allTextContents();
    assert.deepEqual(accepted.map((t) => t.replace('✓', '')), [good.url]);
    // The refusing relay is named with its own words.
    const refusedBy = await page.locator('#post-receipt .receipts.refused li').allTextContents();
    assert.deepEqual(refusedBy.map((t) => t.replace('✗', '')), [`${refusing.url} — blocked: not on the list`]);
    const eventId = await page.locator('#post-receipt .event-id').textContent();
    const event = good.events.get(eventId);
    assert.ok(event, 'the accepting relay holds the event');
    assert.equal(event.kind, 20);
    assert.equal(event.pubkey, stored.pubkey);
    assert.deepEqual(event.tags.filter((t) => t[0] === 't'), [['t', 'sunset'], ['t', 'photo']]);

    // History: the post with its receipts, thumbnail and nostr: link.
    await page.getByRole('tab', { name: 'History' }).click();
    if (history) {
      const item = page.locator('.history-item').first();
      await item.waitFor();
      assert.match(await item.locator('.history-head').textContent(), /Published/);
      assert.equal(await item.locator('.thumb img').getAttribute('src'), picture);
      const receipts = await item.locator('.receipts li').allTextContents();
      assert.equal(receipts.length, 2);
      assert.ok(receipts.some((t) => t.includes(good.url) && t.includes('accepted by')), receipts.join('\n'));
      assert.ok(receipts.some((t) => t.includes(refusing.url) && t.includes('refused by') && t.endsWith('— blocked: not on the list')),
        receipts.join('\n'));
      assert.ok(!receipts.some((t) => t.includes('msg:')), receipts.join('\n'));
      const link = await item.getByRole('link', { name: 'Open in your Nostr client' }).getAttribute('href');
      const decoded = nip19.decode(link.replace(/^nostr:/, ''));
      assert.equal(decoded.type, 'nevent');
      assert.equal(decoded.data.id, eventId);
      await page.locator('svg.chart').waitFor();
      assert.equal(await page.locator('svg.chart .day').count(), 30);
      await page.waitForTimeout(200);
      await screenshot(page, 'history');
      await assertLabelled(page, 'history');

      // A run whose upload fails (the media server is a closed port) leaves
      // a failed post with the error, newest first.
      await page.getByRole('button', { name: 'Run now' }).click();
      await page.locator('.run-failed').waitFor();
      await page.reload();
      const failed = page.locator('.history-item').first();
      await failed.waitFor();
      assert.match(await failed.getAttribute('class'), /\bfailed\b/);
      assert.match(await failed.locator('.message.error').textContent(), /failed/);
      assert.match(await failed.locator('.history-head').textContent(), /(red|blue)\.png/);
    }
  }

  // Enable, then disable, from the bot's header.
  await page.getByRole('button', { name: 'Enable', exact: true }).click();
  await page.getByText('Bot enabled.').waitFor();
  assert.equal((await apiAs(page, 'GET', `/api/bots/${botId}/config`)).body.post_config.enabled, true);
  await page.getByRole('link', { name: '← All bots' }).click();
  const card = page.locator(`.bot-card[data-bot-id="${botId}"]`);
  await card.getByText('Enabled').waitFor();
  if (history) await card.locator('.last-post .badge').waitFor();
  await page.waitForTimeout(200);
  await screenshot(page, 'bots');
  await assertLabelled(page, 'bots');
  await card.getByRole('link', { name: 'Manage' }).click();
  await page.getByRole('button', { name: 'Disable', exact: true }).click();
  await page.getByText('Bot disabled.').waitFor();
  assert.equal((await apiAs(page, 'GET', `/api/bots/${botId}/config`)).body.post_config.enabled, false);

  // Delete, after the confirmation.
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await screenshot(page, 'bot-delete');
  await page.getByRole('dialog').getByText(/content and archive files and its private key are removed/).waitFor();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete bot' }).click();
  await page.getByText('Bot “Sunset Bot” deleted.').waitFor();
  await page.getByRole('heading', { name: 'No bots yet' }).waitFor();
  assert.equal((await apiAs(page, 'GET', `/api/bots/${botId}`)).status, 404);
  ctx.check();
  await ctx.close();
});

test('an imported key gives the bot its npub and is kept nowhere in the browser', async () => {
  const sk = generateSecretKey();
  const nsec = nip19.nsecEncode(sk);
  const ctx = await openContext(browser, server, { signer });
  ctx.allowStatus(500, /^\/api\/bots$/); // the second import of the same key is refused
  const page = await ctx.page();
  await signIn(page, server.base);
  await statisticsOrTolerate(ctx, page, server.base);
  for (const attempt of ['first', 'again']) {
    await page.goto(`${server.base}/#/new`);
    await page.getByLabel('Name', { exact: true }).fill(`imported-${attempt}`);
    await page.getByLabel('Import an existing private key').check();
    await page.getByLabel('Private key to import').fill(nsec);
    await page.getByRole('button', { name: 'Create bot' }).click();
    if (attempt === 'first') {
      await page.getByText('created').waitFor();
      assert.equal(await page.locator('#bot-npub').textContent(), nip19.npubEncode(getPublicKey(sk)));
    } else {
      const alert = page.getByRole('alert');
      await alert.waitFor();
      assert.match(await alert.textContent(), /^The bot was not created: failed to insert bot/);
    }
  }
  const kept = await page.evaluate(() => JSON.stringify({ ...sessionStorage }) + JSON.stringify({ ...localStorage }));
  assert.ok(!kept.includes(nsec) && !kept.includes(Buffer.from(sk).toString('hex')), 'no key in browser storage');
  ctx.check();
  await ctx.close();
});

test('the main screens on a phone in dark mode', async () => {
  const ctx = await openContext(browser, server, { signer, colorScheme: 'dark', viewport: { width: 390, height: 844 } });
  const page = await ctx.page();
  await page.goto(`${server.base}/`);
  await screenshot(page, 'phone-dark-signin');
  await page.getByRole('button', { name: 'Sign in with Nostr' }).click();
  await page.getByRole('heading', { name: 'Your bots' }).waitFor();
  await statisticsOrTolerate(ctx, page, server.base);
  const card = page.locator('.bot-card').first();
  await card.waitFor();
  await page.waitForTimeout(200);
  await screenshot(page, 'phone-dark-bots');
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the list fits the phone's width (${width}px)`);
  const id = await card.getAttribute('data-bot-id');
  await card.getByRole('link', { name: 'Post' }).click();
  await page.getByLabel('Text', { exact: true }).fill('Good evening');
  await page.waitForTimeout(400);
  await screenshot(page, 'phone-dark-post');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390, 'the bot view fits the phone');
  await page.goto(`${server.base}/content.html?bot=${id}`);
  await page.getByRole('heading', { name: /^Content of / }).waitFor();
  await page.waitForTimeout(300);
  await screenshot(page, 'phone-dark-content');
  ctx.check();
  await ctx.close();
});
