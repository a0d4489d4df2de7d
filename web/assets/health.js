// How a bot is doing, as the owner should read it: the health line (the last
// post failed, or nothing is left to post), runs started from the page (Run
// now, Retry) with what they left in the history, and relay refusals in the
// relay's own words.

import { api, ApiError } from './api.js';
import { el, whileBusy } from './ui.js';
import { list, latestPost, optional, postSummary } from './page.js';

const MEDIA_FILE = /\.(jpe?g|png|gif|webp|avif|mp4|webm|mov|avi)$/i;

// A receipt or error text without the "msg: " the server's receipts put
// before a relay's refusal: "msg: blocked: spam" → "blocked: spam".
export function ownWords(text) {
  return String(text || '').replace(/(^|: )msg: /g, '$1');
}

// "just now", "12 min ago", "2 h ago", "3 days ago".
export function agoShort(iso, now = Date.now()) {
  const t = new Date(iso).getTime();
  if (Number.isNaN(t)) return '';
  const minutes = Math.floor((now - t) / 60000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return `${hours} h ago`;
  return `${Math.floor(hours / 24)} days ago`;
}

// How many media files wait: from the statistics when there are any, else
// from the folder listing; null when neither answers.
export async function filesWaiting(botId, stats) {
  if (stats) return stats.files_waiting ?? 0;
  try {
    return list(await api('GET', `/api/content/${botId}`)).filter((name) => MEDIA_FILE.test(name)).length;
  } catch {
    return null;
  }
}

// The health lines of a bot from its latest post and its waiting files: what
// stops it posting, empty when nothing does.
export function healthLines(bot, latest, waiting) {
  const lines = [];
  if (latest && latest.status === 'failed') {
    lines.push(`Last post failed ${agoShort(latest.created_at)}: ${ownWords(latest.error) || 'no reason given'}`);
  }
  const recycle = Boolean(bot.post_config && bot.post_config.recycle);
  if (waiting === 0 && !recycle) lines.push('No files left: posting has stopped');
  return lines;
}

export function healthNode(lines) {
  return el('div', { class: 'health', hidden: lines.length === 0 },
    lines.map((text) => el('p', { class: 'health-line bad' }, el('span', { class: 'health-mark', 'aria-hidden': 'true' }, '!'), text)));
}

// Posts now (the given waiting file, or the one the order chooses) and
// returns the history entry the run left, null when it left none.
export async function runAndRead(botId, file) {
  const before = await latestPost(botId);
  await api('POST', `/api/bots/${botId}/run`, file ? { file } : undefined);
  const after = await latestPost(botId);
  return after && (!before || after.id !== before.id) ? after : null;
}

// Why a file cannot be posted again: it was posted (in the archive) or is gone.
async function notWaiting(botId, file) {
  const archived = list(await optional(`/api/content/${botId}/archive`)).some((f) => f && f.name === file);
  return archived
    ? `${file} is no longer waiting: it is in the archive. Put it back in the queue to post it again.`
    : `${file} is no longer waiting: it was deleted from the content folder.`;
}

// Shows a run's outcome on a message line: a success as the latest post, a
// failure with its error and a Retry button that posts the same file again
// and shows that outcome on the same line. `after` runs once a retry is over.
export function showRun(line, post, botId, after = () => {}) {
  if (!post) {
    line.ok('The run is over. Nothing was posted: no file was waiting.');
    return;
  }
  if (post.status !== 'failed') {
    line.ok(el('span', {}, 'The run is over. Latest post: ', postSummary(post)));
    return;
  }
  const file = post.content_filename || '';
  const retry = file ? retryButton(line, botId, file, after) : null;
  line.error(el('span', { class: 'run-failed' },
    `The run failed${file ? ` (${file})` : ''}: `, el('span', { class: 'run-error' }, ownWords(post.error) || 'no reason given'),
    retry ? ' ' : null, retry));
}

export function retryButton(line, botId, file, after = () => {}) {
  const button = el('button', { type: 'button', class: 'small retry' }, 'Retry');
  button.setAttribute('aria-label', `Retry ${file}`);
  button.addEventListener('click', async () => {
    try {
      const post = await whileBusy(button, 'Retrying…', () => runAndRead(botId, file));
      showRun(line, post, botId, after);
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) line.error(await notWaiting(botId, file));
      else line.error(`The retry failed: ${e.message}`);
    }
    after();
  });
  return button;
}

// Each relay's answer to a publish, refusals in the relay's own words.
export function receiptList(receipts) {
  if (receipts.length === 0) return null;
  return el('ul', { class: 'receipts' }, receipts.map((r) => el('li', { class: r.accepted ? 'ok' : 'bad' },
    el('span', { class: 'receipt-mark', 'aria-hidden': 'true' }, r.accepted ? '✓' : '✗'),
    el('span', { class: 'visually-hidden' }, r.accepted ? 'accepted by ' : 'refused by '),
    el('span', { class: 'receipt-url' }, r.url),
    !r.accepted || r.message ? el('span', { class: 'muted' }, ` — ${ownWords(r.message) || (r.accepted ? '' : 'refused')}`) : null)));
}
