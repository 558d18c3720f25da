// The queue list: one row per item, kept and changed in place for as long as its item exists,
// drawn as a window over the list: only the rows in and near the view exist, inside a list as high
// as all rows together, so a poll costs what the screen shows, not what the queue holds.
import { fmt, num, oneLine, str } from './format.js';
import { $, element, setClass, setText, setTitle } from './dom.js';

// What a row shows of each status: the icon's class, the label under the name ("{size}", "{loaded}"
// and "{error}" filled in) and the buttons it offers ("cancel" or "remove" for the row's cross,
// "retry"). The engine keeps the same table (src/uploader/item_states.h), which a window test holds
// this one to. No prototype: a status name never reaches anything but these seven.
export const ROW_STATES = Object.freeze(Object.assign(Object.create(null), {
  queued: Object.freeze({ icon: 'ico-clock', label: 'En cola · {size}', actions: 'cancel' }),
  running: Object.freeze({ icon: 'ico-up', label: '{loaded} de {size}', actions: 'cancel' }),
  done: Object.freeze({ icon: 'ico-ok', label: 'Subido y verificado · {size}', actions: 'remove' }),
  skipped: Object.freeze({ icon: 'ico-skip', label: 'Ya estaba en el destino · {size}', actions: 'remove' }),
  error: Object.freeze({ icon: 'ico-err', label: '{error}', actions: 'retry remove' }),
  cancelled: Object.freeze({ icon: 'ico-slash', label: 'Cancelado', actions: 'remove' }),
  paused: Object.freeze({ icon: 'ico-pause', label: 'Pendiente de continuar · {size}', actions: 'remove' }),
}));
const NO_STATE = Object.freeze({ icon: '', label: '', actions: 'remove' });

function subText(item, state) {
  return state.label.replace(/\{(size|loaded|error)\}/g, (_, field) =>
    field === 'error' ? item.error || 'Error' : fmt(item[field]));
}

// The width of a running row's bar, in per cent with one decimal.
export function barWidth(item) {
  const size = num(item.size);
  const p = size === 0 ? 0 : Math.min(100, num(item.loaded) / size * 100);
  return p.toFixed(1) + '%';
}

// A name too long for its row loses its middle, not its end: names that differ only there (a take's
// number, a version) stay apart. Its last TAIL code points never shrink; the rest ends in an
// ellipsis where room runs out. A combining mark stays with the character it marks.
const TAIL = 16;
function splitName(name) {
  const points = Array.from(name);
  let cut = Math.max(0, points.length - TAIL);
  while (cut > 0 && /^\p{M}/u.test(points[cut])) cut--;
  return [points.slice(0, cut).join(''), points.slice(cut).join('')];
}

// One queue row: its element and the parts that change. Its buttons carry data-act and are served
// by the page's one click handler (app.js).
export function makeRow() {
  const row = { el: element('div', 'item'), icon: element('span', 'ico'), info: element('div', 'info'),
    name: element('div', 'name'), head: element('span', 'head'), tail: element('span', 'tail'),
    sub: element('div', 'sub'), bar: null, fill: null, retry: null, rm: element('button', 'icon-btn rm'), item: null };
  row.rm.dataset.act = 'cancel';
  row.rm.append(element('span', 'ico ico-x'));
  row.name.append(row.head, row.tail);
  row.info.append(row.name, row.sub);
  row.el.append(row.icon, row.info, row.rm);
  return row;
}

// Brings a row up to date with its item, touching only what changed.
export function fillRow(row, item) {
  if (row.item === item) return;  // the bridge hands out an unchanged item as the same object
  row.item = item;
  const s = str(item.status);
  const state = ROW_STATES[s] || NO_STATE;
  const actions = state.actions.split(' ');
  const id = str(item.id);
  setClass(row.el, 'item ' + s);
  setClass(row.icon, 'ico ' + state.icon);
  const [head, tail] = splitName(oneLine(str(item.name)));
  setText(row.head, head);
  setText(row.tail, tail);
  setTitle(row.name, oneLine(str(item.dest_dir) + str(item.name)));
  setText(row.sub, subText(item, state));

  if (s === 'running') {
    if (!row.bar) {
      row.bar = element('div', 'bar');
      row.fill = element('div', 'bar-fill');
      row.bar.append(row.fill);
      row.info.append(row.bar);
    }
    const width = barWidth(item);
    if (row.fill.style.width !== width) row.fill.style.width = width;
  } else if (row.bar) {
    row.bar.remove();
    row.bar = row.fill = null;
  }

  if (actions.includes('retry')) {
    if (!row.retry) {
      row.retry = element('button', 'btn small');
      row.retry.dataset.act = 'retry';
      row.retry.textContent = 'Reintentar';
      row.el.insertBefore(row.retry, row.rm);
    }
    if (row.retry.dataset.id !== id) row.retry.dataset.id = id;
  } else if (row.retry) {
    row.retry.remove();
    row.retry = null;
  }

  if (row.rm.dataset.id !== id) row.rm.dataset.id = id;
  const shown = actions.includes('cancel') ? 'cancel' : 'remove';
  setTitle(row.rm, shown === 'cancel' ? 'Cancelar' : 'Quitar');
  if (row.rm.dataset.shown !== shown) row.rm.dataset.shown = shown;
}

