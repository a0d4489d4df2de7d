// What an owner meets when posts fail and settings change: a failed run
// shown with its error and Retry, the health line, the check of relays and
// media servers, a header and a settings tab that follow every change,
// uploads that ask before replacing, and the key, NIP-05 and profile-draft
// checks. The real server, test relays (one refuses) and a test Blossom
// server; screenshots on a desktop and a phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as nip19 from 'nostr-tools/nip19';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import {
  startServer, launchBrowser, makeSigner, openContext, screenshot, signIn, makePng, apiCall, tokenOf,
  statisticsOrTolerate, assertLabelled,
} from './harness.mjs';
import { startRelay } from './relay.mjs';
import { startBlossom } from './blossom.mjs';

let server;
let browser;
let good;
let refusing;
let blossom;
const signer = makeSigner();
const PHONE = { viewport: { width: 390, height: 844 } };
const BROKEN_MEDIA = 'http://127.0.0.1:9/';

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

// A bot made through the API with the two test relays, posting in name
// order to the Blossom server at `media`, and the given files waiting.
async function makeBot(token, name, { media = BROKEN_MEDIA, files = [], enabled = false } = {}) {
  const bot = (await apiCall(server.base, token, 'POST', '/api/bots', { name })).body;
  assert.ok(bot && bot.id, JSON.stringify(bot));
  assert.equal((await apiCall(server.base, token, 'PUT', `/api/bots/${bot.id}/relays`, [
    { url: good.url, read: true, write: true }, { url: refusing.url, read: false, write: true },
  ])).status, 200);
  await setMedia(token, bot.id, media, { enabled });
  for (const [file, colour] of files) {
    const form = new FormData();
    form.append('file', new Blob([makePng(32, 24, colour)], { type: 'image/png' }), file);
    assert.equal((await apiCall(server.base, token, 'POST', `/api/content/${bot.id}/upload`, form)).status, 200);
  }
  return bot.id;
}

function setMedia(token, id, url, { enabled = false } = {}) {
  return apiCall(server.base, token, 'PUT', `/api/bots/${id}/config`, {
    post_config: { hashtags: '[]', interval_minutes: 60, post_template: '', enabled, post_kind: 1, order: 'name' },
    media_config: { primary_service: 'blossom', fallback_service: '', nip94_server_url: '', blossom_server_url: url },
  });
}

