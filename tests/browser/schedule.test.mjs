// An owner plans what goes out when, against the real server, a test relay
// and a test Blossom server: posting times, weekdays and a time zone with the
// sentence that says them, the queue with its thumbnails and captions, post
// next / post now / back from the archive, and the bot list's next posts and
// week view. Screenshots of each screen, desktop and phone sized.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as nip19 from 'nostr-tools/nip19';
import {
  startServer, launchBrowser, makeSigner, openContext, screenshot, signIn, makePng, statisticsOrTolerate, hasRoute,
  assertLabelled, tokenOf, apiCall,
} from './harness.mjs';
import { startRelay } from './relay.mjs';
import { startBlossom } from './blossom.mjs';

let server;
let browser;
let relay;
let blossom;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  relay = await startRelay();
  blossom = await startBlossom();
});

after(async () => {
  await browser?.close();
  await relay?.close();
  await blossom?.close();
  server?.stop();
});

const PHONE = { width: 390, height: 844 };
const WEEKDAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

// A signed-in owner of their own: a page, the owner's API and the guards.
async function owner(options = {}) {
  const signer = makeSigner();
  const ctx = await openContext(browser, server, { signer, ...options });
  const page = await ctx.page();
  await signIn(page, server.base);
  await statisticsOrTolerate(ctx, page, server.base);
  const token = await tokenOf(page);
  const call = (method, route, body) => apiCall(server.base, token, method, route, body);
  return { signer, ctx, page, token, call };
}

async function createBot(call, name) {
  const res = await call('POST', '/api/bots', { name, display_name: name.replace(/bot$/, ' Bot') });
  assert.equal(res.status, 201, JSON.stringify(res.body));
  return res.body;
}

async function upload(call, botId, name, colour) {
  const form = new FormData();
  form.append('file', new Blob([makePng(40, 30, colour)], { type: 'image/png' }), name);
  const res = await call('POST', `/api/content/${botId}/upload`, form);
  assert.ok(res.status < 300, `upload of ${name}: ${res.status}`);
}

async function setConfig(call, botId, post, media = {}) {
  const res = await call('PUT', `/api/bots/${botId}/config`, {
    post_config: { hashtags: '[]', interval_minutes: 60, post_template: '', enabled: false, ...post },
    media_config: { primary_service: 'blossom', fallback_service: '', nip94_server_url: '', blossom_server_url: blossom.url, ...media },
  });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return res.body;
}

// Whether the server stores schedules: a scratch bot given one keeps it.
async function storesSchedules(call) {
  const bot = await createBot(call, `probe${Date.now()}bot`);
  await call('PUT', `/api/bots/${bot.id}/config`, {
    post_config: { hashtags: '[]', interval_minutes: 60, post_template: '', enabled: false, schedule: { times: ['09:00'], days: [], timezone: 'UTC' } },
  });
  const stored = (await call('GET', `/api/bots/${bot.id}/config`)).body;
  await call('DELETE', `/api/bots/${bot.id}`);
  return Boolean(stored && stored.post_config && stored.post_config.schedule);
}

// The next minute after `from` at which a schedule fires, read on the zone's
// wall clock, as "Tue 09:00": found minute by minute, not by the page's way.
function nextWallFiring(times, days, zone, from) {
  const fmt = new Intl.DateTimeFormat('en-GB', { timeZone: zone, hourCycle: 'h23', weekday: 'short', hour: '2-digit', minute: '2-digit' });
  const t = new Date(Math.floor(from.getTime() / 60000) * 60000);
  for (let i = 0; i < 8 * 1440; i++) {
    t.setTime(t.getTime() + 60000);
    const p = Object.fromEntries(fmt.formatToParts(t).map((x) => [x.type, x.value]));
    const day = WEEKDAYS.indexOf(p.weekday) + 1;
    if ((days.length === 0 || days.includes(day)) && times.includes(`${p.hour}:${p.minute}`)) return `${p.weekday} ${p.hour}:${p.minute}`;
  }
  return null;
}

function wallShort(iso, zone) {
  const p = Object.fromEntries(new Intl.DateTimeFormat('en-GB', { timeZone: zone, hourCycle: 'h23', weekday: 'short', hour: '2-digit', minute: '2-digit' })
    .formatToParts(new Date(iso)).map((x) => [x.type, x.value]));
  return `${p.weekday} ${p.hour}:${p.minute}`;
}

