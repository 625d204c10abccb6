// Requests through kavoctl, and what the page knows about reaching the node.
'use strict';

import { parseExact } from './format.js';

// A request to the node through kavoctl: `path` is the node's. With `key`,
// the name of one of kavoctl's keys, kavoctl signs the write with it.
export const api = (method, path, body, key) => send(method, '/api' + path, body, key);

// A request kavoctl answers itself (/console/...).
export const own = (path) => send('GET', path);

// Answers { ok, status, data, text, refusal, unreachable, tokenRequired }.
// The header tells kavoctl this is its page; the token cookie that the
// printed URL set goes with every request by itself.
async function send(method, url, body, key) {
  const init = { method, headers: { 'X-Kavo-UI': '1' }, cache: 'no-store', credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = body;
  }
  if (key) init.headers['X-Kavo-Key'] = key;
  let res;
  let text;
  try {
    res = await fetch(url, init);
    text = await res.text();
  } catch (e) {
    return { ok: false, unreachable: 'kavoctl ui is not answering' };
  }
  let json = null;
  try { json = parseExact(text); } catch (e) { /* the probes and plain-text refusals */ }
  if (json && json.tokenRequired === true) {
    document.body.classList.add('token-required');
    return { ok: false, status: res.status, unreachable: json.error, tokenRequired: true };
  }
  if (json && json.unreachable === true) return { ok: false, status: res.status, unreachable: json.error };
  if (!res.ok) {
    const refusal = json && typeof json.error === 'string' ? json.error : text.trim() || `HTTP ${res.status}`;
    return { ok: false, status: res.status, refusal };
  }
  const data = json && typeof json === 'object' && 'success' in json ? json.data : json;
  return { ok: true, status: res.status, data, text };
}

export const enc = encodeURIComponent;

// A failed request's text for the form: the node's own words, or kavoctl's
// on why the node did not answer (unreachable, or its front door refused).
export const failure = (r) => r.unreachable || r.refusal;
