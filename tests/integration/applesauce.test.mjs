// A bot's posts and profile read back through applesauce, a client library
// that Nostr apps are built on and which shares no code with ours: against
// the strict peers of posting_peers.mjs, its media-attachment helpers find
// the url, type, hash and size of the picture of a scheduled note, a manual
// picture post and a short clip, and its profile helper says the account is
// automated, where zaps go and its website.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { getProfileContent } from 'applesauce-core/helpers/profile';
import { getMediaAttachments } from 'applesauce-common/helpers/file-metadata';
import { getPicturePostAttachments } from 'applesauce-common/helpers/picture-post';
import { signIn } from './sign_in.mjs';
import { mp4, newBot, newEvent, png, putContent, reencoded, runOnce, sha256, startPeers } from './posting_peers.mjs';

let peers, relay, media, call;

before(async () => {
  peers = await startPeers('orvanta-applesauce-');
  ({ relay, media } = peers);
  call = await signIn(peers.server.base);
});

after(async () => {
  await peers?.close();
});

test('applesauce reads the media of every post and the profile of the bot', async () => {
  const botKey = generateSecretKey();
  const pubkey = getPublicKey(botKey);
  const { id } = await newBot(call, botKey, relay.url, { name: 'harbour', hashtags: ['Sea'],
    zap_address: 'keeper@wallet.example', website: 'https://harbour.example' });
  const webp = reencoded(png);
  const picture = { url: `${media.base}/media/${sha256(webp)}.webp`, type: 'image/webp', sha256: sha256(webp),
    originalSha256: sha256(png), dimensions: '1x1', size: webp.length };

  await putContent(call, id, 'dusk.png', png, 'image/png');
  const note = await runOnce(call, id, relay.url, pubkey, 1);
  assert.deepEqual(getMediaAttachments(note), [{ ...picture, blurhash: 'LEHV6nWB2yk8pyo0adR*.7kCMdnj',
    alt: 'dusk [1x1]', fallback: undefined }]);
  assert.ok(note.content.split('\n').includes(picture.url), note.content);

  // The upload route's answer names the picture of a manual kind 20.
  await putContent(call, id, 'boats.png', png, 'image/png');
  const stored = await call('POST', `/api/content/${id}/uploadToMediaServer`,
    { filename: 'boats.png', service: 'nip94', serverURL: media.uploadURL });
  assert.equal(stored.status, 200, stored.text);
  const posted = await call('POST', `/api/bots/${id}/post`,
    { kind: 20, title: 'Boats', content: `Boats ${stored.body.url}` });
  assert.equal(posted.status, 200, posted.text);
  const photo = await newEvent(relay.url, { ids: [posted.body.event_id] });
  assert.deepEqual(getPicturePostAttachments(photo), [{ ...picture, blurhash: 'LEHV6nWB2yk8pyo0adR*.7kCMdnj',
    fallback: undefined }]);
  // The file stays in the folder after that upload; the clip's run must not pick it.
  assert.equal((await call('DELETE', `/api/content/${id}/boats.png`)).status, 200);

  const clip = mp4(720, 1280, 42500);
  await putContent(call, id, 'waves.mp4', clip, 'video/mp4');
  const short = await runOnce(call, id, relay.url, pubkey, 22);
  assert.deepEqual(getMediaAttachments(short), [{ url: `${media.base}/media/${sha256(clip)}`, type: 'video/mp4',
    sha256: sha256(clip), originalSha256: sha256(clip), dimensions: '720x1280', size: clip.length,
    fallback: undefined }]);
  assert.ok(short.tags.find((t) => t[0] === 'imeta').includes('duration 42.5'));

  assert.equal((await call('POST', `/api/bots/${id}/profile/publish`)).status, 200);
  const profile = getProfileContent(await newEvent(relay.url, { kinds: [0], authors: [pubkey] }));
  assert.equal(profile.name, 'harbour');
  assert.equal(profile.bot, true);
  assert.equal(profile.lud16, 'keeper@wallet.example');
  assert.equal(profile.website, 'https://harbour.example');
});