// "HH:MM" in UTC, `hours` from now.
function utcTimeIn(hours) {
  const d = new Date(Date.now() + hours * 3600000);
  return `${String(d.getUTCHours()).padStart(2, '0')}:${String(d.getUTCMinutes()).padStart(2, '0')}`;
}

async function imagesLoaded(page, selector) {
  const imgs = page.locator(selector);
  await imgs.first().waitFor();
  await page.waitForFunction((sel) => {
    const all = [...document.querySelectorAll(sel)];
    return all.length > 0 && all.every((img) => img.complete && img.naturalWidth > 0);
  }, selector);
  return imgs.count();
}

// The same screens on a phone: each fits the width.
async function phoneScreens(signer, shots) {
  const ctx = await openContext(browser, server, { signer, viewport: PHONE });
  const page = await ctx.page();
  await signIn(page, server.base);
  await statisticsOrTolerate(ctx, page, server.base);
  for (const { url, name, ready } of shots) {
    await page.goto(`${server.base}${url}`);
    await ready(page);
    await page.waitForTimeout(200);
    await screenshot(page, name);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= PHONE.width, `${name} fits the phone's width (${width}px)`);
  }
  ctx.check();
  await ctx.close();
}

test('an owner sets posting times, days and a zone; the sentence and the stored settings agree', async () => {
  const { signer, ctx, page, call } = await owner({ timezoneId: 'Europe/Berlin' });
  const bot = await createBot(call, 'timesbot');
  const configRoute = `/api/bots/${bot.id}/config`;
  const sent = [];
  page.on('request', (req) => {
    if (req.method() === 'PUT' && new URL(req.url()).pathname === configRoute) sent.push(req.postDataJSON());
  });
  const save = async () => {
    await page.getByRole('button', { name: 'Save settings' }).click();
    await page.getByText(/^Settings saved\./).waitFor();
  };

  // An owner who never touches the schedule saves what was saved before.
  await page.goto(`${server.base}/#/bot/${bot.id}/settings`);
  const untouched = (await call('GET', configRoute)).body;
  await save();
  assert.deepEqual(Object.keys(sent[0].post_config), ['hashtags', 'interval_minutes', 'post_template', 'enabled', 'post_kind']);
  assert.deepEqual((await call('GET', configRoute)).body, untouched);
  const sentence = page.locator('#schedule-sentence');
  assert.match(await sentence.textContent(), /^Posts every hour, on the hour; next: \w{3} \d\d:00$/);

  // At these times: the zone starts as the browser's.
  await page.getByLabel('At these times').check();
  const zone = page.getByLabel('Time zone');
  assert.equal(await zone.inputValue(), 'Europe/Berlin');
  assert.match(await sentence.textContent(), /^Posts at 09:00 every day, Berlin time; next: \w{3} 09:00$/);
  await page.getByLabel('Posting time 1').fill('18:30');
  await page.getByRole('button', { name: '+ Add time' }).click();
  await page.getByLabel('Posting time 2').fill('09:00');
  await page.getByRole('button', { name: '+ Add time' }).click();
  await page.getByRole('button', { name: 'Remove the time 19:30' }).click();
  assert.equal(await page.locator('.time-row').count(), 2);
  for (const day of WEEKDAYS.slice(0, 5)) await page.getByLabel(day, { exact: true }).check();
  // The page reckons the next firing while the form changes, between these two.
  const early = nextWallFiring(['09:00', '18:30'], [1, 2, 3, 4, 5], 'Asia/Tokyo', new Date());
  await zone.fill('Asia/Tokyo');
  await page.getByLabel('Random delay in minutes').fill('10');
  await page.getByLabel('Order').selectOption('oldest');
  await page.getByLabel(/post the file archived longest ago again/).check();
  const words = 'Posts at 09:00 and 18:30 on weekdays, Tokyo time; up to 10 minutes later at random; '
    + 'oldest file first; posted files come back when the folder is empty; next: ';
  const shown = await sentence.textContent();
  const late = nextWallFiring(['09:00', '18:30'], [1, 2, 3, 4, 5], 'Asia/Tokyo', new Date());
  assert.ok([words + early, words + late].includes(shown), shown);
  await screenshot(page, 'schedule-editor');
  await assertLabelled(page, 'schedule-editor');

  // A zone that is not one is refused before anything is sent.
  await zone.fill('Mars/Olympus_Mons');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByRole('alert').getByText('“Mars/Olympus_Mons” is not a time zone: pick one from the list.').waitFor();
  assert.equal(await zone.evaluate((e) => e === document.activeElement), true);
  await zone.fill('Asia/Tokyo');

  const schedules = await storesSchedules(call);
  await save();
  assert.deepEqual(sent.at(-1).post_config.schedule, { times: ['09:00', '18:30'], days: [1, 2, 3, 4, 5], timezone: 'Asia/Tokyo' });
  if (!schedules) {
    ctx.check();
    await ctx.close();
    return;
  }
  const stored = (await call('GET', configRoute)).body.post_config;
  assert.deepEqual(stored.schedule, { times: ['09:00', '18:30'], days: [1, 2, 3, 4, 5], timezone: 'Asia/Tokyo' });
  assert.equal(stored.jitter_minutes, 10);
  assert.equal(stored.order, 'oldest');
  assert.equal(stored.recycle, true);
  assert.deepEqual(await page.locator('.time-input').evaluateAll((ins) => ins.map((i) => i.value)), ['09:00', '18:30']);
  // After saving, the next time is the server's.
  const queue = await call('GET', `/api/bots/${bot.id}/queue?count=1`);
  if (queue.status === 200 && queue.body && queue.body.upcoming) {
    const next = wallShort(queue.body.upcoming[0].at, 'Asia/Tokyo');
    await page.waitForFunction((text) => document.getElementById('schedule-sentence').textContent.endsWith(`next: ${text}`), next);
  }
  await screenshot(page, 'schedule-saved');

  // A reload shows what is stored; saving it untouched sends it back as it is.
  await page.reload();
  assert.equal(await page.getByLabel('At these times').isChecked(), true);
  assert.equal(await page.getByLabel('Posting time 1').inputValue(), '09:00');
  assert.equal(await page.getByLabel('Posting time 2').inputValue(), '18:30');
  assert.equal(await page.getByLabel('Mon', { exact: true }).isChecked(), true);
  assert.equal(await page.getByLabel('Sat', { exact: true }).isChecked(), false);
  assert.equal(await zone.inputValue(), 'Asia/Tokyo');
  assert.equal(await page.getByLabel('Random delay in minutes').inputValue(), '10');
  assert.equal(await page.getByLabel('Order').inputValue(), 'oldest');
  const before = (await call('GET', configRoute)).body;
  await save();
  assert.deepEqual(sent.at(-1).post_config.schedule, before.post_config.schedule);
  assert.deepEqual((await call('GET', configRoute)).body, before);

  // Back to every N minutes: the schedule goes.
  await page.getByLabel('Every N minutes').check();
  await page.getByLabel('Interval in minutes').fill('20');
  assert.match(await sentence.textContent(), /^Posts every 20 minutes; up to 10 minutes later at random; oldest file first; /);
  await save();
  const back = (await call('GET', configRoute)).body.post_config;
  assert.equal(back.schedule ?? null, null);
  assert.equal(back.interval_minutes, 20);
  ctx.check();
  await ctx.close();

  await setConfig(call, bot.id, { schedule: { times: ['09:00', '18:30'], days: [1, 2, 3, 4, 5], timezone: 'Asia/Tokyo' } });
  await phoneScreens(signer, [{
    url: `/#/bot/${bot.id}/settings`, name: 'phone-schedule-editor',
    ready: (p) => p.getByLabel('Posting time 2').waitFor(),
  }]);
});

