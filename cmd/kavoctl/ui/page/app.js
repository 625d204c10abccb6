// The kavo console: reads the node through kavoctl (every request goes to
// /api on this page's own origin) and refreshes on the node's 2 s tick.
'use strict';

const TICK_MS = 2000;
const CHART_SAMPLES = 150; // five minutes of ticks
const APPROVAL_SHARE = 0.67;

const $ = (sel, root = document) => root.querySelector(sel);

// Builds an element; strings become text nodes, never markup.
function el(tag, attrs = {}, ...children) {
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

// One request through kavoctl. The header tells kavoctl this is its page
// (another site's page cannot send it without a preflight kavoctl refuses).
// Answers { ok, status, data, text, refusal, unreachable }.
async function api(method, path, body) {
  const init = { method, headers: { 'X-Kavo-UI': '1' }, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = body;
  }
  let res;
  let text;
  try {
    res = await fetch('/api' + path, init);
    text = await res.text();
  } catch (e) {
    return { ok: false, unreachable: 'kavoctl ui is not answering' };
  }
  let json = null;
  try { json = JSON.parse(text); } catch (e) { /* the probes and plain-text refusals */ }
  if (json && json.unreachable === true) return { ok: false, status: res.status, unreachable: json.error };
  if (!res.ok) {
    const refusal = json && typeof json.error === 'string' ? json.error : text.trim() || `HTTP ${res.status}`;
    return { ok: false, status: res.status, refusal };
  }
  const data = json && typeof json === 'object' && 'success' in json ? json.data : json;
  return { ok: true, status: res.status, data, text };
}

const enc = encodeURIComponent;

// ---- formatting ----

function parseDuration(text) {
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

function formatDuration(seconds) {
  let s = Math.max(0, Math.floor(seconds));
  const parts = [];
  for (const [unit, size] of [['d', 86400], ['h', 3600], ['m', 60]]) {
    if (s >= size) { parts.push(Math.floor(s / size) + unit); s %= size; }
  }
  if (s > 0 || parts.length === 0) parts.push(s + 's');
  return parts.slice(0, 2).join(' ');
}

function formatBytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0)) + ' ' + units[i];
}

const moment = (unix) => new Date(unix * 1000).toLocaleString();

// The reward an unstake would report now: the node's formula at 12 % a year,
// (rate / 365 × amount) × days, rounded down.
function rewardNow(amount, startTime) {
  const days = (Date.now() / 1000 - startTime) / 86400;
  if (!(days > 0)) return 0;
  return Math.floor((0.12 / 365 * amount) * days);
}

// ---- answers beside the forms ----

function showAnswer(form, text, refused) {
  const out = $('output.answer', form);
  out.textContent = text;
  out.classList.toggle('refused', !!refused);
  out.classList.toggle('accepted', !refused);
  if (refused) {
    $('#error').textContent = text;
  }
}

// A failed request's text for the form: the node's own words, or kavoctl's
// on why the node did not answer (unreachable, or its front door refused).
function failure(r) {
  return r.unreachable || r.refusal;
}

// ---- metrics ----

function parseMetrics(text) {
  const series = new Map();
  for (const line of text.split('\n')) {
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+(\S+)/.exec(line);
    if (!m) continue;
    const labels = {};
    if (m[2]) {
      for (const l of m[2].matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) {
        labels[l[1]] = l[2].replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
      }
    }
    if (!series.has(m[1])) series.set(m[1], []);
    series.get(m[1]).push({ labels, value: Number(m[3]) });
  }
  return series;
}

const first = (series, name) => (series && series.has(name) ? series.get(name)[0] : null);
const valueOf = (series, name) => { const s = first(series, name); return s ? s.value : null; };
const dash = (v, f = String) => (v === null || v === undefined || Number.isNaN(v) ? '—' : f(v));

