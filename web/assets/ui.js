// Small DOM helpers shared by the pages: element building, messages next to
// the control that caused them, busy buttons, hashtag chips, confirmation
// dialogs and the ways times and intervals are written.

// el('button', { class: 'primary', onclick: f }, 'Save'): attributes whose
// name starts with "on" become listeners; false and null attributes are left
// out; children may be strings, nodes, arrays or null.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2), value);
    else if (name === 'dataset') Object.assign(node.dataset, value);
    else if (value === true) node.setAttribute(name, '');
    else node.setAttribute(name, String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

let uid = 0;
export function nextId(prefix) {
  uid += 1;
  return `${prefix}-${uid}`;
}

// A message line that belongs to one form or action. Errors are announced at
// once (role "alert"), other news politely.
export function messageLine() {
  const node = el('p', { class: 'message', hidden: true });
  return {
    node,
    error(text) { show(node, text, 'error'); },
    ok(text) { show(node, text, 'ok'); },
    info(text) { show(node, text, 'info'); },
    clear() {
      node.hidden = true;
      node.textContent = '';
      node.removeAttribute('role');
    },
  };
}

function show(node, content, kind) {
  node.className = `message ${kind}`;
  node.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  clear(node, content);
  node.hidden = false;
}

// Runs `work` with the button disabled and relabelled; the label comes back
// whatever happens.
export async function whileBusy(button, busyLabel, work) {
  const label = button.textContent;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = busyLabel;
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
    button.textContent = label;
  }
}

// Turns "#Art, photo  #art" into ["Art", "photo"]: no "#", no blanks, no
// repeats (case-insensitive).
export function splitHashtags(text) {
  const out = [];
  for (const raw of text.split(/[\s,]+/)) {
    const tag = raw.replace(/^#+/, '').trim();
    if (tag && !out.some((t) => t.toLowerCase() === tag.toLowerCase())) out.push(tag);
  }
  return out;
}

// A hashtag editor: chips with their own remove buttons and a text field that
// adds a chip on Enter, comma or leaving the field.
export function hashtagChips(label, initial = [], onChange = () => {}) {
  const id = nextId('tags');
  let tags = [];
  const list = el('ul', { class: 'chips', 'aria-label': `Chosen ${label.toLowerCase()}` });
  const input = el('input', {
    id, type: 'text', autocomplete: 'off', placeholder: 'Type a hashtag and press Enter',
    'aria-describedby': `${id}-hint`,
  });
  const render = () => {
    clear(list, tags.map((tag, i) => el('li', { class: 'chip' },
      el('span', {}, `#${tag}`),
      el('button', {
        type: 'button', class: 'chip-remove', 'aria-label': `Remove #${tag}`,
        onclick: () => {
          tags.splice(i, 1);
          render();
          onChange(tags.slice());
          input.focus();
        },
      }, '×'))));
    list.hidden = tags.length === 0;
  };
  const addFromInput = () => {
    const added = splitHashtags(input.value).filter((t) => !tags.some((x) => x.toLowerCase() === t.toLowerCase()));
    input.value = '';
    if (added.length === 0) return;
    tags.push(...added);
    render();
    onChange(tags.slice());
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ',') {
      e.preventDefault();
      addFromInput();
    } else if (e.key === 'Backspace' && input.value === '' && tags.length > 0) {
      tags.pop();
      render();
      onChange(tags.slice());
    }
  });
  input.addEventListener('blur', addFromInput);
  const set = (values) => {
    tags = splitHashtags((values || []).join(' '));
    render();
  };
  set(initial);
  const node = el('div', { class: 'field' },
    el('label', { for: id }, label),
    el('div', { class: 'chip-box' }, list, input),
    el('p', { class: 'hint', id: `${id}-hint` }, 'Enter or comma adds a hashtag; Backspace in the empty field removes the last.'));
  return {
    node,
    input,
    // The chosen tags, taking in what is still typed in the field.
    values() {
      addFromInput();
      return tags.slice();
    },
    // The chosen tags, leaving the field alone.
    peek() {
      return tags.slice();
    },
    set,
  };
}

// Reads the stored hashtag text (a JSON array of strings) leniently: anything
// else counts as no hashtags.
export function parseHashtags(text) {
  try {
    const value = JSON.parse(text || '[]');
    return Array.isArray(value) ? value.filter((t) => typeof t === 'string') : [];
  } catch {
    return [];
  }
}

// A modal question with two buttons; resolves true when confirmed. Escape and
// the cancel button resolve false. Focus returns to where it was.
export function confirmDialog({ title, text, confirm, danger = false }) {
  return new Promise((resolve) => {
    const before = document.activeElement;
    const titleId = nextId('dialog-title');
    const cancelButton = el('button', { type: 'button', value: 'cancel' }, 'Cancel');
    const confirmButton = el('button', { type: 'button', class: danger ? 'danger' : 'primary' }, confirm);
    const dialog = el('dialog', { class: 'confirm', 'aria-labelledby': titleId },
      el('h2', { id: titleId }, title),
      el('p', {}, text),
      el('div', { class: 'actions' }, cancelButton, confirmButton));
    let answer = false;
    cancelButton.addEventListener('click', () => dialog.close());
    confirmButton.addEventListener('click', () => { answer = true; dialog.close(); });
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (before instanceof HTMLElement) before.focus();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    cancelButton.focus();
  });
}

const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const relative = new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' });

export function formatTime(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : dateTime.format(d);
}

// "in 12 minutes", "3 hours ago".
export function fromNow(iso, now = Date.now()) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const seconds = Math.round((d.getTime() - now) / 1000);
  const steps = [[60, 'second'], [60, 'minute'], [24, 'hour'], [30, 'day'], [12, 'month']];
  let value = seconds;
  for (const [size, unit] of steps) {
    if (Math.abs(value) < size) return relative.format(value, unit);
    value = Math.round(value / size);
  }
  return relative.format(value, 'year');
}

export function timeElement(iso) {
  const node = el('time', { datetime: iso, title: formatTime(iso) }, fromNow(iso));
  return node;
}

export function formatInterval(minutes) {
  const m = Number(minutes);
  if (!Number.isFinite(m) || m <= 0) return 'no valid interval';
  if (m % 1440 === 0) return m === 1440 ? 'every day' : `every ${m / 1440} days`;
  if (m % 60 === 0) return m === 60 ? 'every hour' : `every ${m / 60} hours`;
  return m === 1 ? 'every minute' : `every ${m} minutes`;
}

export const serviceNames = { nip94: 'NIP-96 server', blossom: 'Blossom server' };

export function serviceName(key) {
  return serviceNames[key] || key || 'none';
}
