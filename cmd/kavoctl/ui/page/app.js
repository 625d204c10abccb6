// The kavo console: reads the node through kavoctl (every request goes to
// /api on this page's own origin) and refreshes on the node's 2 s tick.
'use strict';

import { $, el, setText, amount, big, grouped, formatDuration, formatBytes, moment, clock, parseDuration, stored, copyable, visible } from './format.js';
import { api, enc, failure } from './net.js';
import { gov, refreshProposals, setupGovernance, dismiss } from './governance.js';
import { refreshExplorer, refreshValidators } from './explorer.js';
import { keyField, loadKeys, signedWith } from './keys.js';

const TICK_MS = 2000;
const CHART_SAMPLES = 150; // five minutes of ticks
// A height that has not moved for this long is reported as stalled;
// data-stall-seconds on <body> sets another bound.
const STALL_SECONDS = 15 * 60;

// The reward an unstake would report now, as the node computes it: the
// rate the node serves, floor(((rate / 365) × amount) × days) in double
// precision over whole seconds, capped at 2^64 − 1.
function rewardNow(amountBig, startTime) {
  if (!gov.params) return null;
  const elapsed = Math.floor(Date.now() / 1000) - Number(startTime);
  const days = elapsed / 86400;
  if (!(days > 0)) return 0n;
  const interest = ((gov.params.rewardRate / 365) * Number(amountBig)) * days;
  const max = (1n << 64n) - 1n;
  if (!(interest >= 0)) return 0n;
  const whole = BigInt(Math.floor(interest));
  return whole > max ? max : whole;
}

// ---- answers beside the forms: kept until dismissed, with their time ----

function showAnswer(form, text, refused) {
  const out = $('output.answer', form);
  out.replaceChildren(el('span', { text }), el('span', { class: 'when', text: ' · ' + clock() }), dismiss(out));
  out.classList.toggle('refused', !!refused);
  out.classList.toggle('accepted', !refused);
  const latest = $('#error');
  if (refused) setText(latest, `${text} (at ${clock()})`);
  else setText(latest, 'none since ' + clock());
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
    // Integers as they were written: a counter past 2^53 keeps its digits.
    const raw = m[3];
    series.get(m[1]).push({ labels, value: Number(raw), exact: /^\d+$/.test(raw) ? BigInt(raw) : null });
  }
  return series;
}

const first = (series, name) => (series && series.has(name) ? series.get(name)[0] : null);
const valueOf = (series, name) => { const s = first(series, name); return s ? s.value : null; };
const exactOf = (series, name) => { const s = first(series, name); return s ? (s.exact ?? s.value) : null; };
const dash = (v, f = String) => (v === null || v === undefined || Number.isNaN(v) ? '—' : f(v));

// When the height last moved, to tell a node that runs from one that is stuck.
const heightSeen = { value: null, since: Date.now() };

function showNode(series) {
  const info = first(series, 'kavo_node_info');
  setText($('#node-id'), info && info.labels.node_id ? visible(info.labels.node_id) : '—');
  const active = valueOf(series, 'kavo_consensus_active_validator');
  setText($('#validator'), active === null ? '—' : active === 1 ? 'yes' : 'no');
  const height = exactOf(series, 'kavo_consensus_height');
  setText($('#height'), dash(height, grouped));
  setText($('#round'), dash(exactOf(series, 'kavo_consensus_round'), grouped));
  setText($('#uptime'), dash(valueOf(series, 'kavo_uptime_seconds'), formatDuration));
  const build = first(series, 'kavo_build_info');
  setText($('#version'), build && build.labels.version
    ? build.labels.version + (build.labels.revision ? ' (' + build.labels.revision + ')' : '') : '—');
  setText($('#txs'), dash(exactOf(series, 'kavo_tx_total'), grouped));
  setText($('#blocks'), dash(exactOf(series, 'kavo_finalized_blocks_total'), grouped));
  const count = exactOf(series, 'kavo_mempool_transactions');
  const bytes = valueOf(series, 'kavo_mempool_bytes');
  const max = valueOf(series, 'kavo_mempool_max_bytes');
  let pool = dash(count, (n) => grouped(n) + (String(n) === '1' ? ' transaction' : ' transactions'));
  if (bytes !== null) pool += ', ' + formatBytes(bytes) + (max !== null ? ' of ' + formatBytes(max) : '');
  setText($('#mempool'), pool);
  setText($('#validators'), dash(exactOf(series, 'kavo_consensus_validators'), grouped));
  setText($('#validator-stake'), dash(exactOf(series, 'kavo_consensus_validator_stake'), amount));

  if (height !== null) {
    if (heightSeen.value === null || String(heightSeen.value) !== String(height)) {
      heightSeen.value = height;
      heightSeen.since = Date.now();
    }
  }
  const bound = Number(document.body.dataset.stallSeconds || STALL_SECONDS);
  const stalled = height !== null && (Date.now() - heightSeen.since) / 1000 >= bound;
  const warn = $('#stalled');
  warn.hidden = !stalled;
  if (stalled) {
    setText(warn, `Height ${grouped(height)} has not moved since ${clock(new Date(heightSeen.since))} ` +
      `(${formatDuration((Date.now() - heightSeen.since) / 1000)}).`);
  }
  return stalled;
}

