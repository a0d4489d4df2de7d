// An owner's bot end to end against the real server, checked with
// independent code: sign in with a nostr-tools NIP-98 event, create a bot from
// an nsec that nostr-tools made, point it at a relay built on
// @nostr-relay/core, publish its profile and a kind 20 picture post, and read
// both back from the relay: they verify with nostr-tools and carry the bot's
// key, and no answer ever showed the private key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { startServer } from '../support/server.mjs';
import { signIn } from './sign_in.mjs';
import { queryRelay, startRelay } from './relay_server.mjs';

let server, base, relay;

before(async () => {
  relay = await startRelay();
  server = await startServer({ prefix: 'orvanta-bots-' });
  base = server.base;
});

after(async () => {
  server?.stop();
  await relay?.close();
});

test('a bot made from a nostr-tools nsec publishes its profile and a picture post to a real relay', async () => {
  const ownerKey = generateSecretKey();
  const call = await signIn(base, ownerKey);

  const botKey = generateSecretKey();
  const nsec = nip19.nsecEncode(botKey);
  const botPubkey = getPublicKey(botKey);
  const created = await call('POST', '/api/bots', { name: 'harbour', display_name: 'Harbour', bio: 'boats',
    encrypted_privkey: nsec });
  assert.equal(created.status, 201, created.text);
  assert.equal(created.body.pubkey, botPubkey);
  assert.equal(created.body.owner_pubkey, getPublicKey(ownerKey));
  const id = created.body.id;

  // Only the local relay: nothing reaches the public default relays.
  const relays = await call('PUT', `/api/bots/${id}/relays`, [{ url: relay.url, read: true, write: true }]);
  assert.equal(relays.status, 200, relays.text);

  const profile = await call('POST', `/api/bots/${id}/profile/publish`);
  assert.equal(profile.status, 200, profile.text);
  assert.deepEqual(profile.body, { message: 'Profile published successfully' });

  const post = await call('POST', `/api/bots/${id}/post`, { kind: 20, title: 'Dusk',
    content: 'Boats at dusk https://img.example/dusk.webp', alt: 'three boats', hashtags: ['sea'] });
  assert.equal(post.status, 200, post.text);
  assert.equal(post.body.message, 'Post published successfully');
  assert.deepEqual(post.body.relays, [relay.url]);

  const [meta] = await queryRelay(relay.url, { kinds: [0], authors: [botPubkey] });
  const [picture] = await queryRelay(relay.url, { ids: [post.body.event_id] });
  for (const ev of [meta, picture]) {
    assert.ok(ev, 'event read back from the relay');
    assert.ok(verifyEvent({ ...ev }), `kind ${ev.kind} verifies`);
    assert.equal(nip19.npubEncode(ev.pubkey), nip19.npubEncode(botPubkey));
  }
  assert.deepEqual(JSON.parse(meta.content), { name: 'harbour', display_name: 'Harbour', about: 'boats', bot: true });
  assert.equal(picture.kind, 20);
  assert.equal(picture.content, 'Boats at dusk');
  assert.deepEqual(picture.tags, [
    ['title', 'Dusk'],
    ['imeta', 'url https://img.example/dusk.webp', 'alt three boats'],
    ['t', 'sea'],
  ]);

  // The key never comes back, in any answer.
  const hexKey = Buffer.from(botKey).toString('hex');
  for (const res of [created, relays, profile, post, await call('GET', `/api/bots/${id}`), await call('GET', '/api/bots')]) {
    assert.ok(!res.text.includes('encrypted_privkey'));
    assert.ok(!res.text.includes(nsec) && !res.text.includes(hexKey));
  }
});
