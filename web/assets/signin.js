// Signing in with a NIP-07 signer (window.nostr): the signer signs a NIP-98
// event naming the login request, the server checks it and hands out the
// session token.

import { api, session, ApiError } from './api.js';

export class SignInError extends Error {}

export const LOGIN_PATH = '/api/auth/login';

// Signer extensions inject window.nostr some time after the page starts, so
// wait for it a little before concluding that there is none.
export async function findSigner(waitMs = 1500) {
  const deadline = Date.now() + waitMs;
  while (!window.nostr && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
  }
  const signer = window.nostr;
  return signer && typeof signer.signEvent === 'function' && typeof signer.getPublicKey === 'function' ? signer : null;
}

// Signs in and returns the owner's public key (hex). Every failure is a
// SignInError whose text can be shown as it is.
export async function signIn() {
  const signer = await findSigner();
  if (!signer) {
    throw new SignInError('No Nostr signer found. Install a NIP-07 signer extension (for example nos2x or Alby), then reload this page.');
  }
  let pubkey;
  let signed;
  try {
    pubkey = await signer.getPublicKey();
    // The server accepts each login event once, and two sign-ins in the same
    // second (two tabs, or signing out and straight back in) would otherwise
    // make the same event id. The nonce keeps them apart.
    const nonce = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
    signed = await signer.signEvent({
      kind: 27235,
      created_at: Math.floor(Date.now() / 1000),
      tags: [['u', new URL(LOGIN_PATH, location.origin).href], ['method', 'POST'], ['nonce', nonce]],
      content: '',
    });
  } catch (e) {
    const reason = e && e.message ? ` (${e.message})` : '';
    throw new SignInError(`Your signer did not sign the login request${reason}. Approve the request in your signer to sign in.`);
  }
  if (!signed || typeof signed.sig !== 'string' || typeof signed.pubkey !== 'string') {
    throw new SignInError('Your signer returned no signed event. Approve the request in your signer to sign in.');
  }
  let answer;
  try {
    answer = await api('POST', LOGIN_PATH, {
      pubkey: signed.pubkey || pubkey,
      signature: signed.sig,
      event: JSON.stringify(signed),
    }, { auth: false });
  } catch (e) {
    if (e instanceof ApiError && e.status !== 0) throw new SignInError(`The server refused the sign-in: ${e.message}`);
    throw new SignInError(e.message);
  }
  if (!answer || typeof answer.token !== 'string') throw new SignInError('The server sent no session token.');
  session.start(answer.token, signed.pubkey);
  return signed.pubkey;
}

// Whether the stored token still opens the owner routes; a refused token is
// dropped (api() does that on 401).
export async function checkSession() {
  if (!session.token) return false;
  try {
    const me = await api('GET', '/api/auth/verify');
    return Boolean(me && me.pubkey);
  } catch {
    return false;
  }
}