// A replica's place in its cluster (kavod --cluster), in kavoctl status's
// words. A single node answers /cluster 404 and shows none of it; while the
// node is out of reach the last figures stay, as the others do.
// A node seen without /cluster is asked again only this often, or after it
// was out of reach (it may have restarted as a replica), so a console on a
// single node does not add a 404 to its every tick.
const CLUSTER_RECHECK_MS = 60 * 1000;
const clusterSeen = { absent: false, at: 0 };

function askCluster() {
  return !clusterSeen.absent || Date.now() - clusterSeen.at >= CLUSTER_RECHECK_MS;
}

function showCluster(answer) {
  const box = $('#cluster');
  if (answer === null) return;
  if (answer.unreachable) {
    clusterSeen.absent = false;
    return;
  }
  const c = answer.data;
  if (!answer.ok || c === null || typeof c !== 'object') {
    clusterSeen.absent = true;
    clusterSeen.at = Date.now();
    box.hidden = true;
    return;
  }
  clusterSeen.absent = false;
  const yesNo = (v) => (v === true ? 'yes' : v === false ? 'no' : '—');
  setText($('#cluster-replica'), `${visible(c.replicaId)} (cluster ${visible(c.cluster)})`);
  setText($('#cluster-lag'), `${grouped(c.lag)} (applied ${grouped(c.appliedIndex)}, log ${grouped(c.logIndex)})`);
  setText($('#cluster-connected'), yesNo(c.connected));
  setText($('#cluster-caught-up'), yesNo(c.caughtUp));
  setText($('#cluster-proposes'), c.proposes === true ? `yes, height ${grouped(c.height)}`
    : typeof c.proposer === 'string' && c.proposer !== ''
      ? `no: ${visible(c.proposer)} proposes height ${grouped(c.height)}` : 'no: there is no validator');
  box.hidden = false;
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
  setText($('#chart-peak'), peak.toFixed(peak < 10 ? 1 : 0) + ' tx/s');
  const w = W / CHART_SAMPLES;
  rates.forEach((r, i) => {
    const h = Math.max(r > 0 ? 1 : 0, r * scale);
    const x = W - (rates.length - i) * w;
    add('rect', { x: x + 0.5, y: bottom - h, width: Math.max(1, w - 1), height: h, class: 'bar' });
  });
  if (rates.length === 0) return;
  const now = rates[rates.length - 1];
  const mean = rates.reduce((a, b) => a + b, 0) / rates.length;
  setText($('#chart-summary'),
    `Now ${now.toFixed(1)} tx/s · mean ${mean.toFixed(1)} · peak ${Math.max(...rates).toFixed(1)} ` +
    `over the last ${formatDuration((samples[samples.length - 1].t - samples[0].t) / 1000)}.`);
}

// ---- the refresh loop ----

let refreshing = null;
let lastReached = null; // Date of the last refresh that reached the node

function showHealth(probes, stalled) {
  const [health] = probes;
  const h = $('#health');
  const stale = $('#stale');
  if (health.unreachable) {
    setText(h, (health.tokenRequired ? 'no access — ' : 'unreachable — ') + health.unreachable);
    h.className = 'down';
    document.body.classList.add('unreachable');
    gov.stale = true;
    stale.hidden = false;
    setText(stale, lastReached ? `Stale since ${clock(lastReached)}: the figures below are the last ones read.`
      : 'The node has not been reached yet: nothing below is the node\'s.');
  } else {
    lastReached = new Date();
    gov.stale = false;
    stale.hidden = true;
    const text = health.ok ? health.text : `${health.status} ${health.refusal}`;
    setText(h, stalled && health.ok ? text + ' — height stalled' : text);
    h.className = health.ok && !stalled ? 'up' : 'down';
    document.body.classList.remove('unreachable');
  }
  setText($('#probes'), ['health', 'startup', 'ready'].map((name, i) => {
    const r = probes[i];
    return `${name} ${r.ok ? r.text : r.unreachable ? '—' : r.status}`;
  }).join(' · '));
}

