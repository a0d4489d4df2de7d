// A small Blossom server for the browser tests: PUT /upload stores the body
// when its kind 24242 authorization (base64url), checked with nostr-tools,
// names the body's hash, and answers 201 with the blob descriptor, as public
// Blossom servers do (no "status" member; a refusal is a status code with
// its reason in X-Reason), answers BUD-06's HEAD /upload with 200 and
// serves the stored blobs.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { verifyEvent } from 'nostr-tools/pure';

export async function startBlossom() {
  const uploads = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const answer = (status, body) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(body));
      };
      const refuse = (status, reason) => {
        res.writeHead(status, { 'X-Reason': reason });
        res.end();
      };
      // BUD-06: HEAD /upload asks whether an upload would be taken.
      if (req.method === 'HEAD' && req.url === '/upload') {
        res.writeHead(200);
        return res.end();
      }
      const stored = req.method === 'GET' && uploads.find((u) => req.url === `/${u.sha256}.png`);
      if (stored) {
        res.writeHead(200, { 'Content-Type': stored.type || 'application/octet-stream' });
        return res.end(stored.body);
      }
      if (req.method !== 'PUT' || req.url !== '/upload') return refuse(404, 'not found');
      const body = Buffer.concat(chunks);
      const sha256 = createHash('sha256').update(body).digest('hex');
      let auth = null;
      try {
        auth = JSON.parse(Buffer.from(String(req.headers.authorization || '').replace(/^Nostr /, ''), 'base64url').toString());
      } catch {
        // Checked below.
      }
      const names = (tag) => auth.tags.some((t) => t[0] === tag[0] && t[1] === tag[1]);
      if (!auth || auth.kind !== 24242 || !verifyEvent(auth) || !names(['t', 'upload']) || !names(['x', sha256])) {
        return refuse(401, 'bad authorization');
      }
      const { port } = server.address();
      const blob = {
        url: `http://127.0.0.1:${port}/${sha256}.png`, sha256, size: body.length, type: req.headers['content-type'],
        uploaded: Math.floor(Date.now() / 1000),
      };
      uploads.push({ ...blob, pubkey: auth.pubkey, body });
      answer(201, blob);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    uploads,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
