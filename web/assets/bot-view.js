// One bot: its header actions (enable/disable, run now, content, delete) and
// the tabs Profile, Schedule & media, Relays, Queue, Post and History.

import { api } from './api.js';
import { npubEncode } from './nostr.js';
import {
  el, clear, messageLine, whileBusy, confirmDialog, hashtagChips, parseHashtags, formatInterval, nextId, timeElement,
  serviceName,
} from './ui.js';
import {
  enabledBadge, flashNext, takeFlash, list, optional, latestPost, newView,
} from './page.js';
import { postForm } from './post-form.js';
import { historyPanel } from './history.js';
import { scheduleEditor } from './schedule-editor.js';
import { queuePanel } from './queue.js';
import {
  healthLines, healthNode, filesWaiting, runAndRead, showRun, ownWords, receiptList,
} from './health.js';

const TABS = [
  ['profile', 'Profile'],
  ['settings', 'Schedule & media'],
  ['relays', 'Relays'],
  ['queue', 'Queue'],
  ['post', 'Post'],
  ['history', 'History'],
];

export async function renderBotView(root, botId, tabName) {
  const current = newView();
  const message = messageLine();
  let bot;
  try {
    bot = await api('GET', `/api/bots/${botId}`);
  } catch (e) {
    if (!current()) return;
    clear(root,
      el('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' }, el('a', { href: '#/' }, '← All bots')),
      message.node);
    message.error(e.status === 404 ? 'This bot does not exist or is not yours.' : `Could not load the bot: ${e.message}`);
    return;
  }
  if (!current()) return;
  // The bot as last read; views that show part of it subscribe to changes
  // made elsewhere on the page (the header's Enable, a settings save).
  const listeners = new Set();
  const state = {
    bot,
    current,
    onChange(f) { listeners.add(f); },
    changed() { for (const f of listeners) f(state.bot); },
  };
  document.title = `${bot.display_name || bot.name || `Bot ${bot.id}`} — Orvanta`;

  const head = botHeader(state);
  const tabList = el('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Bot sections' });
  const panel = el('section', { class: 'tab-panel', role: 'tabpanel', tabindex: '0' });
  const tabs = TABS.map(([key, label]) => el('button', {
    type: 'button', role: 'tab', id: `tab-${key}`, 'aria-controls': 'bot-tab-panel', dataset: { tab: key },
    onclick: () => { location.hash = `#/bot/${botId}/${key}`; },
  }, label));
  panel.id = 'bot-tab-panel';
  tabList.append(...tabs);
  // Arrow keys move between tabs; Home and End jump to the ends.
  tabList.addEventListener('keydown', (e) => {
    const i = tabs.indexOf(document.activeElement);
    if (i < 0) return;
    let j = null;
    if (e.key === 'ArrowRight') j = (i + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') j = (i - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') j = 0;
    else if (e.key === 'End') j = tabs.length - 1;
    if (j === null) return;
    e.preventDefault();
    tabs[j].focus();
    tabs[j].click();
  });
  const currentTab = TABS.some(([k]) => k === tabName) ? tabName : 'profile';
  for (const t of tabs) {
    const selected = t.dataset.tab === currentTab;
    t.setAttribute('aria-selected', String(selected));
    t.tabIndex = selected ? 0 : -1;
  }
  panel.setAttribute('aria-labelledby', `tab-${currentTab}`);

  clear(root,
    el('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' }, el('a', { href: '#/' }, '← All bots')),
    takeFlash(),
    head.node,
    tabList,
    panel);
  const builders = {
    profile: profileTab, settings: settingsTab, relays: relaysTab,
    post: (s) => postForm(s.bot), history: (s, refresh) => historyPanel(s.bot, refresh), queue: (s) => queuePanel(s.bot),
  };
  panel.append(builders[currentTab](state, head.refresh));
  if (document.activeElement === document.body || !root.contains(document.activeElement)) {
    const active = tabs.find((t) => t.dataset.tab === currentTab);
    if (location.hash.split('/').length > 3) active.focus();
  }
}

