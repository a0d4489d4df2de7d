// The owner's console (index page): sign-in, the bot list with what each bot
// did and will do next, bot creation, and the bot view (bot-view.js).
// Views follow the location hash: #/ the list, #/new the creation form,
// #/bot/ID[/tab] one bot.

import { api, session, setSignedOutHandler } from './api.js';
import { signIn, checkSession, SignInError } from './signin.js';
import {
  showOwner, optional, latestPost, list, flashNext, takeFlash, enabledBadge, postSummary, newView,
} from './page.js';
import { npubEncode, shortKey, keyKind } from './nostr.js';
import {
  el, clear, messageLine, whileBusy, timeElement, formatInterval, serviceName, nextId,
} from './ui.js';
import { renderBotView } from './bot-view.js';
import { thumbnail, contentFileUrl } from './thumbs.js';
import { formatFiring, unnamedFiring } from './queue.js';
import { describeStored } from './schedule-editor.js';
import { healthLines, healthNode, filesWaiting } from './health.js';

const signinView = document.getElementById('signin-view');
const appView = document.getElementById('app-view');
const signinMessage = document.getElementById('signin-message');
const signinButton = document.getElementById('sign-in');

function showSignIn(reason) {
  appView.hidden = true;
  appView.replaceChildren();
  signinView.hidden = false;
  showOwner(null);
  if (reason) {
    signinMessage.className = 'message info';
    signinMessage.setAttribute('role', 'status');
    signinMessage.textContent = reason;
    signinMessage.hidden = false;
  }
}

setSignedOutHandler(showSignIn);

signinButton.addEventListener('click', async () => {
  signinMessage.hidden = true;
  try {
    await whileBusy(signinButton, 'Waiting for your signer…', signIn);
  } catch (e) {
    signinMessage.className = 'message error';
    signinMessage.setAttribute('role', 'alert');
    signinMessage.textContent = e instanceof SignInError ? e.message : `Sign-in failed: ${e.message}`;
    signinMessage.hidden = false;
    return;
  }
  const back = session.takeReturn();
  if (back) {
    location.assign(back);
    return;
  }
  enterApp();
  // Focus moves from the sign-in button, now gone, to the page's heading.
  const heading = appView.querySelector('h1');
  if (heading) {
    heading.tabIndex = -1;
    heading.focus();
  }
});

function signOut() {
  session.end();
  location.hash = '#/';
  showSignIn('You are signed out.');
}

function enterApp() {
  signinView.hidden = true;
  appView.hidden = false;
  showOwner(signOut);
  route();
}

window.addEventListener('hashchange', () => {
  if (session.token) route();
});

