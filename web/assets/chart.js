// Posts per day as stacked SVG bars (published below, failed on top), drawn
// from the per-day counts of the bot statistics.

const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

// A round top for the value axis: 1, 2, 5, 10, 20, 50 …
function niceMax(n) {
  if (n <= 4) return Math.max(n, 1);
  const power = 10 ** Math.floor(Math.log10(n));
  for (const step of [1, 2, 5, 10]) if (step * power >= n) return step * power;
  return 10 * power;
}

const dayLabel = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', timeZone: 'UTC' });

function labelOf(date) {
  const d = new Date(`${date}T00:00:00Z`);
  return Number.isNaN(d.getTime()) ? date : dayLabel.format(d);
}

export function postsChart(perDay) {
  const days = Array.isArray(perDay) ? perDay : [];
  const width = 640;
  const height = 200;
  const left = 32;
  const bottom = 24;
  const top = 10;
  const plotW = width - left - 8;
  const plotH = height - top - bottom;
  const max = niceMax(Math.max(0, ...days.map((d) => (d.published || 0) + (d.failed || 0))));
  const published = days.reduce((s, d) => s + (d.published || 0), 0);
  const failed = days.reduce((s, d) => s + (d.failed || 0), 0);
  const summary = `Posts per day over the last ${days.length} days: ${published} published, ${failed} failed.`;

  const root = svg('svg', {
    class: 'chart', viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-label': summary,
    preserveAspectRatio: 'xMidYMid meet',
  });
  root.append(svg('title', {}, summary));
  for (const value of [0, max / 2, max]) {
    const y = top + plotH - (value / max) * plotH;
    root.append(svg('line', { class: 'grid', x1: left, x2: width - 8, y1: y, y2: y }));
    root.append(svg('text', { class: 'axis', x: left - 6, y: y + 4, 'text-anchor': 'end' },
      Number.isInteger(value) ? value : value.toFixed(1)));
  }
  const slot = days.length ? plotW / days.length : plotW;
  const barW = Math.max(2, slot * 0.7);
  days.forEach((d, i) => {
    const x = left + i * slot + (slot - barW) / 2;
    const ok = d.published || 0;
    const bad = d.failed || 0;
    const okH = (ok / max) * plotH;
    const badH = (bad / max) * plotH;
    const group = svg('g', { class: 'day' });
    group.append(svg('title', {}, `${labelOf(d.date)}: ${ok} published, ${bad} failed`));
    // An empty hit area so that every day has a tooltip, posts or not.
    group.append(svg('rect', { class: 'hit', x: left + i * slot, y: top, width: slot, height: plotH }));
    if (ok > 0) group.append(svg('rect', { class: 'published', x, y: top + plotH - okH, width: barW, height: okH, rx: 1.5 }));
    if (bad > 0) group.append(svg('rect', { class: 'failed', x, y: top + plotH - okH - badH, width: barW, height: badH, rx: 1.5 }));
    root.append(group);
    if (i === days.length - 1 || (i % 7 === 0 && days.length - 1 - i >= 4)) {
      root.append(svg('text', { class: 'axis', x: left + i * slot + slot / 2, y: height - 6, 'text-anchor': 'middle' }, labelOf(d.date)));
    }
  });
  return root;
}