function botHeader(state) {
  const bot = state.bot;
  const npub = npubEncode(bot.pubkey);
  const message = messageLine();
  const title = el('h1', {}, bot.display_name || bot.name || `Bot ${bot.id}`);
  const badgeSlot = el('span', {}, enabledBadge(Boolean(bot.post_config && bot.post_config.enabled)));
  const toggle = el('button', { type: 'button', id: 'toggle-enabled' });
  const lastRun = el('p', { class: 'last-run muted' });
  const setToggle = () => {
    const on = Boolean(state.bot.post_config && state.bot.post_config.enabled);
    toggle.textContent = on ? 'Disable' : 'Enable';
    toggle.className = on ? '' : 'primary';
    toggle.setAttribute('aria-describedby', 'toggle-hint');
    clear(badgeSlot, enabledBadge(on));
  };
  setToggle();
  const health = el('div', { class: 'health-slot' });
  let statusTimer = 0;
  // The status line and the health line, read again after every change;
  // once the next post is due it is read again, so that it never shows a
  // time gone by.
  const refreshStatus = async () => {
    clearTimeout(statusTimer);
    const [s, post] = await Promise.all([optional(`/api/stats/${bot.id}`), latestPost(bot.id)]);
    const n = await filesWaiting(bot.id, s);
    if (!state.current()) return;
    const on = Boolean(state.bot.post_config && state.bot.post_config.enabled);
    const next = on && s && s.next_run_at ? s.next_run_at : null;
    clear(lastRun,
      next ? ['Next post ', timeElement(next), ' · '] : on ? 'Posting on schedule · ' : 'Not scheduled · ',
      n === null ? 'files waiting unknown' : `${n} file${n === 1 ? '' : 's'} waiting`);
    clear(health, healthNode(healthLines(state.bot, post, n)));
    const due = next ? new Date(next).getTime() - Date.now() : NaN;
    if (due >= 0 && due < 86400000) statusTimer = setTimeout(() => { refreshStatus().catch(() => {}); }, due + 3000);
  };
  const refresh = async () => {
    try {
      state.bot = await api('GET', `/api/bots/${bot.id}`);
      setToggle();
      clear(title, state.bot.display_name || state.bot.name || `Bot ${bot.id}`);
      state.changed();
    } catch {
      // The header keeps what it showed; the action's own message says what failed.
    }
    await refreshStatus().catch(() => {});
  };
  toggle.addEventListener('click', async () => {
    message.clear();
    const on = Boolean(state.bot.post_config && state.bot.post_config.enabled);
    try {
      const answer = await whileBusy(toggle, on ? 'Disabling…' : 'Enabling…',
        () => api('POST', `/api/bots/${bot.id}/${on ? 'disable' : 'enable'}`));
      await refresh();
      message.ok(answer && answer.message ? `${answer.message}.` : on ? 'Bot disabled.' : 'Bot enabled.');
    } catch (e) {
      message.error(`${on ? 'Disabling' : 'Enabling'} failed: ${e.message}`);
    }
  });
  const run = el('button', { type: 'button', id: 'run-now' }, 'Run now');
  const afterRun = () => { refreshStatus().catch(() => {}); };
  run.addEventListener('click', async () => {
    message.clear();
    message.info('Posting now: the request lasts a whole posting run (upload and publish)…');
    try {
      const post = await whileBusy(run, 'Running…', () => runAndRead(bot.id));
      showRun(message, post, bot.id, afterRun);
    } catch (e) {
      message.error(`The run failed: ${e.message}`);
    }
    afterRun();
  });
  const del = el('button', { type: 'button', class: 'danger', id: 'delete-bot' }, 'Delete');
  del.addEventListener('click', async () => {
    message.clear();
    const name = state.bot.display_name || state.bot.name || `Bot ${bot.id}`;
    const yes = await confirmDialog({
      title: `Delete ${name}?`,
      text: 'Its settings, relays, post history, content and archive files and its private key are removed from the server. This cannot be undone.',
      confirm: 'Delete bot',
      danger: true,
    });
    if (!yes) return;
    try {
      await whileBusy(del, 'Deleting…', () => api('DELETE', `/api/bots/${bot.id}`));
      flashNext(`Bot “${name}” deleted.`);
      location.hash = '#/';
    } catch (e) {
      message.error(`The bot was not deleted: ${e.message}`);
    }
  });
  refreshStatus().catch(() => {});
  // Files uploaded or deleted in another tab (the content page) show when
  // the owner comes back to this one.
  const onVisible = () => {
    if (!state.current()) document.removeEventListener('visibilitychange', onVisible);
    else if (document.visibilityState === 'visible') refreshStatus().catch(() => {});
  };
  document.addEventListener('visibilitychange', onVisible);
  const node = el('div', { class: 'bot-head' },
    el('div', { class: 'bot-title' },
      title, badgeSlot),
    el('p', { class: 'npub-line' },
      el('code', { class: 'npub full', id: 'bot-npub' }, npub),
      el('button', {
        type: 'button', class: 'ghost small', 'aria-label': 'Copy the npub',
        onclick: async (e) => {
          try {
            await navigator.clipboard.writeText(npub);
            e.target.textContent = 'Copied';
          } catch {
            e.target.textContent = 'Select and copy';
          }
        },
      }, 'Copy')),
    lastRun,
    health,
    el('div', { class: 'toolbar' },
      toggle, run,
      el('a', { class: 'button', href: `/content.html?bot=${bot.id}`, id: 'open-content' }, 'Content files'),
      del),
    el('p', { class: 'hint', id: 'toggle-hint' }, 'Enabled bots post on their schedule. Run now posts one file at once.'),
    message.node);
  return { node, refresh };
}

