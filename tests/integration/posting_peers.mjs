// The strict peers that the posting cross-checks run the real server
// against, and the steps they share: a relay built on @nostr-relay/core, a
// NIP-96 server that answers as public ones do, and the server configured
// to upload to it.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { startServer } from '../support/server.mjs';
import { queryRelay, startRelay } from './relay_server.mjs';

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A 1x1 PNG.
export const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

const be = (value, n) => {
  const out = Buffer.alloc(n);
  for (let i = n - 1; i >= 0; i--, value = Math.floor(value / 256)) out[i] = value % 256;
  return out;
};
const box = (type, ...payload) => {
  const body = Buffer.concat(payload);
  return Buffer.concat([be(8 + body.length, 4), Buffer.from(type), body]);
};

// An MP4 whose moov says `width`x`height` (the first trak's tkhd) and
// `ms` milliseconds (mvhd, version 0).
export function mp4(width, height, ms) {
  const mvhd = box('mvhd', be(0, 4), be(0, 8), be(1000, 4), be(ms, 4), Buffer.alloc(80));
  const tkhd = box('tkhd', be(0, 4), Buffer.alloc(72), be(width * 65536, 4), be(height * 65536, 4));
  return Buffer.concat([box('ftyp', Buffer.from('isom'), be(0, 4), Buffer.from('isommp41')),
    box('mdat', Buffer.alloc(64, 'x')), box('moov', mvhd, box('trak', tkhd, box('mdia')))]);
}

// The bytes the NIP-96 peer stores for an uploaded image.
export const reencoded = (file) => Buffer.from(`the WebP the server made of ${sha256(file)}`);

// A NIP-96 server on 127.0.0.1 that answers as public ones do. An upload
// must carry a NIP-98 authorization for this POST and URL whose payload is
// the SHA-256 of the file (401 without one, 403 for another payload). An
// image (the form's content_type) is stored re-encoded to WebP and answered
// with url, m, x (the WebP's hash), ox (the file's), dim, blurhash and size;
// anything else is stored as sent and answered with url, m, x and ox (both
// the file's) and size. `uploads` lists what it accepted: { file, tags }.
export async function startNip96Peer({ dim = '1x1', blurhash = 'LEHV6nWB2yk8pyo0adR*.7kCMdnj' } = {}) {
  const uploads = [];
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const answer = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    let form;
    try {
      form = await new Response(Buffer.concat(chunks), { headers: { 'Content-Type': req.headers['content-type'] ?? '' } })
        .formData();
    } catch {
      return answer(400, { status: 'error', message: 'not a form' });
    }
    const part = form.get('file');
    if (!(part instanceof Blob)) return answer(400, { status: 'error', message: 'no file' });
    const file = Buffer.from(await part.arrayBuffer());
    const base = `http://${req.headers.host}`;

    const auth = (req.headers.authorization ?? '').match(/^Nostr (.+)$/);
    let event;
    try {
      event = JSON.parse(Buffer.from(auth?.[1] ?? '', 'base64').toString('utf8'));
    } catch {
      event = undefined;
    }
    const tag = (name) => event?.tags?.find((t) => t[0] === name)?.[1];
    if (!event || !verifyEvent(event) || event.kind !== 27235 || tag('u') !== base + req.url ||
        tag('method') !== 'POST' || Math.abs(event.created_at - Date.now() / 1000) > 60) {
      return answer(401, { status: 'error', message: 'authorization required' });
    }
    if (tag('payload') !== sha256(file)) return answer(403, { status: 'error', message: 'payload is not the file' });

    const type = form.get('content_type') ?? '';
    let tags;
    if (type.startsWith('image/')) {
      const stored = reencoded(file);
      tags = [['url', `${base}/media/${sha256(stored)}.webp`], ['m', 'image/webp'], ['x', sha256(stored)],
        ['ox', sha256(file)], ['dim', dim], ['blurhash', blurhash], ['size', String(stored.length)]];
    } else {
      tags = [['url', `${base}/media/${sha256(file)}`], ['m', type], ['x', sha256(file)], ['ox', sha256(file)],
        ['size', String(file.length)]];
    }
    uploads.push({ file, tags });
    answer(200, { status: 'success', message: 'Upload successful.', nip94_event: { tags, content: '' } });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, uploadURL: `${base}/upload`, uploads, close: () => server.close() };
}

// The relay, the NIP-96 peer and the server, whose configured NIP-96
// server is the peer and whose owners may name loopback media servers.
export async function startPeers(prefix) {
  const relay = await startRelay();
  const media = await startNip96Peer();
  const server = await startServer({
    prefix,
    prepare(dir) {
      mkdirSync(path.join(dir, 'web'));
      writeFileSync(path.join(dir, 'web', 'index.html'), '<title>orvanta</title>');
      writeFileSync(path.join(dir, 'config.yaml'),
        `media:\n    allow_private_addresses: true\n    nip94:\n        server_url: ${media.uploadURL}\n`);
    },
  });
  return {
    relay, media, server,
    async close() {
      server.stop();
      media.close();
      await relay.close();
    },
  };
}

// A new bot of the owner that `call` signs in as (sign_in.mjs), writing to
// `relayURL`, posting every 600 minutes with `hashtags`; `profile` holds
// more of its fields. Returns { id, pubkey }.
export async function newBot(call, botKey, relayURL, { hashtags = [], ...profile } = {}) {
  const created = await call('POST', '/api/bots', { name: 'bot', ...profile, encrypted_privkey: nip19.nsecEncode(botKey) });
  assert.equal(created.status, 201, created.text);
  const { id, pubkey } = created.body;
  const relays = await call('PUT', `/api/bots/${id}/relays`, [{ url: relayURL, read: true, write: true }]);
  assert.equal(relays.status, 200, relays.text);
  const config = await call('PUT', `/api/bots/${id}/config`, {
    post_config: { hashtags: JSON.stringify(hashtags), interval_minutes: 600, post_template: '', enabled: true },
  });
  assert.equal(config.status, 200, config.text);
  return { id, pubkey };
}

// Puts a file into the bot's content folder.
export async function putContent(call, id, name, bytes, type) {
  const form = new FormData();
  form.append('file', new Blob([bytes], { type }), name);
  const stored = await call('POST', `/api/content/${id}/upload`, form);
  assert.equal(stored.status, 200, stored.text);
}

// Runs the bot now and returns the one new event of `kind` it published,
// verified.
export async function runOnce(call, id, relayURL, pubkey, kind) {
  const before = new Set((await queryRelay(relayURL, { kinds: [kind], authors: [pubkey] })).map((e) => e.id));
  const ran = await call('POST', `/api/bots/${id}/run`);
  assert.equal(ran.status, 200, ran.text);
  return newEvent(relayURL, { kinds: [kind], authors: [pubkey] }, before);
}

// The one event matching `filter` at the relay whose id is not in
// `before`, waiting a little for it; verified.
export async function newEvent(relayURL, filter, before = new Set()) {
  let events = [];
  for (const deadline = Date.now() + 10000; Date.now() < deadline;) {
    events = (await queryRelay(relayURL, filter)).filter((e) => !before.has(e.id));
    if (events.length > 0) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(events.length, 1, `one new event for ${JSON.stringify(filter)}`);
  assert.ok(verifyEvent({ ...events[0] }), 'the event verifies');
  return events[0];
}
