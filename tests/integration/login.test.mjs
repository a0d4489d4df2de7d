// Signing in to the real server with events made by nostr-tools: a NIP-98
// login event is accepted and its token opens the owner routes; other events
// are refused with the server's texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip98 from 'nostr-tools/nip98';
import { startServer } from '../support/server.mjs';

let server, base;

before(async () => {
  server = await startServer({ prefix: 'orvanta-login-' });
  base = server.base;
});

after(() => server?.stop());

async function login(event) {
  const res = await fetch(`${base}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ pubkey: event.pubkey, signature: event.sig, event: JSON.stringify(event) }),
  });
  return { status: res.status, body: await res.json() };
}

const now = () => Math.floor(Date.now() / 1000);

test('a NIP-98 event signed by nostr-tools signs the owner in', async () => {
  const sk = generateSecretKey();
  const loginUrl = `${base}/api/auth/login`;
  // nostr-tools' own NIP-98 token carries the event we post.
  const header = await nip98.getToken(loginUrl, 'POST', (e) => finalizeEvent(e, sk));
  const event = JSON.parse(Buffer.from(header, 'base64').toString('utf8'));
  assert.equal(event.kind, 27235);

  const { status, body } = await login(event);
  assert.equal(status, 200, JSON.stringify(body));
  assert.equal(typeof body.token, 'string');

  const verify = await fetch(`${base}/api/auth/verify`, { headers: { Authorization: `Bearer ${body.token}` } });
  assert.equal(verify.status, 200);
  assert.deepEqual(await verify.json(), { pubkey: getPublicKey(sk) });

  const stats = await fetch(`${base}/api/stats`, { headers: { Authorization: `Bearer ${body.token}` } });
  assert.equal(stats.status, 200);
  assert.deepEqual(await stats.json(), {
    bots: 0, enabled_bots: 0, failed_24h: 0, failed_7d: 0, last_post_at: null, published_24h: 0, published_7d: 0,
  });
});

test('other events are refused with the server texts', async () => {
  const sk = generateSecretKey();
  const loginTags = [['u', `${base}/api/auth/login`], ['method', 'POST']];
  const cases = [
    { name: 'a public note', event: finalizeEvent({ kind: 1, created_at: now(), tags: [], content: 'gm' }, sk),
      error: 'invalid login event' },
    { name: 'another route', event: finalizeEvent({ kind: 27235, created_at: now(),
      tags: [['u', `${base}/api/bots`], ['method', 'POST']], content: '' }, sk), error: 'invalid login event' },
    { name: 'too old', event: finalizeEvent({ kind: 27235, created_at: now() - 301, tags: loginTags, content: '' }, sk),
      error: 'event timestamp is too far from current time' },
    { name: 'tampered', event: { ...finalizeEvent({ kind: 27235, created_at: now(), tags: loginTags, content: '' }, sk),
      content: 'changed' }, error: 'invalid signature' },
  ];
  for (const c of cases) {
    const { status, body } = await login(c.event);
    assert.equal(status, 401, c.name);
    assert.deepEqual(body, { error: c.error }, c.name);
  }
});