async function tick() {
  if (!gov.params) {
    const p = await api('GET', '/params');
    if (p.ok) gov.params = p.data;
  }
  const [cluster, ...probes] = await Promise.all([askCluster() ? api('GET', '/cluster') : null,
    ...['/health', '/startup', '/ready'].map((p) => api('GET', p))]);
  const metrics = await api('GET', '/metrics');
  showCluster(cluster);
  const series = metrics.ok ? parseMetrics(metrics.text) : new Map();
  const stalled = metrics.ok ? showNode(series) : false;
  showHealth(probes, stalled);
  if (metrics.ok) sample(series);
  if (probes[0].unreachable) {
    await refreshProposals(refresh);  // says why the list is not there
    return;
  }
  const height = exactOf(series, 'kavo_consensus_height');
  await Promise.all([refreshProposals(refresh), refreshExplorer(), refreshMe(),
    refreshValidators(height === null ? null : big(height))]);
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

// ---- my address ----

async function refreshMe() {
  const box = $('#me-facts');
  if (!gov.me) { box.hidden = true; return; }
  const [bal, stake] = await Promise.all([api('GET', '/accounts/' + enc(gov.me)), api('GET', '/stake/' + enc(gov.me))]);
  box.hidden = false;
  setText($('#me-balance'), bal.ok ? amount(bal.data.balance) : failure(bal));
  setText($('#me-stake'), stake.ok ? amount(stake.data.Amount) + (stake.data.Locked ? ', locked until ' + moment(big(stake.data.StartTime) + big(stake.data.Duration)) : ', unlocked')
    : stake.status === 404 ? 'no stake' : failure(stake));
  setText($('#me-power'), stake.ok ? amount(stake.data.Amount) : amount(0));
  // The open proposals this address has not voted on, newest first.
  const open = await api('GET', `/governance/proposals?state=open&limit=100&voter=${enc(gov.me)}`);
  if (!open.ok) return;
  const missing = open.data.proposals.filter((p) => p.voteOf === null);
  const list = $('#me-missing');
  const key = missing.map((p) => p.ID).join(',') + '|' + open.data.next;
  if (list.dataset.key === key) return;
  list.dataset.key = key;
  list.replaceChildren(...(missing.length === 0 ? [el('li', { class: 'hint', text: 'none among the newest open proposals' })]
    : missing.map((p) => el('li', { 'data-kavo': 'missing-vote', 'data-id': String(p.ID) },
      el('a', { href: `#proposal-${p.ID}` }, `#${p.ID} `, stored(p.Title))))));
}

// ---- forms ----

function onSubmit(id, handler) {
  const form = document.getElementById(id);
  // A submit the browser's own validation stopped leaves no earlier ✓ behind.
  form.addEventListener('invalid', () => {
    const out = $('output.answer', form);
    out.replaceChildren();
    out.classList.remove('accepted', 'refused');
  }, true);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    // Busy rather than disabled: a disabled button would drop the keyboard focus.
    if (form.getAttribute('aria-busy') === 'true') return;
    form.setAttribute('aria-busy', 'true');
    try { await handler(form, form.elements); } finally { form.removeAttribute('aria-busy'); }
  });
}

const digits = (text) => /^\d+$/.test(String(text).trim());

function factsOf(rows) {
  return el('dl', { class: 'facts' }, ...rows.map(([k, v]) => el('div', {}, el('dt', { text: k }), el('dd', {}, v))));
}

