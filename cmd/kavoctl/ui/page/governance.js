// Governance: a page of proposals at a time (filters by state, newest
// first), each with the node's own tally and verdict, a detail view with
// its voters page by page, and votes that need an explicit choice and a
// confirmation showing the voting power.
'use strict';

import { $, el, setText, amount, big, grouped, percent, formatDuration, moment, clock, stored, visible } from './format.js';
import { api, enc, failure } from './net.js';
import { keyField, signedWith } from './keys.js';

const PAGE = 20;
const STATES = ['all', 'open', 'closed', 'approved', 'rejected'];

export const gov = {
  params: null,      // GET /params: approvalPercent, rewardRate, maxPageLimit
  state: 'all',
  before: null,      // cursor of the shown page (null: the newest)
  newer: [],         // cursors of the pages before it, to go back
  next: null,        // cursor of the following page
  loaded: false,     // a page was ever shown
  lastPage: null,    // the page last read
  stale: false,      // the last refresh did not reach the node
  me: '',            // "my address"
  cards: new Map(),  // id -> card element
};

export function proposalState(p) {
  if (!p.Closed) return 'open';
  return p.Approved ? 'approved' : 'rejected';
}

function endOf(p) {
  // Saturating, as the node's own end of the period.
  return Number(big(p.CreatedAt) + big(p.Duration));
}

function timeLeft(p) {
  if (p.Closed) return 'closed';
  if (gov.stale) return 'unknown while the node is not answering';
  const left = endOf(p) - Date.now() / 1000;
  return left > 0 ? formatDuration(left) + ' left' : 'period over: the next vote closes it';
}

// The tally line and verdict, from the node's own count and rule.
function showTally(card, p) {
  const { tally, share, bar, closing } = card.parts;
  const a = gov.params ? gov.params.approvalPercent : null;
  if (p.Closed) {
    bar.hidden = true;
    tally.hidden = true;
    closing.hidden = false;
    const t = p.tallyAtClose;
    if (t) {
      setText(closing, `Closed ${proposalState(p)} with yes ${amount(t.yes)} (${percent(t.yes, t.total)}) · ` +
        `no ${amount(t.no)} (${percent(t.no, t.total)}) · of ${amount(t.total)} that voted, as counted at its close.`);
    } else {
      setText(closing, `Closed ${proposalState(p)}. The tally it closed with was not recorded ` +
        '(it closed before this node kept closing tallies); today\'s stakes would not show it.');
    }
    setText(share, '');
    return;
  }
  bar.hidden = false;
  tally.hidden = false;
  closing.hidden = true;
  const t = p.tallyNow;
  const total = big(t.total);
  const [yes, no, mark] = bar.children;
  yes.style.width = total > 0n ? percent(t.yes, t.total).replace(' ', '') : '0%';
  no.style.width = total > 0n ? percent(t.no, t.total).replace(' ', '') : '0%';
  mark.hidden = a === null;
  if (a !== null) mark.style.left = a + '%';
  setText(tally, `yes ${amount(t.yes)} (${percent(t.yes, t.total)}) · no ${amount(t.no)} ` +
    `(${percent(t.no, t.total)}) · of ${amount(t.total)} that voted, at today's stakes`);
  setText(share, total > 0n
    ? `Yes holds ${percent(t.yes, t.total)} of the stake that voted; approval needs ${a === null ? '—' : a} %` +
      (t.approved ? ' (met).' : ' (not met).')
    : 'No stake has voted yet.');
}

function answerOf(card, text, refused) {
  const out = card.parts.answer;
  out.replaceChildren(el('span', { text }), el('span', { class: 'when', text: ' · ' + clock() }),
    dismiss(out));
  out.classList.toggle('refused', !!refused);
  out.classList.toggle('accepted', !refused);
}

export function dismiss(out) {
  const b = el('button', { type: 'button', class: 'dismiss', 'aria-label': 'Dismiss this answer' }, '×');
  b.addEventListener('click', () => { out.replaceChildren(); out.classList.remove('refused', 'accepted'); });
  return b;
}