function field(label, input, hint) {
  const id = input.id || nextId('f');
  input.id = id;
  const hintId = hint ? `${id}-hint` : null;
  if (hintId) input.setAttribute('aria-describedby', hintId);
  return el('div', { class: 'field' },
    el('label', { for: id }, label), input, hint ? el('p', { class: 'hint', id: hintId }, hint) : null);
}

const PROFILE_FIELDS = [
  ['name', 'Name', 'text', 'The short name clients show with an @.'],
  ['display_name', 'Display name', 'text', ''],
  ['bio', 'About', 'textarea', ''],
  ['profile_picture', 'Picture URL', 'url', 'A square image, https://…'],
  ['banner', 'Banner URL', 'url', 'A wide image, https://…'],
  ['nip05', 'NIP-05 address', 'text', 'name@example.com, verified by your domain.'],
  ['zap_address', 'Lightning address', 'text', 'Where zaps go, for instance name@wallet.example.'],
  ['website', 'Website', 'url', 'A web page about the bot, https://… (optional).'],
];

// Unsaved profile edits by bot, kept while the owner looks at other tabs.
const profileDrafts = new Map();
// name@domain, the local part in the letters NIP-05 allows.
const NIP05 = /^[a-z0-9._-]+@[a-z0-9-]+(\.[a-z0-9-]+)+$/i;