test('a failed run shows its error and Retry, the health line says why posting stopped', async () => {
  const ctx = await openContext(browser, server, { signer, mediaOrigins: [blossom.url] });
  ctx.allowStatus(404, /^\/api\/bots\/\d+\/run$/); // retries of files no longer waiting
  const page = await ctx.page();
  await signIn(page, server.base);
  await statisticsOrTolerate(ctx, page, server.base);
  const token = await tokenOf(page);
  const id = await makeBot(token, 'stormbot', { files: [['blue.png', [60, 90, 220]], ['red.png', [220, 60, 60]]] });

  // Run now: the upload fails, and the page says so with the error.
  await page.goto(`${server.base}/#/bot/${id}/profile`);
  await page.getByText('2 files waiting').waitFor();
  await page.getByRole('button', { name: 'Run now' }).click();
  const failure = page.locator('.bot-head .run-failed');
  await failure.waitFor();
  assert.match(await failure.textContent(), /^The run failed \(blue\.png\): .*upload/);
  assert.equal(await page.locator('.bot-head .message.ok').count(), 0, 'no success box for a failed run');
  const health = page.locator('.bot-head .health-line');
  await health.first().waitFor();
  assert.match(await health.first().textContent(), /^!Last post failed just now: .*upload/);
  await screenshot(page, 'owner-run-failed');

  // The history entry has Retry too; with a working media server it posts
  // the file, in place.
  assert.equal((await setMedia(token, id, blossom.url)).status, 200);
  await page.getByRole('tab', { name: 'History' }).click();
  const entry = page.locator('.history-item.failed').first();
  await entry.waitFor();
  await entry.getByRole('button', { name: 'Retry blue.png' }).click();
  await entry.getByText('The run is over. Latest post:').waitFor();
  assert.match(await entry.locator('.message.ok').textContent(), /Published/);
  assert.equal(blossom.uploads.length, 1);
  await screenshot(page, 'owner-history-retried');

  // The same entry again: the file went to the archive.
  await page.reload();
  const old = page.locator('.history-item.failed').first();
  await old.getByRole('button', { name: 'Retry blue.png' }).click();
  await old.getByText('blue.png is no longer waiting: it is in the archive. Put it back in the queue to post it again.').waitFor();
  // The health line went with the success.
  await page.locator('.bot-head .last-run').getByText('1 file waiting').waitFor();
  assert.equal(await page.locator('.bot-head .health-line').count(), 0);

  // red.png fails, then is deleted: Retry says it is gone, and with no
  // file left and no recycling the health line says posting has stopped.
  assert.equal((await setMedia(token, id, BROKEN_MEDIA)).status, 200);
  await page.getByRole('button', { name: 'Run now' }).click();
  await failure.waitFor();
  assert.match(await failure.textContent(), /^The run failed \(red\.png\)/);
  assert.equal((await apiCall(server.base, token, 'DELETE', `/api/content/${id}/red.png`)).status, 200);
  await failure.getByRole('button', { name: 'Retry red.png' }).click();
  await page.locator('.bot-head').getByText('red.png is no longer waiting: it was deleted from the content folder.').waitFor();
  await page.locator('.bot-head .health-line', { hasText: 'No files left: posting has stopped' }).waitFor();
  assert.match(await page.locator('.bot-head .health-line').first().textContent(), /Last post failed just now: .*upload/);
  await screenshot(page, 'owner-posting-stopped');

  // The bot list shows the same health line on the bot's card.
  await page.getByRole('link', { name: '← All bots' }).click();
  const card = page.locator(`.bot-card[data-bot-id="${id}"]`);
  await card.locator('.health-line', { hasText: 'No files left: posting has stopped' }).waitFor();
  assert.match(await card.locator('.health-line').first().textContent(), /Last post failed just now/);
  await page.waitForTimeout(200);
  await screenshot(page, 'owner-bots-health');
  await assertLabelled(page, 'bots-health');

  // On a phone.
  const phone = await ctx.context.newPage();
  await phone.setViewportSize(PHONE.viewport);
  await phone.goto(`${server.base}/#/`);
  await phone.locator(`.bot-card[data-bot-id="${id}"] .health-line`).first().waitFor();
  await phone.waitForTimeout(200);
  await screenshot(phone, 'owner-phone-bots-health');
  assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth) <= 390, 'the list fits the phone');
  await phone.goto(`${server.base}/#/bot/${id}/history`);
  await phone.locator('.history-item.failed').first().waitFor();
  await phone.waitForTimeout(200);
  await screenshot(phone, 'owner-phone-history-failed');
  assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth) <= 390, 'the history fits the phone');
  ctx.check();
  await ctx.close();
});

