// Our relay pool against a relay built on @nostr-relay/core: every event we
// publish is accepted and stored, and reads back unchanged with a REQ.
// Drives tests/tools/relay_tool from $ORVANTA_TOOLS_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { verifyEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { queryRelay, startRelay } from './relay_server.mjs';

const toolsDir = process.env.ORVANTA_TOOLS_DIR;
const tool = toolsDir ? path.join(toolsDir, 'relay_tool') : null;
const hex = (bytes) => Buffer.from(bytes).toString('hex');

async function publish(args) {
  assert.ok(tool, 'ORVANTA_TOOLS_DIR is not set');
  const { stdout } = await promisify(execFile)(tool, ['publish', JSON.stringify(args)], { encoding: 'utf8' });
  return stdout.trim().split('\n').map((line) => JSON.parse(line));
}

test('events of every builder and of the poster reach a real relay unchanged', async () => {
  const a = await startRelay();
  const b = await startRelay();
  try {
    const sk = generateSecretKey();
    const lines = await publish({ privkey: hex(sk), relays: [a.url, b.url] });
    assert.deepEqual(lines.map((l) => l.builder), [
      'metadata', 'text_note', 'media', 'picture', 'video', 'short_video', 'post_image', 'post_video', 'tampered',
    ]);
    const published = lines.filter((l) => l.builder !== 'tampered');
    for (const { builder, event, receipts } of published) {
      assert.equal(event.pubkey, getPublicKey(sk), builder);
      assert.ok(verifyEvent({ ...event }), builder);
      assert.deepEqual(receipts.map((r) => r.accepted), [true, true], builder);
      assert.deepEqual(receipts.map((r) => r.url).sort(), [a.url, b.url].sort(), builder);
    }
    assert.equal(published.find((l) => l.builder === 'post_video').event.kind, 21);

    const tampered = lines.at(-1);
    for (const r of tampered.receipts) {
      assert.equal(r.accepted, false);
      assert.match(r.message, /^msg: invalid: /);
    }

    for (const relay of [a, b]) {
      const stored = await queryRelay(relay.url, { ids: published.map((l) => l.event.id) });
      assert.equal(stored.length, published.length);
      const byId = new Map(stored.map((e) => [e.id, e]));
      for (const { builder, event } of published) {
        assert.deepEqual(byId.get(event.id), event, builder);
        assert.ok(verifyEvent({ ...byId.get(event.id) }), builder);
      }
      assert.equal((await queryRelay(relay.url, { ids: [tampered.event.id] })).length, 0);
    }
  } finally {
    await a.close();
    await b.close();
  }
});
