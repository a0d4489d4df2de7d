// Cross-checks of our events, signatures and NIP-19 texts against nostr-tools.
// Drives tests/tools/nostr_tool from $ORVANTA_TOOLS_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import path from 'node:path';
import { finalizeEvent, verifyEvent, getEventHash, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';

const toolsDir = process.env.ORVANTA_TOOLS_DIR;
const tool = toolsDir ? path.join(toolsDir, 'nostr_tool') : null;

function run(args, input) {
  assert.ok(tool, 'ORVANTA_TOOLS_DIR is not set');
  return execFileSync(tool, args, { input, encoding: 'utf8' });
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// Every escape NIP-01 names, other control characters, characters JSON
// writers like to escape but NIP-01 keeps verbatim, and non-BMP text.
const awkward = [
  'quote " backslash \\ slash / <b>&amp;</b>',
  'controls \u0000\u0001\u0007\b\t\n\u000b\f\r\u001b\u001f\u007f end',
  'emoji 😀🏳️‍🌈 and e\u0301 and 中文',
  'separators \u2028 \u2029 \u0085 \u00a0',
  '',
  '  https://example.com/a.jpg "quoted" https://example.com/b.png\\  ',
];

function builtEvents(args) {
  const out = run(['build', JSON.stringify(args)]);
  return out.trim().split('\n').map((line) => JSON.parse(line));
}

test('every builder signs events that nostr-tools verifies', () => {
  const sk = generateSecretKey();
  const pk = getPublicKey(sk);
  for (const text of awkward) {
    const lines = builtEvents({
      privkey: hex(sk),
      name: text, display_name: text, bio: text, nip05: text, picture: text, banner: text,
      content: text,
      tags: [['t', text], ['e', text, 'wss://relay.example', 'reply'], []],
      media_url: text ? 'https://media.example/x.jpg' : '',
      media_type: 'image/jpeg', media_hash: 'ab'.repeat(32), alt_text: text,
      title: text, description: text, preview_image_url: 'https://media.example/p.jpg',
      duration: 12, hashtags: [text, '#Tag'],
    });
    assert.deepEqual(lines.map((l) => l.builder),
      ['metadata', 'text_note', 'media', 'picture', 'video', 'short_video']);
    for (const { builder, event } of lines) {
      const label = `${builder} with ${JSON.stringify(text)}`;
      assert.equal(event.pubkey, pk, label);
      assert.equal(getEventHash(event), event.id, label);
      assert.ok(verifyEvent({ ...event }), label);
      assert.ok(Array.isArray(event.tags), label);
    }
    const metadata = lines[0].event;
    assert.deepEqual(JSON.parse(metadata.content),
      Object.fromEntries(Object.entries({ about: text, banner: text, bot: true, display_name: text, name: text, nip05: text, picture: text })
        .filter(([k, v]) => ['about', 'display_name', 'name'].includes(k) || v !== '')));
  }
});

test('events signed by nostr-tools verify with ours, with the same id', () => {
  const sk = generateSecretKey();
  for (const [i, text] of awkward.entries()) {
    const ev = finalizeEvent({
      kind: [0, 1, 20, 21, 22, 30023][i],
      created_at: 1700000000 + i,
      tags: [['t', text], ['imeta', `url ${text}`, 'm image/png'], []],
      content: text,
    }, sk);
    const label = JSON.stringify(text);
    const ours = JSON.parse(run(['verify'], JSON.stringify(ev)));
    assert.deepEqual(ours, { id: ev.id, valid: true }, label);

    const tampered = { ...ev, content: text + ' ' };
    const bad = JSON.parse(run(['verify'], JSON.stringify(tampered)));
    assert.deepEqual(bad, { id: getEventHash(tampered), valid: false }, label);
  }
});

test('NIP-19 key texts agree both ways', () => {
  for (let i = 0; i < 20; i++) {
    const sk = generateSecretKey();
    const pk = getPublicKey(sk);
    const nsec = nip19.nsecEncode(sk);
    const npub = nip19.npubEncode(pk);

    assert.equal(run(['nip19', 'encode', 'nsec', hex(sk)]).trim(), nsec);
    assert.equal(run(['nip19', 'encode', 'npub', pk]).trim(), npub);
    assert.equal(run(['nip19', 'decode', 'nsec', nsec]).trim(), hex(sk));
    assert.equal(run(['nip19', 'decode', 'npub', npub]).trim(), pk);
    assert.equal(run(['pubkey', hex(sk)]).trim(), pk);

    const ours = run(['nip19', 'encode', 'npub', pk]).trim();
    const decoded = nip19.decode(ours);
    assert.equal(decoded.type, 'npub');
    assert.equal(decoded.data, pk);
  }
  // A corrupted checksum is refused by both.
  const npub = nip19.npubEncode(getPublicKey(generateSecretKey()));
  const broken = npub.slice(0, -1) + (npub.endsWith('q') ? 'p' : 'q');
  assert.throws(() => nip19.decode(broken));
  const r = spawnSync(tool, ['nip19', 'decode', 'npub', broken], { encoding: 'utf8' });
  assert.equal(r.status, 1);
  assert.equal(r.stderr.trim(), 'invalid checksum');
});