function showNode(series) {
  const info = first(series, 'kavo_node_info');
  $('#node-id').textContent = info && info.labels.node_id ? info.labels.node_id : '—';
  const active = valueOf(series, 'kavo_consensus_active_validator');
  $('#validator').textContent = active === null ? '—' : active === 1 ? 'yes' : 'no';
  $('#height').textContent = dash(valueOf(series, 'kavo_consensus_height'));
  $('#round').textContent = dash(valueOf(series, 'kavo_consensus_round'));
  $('#uptime').textContent = dash(valueOf(series, 'kavo_uptime_seconds'), formatDuration);
  const build = first(series, 'kavo_build_info');
  $('#version').textContent = build && build.labels.version
    ? build.labels.version + (build.labels.revision ? ' (' + build.labels.revision + ')' : '')
    : '—';
  $('#txs').textContent = dash(valueOf(series, 'kavo_tx_total'));
  $('#blocks').textContent = dash(valueOf(series, 'kavo_finalized_blocks_total'));
  const count = valueOf(series, 'kavo_mempool_transactions');
  const bytes = valueOf(series, 'kavo_mempool_bytes');
  const max = valueOf(series, 'kavo_mempool_max_bytes');
  let pool = dash(count, (n) => n + (n === 1 ? ' transaction' : ' transactions'));
  if (bytes !== null) pool += ', ' + formatBytes(bytes) + (max !== null ? ' of ' + formatBytes(max) : '');
  $('#mempool').textContent = pool;
}

// ---- the chart ----

const samples = []; // { t: ms, total }

function sample(series) {
  const total = valueOf(series, 'kavo_tx_total');
  if (total === null) return;
  const last = samples[samples.length - 1];
  if (last && total < last.total) samples.length = 0; // the node restarted
  samples.push({ t: Date.now(), total });
  if (samples.length > CHART_SAMPLES + 1) samples.shift();
  drawChart();
}

function drawChart() {
  const svg = $('#chart');
  const rates = [];
  for (let i = 1; i < samples.length; i++) {
    const dt = (samples[i].t - samples[i - 1].t) / 1000;
    rates.push(dt > 0 ? (samples[i].total - samples[i - 1].total) / dt : 0);
  }
  const NS = 'http://www.w3.org/2000/svg';
  svg.replaceChildren();
  const W = 600, top = 8, bottom = 139;
  const peak = Math.max(1, ...rates);
  const scale = (bottom - top) / peak;
  const add = (tag, attrs) => {
    const e = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    svg.append(e);
  };
  add('line', { x1: 0, y1: bottom, x2: W, y2: bottom, class: 'axis' });
  add('line', { x1: 0, y1: top, x2: W, y2: top, class: 'grid' });
  $('#chart-peak').textContent = peak.toFixed(peak < 10 ? 1 : 0) + ' tx/s';
  const w = W / CHART_SAMPLES;
  rates.forEach((r, i) => {
    const h = Math.max(r > 0 ? 1 : 0, r * scale);
    const x = W - (rates.length - i) * w;
    add('rect', { x: x + 0.5, y: bottom - h, width: Math.max(1, w - 1), height: h, class: 'bar' });
  });
  if (rates.length === 0) return;
  const now = rates[rates.length - 1];
  const mean = rates.reduce((a, b) => a + b, 0) / rates.length;
  $('#chart-summary').textContent =
    `Now ${now.toFixed(1)} tx/s · mean ${mean.toFixed(1)} · peak ${Math.max(...rates).toFixed(1)} ` +
    `over the last ${formatDuration((samples[samples.length - 1].t - samples[0].t) / 1000)}.`;
}

// ---- proposals ----

const proposalViews = new Map(); // id -> element

function proposalState(p) {
  if (!p.Closed) return 'open';
  return p.Approved ? 'approved' : 'rejected';
}

function timeLeft(p) {
  if (p.Closed) return 'period ended ' + moment(p.CreatedAt + p.Duration);
  const left = p.CreatedAt + p.Duration - Date.now() / 1000;
  return left > 0 ? formatDuration(left) + ' left' : 'period over: the next vote closes it';
}

function tallyOf(p, stakes, validatorStake) {
  let yes = 0, no = 0, unknown = false;
  for (const [voter, approve] of Object.entries(p.Votes || {})) {
    const w = stakes.get(voter);
    if (w === undefined) { unknown = true; continue; }
    if (approve) yes += w; else no += w;
  }
  const total = Math.max(validatorStake || 0, yes + no);
  return { yes, no, notVoted: total - yes - no, total, unknown };
}

function percent(part, total) {
  return total > 0 ? Math.round((part / total) * 1000) / 10 + ' %' : '0 %';
}