test('the header and the settings tab follow every change', async () => {
  const ctx = await openContext(browser, server, { signer, mediaOrigins: [blossom.url] });
  const page = await ctx.page();
  await signIn(page, server.base);
  await statisticsOrTolerate(ctx, page, server.base);
  const token = await tokenOf(page);
  const id = await makeBot(token, 'tidebot', { media: blossom.url, files: [['a.png', [10, 200, 10]], ['b.png', [200, 200, 10]]] });
  const status = page.locator('.bot-head .last-run');
  const box = page.getByLabel('Post on schedule');

  await page.goto(`${server.base}/#/bot/${id}/settings`);
  await status.getByText('Not scheduled · 2 files waiting').waitFor();
  assert.equal(await box.isChecked(), false);

  // Enable in the header: the status line names the next post, the box follows.
  await page.getByRole('button', { name: 'Enable', exact: true }).click();
  await page.getByText('Bot enabled.').waitFor();
  await status.getByText(/^Next post in .* · 2 files waiting$/).waitFor();
  assert.equal(await box.isChecked(), true);
  // Saving the settings leaves the bot enabled.
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved.').waitFor();
  assert.equal((await apiCall(server.base, token, 'GET', `/api/bots/${id}/config`)).body.post_config.enabled, true);
  await screenshot(page, 'owner-header-enabled');

  // Disabled behind the form's back (another tab): a save without touching
  // the box keeps it disabled.
  assert.equal((await apiCall(server.base, token, 'POST', `/api/bots/${id}/disable`)).status, 200);
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved.').waitFor();
  assert.equal((await apiCall(server.base, token, 'GET', `/api/bots/${id}/config`)).body.post_config.enabled, false);
  await status.getByText('Not scheduled · 2 files waiting').waitFor();
  assert.equal(await box.isChecked(), false);

  // Enable, then Disable, from the header.
  await page.getByRole('button', { name: 'Enable', exact: true }).click();
  await status.getByText(/^Next post in /).waitFor();
  await page.getByRole('button', { name: 'Disable', exact: true }).click();
  await page.getByText('Bot disabled.').waitFor();
  await status.getByText('Not scheduled · 2 files waiting').waitFor();
  assert.equal(await box.isChecked(), false);
  // The box, changed here, is what a save sends.
  await box.check();
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved.').waitFor();
  assert.equal((await apiCall(server.base, token, 'GET', `/api/bots/${id}/config`)).body.post_config.enabled, true);
  await status.getByText(/^Next post in /).waitFor();

  // A run that posts: the file count follows.
  await page.getByRole('button', { name: 'Run now' }).click();
  await page.getByText('The run is over. Latest post:').waitFor();
  await status.getByText(/· 1 file waiting$/).waitFor();

  // The failure messages switch: on for a new bot, saved with the form.
  const notify = page.getByLabel('Message me when a post fails');
  assert.equal(await notify.isChecked(), true);
  await notify.uncheck();
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('No more messages about failed posts.').waitFor();
  const bot = (await apiCall(server.base, token, 'GET', `/api/bots/${id}`)).body;
  assert.equal(bot.notify_failures, undefined);
  assert.equal(bot.name, 'tidebot', 'the profile stays as it was');
  assert.equal((await apiCall(server.base, token, 'GET', `/api/bots/${id}/config`)).body.post_config.enabled, true);
  await page.reload();
  assert.equal(await page.getByLabel('Message me when a post fails').isChecked(), false);

  // The interval field offers only what the server takes: 1440 minutes is
  // neither called "every day" nor sent.
  await page.getByLabel('Interval in minutes').fill('1440');
  assert.doesNotMatch(await page.locator('#schedule-sentence').textContent(), /every day/);
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByRole('alert').getByText('The interval must be a whole number of minutes from 1 to 60.').waitFor();
  assert.equal((await apiCall(server.base, token, 'GET', `/api/bots/${id}/config`)).body.post_config.interval_minutes, 60);
  await page.getByLabel('Interval in minutes').fill('60');
  await screenshot(page, 'owner-settings');
  await assertLabelled(page, 'settings');
  ctx.check();
  await ctx.close();
});

