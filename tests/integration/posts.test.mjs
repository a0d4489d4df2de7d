// A scheduled image post as a content-driven client reads it: the real
// server uploads a bot's picture to a NIP-96 server that re-encodes it (a
// node HTTP server here) and publishes a kind 1 to a relay built on
// @nostr-relay/core; read back, nostr-tools finds the picture in the content
// beside the one imeta tag of its URL, the hashtags written once each, and a
// query on "#t" finds the post.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import * as nip27 from 'nostr-tools/nip27';
import { startServer } from '../support/server.mjs';
import { signIn } from './sign_in.mjs';
import { queryRelay, startRelay } from './relay_server.mjs';

// A 1x1 PNG.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const served = sha256(Buffer.from('the file as the server re-encoded it'));

let server, media, mediaBase, relay;
const uploads = [];

before(async () => {
  relay = await startRelay();
  // Answers as a public NIP-96 server that stores a WebP of every upload.
  media = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      uploads.push(Buffer.concat(chunks));
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({
        status: 'success',
        nip94_event: {
          tags: [['url', `${mediaBase}/m/${served}.webp`], ['m', 'image/webp'], ['x', served], ['ox', sha256(png)],
            ['dim', '1x1'], ['size', '44']],
          content: '',
        },
      }));
    });
  });
  await new Promise((resolve) => media.listen(0, '127.0.0.1', resolve));
  mediaBase = `http://127.0.0.1:${media.address().port}`;
  // The operator's configured server, which is trusted on a loopback address.
  server = await startServer({
    prefix: 'orvanta-posts-',
    prepare(dir) {
      mkdirSync(path.join(dir, 'web'));
      writeFileSync(path.join(dir, 'web', 'index.html'), '<title>orvanta</title>');
      writeFileSync(path.join(dir, 'config.yaml'), `media:\n    nip94:\n        server_url: ${mediaBase}/upload\n`);
    },
  });
});

after(async () => {
  server?.stop();
  media?.close();
  await relay?.close();
});

test('a scheduled kind 1 image post shows its picture and is found by its hashtags', async () => {
  const base = server.base;
  const call = await signIn(base);

  const botKey = generateSecretKey();
  const botPubkey = getPublicKey(botKey);
  const created = await call('POST', '/api/bots', { name: 'sunsets', display_name: 'Sunsets', bio: 'skies',
    encrypted_privkey: nip19.nsecEncode(botKey) });
  assert.equal(created.status, 201, created.text);
  const id = created.body.id;
  assert.equal((await call('PUT', `/api/bots/${id}/relays`, [{ url: relay.url, read: true, write: true }])).status, 200);
  const config = await call('PUT', `/api/bots/${id}/config`, {
    post_config: { hashtags: JSON.stringify(['#Nature', 'nature', '##Photo', 'Sky']), interval_minutes: 600,
      post_template: '', enabled: true },
  });
  assert.equal(config.status, 200, config.text);

  const form = new FormData();
  form.append('file', new Blob([png], { type: 'image/png' }), 'sunset.png');
  const stored = await call('POST', `/api/content/${id}/upload`, form);
  assert.equal(stored.status, 200, stored.text);
  const ran = await call('POST', `/api/bots/${id}/run`);
  assert.equal(ran.status, 200, ran.text);

  let events = [];
  for (let i = 0; i < 100 && events.length === 0; i++) {
    events = await queryRelay(relay.url, { kinds: [1], authors: [botPubkey] });
    if (events.length === 0) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(events.length, 1, server.log());
  const [note] = events;
  assert.ok(verifyEvent({ ...note }));
  assert.equal(uploads.length, 1);

  // The picture is in the content, on its own line after the caption, and
  // the hashtags follow as the owner typed them, each once.
  const url = `${mediaBase}/m/${served}.webp`;
  assert.equal(note.content, `sunset\n${url}\n\n#Nature #Photo #Sky`);
  const blocks = [...nip27.parse(note)];
  assert.deepEqual(blocks.filter((b) => b.type === 'image').map((b) => b.url), [url]);
  assert.deepEqual(blocks.filter((b) => b.type === 'hashtag').map((b) => b.value), ['Nature', 'Photo', 'Sky']);

  // One imeta tag, for the URL in the content.
  const imeta = note.tags.filter((t) => t[0] === 'imeta');
  assert.equal(imeta.length, 1);
  const fields = new Map(imeta[0].slice(1).map((e) => [e.slice(0, e.indexOf(' ')), e.slice(e.indexOf(' ') + 1)]));
  assert.equal(fields.get('url'), url);
  assert.match(fields.get('m') ?? '', /^image\//);
  assert.match(fields.get('x') ?? '', /^[0-9a-f]{64}$/);

  // t tags lower case, without "#", once each; a relay query by tag finds it.
  assert.deepEqual(note.tags.filter((t) => t[0] === 't'), [['t', 'nature'], ['t', 'photo'], ['t', 'sky']]);
  for (const tag of ['nature', 'photo']) {
    const found = await queryRelay(relay.url, { kinds: [1], '#t': [tag] });
    assert.deepEqual(found.map((e) => e.id), [note.id], tag);
  }
  assert.deepEqual(await queryRelay(relay.url, { kinds: [1], '#t': ['#nature'] }), []);
});