function voteForm(id) {
  const form = el('form', { 'data-kavo': 'vote-form', class: 'form inline vote' },
    el('label', {}, 'Voter address ', el('input', { name: 'address', required: true, autocomplete: 'off' })),
    el('button', { type: 'submit', name: 'vote', value: 'yes' }, 'Vote yes'),
    el('button', { type: 'submit', name: 'vote', value: 'no', class: 'secondary' }, 'Vote no'),
    el('output', { class: 'answer', 'aria-live': 'polite' }));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const approve = ev.submitter ? ev.submitter.value === 'yes' : true;
    const address = form.elements.address.value;
    const r = await api('POST', `/dao/proposals/${enc(id)}/vote`,
      JSON.stringify({ address, approve }));
    if (!r.ok) return showAnswer(form, failure(r), true);
    showAnswer(form, `${address} voted ${approve ? 'yes' : 'no'}; ${proposalState(r.data)}.`);
    refresh();
  });
  return form;
}

function proposalView(id) {
  const title = el('h3', { class: 'title' });
  const meta = el('dl', { class: 'meta' });
  const bar = el('div', { class: 'tally-bar', 'aria-hidden': 'true' },
    el('span', { class: 'yes' }), el('span', { class: 'no' }), el('span', { class: 'none' }));
  const tally = el('p', { 'data-kavo': 'tally', class: 'tally' });
  const share = el('p', { class: 'hint share' });
  const content = el('p', { class: 'content' });
  const votes = el('ul', { class: 'votes' });
  const view = el('article', { 'data-kavo': 'proposal', 'data-id': id, class: 'proposal' },
    title, meta, content, bar, tally, share, el('h4', {}, 'Votes'), votes);
  view.parts = { title, meta, bar, tally, share, content, votes };
  return view;
}