test('the check shows what each relay and media server answered', async () => {
  const dead = await startRelay();
  const deadUrl = dead.url;
  await dead.close();
  const ctx = await openContext(browser, server, { signer });
  const page = await ctx.page();
  await signIn(page, server.base);
  await statisticsOrTolerate(ctx, page, server.base);
  const token = await tokenOf(page);
  const id = await makeBot(token, 'checkbot', { media: blossom.url });
  await apiCall(server.base, token, 'PUT', `/api/bots/${id}/relays`, [
    { url: good.url, read: true, write: true }, { url: deadUrl, read: true, write: true },
  ]);
  await apiCall(server.base, token, 'PUT', `/api/bots/${id}/config`, {
    post_config: { hashtags: '[]', interval_minutes: 60, post_template: '', enabled: false, post_kind: 1 },
    media_config: { primary_service: 'blossom', fallback_service: 'nip94', nip94_server_url: BROKEN_MEDIA, blossom_server_url: blossom.url },
  });
  for (const [name, options] of [['owner-check', {}], ['owner-phone-check', PHONE]]) {
    const view = name === 'owner-check' ? page : await ctx.context.newPage();
    if (options.viewport) await view.setViewportSize(options.viewport);
    await view.goto(`${server.base}/#/bot/${id}/settings`);
    // The check's request is held until the page has shown its progress.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await view.route('**/check', async (route) => {
      await held;
      await route.continue();
    });
    await view.getByRole('button', { name: 'Check relays and media servers' }).click();
    // While it runs, the page says so.
    await view.locator('.check-progress:not([hidden])').getByText(/^Connecting… \d+ s \(at most 10 s\)$/).waitFor();
    assert.equal(await view.getByRole('button', { name: 'Checking…' }).isDisabled(), true);
    if (name === 'owner-check') await screenshot(view, 'owner-check-running');
    release();
    await view.locator('#check-relays').waitFor();
    assert.equal(await view.locator('.check-progress').isHidden(), true);
    const relays = await view.locator('#check-relays li').allTextContents();
    assert.equal(relays.length, 2);
    assert.ok(relays.some((t) => t.includes(good.url) && t.includes('answered') && t.endsWith('— ok')), relays.join('\n'));
    assert.ok(relays.some((t) => t.includes(deadUrl) && t.includes('failed') && /failed to connect|refused|closed/i.test(t)), relays.join('\n'));
    const servers = await view.locator('#check-servers li').allTextContents();
    assert.equal(servers.length, 2);
    assert.match(servers[0], /primary Blossom server/);
    assert.match(servers[0], /— ok, status 200, \d+ ms$/);
    assert.match(servers[1], /fallback NIP-96 server/);
    assert.match(servers[1], /failed/);
    await view.getByText('2 of 4 did not answer as they should').waitFor();
    await screenshot(view, name);
    if (view !== page) await view.close();
  }
  ctx.check();
  await ctx.close();
});

