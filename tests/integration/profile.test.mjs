// A bot's profile as clients read it, through the real server and a relay
// built on @nostr-relay/core, checked with nostr-tools: the kind 0 says the
// account is automated and carries the zap address and website, the relay
// list (kind 10002) and Blossom server list (kind 10063) are there after a
// publish, and a relay change sends a new relay list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as kinds from 'nostr-tools/kinds';
import { startServer } from '../support/server.mjs';
import { signIn } from './sign_in.mjs';
import { queryRelay, startRelay } from './relay_server.mjs';

let server, base, relay, second;

before(async () => {
  relay = await startRelay();
  second = await startRelay();
  server = await startServer({ prefix: 'orvanta-profile-' });
  base = server.base;
});

after(async () => {
  server?.stop();
  await relay?.close();
  await second?.close();
});

// The one event of the kind from the bot on the relay, verified.
// The one event of `kind` by `author` at the relay, waiting a little for it:
// a relay list that follows a change of relays is sent in the background.
async function only(url, kind, author) {
  let events = [];
  for (const deadline = Date.now() + 10000; Date.now() < deadline;) {
    events = await queryRelay(url, { kinds: [kind], authors: [author] });
    if (events.length > 0) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(events.length, 1, `one kind ${kind} event`);
  assert.ok(verifyEvent({ ...events[0] }), `kind ${kind} verifies`);
  return events[0];
}

test('a published profile tells clients the bot is automated, where zaps go and where to find it', async () => {
  const call = await signIn(base);
  const botKey = generateSecretKey();
  const botPubkey = getPublicKey(botKey);
  const created = await call('POST', '/api/bots', { name: 'lighthouse', zap_address: 'keeper@wallet.example',
    website: 'https://lighthouse.example', encrypted_privkey: Buffer.from(botKey).toString('hex') });
  assert.equal(created.status, 201, created.text);
  assert.equal(created.body.website, 'https://lighthouse.example');
  const id = created.body.id;

  const config = await call('PUT', `/api/bots/${id}/config`,
    { media_config: { primary_service: 'blossom', blossom_server_url: 'https://blossom.example' } });
  assert.equal(config.status, 200, config.text);
  const relays = await call('PUT', `/api/bots/${id}/relays`,
    [{ url: relay.url, read: true, write: true }, { url: second.url, read: true, write: false }]);
  assert.equal(relays.status, 200, relays.text);
  assert.equal((await call('POST', `/api/bots/${id}/profile/publish`)).status, 200);

  const meta = await only(relay.url, kinds.Metadata, botPubkey);
  assert.deepEqual(JSON.parse(meta.content), { name: 'lighthouse', display_name: '', about: '',
    bot: true, lud16: 'keeper@wallet.example', website: 'https://lighthouse.example' });
  const list = await only(relay.url, kinds.RelayList, botPubkey);
  assert.deepEqual(list.tags, [['r', relay.url], ['r', second.url, 'read']]);
  const servers = await only(relay.url, kinds.BlossomServerList, botPubkey);
  assert.deepEqual(servers.tags, [['server', 'https://blossom.example']]);
  // A read-only relay is not written to.
  assert.deepEqual(await queryRelay(second.url, { authors: [botPubkey] }), []);

  // The relays change: the new list goes to the new write relays.
  const moved = await call('PUT', `/api/bots/${id}/relays`, [{ url: second.url, read: false, write: true }]);
  assert.equal(moved.status, 200, moved.text);
  const newList = await only(second.url, kinds.RelayList, botPubkey);
  assert.deepEqual(newList.tags, [['r', second.url, 'write']]);
});
