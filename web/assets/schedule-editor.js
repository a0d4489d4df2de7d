// The schedule part of a bot's settings: every N minutes or at given times
// on chosen weekdays in a time zone, the random delay, the order files go
// out in and whether posted files come back. A sentence under the controls
// says what the form means.
//
// Saving sends only what the owner set: a member the stored settings lack
// and the owner left alone stays out of the request, so a bot whose owner
// never touches these controls saves exactly what it saved before.

import { optional } from './page.js';
import { el, nextId } from './ui.js';
import {
  WEEKDAYS, ORDERS, browserZone, timeZones, isZone, isTime, normalTimes, normalDays, describe, shortLocal,
} from './schedule.js';

const MAX_TIMES = 24;
const MAX_JITTER = 30;

export function scheduleEditor(pc, botId) {
  const stored = pc.schedule && typeof pc.schedule === 'object' ? pc.schedule : null;
  const touched = new Set();
  const touch = (member) => () => { touched.add(member); update(); };

  // Mode.
  const group = nextId('mode');
  const byInterval = el('input', { type: 'radio', name: group, id: 'schedule-mode-interval', value: 'interval', checked: !stored });
  const byTimes = el('input', { type: 'radio', name: group, id: 'schedule-mode-times', value: 'times', checked: Boolean(stored) });

  // Every N minutes.
  const interval = el('input', {
    type: 'number', id: 'settings-interval', min: 1, max: 60, step: 1, inputmode: 'numeric', required: true,
    'aria-describedby': 'settings-interval-hint',
  });
  interval.value = pc.interval_minutes;
  const intervalBox = el('div', { class: 'field' },
    el('label', { for: 'settings-interval' }, 'Interval in minutes'),
    interval,
    el('p', { class: 'hint', id: 'settings-interval-hint' },
      'From 1 to 60. Posts go out at fixed minutes of every hour: 15 posts at :00, :15, :30 and :45; 60 posts once an hour.'));

  // At these times.
  const timeRows = el('ul', { class: 'time-rows', 'aria-labelledby': 'schedule-times-label' });
  const addTime = el('button', { type: 'button', id: 'add-time' }, '+ Add time');
  const renumber = () => {
    const rows = [...timeRows.querySelectorAll('.time-row')];
    rows.forEach((row, i) => {
      const input = row.querySelector('input');
      input.setAttribute('aria-label', `Posting time ${i + 1}`);
      row.querySelector('button').setAttribute('aria-label', `Remove the time ${input.value || i + 1}`);
    });
    addTime.disabled = rows.length >= MAX_TIMES;
  };
  const addTimeRow = (value, focus = false) => {
    const input = el('input', { type: 'time', class: 'time-input', step: 60, required: true });
    input.value = value;
    const remove = el('button', { type: 'button', class: 'ghost small' }, 'Remove');
    const row = el('li', { class: 'time-row' }, input, remove);
    input.addEventListener('input', () => { renumber(); touch('schedule')(); });
    remove.addEventListener('click', () => {
      const next = row.nextElementSibling || row.previousElementSibling;
      row.remove();
      renumber();
      touch('schedule')();
      (next ? next.querySelector('input') : addTime).focus();
    });
    timeRows.append(row);
    renumber();
    if (focus) input.focus();
  };
  addTime.addEventListener('click', () => {
    const last = [...timeRows.querySelectorAll('input')].map((i) => i.value).filter(isTime).sort().at(-1);
    // One hour after the latest time, or nine in the morning.
    const [h, m] = (last || '08:00').split(':').map(Number);
    addTimeRow(`${String((h + 1) % 24).padStart(2, '0')}:${String(m).padStart(2, '0')}`, true);
    touch('schedule')();
  });
  for (const t of stored && Array.isArray(stored.times) && stored.times.length ? stored.times : ['09:00']) addTimeRow(t);

  const storedDays = stored && Array.isArray(stored.days) ? stored.days : [];
  const dayBoxes = WEEKDAYS.map((name, i) => {
    const box = el('input', { type: 'checkbox', class: 'day-check', value: String(i + 1), checked: storedDays.includes(i + 1) });
    box.addEventListener('change', touch('schedule'));
    return box;
  });
  const days = el('fieldset', { class: 'choices row days', 'aria-describedby': 'schedule-days-hint' },
    el('legend', {}, 'Days'),
    dayBoxes.map((box, i) => el('label', { class: 'day-chip' }, box, WEEKDAYS[i])),
    el('p', { class: 'hint', id: 'schedule-days-hint' }, 'None chosen: every day.'));

  const zoneList = el('datalist', { id: nextId('zones') }, timeZones().map((z) => el('option', { value: z })));
  const zone = el('input', {
    type: 'text', id: 'schedule-timezone', list: zoneList.id, autocomplete: 'off', spellcheck: 'false',
    'aria-describedby': 'schedule-timezone-hint',
  });
  zone.value = stored && stored.timezone ? stored.timezone : browserZone();
  zone.addEventListener('input', touch('schedule'));
  const timesBox = el('div', { class: 'times-box' },
    el('div', { class: 'field' },
      el('span', { class: 'field-label', id: 'schedule-times-label' }, 'Posting times'),
      timeRows,
      el('div', { class: 'actions start' }, addTime)),
    days,
    el('div', { class: 'field' },
      el('label', { for: 'schedule-timezone' }, 'Time zone'),
      zone,
      zoneList,
      el('p', { class: 'hint', id: 'schedule-timezone-hint' }, 'Type to search, for instance “Berlin” or “New_York”. The times are read in this zone, daylight saving included.')));

  // What every schedule has.
  const jitter = el('input', {
    type: 'number', id: 'schedule-jitter', min: 0, max: MAX_JITTER, step: 1, inputmode: 'numeric',
    'aria-describedby': 'schedule-jitter-hint',
  });
  jitter.value = String(pc.jitter_minutes ?? 0);
  jitter.addEventListener('input', touch('jitter_minutes'));
  const order = el('select', { id: 'schedule-order', 'aria-describedby': 'schedule-order-hint' },
    ORDERS.map(([v, label]) => el('option', { value: v }, label)));
  order.value = ORDERS.some(([v]) => v === pc.order) ? pc.order : 'random';
  order.addEventListener('change', touch('order'));
  const recycle = el('input', { type: 'checkbox', id: 'schedule-recycle', checked: Boolean(pc.recycle) });
  recycle.addEventListener('change', touch('recycle'));

  const sentence = el('p', { class: 'schedule-sentence', id: 'schedule-sentence', 'aria-live': 'polite' });

  const form = () => ({
    mode: byTimes.checked ? 'times' : 'interval',
    interval: Number(interval.value),
    times: [...timeRows.querySelectorAll('input')].map((i) => i.value),
    days: dayBoxes.filter((b) => b.checked).map((b) => Number(b.value)),
    timezone: zone.value.trim(),
    jitter: Number(jitter.value),
    order: order.value,
    recycle: recycle.checked,
  });
  function update(next = null) {
    const f = form();
    intervalBox.hidden = f.mode !== 'interval';
    timesBox.hidden = f.mode !== 'times';
    sentence.textContent = describe(f, { next });
  }
  for (const radio of [byInterval, byTimes]) radio.addEventListener('change', touch('schedule'));
  interval.addEventListener('input', () => update());
  update();

  const node = el('fieldset', { class: 'schedule-editor' },
    el('legend', {}, 'Schedule'),
    el('fieldset', { class: 'choices row' },
      el('legend', {}, 'Posts go out'),
      el('label', { class: 'choice' }, byInterval, ' Every N minutes'),
      el('label', { class: 'choice' }, byTimes, ' At these times')),
    intervalBox,
    timesBox,
    el('div', { class: 'grid-2' },
      el('div', { class: 'field' },
        el('label', { for: 'schedule-jitter' }, 'Random delay in minutes'),
        jitter,
        el('p', { class: 'hint', id: 'schedule-jitter-hint' }, 'From 0 to 30: each post waits a random number of whole minutes up to this, so it does not land on the minute with every other bot.')),
      el('div', { class: 'field' },
        el('label', { for: 'schedule-order' }, 'Order'),
        order,
        el('p', { class: 'hint', id: 'schedule-order-hint' }, 'Which waiting file goes next: any, the oldest upload, or the first by name.'))),
    el('div', { class: 'field inline' }, recycle,
      el('label', { for: 'schedule-recycle' }, 'When the folder is empty, post the file archived longest ago again')),
    sentence);

  return {
    node,
    interval,
    // An error text and the control to focus, or null when the form is good.
    problem() {
      const f = form();
      if (f.mode === 'interval') {
        if (!Number.isInteger(f.interval) || f.interval < 1 || f.interval > 60) {
          return ['The interval must be a whole number of minutes from 1 to 60.', interval];
        }
      } else {
        const inputs = [...timeRows.querySelectorAll('input')];
        const bad = inputs.find((i) => !isTime(i.value));
        if (inputs.length === 0) return ['Add at least one posting time.', addTime];
        if (bad) return ['Each posting time needs hours and minutes (HH:MM).', bad];
        if (!isZone(f.timezone)) return [`“${f.timezone}” is not a time zone: pick one from the list.`, zone];
      }
      if (!Number.isInteger(f.jitter) || f.jitter < 0 || f.jitter > MAX_JITTER) {
        return [`The random delay must be a whole number of minutes from 0 to ${MAX_JITTER}.`, jitter];
      }
      return null;
    },
    // The members of post_config this editor answers for, besides
    // interval_minutes.
    members() {
      const f = form();
      const out = {};
      const keep = (key, value) => {
        if (touched.has(key)) out[key] = value;
        else if (Object.hasOwn(pc, key)) out[key] = pc[key];
      };
      keep('schedule', f.mode === 'times'
        ? { times: normalTimes(f.times), days: normalDays(f.days), timezone: f.timezone }
        : null);
      keep('jitter_minutes', f.jitter);
      keep('order', f.order);
      keep('recycle', f.recycle);
      return out;
    },
    intervalMinutes() {
      return Number(interval.value);
    },
    // After a save: the stored settings become the base, and the sentence
    // takes the next firing from the server.
    async saved(storedConfig) {
      if (storedConfig) {
        for (const key of Object.keys(pc)) delete pc[key];
        Object.assign(pc, storedConfig);
      }
      touched.clear();
      // The times as stored: sorted, each once.
      if (pc.schedule && Array.isArray(pc.schedule.times) && pc.schedule.times.length) {
        timeRows.replaceChildren();
        for (const t of pc.schedule.times) addTimeRow(t);
      }
      const f = form();
      const queue = await optional(`/api/bots/${botId}/queue?count=1`);
      const at = queue && Array.isArray(queue.upcoming) && queue.upcoming[0] ? queue.upcoming[0].at : null;
      update(at ? shortLocal(at, f.mode === 'times' ? f.timezone : undefined) : null);
      return sentence.textContent;
    },
    sentence: () => sentence.textContent,
  };
}

// The schedule of a stored post_config in words, for the bot list.
export function describeStored(pc) {
  const s = pc && pc.schedule;
  if (s && typeof s === 'object') {
    return describe({ mode: 'times', times: s.times || [], days: s.days || [], timezone: s.timezone || 'UTC', order: pc.order, recycle: pc.recycle, jitter: pc.jitter_minutes }, { next: '' });
  }
  return null;
}
