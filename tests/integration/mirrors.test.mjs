// Mirror servers as clients and servers read them: the real server uploads a
// bot's picture to a NIP-96 server (a node HTTP server that also serves the
// stored file), then asks the bot's two mirrors (node Blossom servers, one
// that copies the blob and one that fails) for copies. nostr-tools verifies
// the mirror's authorization token and the post, whose imeta names the copy
// as a fallback; the history entry carries the failing mirror's warning,
// and the profile's server list names the Blossom server and the mirrors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as kinds from 'nostr-tools/kinds';
import * as nip19 from 'nostr-tools/nip19';
import { startServer } from '../support/server.mjs';
import { signIn } from './sign_in.mjs';
import { queryRelay, startRelay } from './relay_server.mjs';

// A 1x1 PNG.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const hash = sha256(png);

let server, media, mediaBase, mirror, mirrorBase, broken, brokenBase, relay;
const mirrorRequests = [];

function listen(s) {
  return new Promise((resolve) => s.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${s.address().port}`)));
}

function body(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

before(async () => {
  relay = await startRelay();
  // A NIP-96 server that stores the file as sent and serves it back.
  media = createServer(async (req, res) => {
    await body(req);
    if (req.method === 'GET') {
      res.setHeader('Content-Type', 'image/png');
      res.end(png);
      return;
    }
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ status: 'success',
      nip94_event: { tags: [['url', `${mediaBase}/m/${hash}.png`], ['m', 'image/png'], ['x', hash]], content: '' } }));
  });
  mediaBase = await listen(media);
  // A Blossom mirror: fetches the blob itself and answers its descriptor.
  mirror = createServer(async (req, res) => {
    const request = JSON.parse((await body(req)).toString() || '{}');
    mirrorRequests.push({ method: req.method, url: req.url, auth: req.headers.authorization, request });
    const fetched = Buffer.from(await (await fetch(request.url)).arrayBuffer());
    const x = sha256(fetched);
    res.statusCode = 201;
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ url: `${mirrorBase}/${x}.png`, sha256: x, size: fetched.length, type: 'image/png',
      uploaded: Math.floor(Date.now() / 1000) }));
  });
  mirrorBase = await listen(mirror);
  broken = createServer(async (req, res) => {
    await body(req);
    res.statusCode = 507;
    res.setHeader('X-Reason', 'no space');
    res.end('no space');
  });
  brokenBase = await listen(broken);
  server = await startServer({
    prefix: 'orvanta-mirrors-',
    prepare(dir) {
      mkdirSync(path.join(dir, 'web'));
      writeFileSync(path.join(dir, 'web', 'index.html'), '<title>orvanta</title>');
      writeFileSync(path.join(dir, 'config.yaml'),
        `media:\n    nip94:\n        server_url: ${mediaBase}/upload\n    allow_private_addresses: true\n`);
    },
  });
});

after(async () => {
  server?.stop();
  media?.close();
  mirror?.close();
  broken?.close();
  await relay?.close();
});

test('a mirrored post names its copy as a fallback and the failing mirror as a warning', async () => {
  const call = await signIn(server.base);
  const botKey = generateSecretKey();
  const botPubkey = getPublicKey(botKey);
  const created = await call('POST', '/api/bots', { name: 'harbour', encrypted_privkey: nip19.nsecEncode(botKey) });
  assert.equal(created.status, 201, created.text);
  const id = created.body.id;
  assert.equal((await call('PUT', `/api/bots/${id}/relays`, [{ url: relay.url, read: true, write: true }])).status, 200);
  const config = await call('PUT', `/api/bots/${id}/config`, {
    post_config: { hashtags: '[]', interval_minutes: 600, post_template: '', enabled: false },
    media_config: { primary_service: 'nip94', fallback_service: '', blossom_server_url: 'https://blossom.example',
      blossom_mirrors: [mirrorBase, `${brokenBase}/`] },
  });
  assert.equal(config.status, 200, config.text);
  assert.deepEqual(config.body.media_config.blossom_mirrors, [mirrorBase, brokenBase]);

  const form = new FormData();
  form.append('file', new Blob([png], { type: 'image/png' }), 'harbour.png');
  assert.equal((await call('POST', `/api/content/${id}/upload`, form)).status, 200);
  const ran = await call('POST', `/api/bots/${id}/run`);
  assert.equal(ran.status, 200, ran.text);

  // The mirror was asked as BUD-04 and BUD-11 say, by the bot itself.
  assert.equal(mirrorRequests.length, 1);
  const [asked] = mirrorRequests;
  assert.equal(asked.method, 'PUT');
  assert.equal(asked.url, '/mirror');
  assert.deepEqual(asked.request, { url: `${mediaBase}/m/${hash}.png` });
  assert.match(asked.auth, /^Nostr [A-Za-z0-9_-]+$/);
  const token = JSON.parse(Buffer.from(asked.auth.slice(6), 'base64url').toString());
  assert.ok(verifyEvent(token), 'the token verifies');
  assert.equal(token.kind, 24242);
  assert.equal(token.pubkey, botPubkey);
  const tag = (name) => token.tags.filter((t) => t[0] === name).map((t) => t[1]);
  assert.deepEqual(tag('t'), ['upload']);
  assert.deepEqual(tag('x'), [hash]);
  assert.deepEqual(tag('server'), ['127.0.0.1']);
  assert.ok(Number(tag('expiration')[0]) > Math.floor(Date.now() / 1000));

  let notes = [];
  for (let i = 0; i < 100 && notes.length === 0; i++) {
    notes = await queryRelay(relay.url, { kinds: [1], authors: [botPubkey] });
    if (notes.length === 0) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(notes.length, 1, server.log());
  const [note] = notes;
  assert.ok(verifyEvent({ ...note }));
  const imeta = note.tags.filter((t) => t[0] === 'imeta');
  assert.equal(imeta.length, 1);
  const entries = imeta[0].slice(1).map((e) => [e.slice(0, e.indexOf(' ')), e.slice(e.indexOf(' ') + 1)]);
  assert.deepEqual(entries.filter(([k]) => k === 'url').map(([, v]) => v), [`${mediaBase}/m/${hash}.png`]);
  assert.deepEqual(entries.filter(([k]) => k === 'fallback').map(([, v]) => v), [`${mirrorBase}/${hash}.png`]);

  const history = await call('GET', `/api/bots/${id}/posts`);
  assert.equal(history.status, 200, history.text);
  assert.equal(history.body[0].status, 'published');
  assert.deepEqual(history.body[0].warnings,
    [`mirror ${brokenBase}: server returned non-success status: 507, body: no space`]);

  assert.equal((await call('POST', `/api/bots/${id}/profile/publish`)).status, 200);
  let lists = [];
  for (let i = 0; i < 100 && lists.length === 0; i++) {
    lists = await queryRelay(relay.url, { kinds: [kinds.BlossomServerList], authors: [botPubkey] });
    if (lists.length === 0) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(lists.length, 1);
  assert.ok(verifyEvent({ ...lists[0] }));
  assert.deepEqual(lists[0].tags, [['server', 'https://blossom.example'], ['server', mirrorBase], ['server', brokenBase]]);
});
