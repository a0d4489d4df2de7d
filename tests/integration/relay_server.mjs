// A Nostr relay built on @nostr-relay/core and @nostr-relay/validator over ws,
// keeping events in memory. Tests import startRelay() and queryRelay(); run alone it listens on
// 127.0.0.1 (port from the first argument, or any) and prints its URL.
import { once } from 'node:events';
import { pathToFileURL } from 'node:url';
import WebSocket, { WebSocketServer } from 'ws';
import { NostrRelay } from '@nostr-relay/core';
import { Validator } from '@nostr-relay/validator';
// Installed with @nostr-relay/core, whose repository base class it holds.
import { EventRepository } from '@nostr-relay/common';

// Replaceable kinds (NIP-01): a relay keeps only the latest of each by
// author, and of two with one created_at the lower id.
const isReplaceable = (kind) => kind === 0 || kind === 3 || (kind >= 10000 && kind < 20000);

// Regular events by id, replaceable ones by author and kind; the filters our
// checks use (ids, authors, kinds, single-letter tags as "#t", limit).
class MemoryRepository extends EventRepository {
  constructor() {
    super();
    this.events = new Map();
  }
  isSearchSupported() {
    return false;
  }
  upsert(event) {
    const isDuplicate = this.events.has(event.id);
    if (isReplaceable(event.kind)) {
      for (const [id, old] of this.events) {
        if (old.pubkey !== event.pubkey || old.kind !== event.kind) continue;
        const newer = event.created_at > old.created_at || (event.created_at === old.created_at && event.id < old.id);
        if (!newer) return { isDuplicate: true };
        this.events.delete(id);
      }
    }
    this.events.set(event.id, event);
    return { isDuplicate };
  }
  find(filter) {
    const match = (e) =>
      (!filter.ids || filter.ids.includes(e.id)) &&
      (!filter.authors || filter.authors.includes(e.pubkey)) &&
      (!filter.kinds || filter.kinds.includes(e.kind)) &&
      Object.entries(filter)
        .filter(([key]) => /^#[a-zA-Z]$/.test(key))
        .every(([key, values]) => e.tags.some((t) => t[0] === key.slice(1) && values.includes(t[1])));
    const found = [...this.events.values()].filter(match).sort((a, b) => b.created_at - a.created_at);
    return filter.limit ? found.slice(0, filter.limit) : found;
  }
  async deleteByDeletionRequest() {}
  async destroy() {}
}

export async function startRelay(port = 0) {
  const relay = new NostrRelay(new MemoryRepository());
  const validator = new Validator();
  const wss = new WebSocketServer({ host: '127.0.0.1', port });
  wss.on('connection', (ws) => {
    relay.handleConnection(ws);
    ws.on('message', async (data) => {
      try {
        const message = await validator.validateIncomingMessage(data);
        await relay.handleMessage(ws, message);
      } catch (err) {
        ws.send(JSON.stringify(['NOTICE', err.message]));
      }
    });
    ws.on('close', () => relay.handleDisconnect(ws));
  });
  await once(wss, 'listening');
  return {
    url: `ws://127.0.0.1:${wss.address().port}`,
    async close() {
      for (const client of wss.clients) client.terminate();
      await new Promise((resolve) => wss.close(resolve));
      await relay.destroy();
    },
  };
}

// Every stored event matching the filter, up to EOSE.
export async function queryRelay(url, filter) {
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const events = [];
  await new Promise((resolve, reject) => {
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg[0] === 'EVENT' && msg[1] === 'q') events.push(msg[2]);
      if (msg[0] === 'EOSE') resolve();
      if (msg[0] === 'CLOSED') reject(new Error(msg[2]));
    });
    ws.send(JSON.stringify(['REQ', 'q', filter]));
  });
  ws.close();
  return events;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { url } = await startRelay(Number(process.argv[2] ?? 0));
  console.log(url);
}
