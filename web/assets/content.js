// The content page (content.html?bot=ID): a bot's content folder with
// thumbnails, uploads of several files at once with a progress bar each,
// deletion, and sending a file to a media server by hand.
//
// Thumbnails of files picked in this page come from the files themselves;
// those already on the server are fetched with the session token from
// GET /api/content/:botId/file/:filename, and a server without that route (it
// answers with something other than an image) gets a placeholder instead.

import { api, session, setSignedOutHandler, fetchBlob, uploadFile } from './api.js';
import { showOwner, list } from './page.js';
import { el, clear, messageLine, whileBusy, confirmDialog, serviceName, nextId } from './ui.js';
import { contentFileUrl, kindOf, extensionOf } from './thumbs.js';

const PARALLEL_UPLOADS = 2;

const view = document.getElementById('content-view');
const botId = new URLSearchParams(location.search).get('bot') || '';

// Object URLs of thumbnails, by file name; revoked when a file goes away.
const thumbs = new Map();

function goSignIn() {
  session.rememberReturn(location.pathname + location.search);
  location.assign('/');
}

setSignedOutHandler(goSignIn);

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function fileUrl(name) {
  return `/api/content/${encodeURIComponent(botId)}/${encodeURIComponent(name)}`;
}

function setThumb(name, url) {
  const old = thumbs.get(name);
  if (old) URL.revokeObjectURL(old);
  thumbs.set(name, url);
}

function dropThumb(name) {
  const old = thumbs.get(name);
  if (old) URL.revokeObjectURL(old);
  thumbs.delete(name);
}

async function start() {
  if (!/^\d+$/.test(botId)) {
    clear(view, el('h1', {}, 'Content'), el('p', { class: 'message error', role: 'alert' }, 'No bot chosen. Open the content page from a bot in the list.'),
      el('a', { class: 'button', href: '/#/' }, '← All bots'));
    return;
  }
  if (!session.token) {
    goSignIn();
    return;
  }
  showOwner(() => {
    session.end();
    location.assign('/');
  });
  let bot;
  try {
    bot = await api('GET', `/api/bots/${botId}`);
  } catch (e) {
    if (e.status === 401) return;
    clear(view, el('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' }, el('a', { href: '/#/' }, '← All bots')),
      el('p', { class: 'message error', role: 'alert' }, e.status === 404 ? 'This bot does not exist or is not yours.' : `Could not load the bot: ${e.message}`));
    return;
  }
  render(bot);
}