// No vote without a choice; Enter in the address only opens the
// confirmation, which shows the voting power the vote would carry now.
function voteForm(card, id, onVoted) {
  const choice = el('fieldset', { class: 'choice' }, el('legend', { text: 'Your vote' }),
    el('label', {}, el('input', { type: 'radio', name: 'choice', value: 'yes' }), ' yes'),
    el('label', {}, el('input', { type: 'radio', name: 'choice', value: 'no' }), ' no'));
  const address = el('input', { name: 'address', required: true, autocomplete: 'off', value: gov.me || undefined });
  const confirm = el('div', { class: 'confirm', 'data-kavo': 'vote-confirm', hidden: true });
  const form = el('form', { 'data-kavo': 'vote-form', class: 'form vote', novalidate: true },
    el('label', {}, 'Voter address ', address), choice,
    el('button', { type: 'submit', name: 'vote' }, 'Vote…'), confirm);
  const keyOf = keyField(form, address);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const picked = form.querySelector('input[name="choice"]:checked');
    const who = address.value;
    if (!who.trim()) return answerOf(card, 'Enter the voter address first.', true);
    if (!picked) return answerOf(card, 'Choose yes or no first: nothing was sent.', true);
    const approve = picked.value === 'yes';
    const stake = await api('GET', '/stake/' + enc(who));
    const power = stake.ok ? amount(stake.data.Amount) : stake.status === 404 ? amount(0) : '—';
    confirm.replaceChildren(
      el('p', { text: `Vote ${approve ? 'YES' : 'NO'} on #${id} as ` }, stored(who),
        ` with voting power ${power} (the stake now; a closing vote counts the stakes at that moment).`),
      el('button', { type: 'button', 'data-kavo': 'vote-confirm-button' }, 'Confirm vote'),
      el('button', { type: 'button', class: 'secondary' }, 'Cancel'));
    confirm.hidden = false;
    const [ok, cancel] = confirm.querySelectorAll('button');
    cancel.addEventListener('click', () => { confirm.hidden = true; confirm.replaceChildren(); });
    ok.addEventListener('click', async () => {
      confirm.hidden = true;
      confirm.replaceChildren();
      const key = keyOf();
      const r = await api('POST', `/dao/proposals/${enc(id)}/vote`, JSON.stringify({ address: who, approve }), key);
      if (!r.ok) return answerOf(card, failure(r), true);
      picked.checked = false;
      answerOf(card, `${visible(who)} voted ${approve ? 'yes' : 'no'} on #${id}; the proposal is ${proposalState(r.data)}${signedWith(key)}.`);
      onVoted();
    });
    ok.focus();
  });
  return form;
}

function newCard(id) {
  const title = el('h3', { class: 'title' });
  const chips = el('p', { class: 'chips' });
  const meta = el('dl', { class: 'meta' });
  const bar = el('div', { class: 'tally-bar', 'aria-hidden': 'true' },
    el('span', { class: 'yes' }), el('span', { class: 'no' }), el('span', { class: 'threshold' }));
  const tally = el('p', { 'data-kavo': 'tally', class: 'tally' });
  const closing = el('p', { 'data-kavo': 'tally-at-close', class: 'tally closing', hidden: true });
  const share = el('p', { class: 'hint share' });
  const content = el('p', { class: 'content' });
  const answer = el('output', { class: 'answer', 'aria-live': 'polite', 'data-kavo': 'vote-answer' });
  const link = el('a', { href: `#proposal-${id}`, class: 'details' }, 'Details and voters');
  const card = el('article', { 'data-kavo': 'proposal', 'data-id': id, class: 'proposal' },
    title, chips, meta, content, bar, tally, closing, share, link, answer);
  card.parts = { title, chips, meta, bar, tally, closing, share, content, answer, link };
  return card;
}