function profileTab(state, refreshHeader) {
  const bot = state.bot;
  const message = messageLine();
  const publishMessage = messageLine();
  const publishReceipts = el('div', { class: 'publish-receipts', id: 'publish-receipts' });
  const inputs = {};
  const fields = PROFILE_FIELDS.map(([key, label, type, hint]) => {
    const input = type === 'textarea'
      ? el('textarea', { id: `profile-${key}`, name: key, rows: 3 })
      : el('input', { id: `profile-${key}`, name: key, type, autocomplete: 'off', spellcheck: type === 'text' ? 'true' : 'false' });
    const draft = profileDrafts.get(bot.id);
    input.value = draft && key in draft ? draft[key] : bot[key] || '';
    input.addEventListener('input', () => {
      const kept = profileDrafts.get(bot.id) || {};
      kept[key] = input.value;
      profileDrafts.set(bot.id, kept);
    });
    inputs[key] = input;
    const node = field(label, input, hint);
    if (type === 'textarea') node.classList.add('wide');
    return node;
  });
  const save = el('button', { type: 'submit', class: 'primary' }, 'Save profile');
  const publish = el('button', { type: 'button', id: 'publish-profile' }, 'Publish profile to relays');
  const draftNote = el('p', { class: 'message info', id: 'profile-draft', hidden: !profileDrafts.has(bot.id) },
    'These are your unsaved changes from before: save the profile to keep them.',
    ' ', el('button', {
      type: 'button', class: 'small ghost',
      onclick: () => {
        profileDrafts.delete(bot.id);
        for (const [key] of PROFILE_FIELDS) inputs[key].value = state.bot[key] || '';
        draftNote.hidden = true;
      },
    }, 'Discard them'));
  const form = el('form', { class: 'form', 'aria-label': 'Profile' },
    draftNote,
    el('div', { class: 'grid-2' }, fields),
    message.node,
    el('div', { class: 'actions' }, save));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    message.clear();
    const body = {};
    for (const [key] of PROFILE_FIELDS) body[key] = inputs[key].value.trim();
    if (body.nip05 && !NIP05.test(body.nip05)) {
      message.error('The NIP-05 address must be name@domain, for instance bot@example.com.');
      inputs.nip05.focus();
      return;
    }
    // The profile route rewrites the whole profile and leaves the failure
    // messages as they are when the body does not name them.
    try {
      state.bot = await whileBusy(save, 'Saving…', () => api('PUT', `/api/bots/${bot.id}`, body));
      profileDrafts.delete(bot.id);
      draftNote.hidden = true;
      message.ok('Profile saved. Publish it so that Nostr clients show the change.');
      refreshHeader();
    } catch (err) {
      message.error(`The profile was not saved: ${err.message}`);
    }
  });
  publish.addEventListener('click', async () => {
    publishMessage.clear();
    try {
      const answer = await whileBusy(publish, 'Publishing…', () => api('POST', `/api/bots/${bot.id}/profile/publish?receipts=true`));
      const receipts = list(answer && answer.relays);
      const refused = receipts.filter((r) => !r.accepted);
      const text = answer && answer.message ? `${answer.message}.` : 'Profile published.';
      if (refused.length) publishMessage.info(`${text} ${refused.length} of ${receipts.length} relays refused it.`);
      else publishMessage.ok(text);
      clear(publishReceipts, receiptList(receipts));
    } catch (err) {
      publishMessage.error(`The profile was not published: ${err.message}`);
    }
  });
  return el('div', {},
    el('h2', { class: 'visually-hidden' }, 'Profile'),
    form,
    el('div', { class: 'panel subtle' },
      el('h3', {}, 'Publish'),
      el('p', { class: 'muted' }, 'Sends the saved profile (a kind 0 event), with the bot\'s relay list and Blossom server, to the bot\'s write relays.'),
      publish, publishMessage.node, publishReceipts));
}


function select(id, options, value) {
  const node = el('select', { id }, options.map(([v, label]) => el('option', { value: v }, label)));
  node.value = value;
  if (node.value !== value) {
    node.append(el('option', { value }, value));
    node.value = value;
  }
  return node;
}

// The mirror servers of a bot's media: one URL per line; Blossom servers
// that keep a copy of every upload (at most five).
function mirrorsField(list) {
  const input = el('textarea', {
    id: 'settings-mirrors', rows: 3, spellcheck: 'false', placeholder: 'https://mirror.example.com',
  });
  const set = (urls) => { input.value = (urls || []).join('\n'); };
  set(list);
  const node = field('Mirror servers', input, 'One Blossom server URL per line, at most five. Each keeps a copy of every upload; posts name the copies as fallbacks.');
  node.classList.add('wide');
  const values = () => input.value.split('\n').map((line) => line.trim()).filter(Boolean);
  // Why the list cannot be saved, or '' when it can.
  const problem = () => {
    const urls = values();
    if (urls.length > 5) return 'At most five mirror servers.';
    if (urls.some((u) => !/^https?:\/\/\S+$/i.test(u))) return 'Each mirror server URL must start with https:// or http://.';
    return '';
  };
  return { node, input, values, set, problem };
}