function render(bot) {
  const name = bot.display_name || bot.name || `Bot ${bot.id}`;
  document.title = `Content of ${name} — Orvanta`;
  const listMessage = messageLine();
  const grid = el('ul', { class: 'file-grid', 'aria-label': 'Files in the content folder' });
  const count = el('p', { class: 'muted', 'aria-live': 'polite' });
  const uploads = el('ul', { class: 'uploads', 'aria-label': 'Uploads' });
  const input = el('input', { type: 'file', id: 'file-input', multiple: true, accept: 'image/*,video/*', class: 'visually-hidden', tabindex: '-1' });
  const drop = el('label', { class: 'dropzone', for: 'file-input', id: 'dropzone' },
    el('span', { class: 'drop-icon', 'aria-hidden': 'true' }, '⇪'),
    el('span', { class: 'drop-title' }, 'Drop pictures and videos here'),
    el('span', { class: 'muted' }, 'or press to choose files — several at once'));

  // The names in the folder as last listed, so that an upload under one of
  // them asks before it replaces that file.
  let waiting = [];
  const refresh = async () => {
    let names;
    try {
      names = await api('GET', `/api/content/${botId}`);
    } catch (e) {
      listMessage.error(`Could not list the files: ${e.message}`);
      return;
    }
    names = list(names);
    waiting = names;
    listMessage.clear();
    for (const known of [...thumbs.keys()]) if (!names.includes(known)) dropThumb(known);
    const media = names.filter((n) => kindOf(n) !== 'other').length;
    count.textContent = names.length === 0
      ? 'The folder is empty: the bot has nothing to post.'
      : `${names.length} file${names.length === 1 ? '' : 's'}, ${media} the scheduler can post. Posted files move to the archive.`;
    clear(grid, names.map((n) => fileTile(bot, n, refresh)));
  };

  const queue = [];
  let running = 0;
  const pump = () => {
    while (running < PARALLEL_UPLOADS && queue.length > 0) {
      const job = queue.shift();
      running += 1;
      job().finally(() => {
        running -= 1;
        pump();
        if (running === 0 && queue.length === 0) refresh();
      });
    }
  };
  const addFiles = async (files) => {
    for (const file of files) {
      if (waiting.includes(file.name)) {
        const replace = await confirmDialog({
          title: `${file.name} is already waiting: replace it?`,
          text: 'The file of that name in the content folder gives way to the one you chose.',
          confirm: 'Replace',
        });
        if (!replace) {
          uploads.append(el('li', { class: 'upload skipped', dataset: { name: file.name } },
            el('span', { class: 'upload-name', title: file.name }, file.name),
            el('span', { class: 'upload-status muted' }, 'not uploaded: the waiting file stays')));
          continue;
        }
      }
      const progress = el('progress', { max: 100, value: 0, 'aria-label': `Uploading ${file.name}` });
      const percent = el('span', { class: 'percent' }, '0%');
      const status = el('span', { class: 'upload-status muted' }, 'waiting');
      const row = el('li', { class: 'upload', dataset: { name: file.name } },
        el('span', { class: 'upload-name', title: file.name }, file.name),
        el('span', { class: 'muted' }, formatSize(file.size)),
        progress, percent, status);
      uploads.append(row);
      queue.push(async () => {
        status.textContent = 'uploading';
        try {
          const answer = await uploadFile(`/api/content/${botId}/upload`, file, (fraction) => {
            const p = Math.round(fraction * 100);
            progress.value = p;
            percent.textContent = `${p}%`;
          });
          const stored = (answer && answer.filename) || file.name;
          if (kindOf(stored) !== 'other') setThumb(stored, URL.createObjectURL(file));
          row.classList.add('done');
          clear(status, el('span', { class: 'ok-text' }, stored === file.name ? 'uploaded' : `uploaded as ${stored}`));
        } catch (e) {
          row.classList.add('failed');
          clear(status, el('span', { class: 'error-text', role: 'alert' }, `failed: ${e.message}`));
        }
      });
    }
    pump();
  };
  input.addEventListener('change', () => {
    addFiles([...input.files]);
    input.value = '';
  });
  for (const type of ['dragenter', 'dragover']) {
    drop.addEventListener(type, (e) => {
      e.preventDefault();
      drop.classList.add('over');
    });
  }
  for (const type of ['dragleave', 'drop']) drop.addEventListener(type, () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    if (e.dataTransfer && e.dataTransfer.files.length) addFiles([...e.dataTransfer.files]);
  });
  // The label opens the picker on click; Enter and Space do it from the
  // keyboard. The click waits for the key's own handling to end: Chromium
  // drops a picker opened from inside an Enter keydown.
  drop.tabIndex = 0;
  drop.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      setTimeout(() => input.click());
    }
  });

  clear(view,
    el('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' },
      el('a', { href: '/#/' }, '← All bots'), ' / ', el('a', { href: `/#/bot/${bot.id}/profile` }, name)),
    el('div', { class: 'page-head' }, el('h1', {}, `Content of ${name}`),
      el('a', { class: 'button', href: `/#/bot/${bot.id}/queue` }, 'Queue and captions')),
    el('section', { class: 'panel', 'aria-labelledby': 'upload-title' },
      el('h2', { id: 'upload-title' }, 'Upload'),
      input, drop, uploads),
    el('section', { 'aria-labelledby': 'files-title' },
      el('div', { class: 'section-head' },
        el('h2', { id: 'files-title' }, 'Files'),
        el('button', { type: 'button', class: 'ghost', onclick: refresh }, 'Refresh')),
      count, listMessage.node, grid));
  refresh();
}