function setupForms() {
  // The key each write is signed with, by form; the field named is the
  // address the write acts for.
  const keyOf = {};
  for (const [id, field] of [['proposal-form', 'creator'], ['stake-form', 'address'],
    ['unstake-form', 'address'], ['tx-form', 'from']]) {
    const form = document.getElementById(id);
    keyOf[id] = keyField(form, form.elements[field]);
  }

  onSubmit('proposal-form', async (form, f) => {
    const duration = parseDuration(f.duration.value);
    if (duration === null) return showAnswer(form, 'Duration: seconds or 90s, 15m, 1h, 30d.', true);
    const key = keyOf['proposal-form']();
    const r = await api('POST', '/dao/proposals', JSON.stringify({
      title: f.title.value, content: f.content.value, type: f.type.value,
      creator: f.creator.value, duration,
    }), key);
    if (!r.ok) return showAnswer(form, failure(r), true);
    showAnswer(form, `Created proposal #${r.data.ID}, open for ${formatDuration(r.data.Duration)}${signedWith(key)}.`);
    f.title.value = '';
    f.content.value = '';
    refresh();
  });

  onSubmit('me-form', async (form, f) => {
    gov.me = f.address.value;
    try { localStorage.setItem('kavo.me', gov.me); } catch (e) { /* private mode */ }
    for (const input of document.querySelectorAll('form[data-kavo="vote-form"] input[name="address"]')) {
      if (!input.value) input.value = gov.me;
    }
    showAnswer(form, 'Showing ' + visible(gov.me));
    await refreshMe();
  });

  onSubmit('account-form', async (form, f) => {
    const a = f.address.value;
    const [bal, txs, stake] = await Promise.all([
      api('GET', '/accounts/' + enc(a)), api('GET', '/accounts/' + enc(a) + '/txs'),
      api('GET', '/stake/' + enc(a))]);
    if (!bal.ok) return showAnswer(form, failure(bal), true);
    showAnswer(form, 'Account ' + visible(bal.data.address));
    $('#account').hidden = false;
    setText($('#balance'), amount(bal.data.balance));
    const box = $('#account-stake');
    if (stake.ok) {
      const s = stake.data;
      const reward = rewardNow(big(s.Amount), s.StartTime);
      box.replaceChildren(factsOf([
        ['Amount', amount(s.Amount)], ['Started', moment(s.StartTime)],
        ['Lock period', formatDuration(s.Duration)], ['Unlocks', moment(big(s.StartTime) + big(s.Duration))],
        ['Locked', s.Locked ? 'yes' : 'no'],
        ['Reward if unstaked now', reward === null ? '—' : amount(reward)],
      ]));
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
      const rows = txs.data.map((t) => el('tr', {}, el('td', { text: grouped(t.block) }),
        el('td', {}, stored(t.from)), el('td', {}, stored(t.to)), el('td', { text: String(t.value) }),
        el('td', {}, copyable(t.hash))));
      tbox.replaceChildren(el('div', { class: 'scroll', tabindex: '0', role: 'region', 'aria-label': 'Stored transactions' },
        el('table', {}, el('thead', {}, head), el('tbody', {}, ...rows))));
    }
  });

  onSubmit('stake-form', async (form, f) => {
    const duration = parseDuration(f.duration.value);
    if (!digits(f.amount.value)) return showAnswer(form, 'Amount: a whole number.', true);
    if (duration === null) return showAnswer(form, 'Lock period: seconds or 90s, 15m, 1h, 30d.', true);
    // The amount goes as the digits typed, so no large value loses precision.
    const body = `{"address":${JSON.stringify(f.address.value)},"amount":${f.amount.value.trim()},"duration":${duration}}`;
    const key = keyOf['stake-form']();
    const r = await api('POST', '/stake', body, key);
    if (!r.ok) return showAnswer(form, failure(r), true);
    showAnswer(form, `${r.data.message}: ${amount(f.amount.value.trim())} for ${visible(f.address.value)}, locked ${formatDuration(duration)}${signedWith(key)}.`);
  });

  onSubmit('unstake-form', async (form, f) => {
    const key = keyOf['unstake-form']();
    const r = await api('POST', '/unstake?address=' + enc(f.address.value), undefined, key);
    if (!r.ok) return showAnswer(form, failure(r), true);
    showAnswer(form, `Unstaked ${amount(r.data.unstaked)}, reward ${amount(r.data.reward)}, total ${amount(r.data.total)}${signedWith(key)}.`);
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
    const key = keyOf['tx-form']();
    const r = await api('POST', '/transaction', body, key);
    if (!r.ok) return showAnswer(form, failure(r), true);
    showAnswer(form, `${r.data.message}: ${r.data.hash}${signedWith(key)}`);
    document.getElementById('tx-lookup').elements.hash.value = r.data.hash;
  });

  onSubmit('tx-lookup', async (form, f) => {
    const r = await api('GET', '/transaction/' + enc(f.hash.value.trim()));
    if (!r.ok) return showAnswer(form, failure(r), true);
    const t = r.data;
    showAnswer(form, `${visible(t.Type)} of ${t.Value} from ${visible(t.From)} to ${visible(t.To)}, nonce ${grouped(t.Nonce)}, gas ${grouped(t.Gas)}` +
      (t.Signature ? `, signature ${visible(t.Signature)}` : ''));
  });
}

document.addEventListener('DOMContentLoaded', () => {
  try { gov.me = localStorage.getItem('kavo.me') || ''; } catch (e) { gov.me = ''; }
  if (gov.me) document.getElementById('me-form').elements.address.value = gov.me;
  setupGovernance(refresh);
  setupForms();
  loadKeys();
  loop();
});

