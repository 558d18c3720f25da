// Draws an answer of get_state: the destination line and the drop zone, the queue, the footer.
import { str } from './format.js';
import { $, setText, setTitle } from './dom.js';
import { noteDrawn, user } from './state.js';
import { drawQueue } from './queue.js';
import { drawActions, drawStatus } from './footer.js';

// An administrator (a user without a company) cannot queue files into the root.
export function needsCompany(state) {
  return user !== null && !user.company && !state.dest_dir;
}

// The destination line shows its deepest folders, as the picker's crumbs do: while the path does
// not show whole, its earliest levels fold, one by one, into "…"; a last folder too long even then
// ends in an ellipsis. The whole text is its tooltip.
let destText = '';
let destIsPath = false;

export function fitDest() {
  const el = $('dest');
  setTitle(el, destText);
  setText(el, destText);
  const pieces = destIsPath ? destText.split('/') : [];
  for (let k = 1; k < pieces.length && el.scrollWidth > el.clientWidth; k++)
    el.textContent = [...Array(k).fill('…'), ...pieces.slice(k)].join('/');
}

// The destination line and the drop zone: the parts of a drawing that depend on the user.
export function drawForUser(state) {
  const dest = str(state.dest_dir);
  const text = dest
    ? dest.replace(/\/$/, '')
    : (user && user.company ? 'Raíz de la empresa' : 'Elige la carpeta de una empresa');
  if (text !== destText) {
    destText = text;
    destIsPath = dest !== '';
    fitDest();
  }

  const blocked = needsCompany(state);
  setText($('dz-title'), blocked
    ? 'Elige primero la carpeta de una empresa'
    : 'Arrastra aquí la tarjeta o la carpeta del día');
  $('dropzone').classList.toggle('disabled', blocked);
  $('pick-folder').disabled = blocked;
  $('pick-files').disabled = blocked;
}

window.addEventListener('resize', fitDest);

// Draws a whole answer; `fresh` drops every row first, so that each is made anew.
export function draw(state, fresh) {
  noteDrawn(state);
  drawForUser(state);
  const items = Array.isArray(state.items) ? state.items : [];
  $('dropzone').classList.toggle('compact', items.length > 0);
  drawQueue(items, fresh);
  drawStatus(state, items);
  drawActions(state, items);
}