function fileTile(bot, name, refresh) {
  const kind = kindOf(name);
  const message = messageLine();
  const titleId = nextId('file');
  const picture = el('div', { class: `tile-thumb ${kind}` });
  if (kind === 'image') {
    const known = thumbs.get(name);
    const img = el('img', { alt: `Preview of ${name}`, class: 'pending' });
    picture.append(img);
    if (known) {
      img.src = known;
      img.classList.remove('pending');
    } else {
      fetchBlob(contentFileUrl(botId, name), 'image/').then((blob) => {
        if (!blob) {
          clear(picture, el('span', { class: 'thumb-icon', 'aria-hidden': 'true' }, extensionOf(name)));
          return;
        }
        const url = URL.createObjectURL(blob);
        setThumb(name, url);
        img.src = url;
        img.classList.remove('pending');
      });
    }
  } else if (kind === 'video' && thumbs.has(name)) {
    // Only videos picked in this page: fetching whole videos for a still
    // would cost far more than it shows.
    picture.append(el('video', { src: thumbs.get(name), muted: true, preload: 'metadata', 'aria-label': `Preview of ${name}` }));
  } else {
    picture.append(el('span', { class: 'thumb-icon', 'aria-hidden': 'true' }, kind === 'video' ? `▶ ${extensionOf(name)}` : extensionOf(name) || 'file'));
  }

  const send = el('button', { type: 'button', class: 'small' }, 'Send to media server');
  const del = el('button', { type: 'button', class: 'small danger ghost' }, 'Delete');
  const sendForm = mediaServerForm(bot, name, message);
  sendForm.hidden = true;
  send.setAttribute('aria-expanded', 'false');
  send.addEventListener('click', () => {
    sendForm.hidden = !sendForm.hidden;
    send.setAttribute('aria-expanded', String(!sendForm.hidden));
    if (!sendForm.hidden) sendForm.querySelector('select').focus();
  });
  del.addEventListener('click', async () => {
    message.clear();
    const yes = await confirmDialog({
      title: `Delete ${name}?`, text: 'The file is removed from the content folder and will not be posted.',
      confirm: 'Delete file', danger: true,
    });
    if (!yes) return;
    try {
      await whileBusy(del, 'Deleting…', () => api('DELETE', fileUrl(name)));
      dropThumb(name);
      refresh();
    } catch (e) {
      message.error(`Not deleted: ${e.message}`);
    }
  });
  return el('li', { class: 'file-tile', 'aria-labelledby': titleId, dataset: { name } },
    picture,
    el('div', { class: 'tile-body' },
      el('div', { class: 'tile-line' }, el('p', { class: 'file-name', id: titleId, title: name }, name), del),
      kind === 'other' ? el('p', { class: 'hint' }, 'Not a picture or video: the scheduler skips it.') : null,
      send,
      sendForm,
      message.node));
}

function mediaServerForm(bot, name, message) {
  const mc = bot.media_config || {};
  const serviceId = nextId('service');
  const urlId = nextId('server');
  const service = el('select', { id: serviceId },
    el('option', { value: 'nip94' }, serviceName('nip94')),
    el('option', { value: 'blossom' }, serviceName('blossom')));
  service.value = mc.primary_service === 'blossom' ? 'blossom' : 'nip94';
  const serverUrl = el('input', { id: urlId, type: 'url', spellcheck: 'false' });
  const placeholder = () => {
    const configured = service.value === 'blossom' ? mc.blossom_server_url : mc.nip94_server_url;
    serverUrl.placeholder = configured || 'https://media.example.com';
  };
  placeholder();
  service.addEventListener('change', placeholder);
  const go = el('button', { type: 'submit', class: 'primary small' }, 'Send');
  const result = el('div', { class: 'send-result' });
  const form = el('form', { class: 'send-form', novalidate: true },
    el('div', { class: 'field' }, el('label', { for: serviceId }, 'Service'), service),
    el('div', { class: 'field' }, el('label', { for: urlId }, 'Server URL (empty: the bot\'s own)'), serverUrl),
    el('div', { class: 'actions' }, go),
    result);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    message.clear();
    result.replaceChildren();
    const body = { filename: name, service: service.value };
    const url = serverUrl.value.trim();
    if (url) {
      if (!/^https?:\/\/\S+$/.test(url)) {
        message.error('The server URL must start with https:// or http://.');
        serverUrl.focus();
        return;
      }
      body.serverURL = url;
    } else if (!(service.value === 'blossom' ? mc.blossom_server_url : mc.nip94_server_url)) {
      message.error(`This bot has no ${serviceName(service.value)} set: enter a server URL.`);
      serverUrl.focus();
      return;
    }
    try {
      const answer = await whileBusy(go, 'Sending…', () => api('POST', `/api/content/${botId}/uploadToMediaServer`, body));
      message.ok(`Stored on the ${serviceName(answer.service)}.`);
      clear(result, el('dl', { class: 'send-facts' },
        el('dt', {}, 'URL'), el('dd', {}, el('a', { href: answer.url, target: '_blank', rel: 'noopener noreferrer' }, answer.url)),
        el('dt', {}, 'Hash'), el('dd', {}, el('code', {}, answer.hash || '—'))));
    } catch (err) {
      message.error(`Not sent: ${err.message}`);
    }
  });
  return form;
}

start();
