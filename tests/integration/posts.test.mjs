// Posts as clients read them: the real server uploads a bot's files to a
// NIP-96 server that re-encodes images as public ones do (posting_peers.mjs)
// and publishes to a relay built on @nostr-relay/core; read back with
// nostr-tools, a scheduled image note shows its picture in the content
// beside the one imeta tag of its URL, with what the server answered; the
// hashtags are written once each and a query on "#t" finds the post; a
// manual picture post of a file the server just stored names it as the
// server does; a short vertical clip is a kind 22.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip27 from 'nostr-tools/nip27';
import { signIn } from './sign_in.mjs';
import { queryRelay } from './relay_server.mjs';
import { mp4, newBot, newEvent, png, putContent, reencoded, runOnce, sha256, startPeers } from './posting_peers.mjs';

let peers, relay, media, call;

before(async () => {
  peers = await startPeers('orvanta-posts-');
  ({ relay, media } = peers);
  call = await signIn(peers.server.base);
});

after(async () => {
  await peers?.close();
});

test('a scheduled kind 1 image post shows its picture and is found by its hashtags', async () => {
  const botKey = generateSecretKey();
  const { id } = await newBot(call, botKey, relay.url, { hashtags: ['#Nature', 'nature', '##Photo', 'Sky'] });
  await putContent(call, id, 'sunset.png', png, 'image/png');
  const uploads = media.uploads.length;
  const note = await runOnce(call, id, relay.url, getPublicKey(botKey), 1);
  assert.equal(media.uploads.length, uploads + 1, peers.server.log());

  // The picture is in the content, on its own line after the caption, and
  // the hashtags follow as the owner typed them, each once.
  const served = sha256(reencoded(png));
  const url = `${media.base}/media/${served}.webp`;
  assert.equal(note.content, `sunset\n${url}\n\n#Nature #Photo #Sky`);
  const blocks = [...nip27.parse(note)];
  assert.deepEqual(blocks.filter((b) => b.type === 'image').map((b) => b.url), [url]);
  assert.deepEqual(blocks.filter((b) => b.type === 'hashtag').map((b) => b.value), ['Nature', 'Photo', 'Sky']);

  // One imeta tag, for the URL in the content, with what the server said it
  // stored: its WebP, not the PNG that was sent.
  assert.deepEqual(note.tags.filter((t) => t[0] === 'imeta'), [['imeta', `url ${url}`, 'm image/webp', `x ${served}`,
    `ox ${sha256(png)}`, 'dim 1x1', 'blurhash LEHV6nWB2yk8pyo0adR*.7kCMdnj', `size ${reencoded(png).length}`,
    'alt sunset [1x1]']]);

  // t tags lower case, without "#", once each; a relay query by tag finds it.
  assert.deepEqual(note.tags.filter((t) => t[0] === 't'), [['t', 'nature'], ['t', 'photo'], ['t', 'sky']]);
  for (const tag of ['nature', 'photo']) {
    const found = await queryRelay(relay.url, { kinds: [1], '#t': [tag] });
    assert.deepEqual(found.map((e) => e.id), [note.id], tag);
  }
  assert.deepEqual(await queryRelay(relay.url, { kinds: [1], '#t': ['#nature'] }), []);
});

test('a manual picture post of a file the server just stored carries what the server said of it', async () => {
  const botKey = generateSecretKey();
  const pubkey = getPublicKey(botKey);
  const { id } = await newBot(call, botKey, relay.url);
  await putContent(call, id, 'harbour.png', png, 'image/png');
  const stored = await call('POST', `/api/content/${id}/uploadToMediaServer`,
    { filename: 'harbour.png', service: 'nip94', serverURL: media.uploadURL });
  assert.equal(stored.status, 200, stored.text);
  const served = sha256(reencoded(png));
  const url = `${media.base}/media/${served}.webp`;
  assert.deepEqual(stored.body, { url, hash: served, service: 'nip94' });

  const posted = await call('POST', `/api/bots/${id}/post`,
    { kind: 20, title: 'Harbour', alt: 'boats at dusk', content: `Harbour at dusk ${url}`, hashtags: ['#Sea'] });
  assert.equal(posted.status, 200, posted.text);
  const picture = await newEvent(relay.url, { ids: [posted.body.event_id] });
  assert.equal(picture.kind, 20);
  assert.equal(picture.pubkey, pubkey);
  assert.equal(picture.content, 'Harbour at dusk');
  assert.deepEqual(picture.tags, [
    ['title', 'Harbour'],
    ['imeta', `url ${url}`, 'm image/webp', `x ${served}`, `ox ${sha256(png)}`, 'dim 1x1',
      'blurhash LEHV6nWB2yk8pyo0adR*.7kCMdnj', `size ${reencoded(png).length}`, 'alt boats at dusk [1x1]'],
    ['m', 'image/webp'],
    ['x', served],
    ['t', 'sea'],
  ]);

  // A picture the server did not just store tells only its URL.
  const elsewhere = 'https://images.example/harbour.png';
  const other = await call('POST', `/api/bots/${id}/post`, { kind: 20, title: 'Harbour', content: elsewhere });
  assert.equal(other.status, 200, other.text);
  const plain = await newEvent(relay.url, { ids: [other.body.event_id] });
  assert.deepEqual(plain.tags, [['title', 'Harbour'], ['imeta', `url ${elsewhere}`]]);
});

test('a short vertical clip is a kind 22 with its size and running time', async () => {
  const botKey = generateSecretKey();
  const { id } = await newBot(call, botKey, relay.url, { hashtags: ['#Waves'] });
  const clip = mp4(1080, 1920, 15000);
  await putContent(call, id, 'surf.mp4', clip, 'video/mp4');
  const video = await runOnce(call, id, relay.url, getPublicKey(botKey), 22);

  const url = `${media.base}/media/${sha256(clip)}`;
  assert.equal(video.content, 'surf');
  assert.deepEqual(video.tags, [
    ['title', 'surf'],
    ['imeta', `url ${url}`, 'm video/mp4', `x ${sha256(clip)}`, `ox ${sha256(clip)}`, 'dim 1080x1920',
      `size ${clip.length}`, 'duration 15'],
    ['duration', '15'],
    ['alt', 'surf [1080x1920]'],
    ['t', 'waves'],
  ]);
});