function showProposal(view, p, stakes, validatorStake) {
  const { title, meta, bar, tally, share, content, votes } = view.parts;
  const state = proposalState(p);
  title.textContent = `#${p.ID} ${p.Title}`;
  view.dataset.state = state;
  meta.replaceChildren(
    ...[['Type', p.Type], ['Creator', p.Creator], ['State', state], [p.Closed ? 'Closed' : 'Time', timeLeft(p)]]
      .map(([k, v]) => el('div', {}, el('dt', { text: k }), el('dd', { text: v }))));
  content.textContent = p.Content;
  const t = tallyOf(p, stakes, validatorStake);
  const [y, n, none] = bar.children;
  y.style.width = percent(t.yes, t.total).replace(' ', '');
  n.style.width = percent(t.no, t.total).replace(' ', '');
  none.style.width = percent(t.notVoted, t.total).replace(' ', '');
  tally.textContent = `yes ${t.yes} (${percent(t.yes, t.total)}) · no ${t.no} (${percent(t.no, t.total)})` +
    ` · not voted ${t.notVoted}` + (t.unknown ? ' · some stakes unknown' : '');
  share.textContent = t.yes + t.no > 0
    ? `Yes holds ${percent(t.yes, t.yes + t.no)} of the stake that voted; approval needs 67 %` +
      (t.yes >= APPROVAL_SHARE * (t.yes + t.no) ? ' (met).' : ' (not met).')
    : 'No stake has voted yet.';
  const entries = Object.entries(p.Votes || {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  votes.replaceChildren(...(entries.length === 0 ? [el('li', { class: 'hint', text: 'none yet' })]
    : entries.map(([voter, approve]) => {
      const w = stakes.get(voter);
      return el('li', {}, el('strong', { text: approve ? 'yes' : 'no' }),
        ` ${voter}`, el('span', { class: 'hint', text: w === undefined ? '' : ` — stake ${w}` }));
    })));
  const form = $('form[data-kavo="vote-form"]', view);
  if (state === 'open' && !form) view.append(voteForm(p.ID));
  if (state !== 'open' && form) form.remove();
}

async function stakesOf(addresses) {
  const stakes = new Map();
  await Promise.all([...addresses].map(async (a) => {
    const r = await api('GET', '/stake/' + enc(a));
    if (r.ok && r.data) stakes.set(a, Number(r.data.Amount));
    else if (r.status === 404) stakes.set(a, 0);
  }));
  return stakes;
}

async function showProposals(list, validatorStake) {
  const ps = (list || []).slice().sort((a, b) => b.ID - a.ID);
  const voters = new Set();
  for (const p of ps) for (const v of Object.keys(p.Votes || {})) voters.add(v);
  const stakes = await stakesOf(voters);
  const box = $('#proposals');
  $('#no-proposals').hidden = ps.length > 0;
  const ids = new Set(ps.map((p) => p.ID));
  for (const [id, view] of proposalViews) {
    if (!ids.has(id)) { view.remove(); proposalViews.delete(id); }
  }
  let previous = null;
  for (const p of ps) {
    let view = proposalViews.get(p.ID);
    if (!view) {
      view = proposalView(p.ID);
      proposalViews.set(p.ID, view);
    }
    showProposal(view, p, stakes, validatorStake);
    // Kept in place, newest first, so a form being filled in is never rebuilt.
    if (previous ? previous.nextElementSibling !== view : box.firstElementChild !== view) {
      if (previous) previous.after(view); else box.prepend(view);
    }
    previous = view;
  }
}

// ---- the refresh loop ----

let refreshing = null;

function showHealth(probes) {
  const [health] = probes;
  const h = $('#health');
  if (health.unreachable) {
    h.textContent = 'unreachable — ' + health.unreachable;
    h.className = 'down';
    document.body.classList.add('unreachable');
  } else {
    h.textContent = health.ok ? health.text : `${health.status} ${health.refusal}`;
    h.className = health.ok ? 'up' : 'down';
    document.body.classList.remove('unreachable');
  }
  $('#probes').textContent = ['health', 'startup', 'ready'].map((name, i) => {
    const r = probes[i];
    return `${name} ${r.ok ? r.text : r.unreachable ? '—' : r.status}`;
  }).join(' · ');
}

async function tick() {
  const probes = await Promise.all(['/health', '/startup', '/ready'].map((p) => api('GET', p)));
  showHealth(probes);
  const metrics = await api('GET', '/metrics');
  const series = metrics.ok ? parseMetrics(metrics.text) : new Map();
  showNode(series);
  if (metrics.ok) sample(series);
  if (probes[0].unreachable) return;
  const list = await api('GET', '/dao/proposals');
  if (list.ok) await showProposals(list.data, valueOf(series, 'kavo_consensus_validator_stake'));
}

// Runs one refresh now (or joins the one running) and returns when it ends.
function refresh() {
  if (!refreshing) refreshing = tick().finally(() => { refreshing = null; });
  return refreshing;
}

async function loop() {
  const start = Date.now();
  try { await refresh(); } catch (e) { console.error(e); }
  setTimeout(loop, Math.max(200, TICK_MS - (Date.now() - start)));
}

// ---- forms ----

function onSubmit(id, handler) {
  const form = document.getElementById(id);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    // Busy rather than disabled: a disabled button would drop the keyboard focus.
    if (form.getAttribute('aria-busy') === 'true') return;
    form.setAttribute('aria-busy', 'true');
    try { await handler(form, form.elements); } finally { form.removeAttribute('aria-busy'); }
  });
}

const digits = (text) => /^\d+$/.test(String(text).trim());