function settingsTab(state, refreshHeader) {
  const pc = state.bot.post_config || { hashtags: '[]', interval_minutes: 60, post_template: '', enabled: false };
  const mc = state.bot.media_config || { primary_service: 'nip94', fallback_service: 'blossom', nip94_server_url: '', blossom_server_url: '' };
  const message = messageLine();
  const enabled = el('input', { type: 'checkbox', id: 'settings-enabled', class: 'switch' });
  enabled.checked = Boolean(pc.enabled);
  // The box follows the header's Enable and Disable until the owner changes
  // it here; a save sends it only then.
  let enabledTouched = false;
  enabled.addEventListener('change', () => { enabledTouched = true; });
  state.onChange((bot) => {
    if (!enabledTouched) enabled.checked = Boolean(bot.post_config && bot.post_config.enabled);
  });
  const notify = el('input', { type: 'checkbox', id: 'settings-notify', class: 'switch', 'aria-describedby': 'settings-notify-hint' });
  notify.checked = Boolean(state.bot.notify_failures);
  const schedule = scheduleEditor(pc, state.bot.id);
  const chips = hashtagChips('Hashtags', parseHashtags(pc.hashtags));
  chips.input.id = 'settings-hashtags';
  chips.node.querySelector('label').setAttribute('for', 'settings-hashtags');
  const postKind = select('settings-post-kind', [['1', 'Note with the picture (kind 1)'], ['20', 'Picture post (kind 20)']],
    String(pc.post_kind || 1));
  const services = [['nip94', 'NIP-96 file server'], ['blossom', 'Blossom server']];
  const primary = select('settings-primary', services, mc.primary_service || 'nip94');
  const fallback = select('settings-fallback', [['', 'None'], ...services], mc.fallback_service || '');
  const nip94 = el('input', { type: 'url', id: 'settings-nip94', placeholder: 'https://files.example.com', spellcheck: 'false' });
  nip94.value = mc.nip94_server_url || '';
  const blossom = el('input', { type: 'url', id: 'settings-blossom', placeholder: 'https://blossom.example.com', spellcheck: 'false' });
  blossom.value = mc.blossom_server_url || '';
  const mirrors = mirrorsField(mc.blossom_mirrors);
  const save = el('button', { type: 'submit', class: 'primary' }, 'Save settings');
  const form = el('form', { class: 'form', 'aria-label': 'Schedule and media settings', novalidate: true },
    el('fieldset', {},
      el('legend', {}, 'Posting'),
      el('div', { class: 'field inline' }, enabled,
        el('label', { for: 'settings-enabled' }, 'Post on schedule')),
      schedule.node,
      el('div', { class: 'field' },
        el('div', { class: 'field inline' }, notify,
          el('label', { for: 'settings-notify' }, 'Message me when a post fails')),
        el('p', { class: 'hint', id: 'settings-notify-hint' }, 'A direct message from the bot to your Nostr account, at most one an hour, and one when it posts again.')),
      field('Images are posted as', postKind, 'Picture posts show in picture-first clients. Videos and other files are posted as before.'),
      chips.node),
    el('fieldset', {},
      el('legend', {}, 'Media servers'),
      el('div', { class: 'grid-2' },
        field('Primary service', primary),
        field('Fallback service', fallback, 'Tried once when the primary upload fails.'),
        field('NIP-96 server URL', nip94),
        field('Blossom server URL', blossom),
        mirrors.node)),
    message.node,
    el('div', { class: 'actions' }, save));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    message.clear();
    const problem = schedule.problem();
    if (problem) {
      message.error(problem[0]);
      problem[1].focus();
      return;
    }
    const minutes = schedule.intervalMinutes();
    for (const [input, name] of [[nip94, 'NIP-96'], [blossom, 'Blossom']]) {
      if (input.value.trim() && !/^https?:\/\/\S+$/.test(input.value.trim())) {
        message.error(`The ${name} server URL must start with https:// or http://.`);
        input.focus();
        return;
      }
    }
    if (mirrors.problem()) {
      message.error(mirrors.problem());
      mirrors.input.focus();
      return;
    }
    let enabledNow = enabled.checked;
    if (!enabledTouched) {
      // Left alone here: keep what the bot is now, whatever changed it.
      try {
        const fresh = await api('GET', `/api/bots/${state.bot.id}/config`);
        enabledNow = Boolean(fresh && fresh.post_config && fresh.post_config.enabled);
      } catch {
        enabledNow = Boolean(state.bot.post_config && state.bot.post_config.enabled);
      }
    }
    const body = {
      post_config: {
        hashtags: JSON.stringify(chips.values()),
        interval_minutes: minutes,
        post_template: pc.post_template || '',
        enabled: enabledNow,
        post_kind: Number(postKind.value),
        ...schedule.members(),
      },
      media_config: {
        primary_service: primary.value,
        fallback_service: fallback.value,
        nip94_server_url: nip94.value.trim(),
        blossom_server_url: blossom.value.trim(),
        blossom_mirrors: mirrors.values(),
      },
    };
    try {
      const answer = await whileBusy(save, 'Saving…', () => api('PUT', `/api/bots/${state.bot.id}/config`, body));
      if (answer && answer.post_config) {
        state.bot.post_config = answer.post_config;
        chips.set(parseHashtags(answer.post_config.hashtags));
        enabled.checked = Boolean(answer.post_config.enabled);
        postKind.value = String(answer.post_config.post_kind || 1);
      }
      if (answer && answer.media_config) {
        state.bot.media_config = answer.media_config;
        mirrors.set(answer.media_config.blossom_mirrors);
      }
      enabledTouched = false;
      const notifyNote = await saveNotify(state, notify.checked);
      const timed = Boolean(body.post_config.schedule);
      message.ok((!enabled.checked ? 'Settings saved. The bot does not post on schedule.'
        : timed ? 'Settings saved. The bot posts at the times below.' : `Settings saved. The bot posts ${formatInterval(minutes)}.`)
        + notifyNote);
      schedule.saved(answer && answer.post_config).catch(() => {});
      refreshHeader();
    } catch (err) {
      message.error(`The settings were not saved: ${err.message}`);
    }
  });
  return el('div', {}, el('h2', { class: 'visually-hidden' }, 'Schedule and media'), form, checkPanel(state));
}

