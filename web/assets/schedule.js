// A bot's posting schedule in words and in time: the sentence the settings
// show ("Posts at 09:00 and 18:30 on weekdays, Berlin time; next: Tue 09:00"),
// the next firing as the form describes it, and the time zones to choose
// from. Pure functions of the form's values; the queue route has the last
// word on the real firings once the settings are saved.

export const WEEKDAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
export const ORDERS = [
  ['random', 'Random'],
  ['oldest', 'Oldest first'],
  ['name', 'By name'],
];

export function browserZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

// The IANA names this browser knows, with UTC among them.
export function timeZones() {
  let zones = [];
  try {
    zones = Intl.supportedValuesOf('timeZone');
  } catch {
    // An older browser: the owner's zone and UTC are still offered.
  }
  const all = new Set(zones);
  all.add('UTC');
  all.add(browserZone());
  return [...all].sort();
}

export function isZone(name) {
  if (typeof name !== 'string' || !name) return false;
  try {
    new Intl.DateTimeFormat('en', { timeZone: name });
    return true;
  } catch {
    return false;
  }
}

// "Europe/Berlin" → "Berlin time", "America/Argentina/Buenos_Aires" →
// "Buenos Aires time", "UTC" → "UTC".
export function zonePhrase(zone) {
  if (!zone || /^(UTC|Etc\/UTC|GMT|Etc\/GMT)$/.test(zone)) return 'UTC';
  const city = zone.split('/').pop().replace(/_/g, ' ');
  return `${city} time`;
}

const TIME = /^([01]\d|2[0-3]):([0-5]\d)$/;

export function isTime(text) { return TIME.test(text); }

// Times sorted, each once.
export function normalTimes(times) {
  return [...new Set(times.filter(isTime))].sort();
}

// Days sorted, each once; all seven count as none (every day).
export function normalDays(days) {
  const out = [...new Set(days.map(Number).filter((d) => Number.isInteger(d) && d >= 1 && d <= 7))].sort((a, b) => a - b);
  return out.length === 7 ? [] : out;
}

function joinWords(words) {
  if (words.length <= 1) return words.join('');
  return `${words.slice(0, -1).join(', ')} and ${words.at(-1)}`;
}

export function daysPhrase(days) {
  const d = normalDays(days);
  if (d.length === 0) return 'every day';
  if (d.join() === '1,2,3,4,5') return 'on weekdays';
  if (d.join() === '6,7') return 'at weekends';
  return `on ${joinWords(d.map((n) => WEEKDAYS[n - 1]))}`;
}

// The wall clock of `instant` in `zone`: { day (ISO weekday), date
// "YYYY-MM-DD", minutes since midnight }.
export function wallClock(instant, zone) {
  const parts = Object.fromEntries(new Intl.DateTimeFormat('en-GB', {
    timeZone: zone, hourCycle: 'h23', weekday: 'short', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
  }).formatToParts(instant).map((p) => [p.type, p.value]));
  return {
    day: WEEKDAYS.indexOf(parts.weekday) + 1,
    date: `${parts.year}-${parts.month}-${parts.day}`,
    minutes: Number(parts.hour) * 60 + Number(parts.minute),
  };
}

// The next firing of a schedule after `now`, as the zone's wall clock reads
// it: { day, time "HH:MM", inDays } or null when the schedule has no time.
export function nextScheduled({ times, days, timezone }, now = new Date()) {
  const t = normalTimes(times);
  if (t.length === 0 || !isZone(timezone)) return null;
  const allowed = normalDays(days);
  const clock = wallClock(now, timezone);
  for (let ahead = 0; ahead <= 7; ahead++) {
    const day = ((clock.day - 1 + ahead) % 7) + 1;
    if (allowed.length && !allowed.includes(day)) continue;
    for (const time of t) {
      const [h, m] = time.split(':').map(Number);
      if (ahead === 0 && h * 60 + m <= clock.minutes) continue;
      return { day, time, inDays: ahead };
    }
  }
  return null;
}

// The next interval firing after `now`: the minutes of the hour that are
// multiples of the interval, as the scheduler fires them.
export function nextInterval(minutes, now = new Date()) {
  const n = Number(minutes);
  if (!Number.isInteger(n) || n < 1 || n > 60) return null;
  const next = new Date(now.getTime());
  next.setSeconds(0, 0);
  for (let i = 0; i < 120; i++) {
    next.setMinutes(next.getMinutes() + 1);
    if (next.getMinutes() % n === 0) return next;
  }
  return null;
}

function orderPhrase(order) {
  if (order === 'oldest') return 'oldest file first';
  if (order === 'name') return 'files in name order';
  return null; // random: today's choice, not worth a word
}

// The sentence for the form's values ({ mode: "interval" | "times",
// interval, times, days, timezone, jitter, order, recycle }). `next`
// replaces the computed next firing (the queue route's answer after
// saving), as text.
export function describe(form, { now = new Date(), next = null } = {}) {
  const parts = [];
  let when;
  let nextText = next;
  if (form.mode === 'times') {
    const times = normalTimes(form.times);
    if (times.length === 0) return 'Add at least one posting time.';
    when = `Posts at ${joinWords(times)} ${daysPhrase(form.days)}, ${zonePhrase(form.timezone)}`;
    if (nextText === null) {
      const n = nextScheduled(form, now);
      if (n) nextText = `${WEEKDAYS[n.day - 1]} ${n.time}`;
    }
  } else {
    const n = Number(form.interval);
    if (!Number.isInteger(n) || n < 1 || n > 60) return 'The interval must be a whole number of minutes from 1 to 60.';
    when = n === 60 ? 'Posts every hour, on the hour' : n === 1 ? 'Posts every minute' : `Posts every ${n} minutes`;
    if (nextText === null) {
      const at = nextInterval(n, now);
      if (at) nextText = shortLocal(at);
    }
  }
  parts.push(when);
  const jitter = Number(form.jitter) || 0;
  if (jitter > 0) parts.push(`up to ${jitter} minute${jitter === 1 ? '' : 's'} later at random`);
  const order = orderPhrase(form.order);
  if (order) parts.push(order);
  if (form.recycle) parts.push('posted files come back when the folder is empty');
  let sentence = parts.join('; ');
  if (nextText) sentence += `; next: ${nextText}`;
  return sentence;
}

// "Tue 09:00" in the browser's zone (or `zone`).
export function shortLocal(date, zone) {
  const d = date instanceof Date ? date : new Date(date);
  if (Number.isNaN(d.getTime())) return '';
  const parts = Object.fromEntries(new Intl.DateTimeFormat('en-GB', {
    timeZone: zone, hourCycle: 'h23', weekday: 'short', hour: '2-digit', minute: '2-digit',
  }).formatToParts(d).map((p) => [p.type, p.value]));
  return `${parts.weekday} ${parts.hour}:${parts.minute}`;
}