function setupForms() {
  onSubmit('proposal-form', async (form, f) => {
    const duration = parseDuration(f.duration.value);
    if (duration === null) return showAnswer(form, 'Duration: seconds or 90s, 15m, 1h, 30d.', true);
    const r = await api('POST', '/dao/proposals', JSON.stringify({
      title: f.title.value, content: f.content.value, type: f.type.value,
      creator: f.creator.value, duration,
    }));
    if (!r.ok) return showAnswer(form, failure(r), true);
    showAnswer(form, `Created proposal #${r.data.ID}, open for ${formatDuration(r.data.Duration)}.`);
    f.title.value = '';
    f.content.value = '';
    refresh();
  });

  onSubmit('account-form', async (form, f) => {
    const a = f.address.value;
    const [bal, txs, stake] = await Promise.all([
      api('GET', '/accounts/' + enc(a)), api('GET', '/accounts/' + enc(a) + '/txs'),
      api('GET', '/stake/' + enc(a))]);
    if (!bal.ok) return showAnswer(form, failure(bal), true);
    showAnswer(form, `Account ${bal.data.address}`);
    $('#account').hidden = false;
    $('#balance').textContent = String(bal.data.balance);
    const box = $('#account-stake');
    if (stake.ok) {
      const s = stake.data;
      box.replaceChildren(el('dl', { class: 'facts' }, ...[
        ['Amount', String(s.Amount)], ['Started', moment(s.StartTime)],
        ['Lock period', formatDuration(s.Duration)], ['Unlocks', moment(s.StartTime + s.Duration)],
        ['Locked', s.Locked ? 'yes' : 'no'],
        ['Reward if unstaked now', String(rewardNow(s.Amount, s.StartTime))],
      ].map(([k, v]) => el('div', {}, el('dt', { text: k }), el('dd', { text: v })))));
    } else {
      box.replaceChildren(el('p', { class: 'hint', text: stake.status === 404 ? 'No stake.' : failure(stake) }));
    }
    const tbox = $('#account-txs');
    if (!txs.ok) {
      tbox.replaceChildren(el('p', { class: 'hint', text: failure(txs) }));
    } else if (!txs.data || txs.data.length === 0) {
      tbox.replaceChildren(el('p', { class: 'hint', text: 'No transactions in stored blocks.' }));
    } else {
      const head = el('tr', {}, ...['Block', 'From', 'To', 'Value', 'Hash'].map((h) => el('th', { scope: 'col', text: h })));
      const rows = txs.data.map((t) => el('tr', {}, ...[t.block, t.from, t.to, t.value, t.hash]
        .map((v, i) => el('td', { text: String(v), class: i === 4 ? 'hash' : undefined }))));
      tbox.replaceChildren(el('div', { class: 'scroll' }, el('table', {}, el('thead', {}, head), el('tbody', {}, ...rows))));
    }
  });

  onSubmit('stake-form', async (form, f) => {
    const duration = parseDuration(f.duration.value);
    if (!digits(f.amount.value)) return showAnswer(form, 'Amount: a whole number.', true);
    if (duration === null) return showAnswer(form, 'Lock period: seconds or 90s, 15m, 1h, 30d.', true);
    // The amount goes as the digits typed, so no large value loses precision.
    const body = `{"address":${JSON.stringify(f.address.value)},"amount":${f.amount.value.trim()},"duration":${duration}}`;
    const r = await api('POST', '/stake', body);
    if (!r.ok) return showAnswer(form, failure(r), true);
    showAnswer(form, `${r.data.message}: ${f.amount.value.trim()} for ${f.address.value}, locked ${formatDuration(duration)}.`);
  });

  onSubmit('unstake-form', async (form, f) => {
    const r = await api('POST', '/unstake?address=' + enc(f.address.value));
    if (!r.ok) return showAnswer(form, failure(r), true);
    showAnswer(form, `Unstaked ${r.data.unstaked}, reward ${r.data.reward}, total ${r.data.total}.`);
  });

  onSubmit('tx-form', async (form, f) => {
    const value = Number(f.value.value);
    if (f.value.value.trim() === '' || !Number.isFinite(value)) return showAnswer(form, 'Value: a number.', true);
    for (const k of ['nonce', 'gas']) {
      if (!digits(f[k].value)) return showAnswer(form, `${k[0].toUpperCase() + k.slice(1)}: a whole number.`, true);
    }
    const body = `{"Type":${JSON.stringify(f.type.value)},"From":${JSON.stringify(f.from.value)},` +
      `"To":${JSON.stringify(f.to.value)},"Value":${JSON.stringify(value)},"Nonce":${f.nonce.value.trim()},` +
      `"Gas":${f.gas.value.trim()},"Signature":${JSON.stringify(f.signature.value)}}`;
    const r = await api('POST', '/transaction', body);
    if (!r.ok) return showAnswer(form, failure(r), true);
    showAnswer(form, `${r.data.message}: ${r.data.hash}`);
    document.getElementById('tx-lookup').elements.hash.value = r.data.hash;
  });

  onSubmit('tx-lookup', async (form, f) => {
    const r = await api('GET', '/transaction/' + enc(f.hash.value.trim()));
    if (!r.ok) return showAnswer(form, failure(r), true);
    const t = r.data;
    showAnswer(form, `${t.Type} of ${t.Value} from ${t.From} to ${t.To}, nonce ${t.Nonce}, gas ${t.Gas}` +
      (t.Signature ? `, signature ${t.Signature}` : ''));
  });
}

document.addEventListener('DOMContentLoaded', () => {
  setupForms();
  loop();
});
