// The explorer: the latest blocks with a drill-down to their transactions,
// and the mempool's size and newest transactions.
'use strict';

import { $, el, setText, grouped, formatBytes, moment, stored, copyable } from './format.js';
import { api, failure } from './net.js';

const BLOCKS = 10;
const POOL = 10;
let openHeight = null;

function txRows(txs) {
  return txs.map((t) => el('tr', { 'data-kavo': 'tx' },
    el('td', {}, stored(t.Type)), el('td', {}, copyable(t.From, 'address')), el('td', {}, copyable(t.To, 'address')),
    el('td', { class: 'num', text: String(t.Value) }), el('td', { class: 'num', text: grouped(t.Nonce) }),
    el('td', { class: 'num', text: grouped(t.Gas) })));
}

function txTable(txs, caption) {
  const head = el('tr', {}, ...['Type', 'From', 'To', 'Value', 'Nonce', 'Gas'].map((h) => el('th', { scope: 'col', text: h })));
  return el('div', { class: 'scroll', tabindex: '0', role: 'region', 'aria-label': caption },
    el('table', {}, el('caption', { class: 'hint', text: caption }), el('thead', {}, head), el('tbody', {}, ...txRows(txs))));
}

async function showBlock(height) {
  const box = $('#block-detail');
  openHeight = height;
  const r = await api('GET', '/blocks/' + height);
  if (openHeight !== height) return;
  if (!r.ok) { box.replaceChildren(el('p', { class: 'hint', text: failure(r) })); return; }
  const b = r.data;
  box.replaceChildren(el('h3', { text: `Block ${grouped(b.Index)}` }),
    el('dl', { class: 'facts' },
      el('div', { class: 'full' }, el('dt', { text: 'Hash' }), el('dd', {}, copyable(b.Hash))),
      el('div', { class: 'full' }, el('dt', { text: 'Previous hash' }), el('dd', {}, copyable(b.PrevHash))),
      el('div', {}, el('dt', { text: 'Time' }), el('dd', { text: moment(b.Timestamp) })),
      el('div', {}, el('dt', { text: 'Nonce' }), el('dd', { text: grouped(b.Nonce) }))),
    b.Txns.length === 0 ? el('p', { class: 'hint', text: 'No transactions in this block.' })
      : txTable(b.Txns, `The ${b.Txns.length} transactions of block ${grouped(b.Index)}`));
}

export async function refreshExplorer() {
  const [blocks, pool] = await Promise.all([api('GET', `/blocks?limit=${BLOCKS}`), api('GET', `/mempool?limit=${POOL}`)]);
  const body = $('#blocks-table tbody');
  if (blocks.ok) {
    const key = JSON.stringify(blocks.data, (k, v) => (typeof v === 'bigint' ? String(v) : v));
    if (body.dataset.key !== key) {
      body.dataset.key = key;
      body.replaceChildren(...blocks.data.blocks.map((b) => {
        const open = el('button', { type: 'button', class: 'link', 'aria-label': `Show block ${grouped(b.Index)}` }, grouped(b.Index));
        open.addEventListener('click', () => showBlock(String(b.Index)));
        return el('tr', { 'data-kavo': 'block', 'data-height': String(b.Index) },
          el('td', {}, open), el('td', { text: moment(b.Timestamp) }), el('td', {}, copyable(b.Hash)),
          el('td', { class: 'num', text: grouped(b.TxCount) }));
      }));
      $('#no-blocks').hidden = blocks.data.blocks.length > 0;
    }
    $('#blocks-status').hidden = true;
  } else {
    setText($('#blocks-status'), 'Blocks not read: ' + failure(blocks));
    $('#blocks-status').hidden = false;
  }
  if (pool.ok) {
    const p = pool.data;
    setText($('#pool-size'), `${grouped(p.size)} transaction${Number(p.size) === 1 ? '' : 's'}, ${formatBytes(p.bytes)}`);
    const box = $('#pool-txs');
    const key = JSON.stringify(p.transactions, (k, v) => (typeof v === 'bigint' ? String(v) : v));
    if (box.dataset.key !== key) {
      box.dataset.key = key;
      box.replaceChildren(p.transactions.length === 0 ? el('p', { class: 'hint', text: 'The mempool is empty.' })
        : txTable(p.transactions, `The newest ${p.transactions.length} of the pool, newest first`));
    }
  }
}