// Fills a card, touching only what changed.
function showCard(card, p, onVoted) {
  const { title, chips, meta, content } = card.parts;
  const state = proposalState(p);
  card.dataset.state = state;
  const key = JSON.stringify([p.Title, p.Type, p.Creator, p.Content, p.CreatedAt, p.Duration].map(String));
  if (card.dataset.key !== key) {
    card.dataset.key = key;
    title.replaceChildren(`#${p.ID} `, stored(p.Title));
    content.replaceChildren(stored(p.Content));
  }
  const mine = p.voteOf === true ? 'your vote: yes' : p.voteOf === false ? 'your vote: no'
    : gov.me && state === 'open' ? 'you have not voted' : '';
  const chipKey = state + '|' + p.voters + '|' + mine;
  if (chips.dataset.key !== chipKey) {
    chips.dataset.key = chipKey;
    chips.replaceChildren(el('span', { class: 'chip ' + state, text: state }),
      el('span', { class: 'chip', text: `${grouped(p.voters)} voter${Number(p.voters) === 1 ? '' : 's'}` }),
      ...(mine ? [el('span', { class: 'chip mine', 'data-kavo': 'your-vote', text: mine })] : []));
  }
  const rows = [['Type', p.Type, true], ['Creator', p.Creator, true], ['Ends', moment(endOf(p))], ['Time', timeLeft(p)]];
  if (meta.children.length !== rows.length) {
    meta.replaceChildren(...rows.map(([k]) => el('div', {}, el('dt', { text: k }), el('dd'))));
  }
  rows.forEach(([, v, isStored], i) => {
    const dd = meta.children[i].lastChild;
    const shown = visible(v);
    if (dd.dataset.v !== shown) {
      dd.dataset.v = shown;
      dd.replaceChildren(isStored ? stored(v) : String(v));
    }
  });
  showTally(card, p);
  const form = $('form[data-kavo="vote-form"]', card);
  if (state === 'open' && !form) card.parts.answer.before(voteForm(card, p.ID, onVoted));
  if (state !== 'open' && form) form.remove();
}

function showList(page, onVoted) {
  const box = $('#proposals');
  const ps = page.proposals;
  const ids = new Set(ps.map((p) => String(p.ID)));
  for (const [id, card] of gov.cards) {
    if (!ids.has(id)) { card.remove(); gov.cards.delete(id); }
  }
  let previous = null;
  for (const p of ps) {
    const id = String(p.ID);
    let card = gov.cards.get(id);
    if (!card) { card = newCard(p.ID); gov.cards.set(id, card); }
    showCard(card, p, onVoted);
    // Kept in place, newest first, so a form being filled in is never rebuilt.
    if (previous ? previous.nextElementSibling !== card : box.firstElementChild !== card) {
      if (previous) previous.after(card); else box.prepend(card);
    }
    previous = card;
  }
  const empty = $('#no-proposals');
  empty.hidden = ps.length > 0;
  setText(empty, gov.state === 'all' ? 'No proposals yet.' : `No ${gov.state} proposals.`);
  const counts = `${grouped(page.open)} open · ${grouped(page.closed)} closed`;
  setText($('#proposal-counts'), counts);
  $('#newer').disabled = gov.newer.length === 0;
  $('#older').disabled = page.next === null;
  setText($('#page-where'), gov.before === null ? 'newest first' : `below #${gov.before}`);
}

export async function refreshProposals(onVoted) {
  let q = `?state=${gov.state}&limit=${PAGE}`;
  if (gov.before !== null) q += `&before=${gov.before}`;
  if (gov.me) q += '&voter=' + enc(gov.me);
  const r = await api('GET', '/governance/proposals' + q);
  const note = $('#proposals-status');
  if (!r.ok) {
    // Never "no proposals" when the list was not read: say why instead,
    // and stop the countdowns of what is shown.
    if (!gov.loaded) $('#no-proposals').hidden = true;
    if (gov.lastPage) showList(gov.lastPage, onVoted);
    setText(note, (gov.loaded ? 'Showing the last page read; ' : 'Proposals not loaded: ') + failure(r));
    note.hidden = false;
    return;
  }
  note.hidden = true;
  gov.loaded = true;
  gov.next = r.data.next;
  gov.lastPage = r.data;
  showList(r.data, onVoted);
  await refreshDetail();
}

