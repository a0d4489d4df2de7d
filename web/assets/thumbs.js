// Thumbnails of a bot's stored files. The file routes want the session
// token, which an <img src> cannot send, so each file is fetched once as a
// Blob and shown through an object URL shared by every view of the page.

import { fetchBlob } from './api.js';
import { el } from './ui.js';

const IMAGE = /\.(jpe?g|png|gif|webp|avif)$/i;
const VIDEO = /\.(mp4|webm|mov|avi)$/i;

export function kindOf(name, type = '') {
  if (type.startsWith('image/') || IMAGE.test(name)) return 'image';
  if (type.startsWith('video/') || VIDEO.test(name)) return 'video';
  return 'other';
}

export function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1, dot + 6) : '';
}

export function contentFileUrl(botId, name) {
  return `/api/content/${encodeURIComponent(botId)}/file/${encodeURIComponent(name)}`;
}

export function archiveFileUrl(botId, name) {
  return `/api/content/${encodeURIComponent(botId)}/archive/file/${encodeURIComponent(name)}`;
}

// Object URLs by route; a promise of null when the route sends no image.
const cache = new Map();

export function imageUrl(path) {
  if (!cache.has(path)) {
    cache.set(path, fetchBlob(path, 'image/').then((blob) => (blob ? URL.createObjectURL(blob) : null)));
  }
  return cache.get(path);
}

// Forgets a file's thumbnail (after it moved or went away).
export function forget(path) {
  const known = cache.get(path);
  cache.delete(path);
  if (known) known.then((url) => { if (url) URL.revokeObjectURL(url); });
}

// A square thumbnail of the file at `path`: the picture, or a mark for a
// video, another kind of file, or a picture the server does not send.
export function thumbnail(path, name, { type = '', className = 'qthumb', alt = '' } = {}) {
  const kind = kindOf(name, type);
  const box = el('span', { class: `${className} ${kind}`, dataset: { file: name } });
  if (kind !== 'image') {
    box.append(el('span', { class: 'thumb-icon', 'aria-hidden': 'true' }, kind === 'video' ? '▶' : extensionOf(name) || 'file'));
    return box;
  }
  const img = el('img', { alt, class: 'pending' });
  box.append(img);
  imageUrl(path).then((url) => {
    if (!url) {
      img.replaceWith(el('span', { class: 'thumb-icon', 'aria-hidden': 'true' }, extensionOf(name)));
      return;
    }
    img.src = url;
    img.classList.remove('pending');
  });
  return box;
}
