// The keys kavoctl signs writes with. The page knows their names and
// addresses only (kavoctl's GET /console/keys) and names one with a write;
// kavoctl signs it, so no key ever reaches the browser.
'use strict';

import { el, setText } from './format.js';
import { api, own, enc, failure } from './net.js';

// `signs`: whether the node checks signatures (--auth signatures), as its
// sequence route tells; null until it has answered.
const state = { list: [], error: null, loading: null, signs: null };
const fields = new Set(); // { box, select, note, address }

const keyOfAddress = (address) => state.list.find((k) => k.address === address.trim());

const short = (address) => (address.length > 16 ? address.slice(0, 8) + '…' + address.slice(-4) : address);

function render(f) {
  const chosen = f.select.value;
  const shown = state.list.map((k) => k.name + ' ' + k.address).join('\n');
  if (f.select.dataset.shown !== shown) {
    f.select.dataset.shown = shown;
    f.select.replaceChildren(el('option', { value: '', text: 'none (unsigned)' }),
      ...state.list.map((k) => el('option', { value: k.name, text: `${k.name} (${short(k.address)})` })));
    f.select.value = state.list.some((k) => k.name === chosen) ? chosen : '';
  }
  // An address already filled in (my address in a vote form) signs with its
  // key, unless the user chose otherwise.
  const mine = keyOfAddress(f.address.value);
  if (state.signs && !f.chosen && mine) f.select.value = mine.name;
  setText(f.note, state.error ? 'kavoctl cannot read its keys: ' + state.error : '');
  f.note.hidden = !state.error;
  // Without keys, or with a node that takes unsigned writes, the form is as
  // it always was.
  f.box.hidden = (state.list.length === 0 && !state.error) || state.signs === false;
}

// Asks the node whether it checks signatures: only such a node serves the
// sequence route (any address will do; a key's is at hand).
async function probeMode() {
  if (state.list.length === 0) return;
  const r = await api('GET', `/accounts/${enc(state.list[0].address)}/sequence`);
  if (r.ok) state.signs = true;
  else if (r.status === 404) state.signs = false;
}

// Reads kavoctl's keys again (at start, and when a selector is about to be
// used, so a key made meanwhile shows up) and shows them in every field.
export function loadKeys() {
  if (!state.loading) {
    state.loading = own('/console/keys').then(async (r) => {
      if (r.ok && Array.isArray(r.data)) {
        state.list = r.data.filter((k) => k && typeof k.name === 'string' && typeof k.address === 'string');
        state.error = null;
      } else if (!r.tokenRequired) {
        state.error = failure(r);
      }
      await probeMode();
      for (const f of fields) {
        // A vote form leaves with its proposal's card.
        if (!f.box.isConnected) fields.delete(f);
        else render(f);
      }
    }).finally(() => { state.loading = null; });
  }
  return state.loading;
}

// A key selector for `form`, placed before its submit button, for the
// address field `address` the write acts for: choosing a key fills in its
// address, and on a node that checks signatures typing a key's address
// chooses that key. Returns a function that tells the name chosen ('' for
// none).
export function keyField(form, address) {
  const select = el('select', { name: 'key', 'data-kavo': 'key-select' });
  const note = el('p', { class: 'hint', role: 'status', hidden: true });
  const box = el('div', { class: 'key-field', 'data-kavo': 'key-field', hidden: true },
    el('label', {}, 'Sign with key', select), note);
  const f = { box, select, note, address };
  fields.add(f);
  select.addEventListener('change', () => {
    f.chosen = true;
    const k = state.list.find((x) => x.name === select.value);
    if (k) address.value = k.address;
  });
  address.addEventListener('input', () => {
    const k = keyOfAddress(address.value);
    if (k && state.signs) select.value = k.name;
  });
  select.addEventListener('focus', () => { loadKeys(); });
  const button = form.querySelector('button[type="submit"]');
  form.insertBefore(box, button);
  render(f);
  return () => (box.hidden ? '' : select.value);
}

// " (signed with NAME)" for an answer, or nothing.
export const signedWith = (key) => (key ? ` (signed with ${key})` : '');
