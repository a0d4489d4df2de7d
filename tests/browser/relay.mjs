// A small Nostr relay for the browser tests: it checks each EVENT with
// nostr-tools, keeps the accepted ones and answers OK (or refuses them all
// when told to, the way a relay that blocks the bot does).
import { WebSocketServer } from 'ws';
import { verifyEvent } from 'nostr-tools/pure';

export async function startRelay({ refuse = '' } = {}) {
  const events = new Map();
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => wss.on('listening', resolve));
  wss.on('connection', (ws) => {
    ws.on('message', (data) => {
      let msg;
      try {
        msg = JSON.parse(String(data));
      } catch {
        return;
      }
      if (!Array.isArray(msg)) return;
      if (msg[0] === 'EVENT' && msg[1] && typeof msg[1] === 'object') {
        const event = msg[1];
        if (!verifyEvent(event)) {
          ws.send(JSON.stringify(['OK', event.id, false, 'invalid: bad signature']));
        } else if (refuse) {
          ws.send(JSON.stringify(['OK', event.id, false, refuse]));
        } else {
          events.set(event.id, event);
          ws.send(JSON.stringify(['OK', event.id, true, '']));
        }
      } else if (msg[0] === 'REQ') {
        ws.send(JSON.stringify(['EOSE', msg[1]]));
      }
    });
  });
  const { port } = wss.address();
  return {
    url: `ws://127.0.0.1:${port}`,
    events,
    close: () => new Promise((resolve) => {
      for (const c of wss.clients) c.terminate();
      wss.close(() => resolve());
    }),
  };
}
