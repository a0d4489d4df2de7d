// A bot's history: the 30-day chart and counts from its statistics, and its
// posts newest first with status, error, per-relay receipts, a thumbnail of
// the media and a nostr: link that opens the event in the owner's client.

import { api } from './api.js';
import { el, clear, messageLine, whileBusy, formatTime, timeElement } from './ui.js';
import { list, optional, statusBadge } from './page.js';
import { postsChart } from './chart.js';
import { ownWords, retryButton } from './health.js';

const PAGE = 20;
const VIDEO_END = /\.(mp4|webm|mov|m4v|mkv)(\?|#|$)/i;

// `onRun` is told when a Retry is over (the header reads the bot again).
export function historyPanel(bot, onRun = () => {}) {
  const statsBox = el('div', { class: 'panel stats-panel' }, el('p', { class: 'loading' }, 'Loading statistics…'));
  const message = messageLine();
  const posts = el('ol', { class: 'history', 'aria-label': 'Posts, newest first' });
  const more = el('button', { type: 'button', hidden: true, id: 'history-more' }, 'Show older posts');
  let oldest = null;

  const loadPage = async () => {
    const query = new URLSearchParams({ limit: String(PAGE) });
    if (oldest !== null) query.set('before', String(oldest));
    let items;
    try {
      items = list(await api('GET', `/api/bots/${bot.id}/posts?${query}`));
    } catch (e) {
      // 501, or the front end's page (200) from a server without the route.
      const missing = oldest === null && (e.status === 501 || e.status === 200);
      message.error(missing ? 'This server does not keep a post history.' : `Could not load the history: ${e.message}`);
      return;
    }
    if (oldest === null && items.length === 0) {
      posts.append(el('li', { class: 'empty' }, 'No posts yet. Scheduled posts, runs and posts by hand appear here.'));
    }
    for (const post of items) posts.append(historyItem(post, bot.id, onRun));
    if (items.length > 0) oldest = items[items.length - 1].id;
    more.hidden = items.length < PAGE;
  };
  more.addEventListener('click', () => whileBusy(more, 'Loading…', loadPage));

  optional(`/api/stats/${bot.id}`).then((s) => renderStats(statsBox, s)).catch(() => {});
  loadPage();
  return el('div', {},
    el('h2', { class: 'visually-hidden' }, 'History'),
    statsBox,
    el('h3', {}, 'Posts'),
    message.node,
    posts,
    more);
}

function renderStats(box, s) {
  if (!s) {
    clear(box, el('p', { class: 'muted' }, 'Statistics are not available on this server.'));
    return;
  }
  const count = (label, value, cls = '') => el('div', { class: `count ${cls}` },
    el('span', { class: 'count-value' }, value ?? 0), el('span', { class: 'count-label' }, label));
  const relays = list(s.relays);
  clear(box,
    el('div', { class: 'counts' },
      count('published, 24 h', s.published_24h, 'good'),
      count('failed, 24 h', s.failed_24h, s.failed_24h > 0 ? 'bad' : ''),
      count('published, 7 days', s.published_7d, 'good'),
      count('failed, 7 days', s.failed_7d, s.failed_7d > 0 ? 'bad' : ''),
      count('files waiting', s.files_waiting),
      count('files posted', s.files_archived)),
    el('figure', { class: 'chart-box' },
      postsChart(s.per_day),
      el('figcaption', {},
        el('span', { class: 'legend published' }, 'published'),
        el('span', { class: 'legend failed' }, 'failed'),
        el('span', { class: 'muted' }, ' · posts per day, last 30 days'))),
    relays.length ? el('table', { class: 'relay-table' },
      el('caption', {}, 'Relays over the last 7 days'),
      el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'Relay'), el('th', { scope: 'col' }, 'Sent'), el('th', { scope: 'col' }, 'Accepted'))),
      el('tbody', {}, relays.map((r) => el('tr', {},
        el('td', {}, r.url), el('td', {}, r.sent ?? 0), el('td', {}, r.accepted ?? 0))))) : null);
}

function thumbnail(post) {
  const url = post.media_url || '';
  if (!/^https?:\/\//.test(url)) return el('div', { class: 'thumb none', 'aria-hidden': 'true' }, post.kind === 1 ? '¶' : '—');
  if (VIDEO_END.test(url)) return el('a', { class: 'thumb video', href: url, 'aria-label': 'Open the video' }, '▶');
  return el('a', { class: 'thumb', href: url, 'aria-label': 'Open the picture' },
    el('img', { src: url, alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' }));
}

function historyItem(post, botId, onRun) {
  const relays = list(post.relays);
  // A failed post of a file gets Retry, which posts the file again and
  // shows the outcome on the entry.
  const retryLine = messageLine();
  const retry = post.status === 'failed' && post.content_filename ? el('p', { class: 'history-retry' }) : null;
  if (retry) retry.append(retryButton(retryLine, botId, post.content_filename, () => {
    retry.hidden = true;
    onRun();
  }));
  const accepted = relays.filter((r) => r.accepted).length;
  const label = post.content_filename || (post.kind === 20 ? 'picture post by hand' : post.kind === 1 ? 'note by hand' : 'post');
  return el('li', { class: `history-item ${post.status === 'published' ? 'ok' : 'failed'}`, dataset: { postId: post.id } },
    thumbnail(post),
    el('div', { class: 'history-body' },
      el('p', { class: 'history-head' },
        statusBadge(post.status), ' ',
        el('strong', {}, label),
        el('span', { class: 'muted' }, ' · ', el('time', { datetime: post.created_at }, formatTime(post.created_at)),
          ' (', timeElement(post.created_at), ')',
          post.kind ? ` · kind ${post.kind}` : '')),
      post.error ? el('p', { class: 'message error static' }, ownWords(post.error)) : null,
      retry,
      retryLine.node,
      relays.length ? el('details', { class: 'receipts-box', open: post.status !== 'published' || undefined },
        el('summary', {}, `${accepted} of ${relays.length} relay${relays.length === 1 ? '' : 's'} accepted`),
        el('ul', { class: 'receipts' }, relays.map((r) => el('li', { class: r.accepted ? 'ok' : 'bad' },
          el('span', { class: 'receipt-mark', 'aria-hidden': 'true' }, r.accepted ? '✓' : '✗'),
          el('span', { class: 'visually-hidden' }, r.accepted ? 'accepted by ' : 'refused by '),
          el('span', { class: 'receipt-url' }, r.url),
          r.message ? el('span', { class: 'muted' }, ` — ${ownWords(r.message)}`) : null)))) : null,
      post.nevent ? el('p', { class: 'history-links' },
        el('a', { href: `nostr:${post.nevent}`, class: 'nevent-link' }, 'Open in your Nostr client'),
        el('code', { class: 'event-id muted', title: post.event_id }, ` ${String(post.event_id || '').slice(0, 12)}…`)) : null));
}