// The failure messages are a bot setting of the profile route; sent only
// when the switch moved. Returns a note for the save message.
async function saveNotify(state, wanted) {
  if (wanted === Boolean(state.bot.notify_failures)) return '';
  const body = { notify_failures: wanted };
  for (const [key] of PROFILE_FIELDS) body[key] = state.bot[key] || '';
  try {
    const bot = await api('PUT', `/api/bots/${state.bot.id}`, body);
    state.bot = { ...state.bot, ...bot, notify_failures: Boolean(bot && bot.notify_failures) };
    if (state.bot.notify_failures !== wanted) return ' This server does not send failure messages.';
    return wanted ? ' You get a message when a post fails.' : ' No more messages about failed posts.';
  } catch (e) {
    return ` The message setting was not saved: ${e.message}`;
  }
}

// Asks the server to reach the bot's relays and media servers as a post
// would, and shows what each answered. The check takes up to 10 s.
function checkPanel(state) {
  const CHECK_SECONDS = 10;
  const message = messageLine();
  const button = el('button', { type: 'button', id: 'check-bot' }, 'Check relays and media servers');
  const progress = el('div', { class: 'check-progress', hidden: true },
    el('progress', { 'aria-label': 'Checking' }),
    el('span', { class: 'muted small', 'aria-live': 'off' }));
  const results = el('div', { class: 'check-results', 'aria-live': 'polite' });
  const row = (what, address, r, extra) => el('li', { class: r.ok ? 'ok' : 'bad', dataset: { url: address || '' } },
    el('span', { class: 'receipt-mark', 'aria-hidden': 'true' }, r.ok ? '✓' : '✗'),
    el('span', { class: 'visually-hidden' }, r.ok ? 'answered: ' : 'failed: '),
    el('strong', {}, what), ' ',
    address ? el('span', { class: 'receipt-url' }, address) : null,
    el('span', { class: 'muted check-answer' }, ` — ${[r.ok ? 'ok' : ownWords(r.error) || 'no answer', r.status ? `status ${r.status}` : '', ...extra].filter(Boolean).join(', ')}`));
  button.addEventListener('click', async () => {
    message.clear();
    results.replaceChildren();
    const started = Date.now();
    const count = progress.querySelector('span');
    const tick = () => { count.textContent = `Connecting… ${Math.floor((Date.now() - started) / 1000)} s (at most ${CHECK_SECONDS} s)`; };
    tick();
    const ticker = setInterval(tick, 500);
    progress.hidden = false;
    try {
      const answer = await whileBusy(button, 'Checking…', () => api('POST', `/api/bots/${state.bot.id}/check`));
      const relays = list(answer && answer.relays);
      const servers = list(answer && answer.media_servers);
      const bad = [...relays, ...servers].filter((r) => !r.ok).length;
      clear(results,
        el('h4', {}, 'Relays'),
        relays.length ? el('ul', { class: 'receipts check-list', id: 'check-relays' }, relays.map((r) => row(
          [r.read ? 'read' : '', r.write ? 'write' : ''].filter(Boolean).join(' and ') || 'relay', r.url, r, []))) : el('p', { class: 'muted' }, 'The bot has no relays.'),
        el('h4', {}, 'Media servers'),
        servers.length ? el('ul', { class: 'receipts check-list', id: 'check-servers' }, servers.map((r) => row(
          `${r.role || ''} ${serviceName(r.service)}`.trim(), r.url, r, [r.ms !== undefined ? `${r.ms} ms` : '']))) : el('p', { class: 'muted' }, 'No media server is set.'));
      if (bad === 0) message.ok('Everything answered.');
      else message.error(`${bad} of ${relays.length + servers.length} did not answer as they should: see below.`);
    } catch (e) {
      message.error(`The check failed: ${e.message}`);
    } finally {
      clearInterval(ticker);
      progress.hidden = true;
    }
  });
  return el('div', { class: 'panel subtle check-panel' },
    el('h3', {}, 'Check'),
    el('p', { class: 'muted' }, 'Connects to each relay and asks each media server as a post would, with the saved settings. Nothing is uploaded or published.'),
    button, progress, message.node, results);
}