function route() {
  const hash = location.hash.replace(/^#\/?/, '');
  const parts = hash.split('/').filter(Boolean);
  window.scrollTo(0, 0);
  if (parts[0] === 'new') renderCreate();
  else if (parts[0] === 'bot' && /^\d+$/.test(parts[1] || '')) renderBotView(appView, Number(parts[1]), parts[2] || 'profile');
  else renderList();
}

// --- The bot list -----------------------------------------------------------

async function renderList() {
  const current = newView();
  const message = messageLine();
  const overview = el('section', { class: 'overview', 'aria-label': 'All bots at a glance' });
  const cards = el('ul', { class: 'cards', 'aria-live': 'polite', 'aria-busy': 'true' });
  clear(appView,
    el('div', { class: 'page-head' },
      el('h1', {}, 'Your bots'),
      el('a', { class: 'button primary', href: '#/new', id: 'new-bot' }, '+ New bot')),
    takeFlash(),
    message.node,
    overview,
    cards);
  document.title = 'Your bots — Orvanta';

  optional('/api/stats').then((stats) => { if (stats) renderOverview(overview, stats); })
    .catch(() => {});

  let bots;
  try {
    bots = list(await api('GET', '/api/bots'));
  } catch (e) {
    if (!current()) return;
    cards.removeAttribute('aria-busy');
    message.error(`Could not load your bots: ${e.message}`);
    return;
  }
  if (!current()) return;
  cards.removeAttribute('aria-busy');
  // The coming firings of each bot, once for its card and the week view; a
  // week of them for owners with several bots.
  const several = bots.length > 1;
  const queues = new Map(bots.map((b) => [b.id, optional(`/api/bots/${b.id}/queue?count=${several ? WEEK_FIRINGS : 1}`)]));
  if (bots.length === 0) {
    clear(cards, el('li', { class: 'empty' },
      el('h2', {}, 'No bots yet'),
      el('p', {}, 'A bot is a Nostr account that posts the pictures and videos of its content folder on a schedule.'),
      el('a', { class: 'button primary', href: '#/new' }, 'Create your first bot')));
    return;
  }
  clear(cards, bots.map((b) => botCard(b, queues.get(b.id))));
  if (several) {
    const week = el('section', { class: 'week-view', 'aria-labelledby': 'week-title', hidden: true },
      el('h2', { id: 'week-title' }, 'The coming week'),
      el('p', { class: 'hint' }, 'What your enabled bots post in the next seven days, in your time zone.'));
    appView.append(week);
    renderWeek(week, bots, queues).catch(() => {});
  }
}

const WEEK_FIRINGS = 50;
const dayTitle = new Intl.DateTimeFormat(undefined, { weekday: 'long', day: 'numeric', month: 'long' });
const hourMinute = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

function upcomingOf(queue) {
  return queue && Array.isArray(queue.upcoming) ? queue.upcoming.filter((f) => !Number.isNaN(new Date(f.at).getTime())) : [];
}

// One row per day from today, each with the firings of every enabled bot as
// thumbnails (the bot's initial where the file is chosen when it fires).
async function renderWeek(node, bots, queues) {
  const start = new Date();
  start.setHours(0, 0, 0, 0);
  const days = Array.from({ length: 7 }, (_, i) => {
    const d = new Date(start);
    d.setDate(d.getDate() + i);
    return { start: d, firings: [] };
  });
  const end = new Date(start);
  end.setDate(end.getDate() + 7);
  const crowded = [];
  // Where the listed firings of the busiest bot end: later days may hold
  // more than they show.
  let horizon = end;
  let any = false;
  for (const bot of bots) {
    if (!(bot.post_config && bot.post_config.enabled)) continue;
    const queue = await queues.get(bot.id);
    const upcoming = upcomingOf(queue);
    if (upcoming.length === 0) continue;
    any = true;
    for (const f of upcoming) {
      const at = new Date(f.at);
      if (at >= end) continue;
      const day = days.findLast((d) => d.start <= at);
      const file = typeof f.file === 'string' && f.file ? f.file : null;
      if (day) day.firings.push({ at, iso: f.at, bot, file, order: queue.order });
    }
    const last = new Date(upcoming.at(-1).at);
    if (upcoming.length >= WEEK_FIRINGS && last < end) {
      crowded.push(botName(bot));
      if (last < horizon) horizon = last;
    }
  }
  if (!any) return;
  const rows = el('ol', { class: 'week' }, days.map((d) => {
    d.firings.sort((a, b) => a.at - b.at);
    const titleId = nextId('day');
    const empty = d.start > horizon ? 'More posts than listed: see each bot\'s queue.' : 'Nothing planned.';
    return el('li', { class: 'week-day', 'aria-labelledby': titleId },
      el('h3', { id: titleId }, dayTitle.format(d.start)),
      d.firings.length === 0 ? el('p', { class: 'muted small' }, empty)
        : el('ul', { class: 'week-firings', 'aria-label': `Posts on ${dayTitle.format(d.start)}` }, d.firings.map(weekFiring)));
  }));
  node.append(rows);
  if (crowded.length) {
    node.append(el('p', { class: 'hint' }, `${crowded.join(', ')} post${crowded.length === 1 ? 's' : ''} more often than shown here: the view holds the next ${WEEK_FIRINGS} posts of each bot.`));
  }
  node.hidden = false;
}

function botName(bot) {
  return bot.display_name || bot.name || `Bot ${bot.id}`;
}

function weekFiring(f) {
  const time = hourMinute.format(f.at);
  const what = `${time} ${botName(f.bot)}: ${f.file || unnamedFiring(f.order)}`;
  const idle = !f.file && f.order && f.order !== 'random';
  return el('li', { class: `week-firing${idle ? ' idle' : ''}`, title: what, dataset: { botId: f.bot.id, file: f.file || '' } },
    f.file ? thumbnail(contentFileUrl(f.bot.id, f.file), f.file, { alt: '' }) : el('span', { class: 'qthumb none', 'aria-hidden': 'true' }, avatarInitial(f.bot)),
    el('time', { datetime: f.iso, 'aria-hidden': 'true' }, time),
    el('span', { class: 'visually-hidden' }, what));
}

function avatarInitial(bot) {
  return (bot.display_name || bot.name || '?').trim().charAt(0).toUpperCase() || '?';
}

function renderOverview(node, s) {
  const tile = (label, value, extra) => el('div', { class: `tile ${extra || ''}` },
    el('span', { class: 'tile-value' }, value), el('span', { class: 'tile-label' }, label));
  clear(node,
    tile('bots', s.bots ?? 0),
    tile('enabled', s.enabled_bots ?? 0),
    tile('published in 24 h', s.published_24h ?? 0, 'good'),
    tile('failed in 24 h', s.failed_24h ?? 0, (s.failed_24h ?? 0) > 0 ? 'bad' : ''),
    tile('published in 7 days', s.published_7d ?? 0),
    el('div', { class: 'tile' },
      el('span', { class: 'tile-value small' }, s.last_post_at ? timeElement(s.last_post_at) : 'never'),
      el('span', { class: 'tile-label' }, 'last post')));
}

function avatar(bot, size = 48) {
  const initial = (bot.display_name || bot.name || '?').trim().charAt(0).toUpperCase() || '?';
  if (bot.profile_picture && /^https?:\/\//.test(bot.profile_picture)) {
    return el('img', { class: 'avatar', src: bot.profile_picture, alt: '', width: size, height: size, loading: 'lazy' });
  }
  return el('span', { class: 'avatar letter', 'aria-hidden': 'true' }, initial);
}

function botCard(bot, queue) {
  const pc = bot.post_config || {};
  const mc = bot.media_config || {};
  const npub = npubEncode(bot.pubkey);
  const titleId = nextId('bot-title');
  const facts = el('dl', { class: 'facts' });
  const addFact = (term, ...value) => facts.append(el('div', {}, el('dt', {}, term), el('dd', {}, ...value)));
  addFact('Schedule', describeStored(pc) || formatInterval(pc.interval_minutes));
  addFact('Media', serviceName(mc.primary_service), mc.fallback_service ? ` → ${serviceName(mc.fallback_service)}` : '');
  const next = el('dd', {}, '…');
  const waiting = el('dd', {}, '…');
  const last = el('dd', { class: 'last-post' }, '…');
  facts.append(el('div', {}, el('dt', {}, 'Next post'), next));
  facts.append(el('div', {}, el('dt', {}, 'Files waiting'), waiting));
  facts.append(el('div', { class: 'wide' }, el('dt', {}, 'Last post'), last));
  const warning = el('p', { class: 'message warn', hidden: true });
  const health = el('div', { class: 'health-slot' });
  const card = el('li', { class: 'card bot-card', 'aria-labelledby': titleId, dataset: { botId: bot.id } },
    el('div', { class: 'card-head' },
      avatar(bot),
      el('div', { class: 'card-title' },
        el('h2', { id: titleId }, el('a', { href: `#/bot/${bot.id}` }, bot.display_name || bot.name || `Bot ${bot.id}`)),
        el('code', { class: 'npub', title: npub }, shortKey(npub))),
      enabledBadge(Boolean(pc.enabled))),
    facts,
    health,
    warning,
    el('div', { class: 'card-actions' },
      el('a', { class: 'button', href: `#/bot/${bot.id}/profile` }, 'Manage'),
      el('a', { class: 'button', href: `#/bot/${bot.id}/post` }, 'Post'),
      el('a', { class: 'button', href: `#/bot/${bot.id}/history` }, 'History'),
      el('a', { class: 'button', href: `/content.html?bot=${bot.id}` }, 'Content')));
  fillCardStats(bot, { next, waiting, last, warning, health }, queue).catch(() => {});
  return card;
}

async function fillCardStats(bot, slots, queued) {
  const [stats, post, queue] = await Promise.all([optional(`/api/stats/${bot.id}`), latestPost(bot.id), queued]);
  const pc = bot.post_config || {};
  // Without statistics the folder listing still tells how many files wait.
  const n = await filesWaiting(bot.id, stats);
  clear(slots.health, healthNode(healthLines(bot, post, n)));
  const first = pc.enabled ? upcomingOf(queue)[0] : null;
  if (first) {
    const file = typeof first.file === 'string' && first.file ? first.file : null;
    clear(slots.next, el('span', { class: 'next-post' },
      file ? thumbnail(contentFileUrl(bot.id, file), file, { alt: `Next: ${file}` }) : null,
      el('span', { class: 'next-when' }, timeElement(first.at), el('span', { class: 'muted small' }, formatFiring(first.at)))));
  } else if (stats) clear(slots.next, stats.next_run_at ? timeElement(stats.next_run_at) : 'not scheduled');
  else slots.next.textContent = pc.enabled ? 'scheduled' : 'not scheduled';
  if (n === null) {
    slots.waiting.textContent = 'unknown';
  } else {
    clear(slots.waiting, `${n} file${n === 1 ? '' : 's'}`,
      stats && stats.files_archived ? el('span', { class: 'muted' }, ` · ${stats.files_archived} posted`) : null);
    const timed = pc.schedule && Array.isArray(pc.schedule.times);
    const perDay = timed ? pc.schedule.times.length : pc.interval_minutes > 0 ? 1440 / pc.interval_minutes : 0;
    if (n === 0 && pc.recycle) {
      slots.warning.textContent = 'The content folder is empty: each post brings back the file archived longest ago.';
      slots.warning.hidden = false;
    } else if (n === 0) {
      slots.warning.textContent = 'Upload files on the Content page.';
      slots.warning.hidden = false;
    } else if (pc.enabled && perDay > 0 && n < perDay) {
      slots.warning.textContent = `Only ${n} file${n === 1 ? '' : 's'} left: at ${timed ? 'this schedule' : formatInterval(pc.interval_minutes)} the folder runs out within a day.`;
      slots.warning.hidden = false;
    }
  }
  if (post) clear(slots.last, postSummary(post));
  else if (stats && stats.last_post_at) clear(slots.last, timeElement(stats.last_post_at), ` · ${stats.last_status || ''}`);
  else slots.last.textContent = 'none yet';
}

// --- Creating a bot ---------------------------------------------------------

const KEY_ERROR = /decode|hex|nsec|invalid (private )?key/i;

// What is wrong with a pasted secret key, in the owner's terms; null when it
// looks like one.
function keyProblem(key) {
  const kind = keyKind(key);
  if (kind === 'nsec' || kind === 'hex') return null;
  if (kind === 'npub') return 'This is a public key (npub); paste the secret key (nsec) or leave it empty to generate one';
  if (kind !== 'bad') return `This is a Nostr ${kind} text, not a key; paste the secret key (nsec) or leave it empty to generate one`;
  if (/^nsec1/i.test(key)) return 'This nsec is damaged (its checksum does not match): copy the whole key again.';
  return 'This is not a secret key: paste an nsec1… key or 64 hexadecimal characters.';
}

function renderCreate() {
  newView();
  document.title = 'New bot — Orvanta';
  const message = messageLine();
  const keyField = el('input', {
    id: 'new-key', name: 'key', type: 'password', autocomplete: 'off', spellcheck: 'false',
    'aria-describedby': 'new-key-hint', placeholder: 'nsec1… or 64 hex characters',
  });
  const keyBox = el('div', { class: 'field', hidden: true },
    el('label', { for: 'new-key' }, 'Private key to import'),
    keyField,
    el('p', { class: 'hint', id: 'new-key-hint' }, 'Sent once to your server, which stores it encrypted. It is never shown again and never kept in this browser. Left empty, a new key pair is generated.'));
  const generate = el('input', { type: 'radio', name: 'keysource', id: 'key-generate', value: 'generate', checked: true });
  const importKey = el('input', { type: 'radio', name: 'keysource', id: 'key-import', value: 'import' });
  const onSource = () => {
    keyBox.hidden = !importKey.checked;
    if (!importKey.checked) keyField.value = '';
  };
  generate.addEventListener('change', onSource);
  importKey.addEventListener('change', onSource);
  const submit = el('button', { type: 'submit', class: 'primary' }, 'Create bot');
  const form = el('form', { class: 'form narrow', novalidate: true },
    el('div', { class: 'field' },
      el('label', { for: 'new-name' }, 'Name'),
      el('input', { id: 'new-name', name: 'name', required: true, autocomplete: 'off', placeholder: 'sunsetbot' })),
    el('div', { class: 'field' },
      el('label', { for: 'new-display' }, 'Display name'),
      el('input', { id: 'new-display', name: 'display_name', autocomplete: 'off', placeholder: 'Sunset Bot' })),
    el('div', { class: 'field' },
      el('label', { for: 'new-bio' }, 'About'),
      el('textarea', { id: 'new-bio', name: 'bio', rows: 2, placeholder: 'A sunset every hour.' })),
    el('fieldset', { class: 'choices' },
      el('legend', {}, 'Key pair'),
      el('label', { class: 'choice' }, generate, ' Generate a new key pair on the server'),
      el('label', { class: 'choice' }, importKey, ' Import an existing private key')),
    keyBox,
    message.node,
    el('div', { class: 'actions' }, el('a', { class: 'button ghost', href: '#/' }, 'Cancel'), submit));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    message.clear();
    const name = form.elements.name.value.trim();
    if (!name) {
      message.error('Give the bot a name.');
      form.elements.name.focus();
      return;
    }
    const body = {
      name,
      display_name: form.elements.display_name.value.trim(),
      bio: form.elements.bio.value.trim(),
    };
    if (importKey.checked) {
      const key = keyField.value.trim();
      // An empty field generates a key pair, as the first choice does.
      const problem = key ? keyProblem(key) : null;
      if (problem) {
        message.error(problem);
        keyField.focus();
        return;
      }
      if (key) body.encrypted_privkey = key;
    }
    try {
      const bot = await whileBusy(submit, 'Creating…', () => api('POST', '/api/bots', body));
      keyField.value = '';
      flashNext(`Bot “${bot.name}” created. Its key pair is stored encrypted on your server.`);
      location.hash = `#/bot/${bot.id}/profile`;
    } catch (err) {
      // A key the server could not read: our words first, its own as a detail.
      if (body.encrypted_privkey && KEY_ERROR.test(err.message)) {
        message.error(el('span', {}, 'The bot was not created: the server could not read the key. Paste the secret key (nsec) again, or generate one.',
          el('details', { class: 'detail' }, el('summary', {}, 'Details'), err.message)));
      } else {
        message.error(`The bot was not created: ${err.message}`);
      }
    } finally {
      delete body.encrypted_privkey;
    }
  });
  clear(appView,
    el('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' }, el('a', { href: '#/' }, '← All bots')),
    el('h1', {}, 'New bot'),
    form);
  form.elements.name.focus();
}

// --- Start ------------------------------------------------------------------

(async () => {
  if (await checkSession()) enterApp();
  else showSignIn(session.token ? 'Your session has ended. Please sign in again.' : '');
})();
