// Signing in to the server under test as a fresh owner, the way a browser
// does: a NIP-98 event made and signed by nostr-tools.
import assert from 'node:assert/strict';
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';
import * as nip98 from 'nostr-tools/nip98';

// Signs in at `base` as the owner whose secret key is `ownerKey` (a new one
// unless given) and returns call(method, route,
// body): JSON bodies are sent as JSON, FormData as a form; the answer comes
// back as { status, text, body (parsed JSON, when there is any) }.
export async function signIn(base, ownerKey = generateSecretKey()) {
  const header = await nip98.getToken(`${base}/api/auth/login`, 'POST', (e) => finalizeEvent(e, ownerKey));
  const loginEvent = JSON.parse(Buffer.from(header, 'base64').toString('utf8'));
  const login = await fetch(`${base}/api/auth/login`, {
    method: 'POST',
    body: JSON.stringify({ pubkey: loginEvent.pubkey, signature: loginEvent.sig, event: JSON.stringify(loginEvent) }),
  });
  assert.equal(login.status, 200);
  const { token } = await login.json();
  return async (method, route, body) => {
    const form = body instanceof FormData;
    const headers = { Authorization: `Bearer ${token}` };
    if (body !== undefined && !form) headers['Content-Type'] = 'application/json';
    const res = await fetch(`${base}${route}`, {
      method,
      headers,
      body: body === undefined || form ? body : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, text, body: text ? JSON.parse(text) : undefined };
  };
}