function relaysTab(state) {
  const message = messageLine();
  const rows = el('ul', { class: 'relay-rows', 'aria-label': 'Relays' });
  const addRow = (relay = { url: '', read: true, write: true }, focus = false) => {
    const url = el('input', { type: 'url', class: 'relay-url', placeholder: 'wss://relay.example.com', spellcheck: 'false', 'aria-label': 'Relay URL' });
    url.value = relay.url;
    const read = el('input', { type: 'checkbox', class: 'relay-read' });
    read.checked = Boolean(relay.read);
    const write = el('input', { type: 'checkbox', class: 'relay-write' });
    write.checked = Boolean(relay.write);
    const row = el('li', { class: 'relay-row' },
      url,
      el('label', { class: 'check' }, read, ' Read'),
      el('label', { class: 'check' }, write, ' Write'),
      el('button', {
        type: 'button', class: 'ghost', 'aria-label': 'Remove this relay',
        onclick: () => {
          const next = row.nextElementSibling || row.previousElementSibling;
          row.remove();
          (next ? next.querySelector('input') : addButton).focus();
        },
      }, 'Remove'));
    const label = () => url.setAttribute('aria-label', `Relay URL${url.value ? ` ${url.value}` : ''}`);
    url.addEventListener('change', label);
    rows.append(row);
    if (focus) url.focus();
  };
  const addButton = el('button', { type: 'button', id: 'add-relay', onclick: () => addRow(undefined, true) }, '+ Add relay');
  const save = el('button', { type: 'submit', class: 'primary' }, 'Save relays');
  const form = el('form', { class: 'form', 'aria-label': 'Relays', novalidate: true },
    el('p', { class: 'muted' }, 'Posts and the profile go to the write relays.'),
    rows,
    el('div', { class: 'actions start' }, addButton),
    message.node,
    el('div', { class: 'actions' }, save));
  const fill = (relays) => {
    rows.replaceChildren();
    for (const r of relays) addRow(r);
    if (relays.length === 0) rows.append(el('li', { class: 'muted empty-row' }, 'No relays: add one so that the bot\'s posts go somewhere.'));
  };
  api('GET', `/api/bots/${state.bot.id}/relays`).then((r) => fill(list(r)))
    .catch((e) => message.error(`Could not load the relays: ${e.message}`));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    message.clear();
    const relays = [];
    const seen = new Set();
    for (const row of rows.querySelectorAll('.relay-row')) {
      const url = row.querySelector('.relay-url');
      const value = url.value.trim();
      if (!value) continue;
      if (!/^wss?:\/\/[^\s/]+/.test(value)) {
        message.error(`“${value}” is not a relay address: it must start with wss:// or ws://.`);
        url.focus();
        return;
      }
      if (seen.has(value)) {
        message.error(`${value} is listed twice.`);
        url.focus();
        return;
      }
      seen.add(value);
      relays.push({ url: value, read: row.querySelector('.relay-read').checked, write: row.querySelector('.relay-write').checked });
    }
    try {
      const stored = list(await whileBusy(save, 'Saving…', () => api('PUT', `/api/bots/${state.bot.id}/relays`, relays)));
      state.bot.relays = stored;
      fill(stored);
      const writes = stored.filter((r) => r.write).length;
      message.ok(`Relays saved: ${stored.length} relay${stored.length === 1 ? '' : 's'}, ${writes} for writing.`);
    } catch (err) {
      message.error(`The relays were not saved: ${err.message}`);
    }
  });
  return el('div', {}, el('h2', { class: 'visually-hidden' }, 'Relays'), form);
}
