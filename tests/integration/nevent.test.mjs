// Cross-check of our NIP-19 "nevent" texts (the history's links to published
// events) against nostr-tools' decoder. Drives tests/tools/nostr_tool from
// $ORVANTA_TOOLS_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import * as nip19 from 'nostr-tools/nip19';

const toolsDir = process.env.ORVANTA_TOOLS_DIR;
const tool = toolsDir ? path.join(toolsDir, 'nostr_tool') : null;

function nevent(args) {
  assert.ok(tool, 'ORVANTA_TOOLS_DIR is not set');
  return execFileSync(tool, ['nevent', JSON.stringify(args)], { encoding: 'utf8' }).trim();
}

const hex32 = () => randomBytes(32).toString('hex');

test('nevent texts decode with nostr-tools to the id, relays, author and kind given', () => {
  const cases = [
    { name: 'id alone', relays: [] },
    { name: 'one relay', relays: ['wss://relay.example.com'] },
    { name: 'local relays', relays: ['ws://127.0.0.1:40001', 'ws://127.0.0.1:40002/'] },
    { name: 'author and kind 1', relays: ['wss://a.example'], author: true, kind: 1 },
    { name: 'picture kind', relays: ['wss://a.example', 'wss://b.example/path?x=1'], author: true, kind: 20 },
    { name: 'video kind, no relays', relays: [], author: true, kind: 21 },
    { name: 'non-ASCII relay', relays: ['wss://relé.example/ü'], kind: 1 },
    { name: 'longest relay', relays: [`wss://${'r'.repeat(249)}`] },
  ];
  for (const c of cases) {
    const id = hex32();
    const author = c.author ? hex32() : undefined;
    const text = nevent({ id, relays: c.relays, author: author ?? '', kind: c.kind ?? 0 });
    assert.match(text, /^nevent1[02-9ac-hj-np-z]+$/, c.name);
    const { type, data } = nip19.decode(text);
    assert.equal(type, 'nevent', c.name);
    assert.equal(data.id, id, c.name);
    assert.deepEqual(data.relays, c.relays, c.name);
    assert.equal(data.author, author, c.name);
    assert.equal(data.kind, c.kind, c.name);
  }
});

test('relay hints that do not fit a TLV value are left out', () => {
  const id = hex32();
  const text = nevent({ id, relays: ['wss://ok.example', `wss://${'x'.repeat(300)}`, ''] });
  assert.deepEqual(nip19.decode(text).data.relays, ['wss://ok.example']);
});

test('an id that is not 32 bytes of hex is refused', () => {
  for (const id of ['', 'ab', 'zz'.repeat(32), 'ab'.repeat(33)]) {
    const r = spawnSync(tool, ['nevent', JSON.stringify({ id })], { encoding: 'utf8' });
    assert.equal(r.status, 1, id);
  }
});
