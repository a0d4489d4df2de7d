// The upload authorizations we sign, checked with nostr-tools against the
// bytes a node HTTP server actually received: NIP-98 for NIP-96 uploads and
// kind 24242 (BUD-01/BUD-02) for Blossom uploads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip98 from 'nostr-tools/nip98';


const tool = path.join(process.env.ORVANTA_TOOLS_DIR ?? '', 'media_tool');
const sk = generateSecretKey();
const skHex = Buffer.from(sk).toString('hex');
const pk = getPublicKey(sk);
let dir, server, base;
const received = [];

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function run(args, input = '') {
  return new Promise((resolve, reject) => {
    const child = execFile(tool, args, { encoding: 'utf8' }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${args.join(' ')}: ${stderr || err.message}`));
      else resolve(stdout.trim());
    });
    child.stdin.end(input);
  });
}

function unpack(header) {
  assert.ok(header.startsWith('Nostr '), header);
  return JSON.parse(Buffer.from(header.slice(6), 'base64').toString('utf8'));
}

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'orvanta-media-'));
  server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      received.push({ method: req.method, url: req.url, headers: req.headers, body });
      const hash = sha256(body);
      res.setHeader('Content-Type', 'application/json');
      if (req.method === 'POST') {
        res.end(JSON.stringify({ status: 'success', nip94_event: { tags: [['url', `${base}/m/${hash}`]] } }));
      } else {
        res.end(JSON.stringify({ status: 'success', url: `${base}/${hash}`, sha256: hash, size: body.length }));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => {
  server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a NIP-96 upload carries a valid NIP-98 token whose payload is the file\'s hash', async () => {
  const file = path.join(dir, 'photo.jpg');
  const bytes = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), randomBytes(300000)]);
  writeFileSync(file, bytes);
  const url = `${base}/api/v2/media`;
  const out = JSON.parse(await run(['upload', 'nip96', url, file, skHex, 'A caption', 'Alt']));
  const req = received.at(-1);
  assert.equal(req.method, 'POST');
  assert.equal(req.headers['content-length'], String(req.body.length));
  assert.equal(req.headers['transfer-encoding'], undefined);
  assert.equal(out.url, `${base}/m/${sha256(req.body)}`);

  assert.equal(await nip98.validateToken(req.headers.authorization, url, 'POST'), true);
  const event = unpack(req.headers.authorization);
  assert.equal(event.pubkey, pk);
  assert.deepEqual(event.tags, [['u', url], ['method', 'POST'], ['payload', sha256(bytes)]]);
});

test('NIP-98 payload hashes agree with nostr-tools for a JSON body', async () => {
  const url = 'https://files.example/api/v2/media';
  const body = { name: 'ü', list: [1, 2] };
  const header = await run(['nip98', url, 'PUT', skHex], JSON.stringify(body));
  const event = unpack(header);
  assert.equal(await nip98.validateEvent(event, url, 'PUT', body), true);
  assert.equal(nip98.validateEventPayloadTag(event, { other: true }), false);
  const bare = unpack(await run(['nip98', url, 'GET', skHex]));
  assert.deepEqual(bare.tags, [['u', url], ['method', 'GET']]);
});

test('a Blossom upload carries a signed kind 24242 token in URL-safe Base64 scoped to the server and the blob', async () => {
  const file = path.join(dir, 'clip.mp4');
  const bytes = randomBytes(700000);
  writeFileSync(file, bytes);
  const url = `${base}/upload`;
  const out = JSON.parse(await run(['upload', 'blossom', url, file, skHex]));
  const req = received.at(-1);
  assert.equal(req.method, 'PUT');
  assert.ok(req.body.equals(bytes));
  assert.equal(req.headers['content-length'], String(bytes.length));
  assert.equal(req.headers['transfer-encoding'], undefined);
  assert.equal(req.headers['x-file-hash'], sha256(bytes));
  assert.equal(req.headers['x-sha-256'], sha256(bytes));
  assert.equal(out.hash, sha256(bytes));

  assert.match(req.headers.authorization, /^Nostr [A-Za-z0-9_-]+$/);
  const event = unpack(req.headers.authorization);
  assert.equal(verifyEvent(event), true);
  assert.equal(event.kind, 24242);
  assert.equal(event.pubkey, pk);
  assert.equal(event.content, 'Upload clip.mp4');
  assert.deepEqual(event.tags.map((t) => t[0]), ['t', 'u', 'method', 'expiration', 'server', 'x']);
  assert.deepEqual(event.tags.slice(0, 3), [['t', 'upload'], ['u', 'upload'], ['method', 'PUT']]);
  const expiration = Number(event.tags[3][1]);
  assert.ok(expiration - event.created_at === 300 || expiration - event.created_at === 299);
  assert.ok(expiration > Date.now() / 1000);
  assert.deepEqual(event.tags[4], ['server', '127.0.0.1']);
  assert.deepEqual(event.tags[5], ['x', sha256(bytes)]);
});

test('Blossom authorizations for other operations verify too', async () => {
  for (const [url, method, op] of [
    ['https://b.example/list/' + pk, 'GET', 'list'],
    ['https://b.example/' + 'ab'.repeat(32), 'DELETE', 'delete'],
  ]) {
    const event = unpack(await run(['blossom-auth', url, method, skHex]));
    assert.equal(verifyEvent(event), true);
    assert.deepEqual(event.tags.slice(0, 3), [['t', op], ['u', new URL(url).pathname.slice(1)], ['method', method]]);
    assert.deepEqual(event.tags[4], ['server', 'b.example']);
  }
});