test('the queue lists firings and files in order; post next, post now, captions and the archive', async () => {
  const { signer, ctx, page, token, call } = await owner();
  if (!await hasRoute(server.base, token, 'GET', '/api/bots/0/queue')) {
    // Without the queue routes the tab says so and nothing breaks.
    const bot = await createBot(call, 'plainbot');
    await page.goto(`${server.base}/#/bot/${bot.id}/queue`);
    await page.getByText('This server does not tell the coming posts.').waitFor();
    ctx.check();
    await ctx.close();
    return;
  }
  const bot = await createBot(call, 'queuebot');
  await call('PUT', `/api/bots/${bot.id}/relays`, [{ url: relay.url, read: true, write: true }]);
  // A daily time far from now, so that no firing comes during the test.
  await setConfig(call, bot.id, { order: 'name', schedule: { times: [utcTimeIn(12)], days: [], timezone: 'UTC' } });
  await upload(call, bot.id, 'c.png', [60, 90, 220]);
  await upload(call, bot.id, 'a.png', [220, 60, 60]);
  await upload(call, bot.id, 'b.png', [60, 200, 90]);

  await page.goto(`${server.base}/#/bot/${bot.id}/queue`);
  const firings = page.locator('.firing');
  await firings.nth(9).waitFor();
  const queue = (await call('GET', `/api/bots/${bot.id}/queue?count=10`)).body;
  assert.equal(queue.order, 'name');
  assert.deepEqual(queue.upcoming.slice(0, 3).map((f) => f.file), ['a.png', 'b.png', 'c.png']);
  assert.deepEqual(await firings.locator('time').evaluateAll((ts) => ts.map((t) => t.getAttribute('datetime'))),
    queue.upcoming.map((f) => f.at));
  assert.deepEqual((await firings.evaluateAll((ls) => ls.map((l) => l.dataset.file))).slice(0, 3), ['a.png', 'b.png', 'c.png']);
  const waiting = page.getByRole('list', { name: 'Waiting files' });
  const row = (name) => waiting.locator(`.queue-file[data-name="${name}"]`);
  await row('c.png').waitFor();
  assert.deepEqual(await waiting.locator('.queue-file').evaluateAll((ls) => ls.map((l) => l.dataset.name)), ['a.png', 'b.png', 'c.png']);
  assert.equal(await imagesLoaded(page, '.queue-files .qthumb img'), 3);
  await screenshot(page, 'queue');
  await assertLabelled(page, 'queue');

  // A caption edited in place shows with its firing.
  await page.getByLabel('Caption of b.png').fill('Green light over the bay');
  await row('b.png').getByRole('button', { name: 'Save caption' }).click();
  await row('b.png').getByText('Caption saved.').waitFor();
  const details = (await call('GET', `/api/content/${bot.id}/details`)).body;
  assert.equal(details.find((f) => f.name === 'b.png').caption, 'Green light over the bay');
  await page.locator('.firing[data-file="b.png"] .caption-text').getByText('Green light over the bay').waitFor();

  // Post next: c.png goes out at the coming firing.
  await row('c.png').getByRole('button', { name: 'Post next' }).click();
  await row('c.png').getByText('Goes out at the next firing.').waitFor();
  await page.locator('.firing').first().and(page.locator('[data-file="c.png"]')).waitFor();
  assert.equal((await call('GET', `/api/bots/${bot.id}/queue?count=1`)).body.upcoming[0].file, 'c.png');

  // Post now: b.png is posted at once and moves to the archive with its post.
  await row('b.png').getByRole('button', { name: 'Post now' }).click();
  await page.getByText('The run is over.', { exact: false }).waitFor({ timeout: 60000 });
  const archive = page.getByRole('list', { name: 'Posted files' });
  const archived = archive.locator('.queue-file[data-name="b.png"]');
  await archived.waitFor();
  await row('b.png').waitFor({ state: 'detached' });
  const link = await archived.getByRole('link', { name: 'Open the post in your Nostr client' }).getAttribute('href');
  const decoded = nip19.decode(link.replace(/^nostr:/, ''));
  assert.equal(decoded.type, 'nevent');
  assert.ok(relay.events.has(decoded.data.id), 'the relay holds the posted event');
  assert.equal(await imagesLoaded(page, '.archive .qthumb img'), 1);
  await screenshot(page, 'queue-archive');

  // Back in the queue from the archive.
  await archived.getByRole('button', { name: 'Put back in the queue' }).click();
  await page.getByText('b.png waits in the queue again.').waitFor();
  await row('b.png').waitFor();
  assert.equal(await archive.locator('.queue-file').count(), 0);

  // A file whose name a waiting file took stays in the archive and says why.
  ctx.allowStatus(409, /\/requeue$/);
  await row('a.png').getByRole('button', { name: 'Post now' }).click();
  await archive.locator('.queue-file[data-name="a.png"]').waitFor({ timeout: 60000 });
  await upload(call, bot.id, 'a.png', [250, 250, 40]);
  await page.getByRole('button', { name: 'Refresh' }).click();
  await row('a.png').waitFor();
  const clash = archive.locator('.queue-file[data-name="a.png"]');
  await clash.getByRole('button', { name: 'Put back in the queue' }).click();
  await clash.getByText('A waiting file is already called a.png: rename or delete it first.').waitFor();

  // After a reload the thumbnails come from the server's file routes, here
  // and on the content page.
  await page.reload();
  await row('c.png').waitFor();
  assert.equal(await imagesLoaded(page, '.queue-files:not(.archive) .qthumb img'), 3);
  assert.equal(await imagesLoaded(page, '.archive .qthumb img'), 1);
  await page.goto(`${server.base}/content.html?bot=${bot.id}`);
  assert.equal(await imagesLoaded(page, '.file-tile img'), 3);
  await screenshot(page, 'content-after-reload');
  ctx.check();
  await ctx.close();

  await phoneScreens(signer, [{
    url: `/#/bot/${bot.id}/queue`, name: 'phone-queue',
    ready: (p) => p.locator('.queue-files .qthumb img').first().waitFor(),
  }]);
});

