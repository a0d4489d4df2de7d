// The NIP-44 vectors our unit tests use (tests/vectors/nip44.json), checked
// with nostr-tools' implementation: the file itself is right, so agreement
// with it makes our payloads and nostr-tools' interchangeable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { v2 } from 'nostr-tools/nip44';
import { getPublicKey } from 'nostr-tools/pure';
import { createHash } from 'node:crypto';

const vectors = JSON.parse(readFileSync(new URL('../vectors/nip44.json', import.meta.url), 'utf8')).v2;
const sha256Hex = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
const hexToBytes = (hex) => new Uint8Array(Buffer.from(hex, 'hex'));
const bytesToHex = (bytes) => Buffer.from(bytes).toString('hex');

test('conversation keys agree with nostr-tools', () => {
  for (const c of vectors.valid.get_conversation_key) {
    assert.equal(bytesToHex(v2.utils.getConversationKey(hexToBytes(c.sec1), c.pub2)), c.conversation_key, c.sec1);
  }
  for (const c of vectors.invalid.get_conversation_key) {
    assert.throws(() => v2.utils.getConversationKey(hexToBytes(c.sec1), c.pub2), undefined, c.note);
  }
});

test('payloads agree with nostr-tools both ways', () => {
  for (const c of vectors.valid.encrypt_decrypt) {
    const ck12 = v2.utils.getConversationKey(hexToBytes(c.sec1), getPublicKey(hexToBytes(c.sec2)));
    const ck21 = v2.utils.getConversationKey(hexToBytes(c.sec2), getPublicKey(hexToBytes(c.sec1)));
    assert.equal(bytesToHex(ck12), c.conversation_key, c.plaintext);
    assert.equal(v2.encrypt(c.plaintext, ck12, hexToBytes(c.nonce)), c.payload, c.plaintext);
    assert.equal(v2.decrypt(c.payload, ck21), c.plaintext, c.plaintext);
  }
  for (const c of [...vectors.valid.encrypt_decrypt_long_msg, ...vectors.valid.extended_prefix]) {
    const plaintext = c.pattern.repeat(c.repeat);
    assert.equal(sha256Hex(plaintext), c.plaintext_sha256, `${c.repeat} × ${c.pattern}`);
    const payload = v2.encrypt(plaintext, hexToBytes(c.conversation_key), hexToBytes(c.nonce));
    assert.equal(sha256Hex(payload), c.payload_sha256, `${c.repeat} × ${c.pattern}`);
    assert.equal(v2.decrypt(payload, hexToBytes(c.conversation_key)), plaintext);
  }
  for (const [len, padded] of vectors.valid.calc_padded_len) assert.equal(v2.utils.calcPaddedLen(len), padded, `${len}`);
});

test('invalid payloads are refused by nostr-tools too', () => {
  for (const c of vectors.invalid.decrypt) {
    assert.throws(() => v2.decrypt(c.payload, hexToBytes(c.conversation_key)), undefined, c.note);
  }
});
