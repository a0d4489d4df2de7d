// A bot's queue: the next firings with the file each will post where the
// order tells, the waiting files with their captions (edited in place),
// "Post next" and "Post now" on each, and the archive of posted files with
// their posts and "Put back in the queue". Times are the owner's (this
// browser's) time zone.

import { api } from './api.js';
import { el, clear, messageLine, whileBusy, nextId, timeElement } from './ui.js';
import { list, optional } from './page.js';
import { thumbnail, contentFileUrl, archiveFileUrl, forget } from './thumbs.js';
import { browserZone, zonePhrase } from './schedule.js';
import { runAndRead, showRun } from './health.js';

const FIRINGS = 10;
const MAX_CAPTION = 2000;

const firingTime = new Intl.DateTimeFormat(undefined, { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });

export function formatFiring(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : firingTime.format(d);
}

const ORDER_WORDS = {
  random: 'Files go out in random order: each firing picks one when it comes (a file set to go next shows here).',
  oldest: 'Files go out oldest first, by upload time.',
  name: 'Files go out by name, as listed below.',
};

function captionOf(file) {
  return typeof file.caption === 'string' ? file.caption : '';
}

export function queuePanel(bot) {
  const message = messageLine();
  const upcoming = el('ol', { class: 'firings', 'aria-label': 'Next posts', 'aria-busy': 'true' });
  const orderLine = el('p', { class: 'muted' });
  const waiting = el('ul', { class: 'queue-files', 'aria-label': 'Waiting files', 'aria-busy': 'true' });
  const archive = el('ul', { class: 'queue-files archive', 'aria-label': 'Posted files', 'aria-busy': 'true' });
  const waitingNote = el('p', { class: 'muted', 'aria-live': 'polite' });
  const archiveNote = el('p', { class: 'muted' });
  const zone = browserZone();

  // Captions by waiting file, for the firings list.
  let captions = new Map();
  let types = new Map();

  const loadQueue = async () => {
    const q = await optional(`/api/bots/${bot.id}/queue?count=${FIRINGS}`);
    upcoming.removeAttribute('aria-busy');
    if (!q || !Array.isArray(q.upcoming)) {
      clear(upcoming, el('li', { class: 'empty-row muted' }, 'This server does not tell the coming posts.'));
      orderLine.textContent = '';
      return;
    }
    orderLine.textContent = ORDER_WORDS[q.order] || '';
    if (q.empty) {
      clear(upcoming, el('li', { class: 'empty-row muted' }, 'The content folder is empty: the coming firings have nothing to post.'),
        q.upcoming.slice(0, 3).map((f) => firingItem(f, q.order)));
      return;
    }
    clear(upcoming, q.upcoming.map((f) => firingItem(f, q.order)));
  };

  const firingItem = (f, order) => {
    const file = typeof f.file === 'string' && f.file ? f.file : null;
    const caption = file ? captions.get(file) || '' : '';
    return el('li', { class: `firing${file ? '' : ' open'}`, dataset: { file: file || '' } },
      el('time', { datetime: f.at, class: 'firing-time' }, formatFiring(f.at)),
      file ? thumbnail(contentFileUrl(bot.id, file), file, { type: types.get(file) || '', alt: '' })
        : el('span', { class: 'qthumb none', 'aria-hidden': 'true' }, unnamedFiring(order) === 'a random file' ? '?' : '–'),
      el('span', { class: 'firing-what' },
        file ? el('span', { class: 'file-name' }, file) : el('span', { class: 'muted' }, unnamedFiring(order)),
        caption ? el('span', { class: 'caption-text' }, caption) : null));
  };

  const loadWaiting = async () => {
    let files;
    try {
      files = await api('GET', `/api/content/${bot.id}/details`);
    } catch (e) {
      files = null;
      if (e.status !== 200 && e.status !== 501) message.error(`Could not list the waiting files: ${e.message}`);
    }
    waiting.removeAttribute('aria-busy');
    if (!Array.isArray(files)) {
      // An older server lists names only.
      const names = list(await optional(`/api/content/${bot.id}`));
      files = names.map((name) => ({ name }));
      waitingNote.textContent = 'This server keeps no captions; posting a chosen file needs a newer server.';
    } else {
      waitingNote.textContent = files.length === 0 ? 'No files wait: upload some on the Content page.'
        : `${files.length} file${files.length === 1 ? '' : 's'} waiting, in the order they go out.`;
    }
    captions = new Map(files.map((f) => [f.name, captionOf(f)]));
    types = new Map(files.map((f) => [f.name, f.type || '']));
    clear(waiting, files.map((f) => waitingItem(f)));
  };

  const loadArchive = async () => {
    const files = await optional(`/api/content/${bot.id}/archive`);
    archive.removeAttribute('aria-busy');
    if (!Array.isArray(files)) {
      archiveNote.textContent = 'This server does not show its archive.';
      archive.replaceChildren();
      return;
    }
    archiveNote.textContent = files.length === 0 ? 'Nothing posted yet.' : `${files.length} posted file${files.length === 1 ? '' : 's'}, newest first.`;
    clear(archive, files.map((f) => archiveItem(f)));
  };

  const reload = async () => {
    await loadWaiting();
    await Promise.all([loadQueue(), loadArchive()]);
  };

  const captionEditor = (file, { editable }) => {
    const id = nextId('caption');
    const input = el('textarea', { id, rows: 2, maxlength: MAX_CAPTION, class: 'caption-input', placeholder: 'No caption: the post uses the file name' });
    input.value = captionOf(file);
    const save = el('button', { type: 'submit', class: 'small' }, 'Save caption');
    const status = messageLine();
    const form = el('form', { class: 'caption-form', novalidate: true },
      el('label', { for: id, class: 'visually-hidden' }, `Caption of ${file.name}`),
      input,
      el('div', { class: 'caption-actions' }, save),
      status.node);
    if (!editable) {
      input.disabled = true;
      save.hidden = true;
    }
    // Enter saves, Shift+Enter starts a new line.
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        form.requestSubmit();
      }
    });
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      status.clear();
      const caption = input.value.trim();
      if (caption.length > MAX_CAPTION) {
        status.error(`A caption has at most ${MAX_CAPTION} characters.`);
        return;
      }
      try {
        await whileBusy(save, 'Saving…', () => api('PUT',
          `/api/content/${bot.id}/${encodeURIComponent(file.name)}/caption`, { caption }));
        file.caption = caption;
        captions.set(file.name, caption);
        status.ok(caption ? 'Caption saved.' : 'Caption cleared.');
        loadQueue();
      } catch (err) {
        status.error(`The caption was not saved: ${err.message}`);
      }
    });
    return form;
  };

  const waitingItem = (file) => {
    const titleId = nextId('waiting');
    const detailed = file.size !== undefined || file.caption !== undefined;
    const rowMessage = messageLine();
    const next = el('button', { type: 'button', class: 'small', 'aria-describedby': titleId }, 'Post next');
    const now = el('button', { type: 'button', class: 'small primary', 'aria-describedby': titleId }, 'Post now');
    next.addEventListener('click', async () => {
      message.clear();
      rowMessage.clear();
      try {
        await whileBusy(next, 'Setting…', () => api('POST', `/api/bots/${bot.id}/queue/next`, { file: file.name }));
        rowMessage.ok('Goes out at the next firing.');
        loadQueue();
      } catch (err) {
        rowMessage.error(err.status === 404 ? 'This file no longer waits.' : `Not set: ${err.message}`);
      }
    });
    now.addEventListener('click', async () => {
      message.clear();
      rowMessage.clear();
      message.info(`Posting ${file.name} now: the request lasts a whole posting run (upload and publish)…`);
      try {
        const post = await whileBusy(now, 'Posting…', () => runAndRead(bot.id, file.name));
        forget(contentFileUrl(bot.id, file.name));
        showRun(message, post, bot.id, () => { reload(); });
        await reload();
      } catch (err) {
        message.error(`The run failed: ${err.message}`);
      }
    });
    return el('li', { class: 'queue-file', 'aria-labelledby': titleId, dataset: { name: file.name } },
      thumbnail(contentFileUrl(bot.id, file.name), file.name, { type: file.type || '', alt: `Preview of ${file.name}` }),
      el('div', { class: 'queue-body' },
        el('p', { class: 'file-name', id: titleId, title: file.name }, file.name),
        facts(file),
        captionEditor(file, { editable: detailed }),
        // An older server would post a random file instead of this one.
        detailed ? el('div', { class: 'queue-actions' }, next, now) : null,
        rowMessage.node));
  };

  const archiveItem = (file) => {
    const titleId = nextId('archived');
    const rowMessage = messageLine();
    const back = el('button', { type: 'button', class: 'small', 'aria-describedby': titleId }, 'Put back in the queue');
    back.addEventListener('click', async () => {
      rowMessage.clear();
      try {
        await whileBusy(back, 'Moving…', () => api('POST', `/api/content/${bot.id}/archive/${encodeURIComponent(file.name)}/requeue`));
        forget(archiveFileUrl(bot.id, file.name));
        await reload();
        message.ok(`${file.name} waits in the queue again.`);
      } catch (err) {
        rowMessage.error(err.status === 409
          ? `A waiting file is already called ${file.name}: rename or delete it first.`
          : `Not moved: ${err.message}`);
      }
    });
    return el('li', { class: 'queue-file', 'aria-labelledby': titleId, dataset: { name: file.name } },
      thumbnail(archiveFileUrl(bot.id, file.name), file.name, { type: file.type || '', alt: `Preview of ${file.name}` }),
      el('div', { class: 'queue-body' },
        el('p', { class: 'file-name', id: titleId, title: file.name }, file.name),
        el('p', { class: 'muted small' },
          file.posted_at ? ['Posted ', timeElement(file.posted_at)] : 'Posted',
          file.nevent ? [' · ', el('a', { href: `nostr:${file.nevent}`, class: 'nevent-link' }, 'Open the post in your Nostr client')] : null),
        captionOf(file) ? el('p', { class: 'caption-text' }, captionOf(file)) : null,
        el('div', { class: 'queue-actions' }, back),
        rowMessage.node));
  };

  reload();
  return el('div', { class: 'queue-panel' },
    el('h2', { class: 'visually-hidden' }, 'Queue'),
    message.node,
    el('section', { class: 'panel', 'aria-labelledby': 'queue-upcoming-title' },
      el('div', { class: 'section-head' },
        el('h3', { id: 'queue-upcoming-title' }, 'Next posts'),
        el('button', { type: 'button', class: 'ghost small', onclick: () => reload() }, 'Refresh')),
      el('p', { class: 'hint' }, `Times in your time zone (${zonePhrase(zone)}). A random delay, if set, comes on top.`),
      orderLine,
      upcoming),
    el('section', { class: 'panel', 'aria-labelledby': 'queue-waiting-title' },
      el('h3', { id: 'queue-waiting-title' }, 'Waiting files'),
      waitingNote,
      waiting),
    el('section', { class: 'panel', 'aria-labelledby': 'queue-archive-title' },
      el('h3', { id: 'queue-archive-title' }, 'Archive'),
      archiveNote,
      archive));
}

// What a firing without a file posts: a random pick, or (in a fixed order)
// nothing, the folder having run out by then.
export function unnamedFiring(order) {
  return !order || order === 'random' ? 'a random file' : 'nothing left to post';
}

function facts(file) {
  const bits = [];
  if (file.width && file.height) bits.push(`${file.width}×${file.height}`);
  if (Number.isFinite(file.size)) bits.push(file.size < 1024 * 1024 ? `${Math.max(1, Math.round(file.size / 1024))} KB` : `${(file.size / 1024 / 1024).toFixed(1)} MB`);
  if (file.modified) bits.push(el('span', {}, 'uploaded ', timeElement(file.modified)));
  if (bits.length === 0) return null;
  return el('p', { class: 'muted small' }, bits.flatMap((b, i) => (i ? [' · ', b] : [b])));
}