// ---- The list as a window ----
//
// Every row of a kind has the same height: its texts stay on one line, and only a running row's
// bar and an error row's type size and margin set kinds apart. The height of each kind is measured
// once from sample rows; from it come where each row's slot starts and how high the whole list is.
// Two empty blocks of the list (its ::before and ::after) stand for the rows above and below.

const list = {
  items: [],
  tops: new Float64Array(1),  // tops[i]: where row i's slot starts; tops[items.length]: the height
  rows: new Map(),            // rows in the document, by item id
  slot: null,                 // slot height of each kind of row
};

const kindOf = (status) => (status === 'running' || status === 'error' ? status : 'plain');

function measureSlots() {
  const probe = document.createElement('div');
  probe.setAttribute('aria-hidden', 'true');
  Object.assign(probe.style, { position: 'absolute', left: '0', top: '0', width: '100%', visibility: 'hidden' });
  const samples = {};
  for (const kind of ['plain', 'running', 'error']) {
    const row = makeRow();
    fillRow(row, { id: '', name: 'x', dest_dir: '', size: 1, loaded: 0, error: 'x', status: kind === 'plain' ? 'queued' : kind });
    samples[kind] = row.el;
    probe.append(row.el);
  }
  document.body.append(probe);
  const slot = {};
  for (const kind in samples) {
    const el = samples[kind];
    slot[kind] = el.getBoundingClientRect().height + (parseFloat(getComputedStyle(el).marginTop) || 0);
  }
  probe.remove();
  if (slot.plain > 0 && slot.running > 0 && slot.error > 0) {
    list.slot = slot;
    return slot;
  }
  return SLOT_GUESS;  // nothing is laid out yet: measured again next time
}
const SLOT_GUESS = { plain: 55, running: 64, error: 67 };

function layoutList(items) {
  const slot = list.slot || measureSlots();
  if (list.tops.length !== items.length + 1) list.tops = new Float64Array(items.length + 1);
  const tops = list.tops;
  let y = 0;
  for (let i = 0; i < items.length; i++) {
    tops[i] = y;
    y += slot[kindOf(items[i] && items[i].status)];
  }
  tops[items.length] = y;
}

// The first row whose slot ends below y.
function rowAt(y) {
  const tops = list.tops;
  let lo = 0;
  let hi = tops.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// A row that leaves the document takes the keyboard focus with it, and with the focus the keys
// that scroll the list (Home, End, PageUp, PageDown, the arrows): the list itself takes it first.
function keepFocusIn(queue, leaving) {
  const active = document.activeElement;
  if (active && active !== queue && leaving.contains(active)) queue.focus({ preventScroll: true });
}

// Where row i's slot starts in the list drawn last; at the number of rows, the list's height.
export const slotTop = (i) => list.tops[i];

export function drawQueue(items, fresh) {
  const queue = $('queue');
  if (fresh || items.length === 0) {
    if (items.length > 0) keepFocusIn(queue, queue);
    list.rows.clear();
    queue.replaceChildren();
  }
  list.items = items;
  if (items.length === 0) {
    queue.classList.add('hidden');
    queue.style.removeProperty('--above');
    queue.style.removeProperty('--below');
    return;
  }
  queue.classList.remove('hidden');
  layoutList(items);
  drawRows();
}

// Makes the rows in and near the view (one view's height above and below it) and no others.
function drawRows() {
  const queue = $('queue');
  const items = list.items;
  const tops = list.tops;
  const height = tops[items.length];
  const view = queue.clientHeight || 600;
  // Where the list will stand once it has its new height (a shorter list scrolls back).
  const top = Math.min(queue.scrollTop, Math.max(0, height - view));
  const first = rowAt(Math.max(0, top - view));
  const last = Math.min(items.length, rowAt(top + 2 * view) + 1);

  const wanted = [];
  const keys = new Set();
  for (let i = first; i < last; i++) {
    const item = items[i] || {};
    let key = str(item.id);
    if (keys.has(key)) key += '\u0000' + i;  // two items with one id still get a row each
    keys.add(key);
    let row = list.rows.get(key);
    if (!row) {
      row = makeRow();
      list.rows.set(key, row);
    }
    fillRow(row, item);
    wanted.push(row);
  }
  for (const [key, row] of list.rows) {
    if (!keys.has(key)) {
      keepFocusIn(queue, row.el);
      row.el.remove();
      list.rows.delete(key);
    }
  }
  let cursor = queue.firstElementChild;
  for (const row of wanted) {
    if (row.el === cursor) cursor = cursor.nextElementSibling;
    else queue.insertBefore(row.el, cursor);
  }

  const above = tops[first] + 'px';
  const below = (height - tops[last]) + 'px';
  if (queue.style.getPropertyValue('--above') !== above) queue.style.setProperty('--above', above);
  if (queue.style.getPropertyValue('--below') !== below) queue.style.setProperty('--below', below);
}

$('queue').addEventListener('scroll', () => {
  if (list.items.length > 0) drawRows();
}, { passive: true });
window.addEventListener('resize', () => {
  if (list.items.length > 0) drawRows();
});
