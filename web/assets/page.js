// What every page shares: the header with the signed-in owner and sign-out,
// and the loading of a bot's statistics and latest post, which the server
// may not offer (older servers answer 501).

import { api, session, ApiError } from './api.js';
import { npubEncode, shortKey } from './nostr.js';
import { el, clear, messageLine, timeElement } from './ui.js';

export function showOwner(onSignOut) {
  const who = document.getElementById('who');
  const owner = session.owner;
  if (!owner) {
    who.hidden = true;
    return;
  }
  const npub = npubEncode(owner);
  clear(who,
    el('span', { class: 'who-label' }, 'Signed in as '),
    el('code', { class: 'npub', title: npub, id: 'owner-npub' }, shortKey(npub)),
    el('button', { type: 'button', class: 'ghost', id: 'sign-out', onclick: onSignOut }, 'Sign out'));
  who.hidden = false;
}

// Answers of the statistics and history routes, or null when the server does
// not have them (501) or refuses for another reason; a 401 still signs out.
export async function optional(path) {
  try {
    return await api('GET', path);
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) throw e;
    return null;
  }
}

export async function latestPost(botId) {
  const posts = list(await optional(`/api/bots/${botId}/posts?limit=1`));
  return posts.length > 0 ? posts[0] : null;
}

// Turns a list answer (null when empty, or an object holding the list under
// "posts" or "items") into an array.
export function list(value) {
  if (Array.isArray(value)) return value;
  if (value && Array.isArray(value.posts)) return value.posts;
  if (value && Array.isArray(value.items)) return value.items;
  return [];
}

// Views render after network answers; one that was left before its answers
// came must not draw over the view that followed it.
let viewGeneration = 0;
export function newView() {
  const mine = ++viewGeneration;
  return () => mine === viewGeneration;
}

// A note to show once on the next view (after a delete, for instance).
let flash = null;
export function flashNext(text) { flash = text; }

export function takeFlash() {
  if (!flash) return null;
  const line = messageLine();
  line.ok(flash);
  flash = null;
  return line.node;
}

export function enabledBadge(enabled) {
  return el('span', { class: `badge ${enabled ? 'on' : 'off'}` }, enabled ? 'Enabled' : 'Disabled');
}

export function statusBadge(status) {
  const ok = status === 'published';
  return el('span', { class: `badge ${ok ? 'on' : 'bad'}` }, ok ? 'Published' : status === 'failed' ? 'Failed' : status || 'unknown');
}

// "3 hours ago · Published · 2 of 3 relays" with the accepting relays named.
export function postSummary(post) {
  const relays = list(post.relays);
  const took = relays.filter((r) => r.accepted);
  return [
    timeElement(post.created_at), ' ', statusBadge(post.status),
    relays.length ? el('span', { class: 'muted' }, ` ${took.length} of ${relays.length} relays`) : null,
    took.length ? el('span', { class: 'relay-names' }, ` (${took.map((r) => hostOf(r.url)).join(', ')})`) : null,
  ];
}

export function hostOf(url) {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