test('an upload under a waiting name asks first, and thumbnails survive a reload', async () => {
  const ctx = await openContext(browser, server, { signer });
  const page = await ctx.page();
  await signIn(page, server.base);
  await statisticsOrTolerate(ctx, page, server.base);
  const token = await tokenOf(page);
  const id = await makeBot(token, 'dunebot', { files: [['sunset.png', [250, 120, 40]]] });
  await page.goto(`${server.base}/content.html?bot=${id}`);
  const tile = page.locator('.file-tile[data-name="sunset.png"] img');
  await tile.waitFor();
  await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await tile.elementHandle());

  const replacement = { name: 'sunset.png', mimeType: 'image/png', buffer: makePng(40, 40, [20, 20, 20]) };
  await page.locator('#file-input').setInputFiles([replacement]);
  const dialog = page.getByRole('dialog');
  await dialog.getByText('sunset.png is already waiting: replace it?').waitFor();
  await screenshot(page, 'owner-upload-replace');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.locator('.upload.skipped[data-name="sunset.png"]').getByText('not uploaded: the waiting file stays').waitFor();
  const before = await fetch(`${server.base}/api/content/${id}/file/sunset.png`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(Buffer.from(await before.arrayBuffer()).equals(makePng(32, 24, [250, 120, 40])), true, 'the waiting file stays');

  await page.locator('#file-input').setInputFiles([replacement]);
  await dialog.getByRole('button', { name: 'Replace' }).click();
  await page.locator('.upload:not(.skipped)[data-name="sunset.png"]').getByText('uploaded').waitFor();
  const afterwards = await fetch(`${server.base}/api/content/${id}/file/sunset.png`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(Buffer.from(await afterwards.arrayBuffer()).equals(replacement.buffer), true, 'replaced when the owner said so');

  // After a reload the stored file's thumbnail comes from the server.
  await page.reload();
  const again = page.locator('.file-tile[data-name="sunset.png"] img');
  await again.waitFor();
  await page.waitForFunction((el) => el.complete && el.naturalWidth === 40 && el.src.startsWith('blob:'), await again.elementHandle());
  // Enter on the drop zone opens the file picker.
  await page.locator('#dropzone').focus();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Enter')]);
  assert.equal(chooser.isMultiple(), true);
  ctx.check();
  await ctx.close();
});

test('a pasted key, a NIP-05 text and a profile draft are checked in the page', async () => {
  const ctx = await openContext(browser, server, { signer });
  const page = await ctx.page();
  await signIn(page, server.base);
  await statisticsOrTolerate(ctx, page, server.base);
  const sk = generateSecretKey();
  // One character changed: the checksum no longer matches (whatever the last one was).
  const nsec = nip19.nsecEncode(sk);
  const damaged = `${nsec.slice(0, -1)}${nsec.endsWith('q') ? 'p' : 'q'}`;
  const cases = [
    { name: 'an npub', key: nip19.npubEncode(getPublicKey(sk)),
      text: 'This is a public key (npub); paste the secret key (nsec) or leave it empty to generate one' },
    { name: 'a damaged nsec', key: damaged, text: /^This nsec is damaged/ },
    { name: 'not a key', key: 'hello there', text: /^This is not a secret key/ },
  ];
  for (const c of cases) {
    await page.goto(`${server.base}/#/new`);
    await page.getByLabel('Name', { exact: true }).fill('keybot');
    await page.getByLabel('Import an existing private key').check();
    await page.getByLabel('Private key to import').fill(c.key);
    await page.getByRole('button', { name: 'Create bot' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    if (typeof c.text === 'string') assert.equal(await alert.textContent(), c.text, c.name);
    else assert.match(await alert.textContent(), c.text, c.name);
    if (c.name === 'an npub') await screenshot(page, 'owner-key-npub');
  }
  const token = await tokenOf(page);
  assert.deepEqual(list((await apiCall(server.base, token, 'GET', '/api/bots')).body).filter((b) => b.name === 'keybot'), [],
    'no bot was made');

  // An empty key field makes a key pair, as the hint says.
  await page.getByLabel('Private key to import').fill('');
  await page.getByRole('button', { name: 'Create bot' }).click();
  await page.getByText('Bot “keybot” created.').waitFor();
  const id = Number(/#\/bot\/(\d+)/.exec(page.url())[1]);

  // NIP-05 must be name@domain.
  await page.getByLabel('NIP-05 address').fill('not an address');
  await page.getByRole('button', { name: 'Save profile' }).click();
  await page.getByText('The NIP-05 address must be name@domain, for instance bot@example.com.').waitFor();
  assert.equal((await apiCall(server.base, token, 'GET', `/api/bots/${id}`)).body.nip05, '');
  await page.getByLabel('NIP-05 address').fill('keybot@example.com');
  await page.getByRole('button', { name: 'Save profile' }).click();
  await page.getByText('Profile saved.').waitFor();
  assert.equal((await apiCall(server.base, token, 'GET', `/api/bots/${id}`)).body.nip05, 'keybot@example.com');

  // An unsaved edit survives a look at another tab.
  await page.getByLabel('About').fill('Waves at dawn');
  await page.getByRole('tab', { name: 'Relays' }).click();
  await page.getByRole('button', { name: 'Save relays' }).waitFor();
  await page.getByRole('tab', { name: 'Profile' }).click();
  await page.getByText('These are your unsaved changes from before').waitFor();
  assert.equal(await page.getByLabel('About').inputValue(), 'Waves at dawn');
  await screenshot(page, 'owner-profile-draft');
  await page.getByRole('button', { name: 'Save profile' }).click();
  await page.getByText('Profile saved.').waitFor();
  assert.equal(await page.locator('#profile-draft').isHidden(), true);
  assert.equal((await apiCall(server.base, token, 'GET', `/api/bots/${id}`)).body.bio, 'Waves at dawn');
  ctx.check();
  await ctx.close();
});

function list(value) {
  return Array.isArray(value) ? value : [];
}