export function setupGovernance(onChange) {
  const filters = $('#proposal-filters');
  for (const s of STATES) {
    const b = el('button', { type: 'button', class: 'filter', 'data-state': s, 'aria-pressed': s === gov.state ? 'true' : 'false' }, s);
    b.addEventListener('click', () => {
      gov.state = s;
      gov.before = null;
      gov.newer = [];
      for (const other of filters.children) other.setAttribute('aria-pressed', other === b ? 'true' : 'false');
      onChange();
    });
    filters.append(b);
  }
  $('#older').addEventListener('click', () => {
    if (gov.next === null) return;
    gov.newer.push(gov.before);
    gov.before = gov.next;
    onChange();
  });
  $('#newer').addEventListener('click', () => {
    if (gov.newer.length === 0) return;
    gov.before = gov.newer.pop();
    onChange();
  });
  window.addEventListener('hashchange', () => refreshDetail());
  $('#voters-more').addEventListener('click', () => { detail.after = detail.nextAfter; refreshDetail(); });
  $('#voters-first').addEventListener('click', () => { detail.after = null; refreshDetail(); });
}

// ---- the detail view: #proposal-ID ----

const detail = { id: null, after: null, nextAfter: null };

async function refreshDetail() {
  const m = /^#proposal-(\d+)$/.exec(location.hash);
  const box = $('#proposal-detail');
  if (!m) { box.hidden = true; detail.id = null; return; }
  if (detail.id !== m[1]) { detail.id = m[1]; detail.after = null; }
  box.hidden = false;
  const [p, v] = await Promise.all([
    api('GET', '/governance/proposals/' + detail.id),
    api('GET', `/governance/proposals/${detail.id}/voters?limit=${PAGE}` + (detail.after === null ? '' : '&after=' + enc(detail.after)))]);
  if (!p.ok) { setText($('#detail-title'), `Proposal #${detail.id}: ${failure(p)}`); return; }
  const d = p.data;
  const head = $('#detail-title');
  const key = JSON.stringify([d.ID, d.Title]);
  if (head.dataset.key !== key) { head.dataset.key = key; head.replaceChildren(`Proposal #${d.ID}: `, stored(d.Title)); }
  const facts = [['State', proposalState(d)], ['Type', visible(d.Type)], ['Creator', visible(d.Creator)],
    ['Created', moment(d.CreatedAt)], ['Ends', moment(endOf(d))], ['Time', timeLeft(d)], ['Voters', grouped(d.voters)]];
  const dl = $('#detail-facts');
  const fkey = JSON.stringify(facts);
  if (dl.dataset.key !== fkey) {
    dl.dataset.key = fkey;
    dl.replaceChildren(...facts.map(([k, val]) => el('div', {}, el('dt', { text: k }), el('dd', {}, el('bdi', { text: val })))));
  }
  const c = $('#detail-content');
  if (c.dataset.v !== d.Content) { c.dataset.v = d.Content; c.replaceChildren(stored(d.Content)); }
  if (!v.ok) return;
  detail.nextAfter = v.data.next;
  const rows = v.data.voters.map((x) => el('tr', { 'data-kavo': 'voter' },
    el('td', {}, stored(x.address)), el('td', { text: x.approve ? 'yes' : 'no' }),
    el('td', { class: 'num', text: amount(x.stake) }),
    el('td', { text: gov.me && x.address === gov.me ? 'your vote' : '' })));
  const body = $('#voters tbody');
  const vkey = JSON.stringify(v.data, (k, val) => (typeof val === 'bigint' ? String(val) : val)) + gov.me;
  if (body.dataset.key !== vkey) { body.dataset.key = vkey; body.replaceChildren(...rows); }
  setText($('#voters-where'), `${grouped(v.data.total)} voters in address order` +
    (detail.after === null ? '' : `, after ${visible(detail.after)}`));
  $('#voters-more').disabled = v.data.next === null;
  $('#voters-first').disabled = detail.after === null;
}
