// Formatting for the kavo console: exact amounts, times with their zone,
// and stored texts shown as they are (isolated, control characters visible).
'use strict';

export const $ = (sel, root = document) => root.querySelector(sel);

// Builds an element; strings become text nodes, never markup.
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) {
    if (c !== null && c !== undefined) e.append(c);
  }
  return e;
}

// Replaces the text only when it changed, so a refresh keeps what the
// reader selected and screen readers hear only news.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// The node's JSON with every integer beyond 2^53 kept exactly, as a BigInt
// read from its digits.
export function parseExact(text) {
  return JSON.parse(text, (key, value, context) => {
    if (typeof value === 'number' && !Number.isSafeInteger(value) && context &&
        /^-?\d+$/.test(context.source)) {
      return BigInt(context.source);
    }
    return value;
  });
}

// A whole number from the node (number, BigInt or decimal text) as BigInt;
// null for anything else.
export function big(v) {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isInteger(v)) return BigInt(v);
  if (typeof v === 'string' && /^-?\d+$/.test(v)) return BigInt(v);
  return null;
}

// Digits grouped by thousands: 18,446,744,073,709,551,615.
export function grouped(v) {
  const b = big(v);
  if (b === null) return String(v);
  const neg = b < 0n;
  const digits = (neg ? -b : b).toString();
  const out = digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return neg ? '-' + out : out;
}

export const UNIT = 'kavo';
export const amount = (v) => (big(v) === null ? '—' : `${grouped(v)} ${UNIT}`);

// part / total as a percentage with one decimal, in integers (rounded half
// up), so no share of a large stake is off by a float's rounding.
export function percent(part, total) {
  const p = big(part), t = big(total);
  if (p === null || t === null || t === 0n) return '0 %';
  const tenths = (p * 2000n + t) / (2n * t);
  const whole = tenths / 10n, frac = tenths % 10n;
  return frac === 0n ? `${whole} %` : `${whole}.${frac} %`;
}

export function parseDuration(text) {
  const t = String(text).trim();
  if (/^\d+$/.test(t)) return Number(t);
  const units = { d: 86400, h: 3600, m: 60, s: 1 };
  const re = /(\d+)([dhms])/g;
  let total = 0;
  let seen = '';
  let m;
  while ((m = re.exec(t)) !== null) {
    total += Number(m[1]) * units[m[2]];
    seen += m[0];
  }
  return seen === t && t !== '' ? total : null;
}

export function formatDuration(seconds) {
  let s = Math.max(0, Math.floor(Number(seconds)));
  const parts = [];
  for (const [unit, size] of [['d', 86400], ['h', 3600], ['m', 60]]) {
    if (s >= size) { parts.push(Math.floor(s / size) + unit); s %= size; }
  }
  if (s > 0 || parts.length === 0) parts.push(s + 's');
  return parts.slice(0, 2).join(' ');
}

export function formatBytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = Number(n);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (i === 0 ? String(v) : v.toFixed(v < 10 ? 1 : 0)) + ' ' + units[i];
}

const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
// A Unix time with its zone: "21 Dec 2026, 13:05:09 (Europe/Lisbon)".
export function moment(unix) {
  const ms = Number(unix) * 1000;
  if (!Number.isFinite(ms) || Math.abs(ms) > 8.64e15) return `${unix} (Unix seconds)`;
  return new Date(ms).toLocaleString('en-GB', {
    day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit',
  }) + ` (${zone})`;
}
export const clock = (date = new Date()) => date.toLocaleTimeString('en-GB') + ` (${zone})`;

// Control characters, and the ones that reorder text (bidi overrides,
// embeddings, isolates, marks), as visible escapes: ⟨U+202E⟩.
const INVISIBLE = /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g;
export function visible(text) {
  return String(text).replace(INVISIBLE,
    (c) => `⟨U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}⟩`);
}

// A stored text (title, address, type…) as an isolated run that cannot
// reorder its surroundings, with its controls visible.
export function stored(text, cls) {
  return el('bdi', { class: cls ? 'stored ' + cls : 'stored', dir: 'auto', text: visible(text) });
}

// A hash or address that can be copied with one click.
export function copyable(text, cls = 'hash') {
  const shown = stored(text, cls);
  const button = el('button', { type: 'button', class: 'copy', 'aria-label': 'Copy ' + visible(text).slice(0, 80) }, 'copy');
  button.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(String(text));
      button.textContent = 'copied';
    } catch (e) {
      button.textContent = 'select and copy';
    }
    setTimeout(() => { button.textContent = 'copy'; }, 1500);
  });
  return el('span', { class: 'copyable' }, shown, button);
}