test('the bot list shows each bot\'s next post and a week of posts across the bots', async () => {
  const { signer, ctx, page, token, call } = await owner({ timezoneId: 'UTC' });
  const queues = await hasRoute(server.base, token, 'GET', '/api/bots/0/queue');
  const bots = [];
  for (const [name, hours] of [['morningbot', 3], ['eveningbot', 9]]) {
    const bot = await createBot(call, name);
    await upload(call, bot.id, `${name}-1.png`, [200, 120, 40]);
    await upload(call, bot.id, `${name}-2.png`, [40, 120, 200]);
    await setConfig(call, bot.id, { enabled: true, order: 'name', schedule: { times: [utcTimeIn(hours), utcTimeIn(hours + 6)], days: [], timezone: 'UTC' } });
    bots.push(bot);
  }
  await page.goto(`${server.base}/#/`);
  if (!queues) {
    await page.locator('.bot-card').nth(1).waitFor();
    assert.equal(await page.locator('.week-view').isHidden(), true);
    ctx.check();
    await ctx.close();
    return;
  }
  const week = page.getByRole('region', { name: 'The coming week' });
  await week.waitFor();
  const end = new Date();
  end.setUTCHours(0, 0, 0, 0);
  end.setUTCDate(end.getUTCDate() + 7);
  let expected = 0;
  for (const bot of bots) {
    const q = (await call('GET', `/api/bots/${bot.id}/queue?count=50`)).body;
    const card = page.locator(`.bot-card[data-bot-id="${bot.id}"]`);
    await card.locator('.next-post time').waitFor();
    assert.equal(await card.locator('.next-post time').getAttribute('datetime'), q.upcoming[0].at);
    assert.equal(await card.locator('.next-post img').getAttribute('alt'), `Next: ${bot.name}-1.png`);
    expected += q.upcoming.filter((f) => new Date(f.at) < end).length;
  }
  assert.equal(await week.locator('.week-day').count(), 7);
  assert.equal(await week.locator('.week-firing').count(), expected);
  // Each day lists its firings in time order, the ordered files as thumbnails.
  for (const day of await week.locator('.week-firings').all()) {
    const times = await day.locator('time').evaluateAll((ts) => ts.map((t) => t.getAttribute('datetime')));
    assert.deepEqual(times, [...times].sort((a, b) => new Date(a) - new Date(b)));
  }
  await imagesLoaded(page, '.next-post img');
  await imagesLoaded(page, '.week-firing img');
  assert.equal(await week.locator('.week-firing img').count(), 4);
  await page.waitForTimeout(200);
  await screenshot(page, 'bots-week');
  await assertLabelled(page, 'bots-week');
  ctx.check();
  await ctx.close();

  await phoneScreens(signer, [{
    url: '/#/', name: 'phone-bots-week',
    ready: (p) => p.locator('.week-firing img').first().waitFor(),
  }]);
  for (const bot of bots) await call('POST', `/api/bots/${bot.id}/disable`);
});
