'use strict';
// The whole behaviour of the window. It holds no upload logic: it asks the back end through
// hostBridge, polls its state every 400 ms and redraws when the answer changes. The back end never
// pushes anything to the page.
//
// Redrawing changes only what changed: each element stays as long as what it shows exists (a queue
// row as long as its item, a footer button as long as its action), and only its texts, classes and
// sizes are brought up to date. Long queues are drawn as a window: only the rows in and near the
// view exist, inside a list as high as all rows together, so a poll costs what the screen shows,
// not what the queue holds.

// Page state between events.
let user = null;        // the signed-in User, or null while the sign-in screen shows
let lastRender = '';    // the version of the last get_state answer drawn; empty forces a redraw
let timer = null;       // the one polling interval, or null when not polling
let pickerPath = '';    // the folder the destination picker last listed successfully
let drawn = null;       // the get_state answer drawn last

const $ = (id) => document.getElementById(id);

// A command's failure arrives as text; anything else is turned into text the same way everywhere.
function errText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

// ---- Formatting ----

// A byte count in units of 1000: "812 bytes", "1.5 MB", never beyond TB.
function fmt(value) {
  let n = Math.trunc(Number(value));
  if (!(n > 0)) n = 0;
  if (n < 1000) return n + ' bytes';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1000;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  return (Math.round(v * 10) / 10).toFixed(1) + ' ' + units[u];
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every text from the back end or the service that goes into markup passes through here.
function esc(value) {
  return (value == null ? '' : String(value)).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

const num = (v) => Number(v) || 0;
const str = (v) => (v == null ? '' : String(v));

// Small writers that touch an element only when what it shows changes.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
function setClass(el, name) {
  if (el.className !== name) el.className = name;
}
function setTitle(el, title) {
  if (el.title !== title) el.title = title;
}

// ---- Screens ----

function showLogin() {
  $('main').classList.add('hidden');
  $('login').classList.remove('hidden');
  if (timer !== null) {
    clearInterval(timer);
    timer = null;
  }
  waiting = null;
  // Whoever signs in next chooses a destination from a listing of their own.
  $('dest-use').disabled = true;
  $('create-folder').disabled = true;
  setTimeout(() => ($('email').value ? $('password') : $('email')).focus(), 50);
}

function showMain() {
  $('login').classList.add('hidden');
  $('main').classList.remove('hidden');
  $('company').textContent = user.company ? (user.company.name ?? '') : 'Administración';
  $('user-email').textContent = user.email ?? '';
  // The poll redraws only when the state changes, and the state does not know who is signed in:
  // what depends on the user is drawn again here, from the answer drawn last.
  if (drawn) drawForUser(drawn);
  refresh();
  if (timer === null) timer = setInterval(refresh, 400);
}

// The service ended the session: back to the sign-in screen, the e-mail kept, with a word why. The
// picker, which is what asks the service while the main screen shows, closes with its loading
// block; the report closes too, since it would stand over the sign-in form.
function sessionExpired() {
  user = null;
  closeDialog('dest-modal');
  closeDialog('report-modal');
  $('folders').replaceChildren();
  showLogin();
  $('login-error').textContent = 'Sesión caducada. Vuelve a entrar.';
}
const isExpired = (reason) => errText(reason).includes('Sesión caducada');

// ---- Presses ----
//
// A press on a button of the queue or the footer acts on the element that was under the pointer
// when the button went down:
// - while the button is held, the drawing waits (an answer that arrives meanwhile is drawn once the
//   press has ended, after its click), so the pressed element is never replaced, moved or changed;
// - a button that came under a still pointer because the drawing changed (a row that slid up after
//   another left, "Limpiar" where "Cancelar todo" stood) does not take a press that begins within
//   pressGuardMs of that change: that press was meant for what stood there before.

let pressGuardMs = 600;
const pointer = { x: 0, y: 0, inside: false };
const press = { held: false, el: null, refused: false, serial: 0 };
const guard = { el: null, until: 0 };
let waiting = null;  // a get_state answer that came while a press was held

const actionOf = (node) => (node instanceof Element ? node.closest('[data-act]') : null);
const actionUnderPointer = () => (pointer.inside ? actionOf(document.elementFromPoint(pointer.x, pointer.y)) : null);

document.addEventListener('pointermove', (e) => {
  pointer.x = e.clientX;
  pointer.y = e.clientY;
  pointer.inside = true;
  // Moved onto something else: from there on, what lies under the pointer was chosen.
  if (guard.el && actionOf(e.target) !== guard.el) guard.el = null;
  if (press.held && e.buttons === 0) endPress();  // a release that never reached the page
}, true);

document.documentElement.addEventListener('pointerleave', () => {
  pointer.inside = false;
});

document.addEventListener('pointerdown', (e) => {
  pointer.x = e.clientX;
  pointer.y = e.clientY;
  pointer.inside = true;
  if (e.button !== 0) return;
  const el = actionOf(e.target);
  press.serial++;
  press.held = el !== null;
  press.el = el;
  press.refused = el !== null && el === guard.el && performance.now() < guard.until;
}, true);

// The click comes right after the release, in the same turn; the drawing resumes after it (unless
// the next press has begun meanwhile).
window.addEventListener('pointerup', () => {
  const serial = press.serial;
  setTimeout(() => {
    if (press.serial === serial) endPress();
  }, 0);
}, true);
window.addEventListener('pointercancel', () => endPress(), true);
window.addEventListener('blur', () => endPress());

function endPress() {
  press.held = false;
  press.el = null;
  press.refused = false;
  if (waiting === null) return;
  const answer = waiting;
  waiting = null;
  if (answer.version !== lastRender) drawAnswer(answer);
}

// ---- Polling and drawing ----

// An administrator (a user without a company) cannot queue files into the root.
function needsCompany(state) {
  return user !== null && !user.company && !state.dest_dir;
}

async function refresh() {
  let polled;
  try {
    polled = await hostBridge.poll('get_state');
  } catch (e) {
    // An expired session (the uploads stopped for it) sends the user back to sign in; any other
    // failure keeps the last drawing, and the next poll tries again.
    if (isExpired(e)) sessionExpired();
    return;
  }
  if (polled.version === lastRender) return;
  if (press.held) {
    waiting = polled;
    return;
  }
  drawAnswer(polled);
}

// Draws an answer of the poll, and notes a button that the drawing brought under a still pointer.
function drawAnswer(polled) {
  const fresh = lastRender === '';
  lastRender = polled.version;
  const before = actionUnderPointer();
  draw(polled.answer, fresh);
  const after = actionUnderPointer();
  if (after !== null && after !== before) {
    guard.el = after;
    guard.until = performance.now() + pressGuardMs;
  }
}

// The destination line and the drop zone: the parts of a drawing that depend on the user.
function drawForUser(state) {
  const dest = str(state.dest_dir);
  setText($('dest'), dest
    ? dest.replace(/\/$/, '')
    : (user && user.company ? 'Raíz de la empresa' : 'Elige la carpeta de una empresa'));

  const blocked = needsCompany(state);
  setText($('dz-title'), blocked
    ? 'Elige primero la carpeta de una empresa'
    : 'Arrastra aquí la tarjeta o la carpeta del día');
  $('dropzone').classList.toggle('disabled', blocked);
  $('pick-folder').disabled = blocked;
  $('pick-files').disabled = blocked;
}

// Draws a whole answer; `fresh` drops every row first, so that each is made anew.
function draw(state, fresh) {
  drawn = state;
  drawForUser(state);
  const items = Array.isArray(state.items) ? state.items : [];
  drawQueue(items, fresh);
  drawStatus(state, items);
  drawActions(state, items);
}

// The status line keeps its parts: a spinner made anew at every poll would restart its turn.
function drawStatus(state, items) {
  const sum = state.summary || {};
  const status = $('status');
  const parts = [];
  let kind = '';
  if (state.running) {
    parts.push(['spinner', ''], ['', `${num(sum.active)} en curso · ${fmt(state.speed)}/s`]);
  } else if (state.connection_lost === true) {
    // The queue waits, paused, for the connection: one press of "Continuar pendientes" resumes it.
    kind = ' warn';
    parts.push(['ico ico-err', ''], ['', 'Sin conexión con el servidor']);
  } else if (items.length > 0) {
    const warn = num(sum.errors) > 0;
    kind = warn ? ' warn' : ' ok';
    let text = `${num(sum.done)} subidos y verificados · ${fmt(sum.bytes)}`;
    if (num(sum.skipped) > 0) text += ` · ${num(sum.skipped)} ya existían`;
    if (warn) text += ` · ${num(sum.errors)} errores`;
    parts.push([warn ? 'ico ico-err' : 'ico ico-ok', ''], ['', text]);
  } else {
    parts.push(['muted', 'Sin subidas']);
  }
  if (state.route) parts.push(['muted route', '· ' + str(state.route)]);
  // The queue is not on disk as it stands: what a restart would find is older.
  if (state.save_error) {
    kind = ' warn';
    parts.push(['ico ico-err', ''], ['save-error', str(state.save_error)]);
  }

  setClass(status, 'status' + kind);
  parts.forEach(([cls, text], i) => {
    let el = status.children[i];
    if (!el || el.className !== cls) {
      const made = document.createElement('span');
      made.className = cls;
      if (el) el.replaceWith(made);
      else status.append(made);
      el = made;
    }
    setText(el, text);
    // The route may be shortened to fit: its whole text stays in the tooltip.
    if (cls === 'muted route') setTitle(el, text);
    if (cls === 'save-error') setTitle(el, text);
  });
  while (status.children.length > parts.length) status.lastElementChild.remove();
}

const FOOTER = {
  resume: ['btn', 'Continuar pendientes'],
  'cancel-all': ['btn danger', 'Cancelar todo'],
  report: ['btn', 'Informe'],
  clear: ['btn', 'Limpiar'],
};

// The footer's buttons, one element per action for as long as the action is offered.
function drawActions(state, items) {
  const wanted = [];
  if (num((state.summary || {}).paused) > 0) wanted.push('resume');
  if (state.running) wanted.push('cancel-all');
  else if (items.length > 0) wanted.push('report', 'clear');

  const actions = $('actions');
  for (const button of [...actions.children])
    if (!wanted.includes(button.dataset.act)) button.remove();
  let cursor = actions.firstElementChild;
  for (const act of wanted) {
    if (cursor && cursor.dataset.act === act) {
      cursor = cursor.nextElementSibling;
      continue;
    }
    let button = actions.querySelector(`[data-act="${act}"]`);
    if (!button) {
      button = document.createElement('button');
      button.className = FOOTER[act][0];
      button.dataset.act = act;
      button.textContent = FOOTER[act][1];
    }
    actions.insertBefore(button, cursor);
  }
}

// ---- Queue rows ----

// No prototype: a status name never reaches anything but these seven.
const STATUS_ICONS = Object.assign(Object.create(null), {
  queued: 'ico-clock',
  running: 'ico-up',
  done: 'ico-ok',
  skipped: 'ico-skip',
  error: 'ico-err',
  cancelled: 'ico-slash',
  paused: 'ico-pause',
});

function subText(item) {
  switch (item.status) {
    case 'queued': return 'En cola · ' + fmt(item.size);
    case 'running': return fmt(item.loaded) + ' de ' + fmt(item.size);
    case 'done': return 'Subido y verificado · ' + fmt(item.size);
    case 'skipped': return 'Ya estaba en el destino · ' + fmt(item.size);
    case 'error': return item.error || 'Error';
    case 'cancelled': return 'Cancelado';
    case 'paused': return 'Pendiente de continuar · ' + fmt(item.size);
    default: return '';
  }
}

// The width of a running row's bar, in per cent with one decimal.
function barWidth(item) {
  const size = num(item.size);
  const p = size === 0 ? 0 : Math.min(100, num(item.loaded) / size * 100);
  return p.toFixed(1) + '%';
}

function element(tag, cls) {
  const el = document.createElement(tag);
  el.className = cls;
  return el;
}

// One queue row: its element and the parts that change. Its buttons carry data-act and are served
// by the one click handler below.
function makeRow() {
  const row = { el: element('div', 'item'), icon: element('span', 'ico'), info: element('div', 'info'),
    name: element('div', 'name'), sub: element('div', 'sub'), bar: null, fill: null, retry: null,
    rm: element('button', 'icon-btn rm'), item: null };
  row.rm.dataset.act = 'cancel';
  row.rm.append(element('span', 'ico ico-x'));
  row.info.append(row.name, row.sub);
  row.el.append(row.icon, row.info, row.rm);
  return row;
}

// A name with control characters (a line break, a tab, a direction override) is shown with them
// written out, as the report writes them, so that it cannot pass for another text.
function oneLine(text) {
  return text.replace(/[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g, (c) => {
    const named = { '\n': '\\n', '\r': '\\r', '\t': '\\t' }[c];
    if (named) return named;
    const code = c.charCodeAt(0);
    const hex = code.toString(16).toUpperCase();
    return code < 0x20 || code === 0x7f ? '\\x' + hex.padStart(2, '0') : '\\u' + hex.padStart(4, '0');
  });
}

// Brings a row up to date with its item, touching only what changed.
function fillRow(row, item) {
  if (row.item === item) return;  // the bridge hands out an unchanged item as the same object
  row.item = item;
  const s = str(item.status);
  const id = str(item.id);
  setClass(row.el, 'item ' + s);
  setClass(row.icon, 'ico ' + (STATUS_ICONS[s] || ''));
  setText(row.name, oneLine(str(item.name)));
  setTitle(row.name, oneLine(str(item.dest_dir) + str(item.name)));
  setText(row.sub, subText(item));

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

  if (s === 'error') {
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
  setTitle(row.rm, s === 'queued' || s === 'running' ? 'Cancelar' : 'Quitar');
}

// One queue row as markup.
function itemHTML(item) {
  const row = makeRow();
  fillRow(row, item);
  return row.el.outerHTML;
}

// ---- The queue as a window over the list ----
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

function drawQueue(items, fresh) {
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
  if (!$('dest-modal').classList.contains('hidden')) fitCrumbs();
});

// ---- Adding files ----

async function addPaths(paths) {
  if (!paths || paths.length === 0) return;
  const state = await hostBridge.invoke('get_state');
  if (needsCompany(state)) {
    // The paths are dropped: the user chooses a folder first and then adds them again.
    return openPicker();
  }
  await hostBridge.invoke('add_paths', { paths });
  lastRender = '';
  refresh();
}

async function pickAndAdd(directory, title) {
  const picked = await hostBridge.dialog.open({ directory, multiple: true, title });
  const paths = picked == null ? [] : (Array.isArray(picked) ? picked : [picked]);
  await addPaths(paths);
}

function setDragging(on) {
  $('dropzone').classList.toggle('hot', on);
  $('drag-overlay').classList.toggle('hidden', !on);
}

hostBridge.onDragDrop((event) => {
  if (user === null) return;
  const payload = (event && event.payload) || {};
  switch (payload.type) {
    case 'enter':
    case 'over':
      setDragging(true);
      break;
    case 'leave':
      setDragging(false);
      break;
    case 'drop':
      setDragging(false);
      addPaths(payload.paths);
      break;
  }
});

// ---- Destination picker ----

async function openPicker() {
  const state = await hostBridge.invoke('get_state');
  $('dest-error').textContent = '';
  $('new-folder').value = '';
  openDialog('dest-modal', $('change-dest'));
  await loadFolder(state.dest_dir || '');
}

async function loadFolder(path) {
  const folders = $('folders');
  folders.innerHTML = '<div class="empty"><span class="spinner"></span></div>';
  let listing;
  try {
    listing = await hostBridge.invoke('ls', { path });
  } catch (e) {
    if (isExpired(e)) return sessionExpired();
    // The loading block, the breadcrumbs, pickerPath and both buttons stay as they were.
    $('dest-error').textContent = errText(e);
    return;
  }
  pickerPath = listing.path == null ? '' : String(listing.path);

  const pieces = pickerPath.split('/').filter((p) => p !== '');
  let crumbs = `<button class="crumb${pieces.length === 0 ? ' cur' : ''}" data-p="">Raíz</button>`;
  let acc = '';
  pieces.forEach((piece, i) => {
    acc += piece + '/';
    const cur = i === pieces.length - 1 ? ' cur' : '';
    crumbs += `<span class="muted">›</span><button class="crumb${cur}" data-p="${esc(acc)}" ` +
      `title="${esc(piece)}">${esc(piece)}</button>`;
  });
  const crumbBar = $('crumbs');
  const crumbFocused = crumbBar.contains(document.activeElement);
  crumbBar.innerHTML = crumbs;
  fitCrumbs();
  if (crumbFocused) crumbBar.querySelector('.cur').focus();

  const subfolders = Array.isArray(listing.folders) ? listing.folders : [];
  folders.innerHTML = subfolders.length === 0
    ? '<div class="empty">Sin subcarpetas</div>'
    : subfolders.map((f) => `<div class="folder" data-p="${esc(f.path)}">` +
        '<span class="ico ico-folder"></span>' +
        `<span class="n">${esc(f.label || f.name)}</span>` +
        `<span class="c">${num(f.count)}</span></div>`).join('');

  // An administrator can neither choose the root nor create a folder in it.
  const rootLocked = !(user && user.company) && pickerPath === '';
  $('dest-use').disabled = rootLocked;
  $('create-folder').disabled = rootLocked;
}

async function createFolder() {
  const name = $('new-folder').value.trim();
  if (name === '') return;
  $('dest-error').textContent = '';
  // The folder is made where the picker stood when asked, even if the user moves on meanwhile.
  const parent = pickerPath;
  try {
    await hostBridge.invoke('mkdir', { path: parent, name });
  } catch (e) {
    if (isExpired(e)) return sessionExpired();
    $('dest-error').textContent = errText(e);
    return;
  }
  $('new-folder').value = '';
  await loadFolder(parent + name + '/');
}

// The breadcrumbs stay on one line: while the current folder's name does not show whole, the
// earliest levels fold, one by one, into an ellipsis that still opens its level (its name is in
// its tooltip); a name too long even then ends in an ellipsis itself.
function fitCrumbs() {
  const crumbs = [...$('crumbs').querySelectorAll('.crumb')];
  const cur = crumbs[crumbs.length - 1];
  if (!cur) return;
  for (const c of crumbs) {
    if (c.classList.contains('fold')) {
      c.classList.remove('fold');
      c.textContent = c.title;
    }
  }
  const cut = () => cur.scrollWidth > cur.clientWidth;
  for (let i = 1; i < crumbs.length - 1 && cut(); i++) {
    crumbs[i].classList.add('fold');
    crumbs[i].textContent = '…';
  }
}

$('crumbs').addEventListener('click', (e) => {
  const crumb = e.target.closest('.crumb');
  if (crumb && !crumb.classList.contains('cur')) loadFolder(crumb.dataset.p);
});

$('folders').addEventListener('click', (e) => {
  const row = e.target.closest('.folder');
  if (row) loadFolder(row.dataset.p);
});

$('create-folder').addEventListener('click', () => createFolder());

$('new-folder').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !$('create-folder').disabled) createFolder();
});

$('dest-use').addEventListener('click', async () => {
  await hostBridge.invoke('set_dest', { dest: pickerPath });
  closeDialog('dest-modal');
  lastRender = '';
  refresh();
});

$('dest-cancel').addEventListener('click', () => closeDialog('dest-modal'));

$('change-dest').addEventListener('click', () => openPicker());

// ---- Report ----

async function openReport() {
  const text = await hostBridge.invoke('report');
  $('report-text').textContent = text;
  openDialog('report-modal', document.querySelector('#actions [data-act="report"]'));
}

$('report-copy').addEventListener('click', async () => {
  const pre = $('report-text');
  try {
    await navigator.clipboard.writeText(pre.textContent);
  } catch (e) {
    // No asynchronous clipboard here (or it refused): copy the selection the old way.
    const range = document.createRange();
    range.selectNodeContents(pre);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    try {
      document.execCommand('copy');
    } catch (ignored) {
      // the text stays selected for the user to copy by hand
    }
  }
  const button = $('report-copy');
  button.textContent = 'Copiado';
  setTimeout(() => { button.textContent = 'Copiar'; }, 1500);
});

$('report-close').addEventListener('click', () => closeDialog('report-modal'));

// ---- Dialogs and the keyboard ----
//
// While a dialog is open the keyboard stays in it: Tab and Shift+Tab go round its controls, and
// focus that lands outside it (a click on the backdrop, a script) is brought back. Escape closes
// it as its own closing button does. Once closed, the focus goes back to the control that opened
// it, or to the one given in its stead when that control is gone.

const openers = new Map();  // an open dialog's id -> [the element focused before, the stand-in]

function openDialog(id, standIn) {
  const modal = $(id);
  if (!modal.classList.contains('hidden')) return;
  openers.set(id, [document.activeElement, standIn]);
  modal.classList.remove('hidden');
  modal.querySelector('.dialog').focus({ preventScroll: true });
}

function closeDialog(id) {
  const modal = $(id);
  if (modal.classList.contains('hidden')) return;
  modal.classList.add('hidden');
  const [before, standIn] = openers.get(id) || [];
  openers.delete(id);
  const usable = (el) => el instanceof HTMLElement && el !== document.body && el.isConnected &&
    !el.disabled && el.getClientRects().length > 0;
  const back = [before, standIn].find(usable);
  const over = topDialog();
  if (over) over.querySelector('.dialog').focus({ preventScroll: true });
  else if (back) back.focus({ preventScroll: true });
}

// The dialog in front, when one is open (the report is the later in the document, so in front).
function topDialog() {
  for (const id of ['report-modal', 'dest-modal']) {
    const modal = $(id);
    if (!modal.classList.contains('hidden')) return modal;
  }
  return null;
}

document.addEventListener('keydown', (e) => {
  const modal = topDialog();
  if (!modal) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    $(modal.id === 'dest-modal' ? 'dest-cancel' : 'report-close').click();
    return;
  }
  // Shift+Tab comes as the key "Unidentified" (the system's left tab) with Tab's key code.
  if ((e.key !== 'Tab' && e.keyCode !== 9) || e.altKey || e.ctrlKey || e.metaKey) return;
  e.preventDefault();
  const stops = [...modal.querySelectorAll('button, input, [tabindex]:not([tabindex="-1"])')]
    .filter((el) => !el.disabled && el.getClientRects().length > 0);
  if (stops.length === 0) return;
  const at = stops.indexOf(document.activeElement);
  const next = at < 0
    ? (e.shiftKey ? stops.length - 1 : 0)
    : (at + (e.shiftKey ? stops.length - 1 : 1)) % stops.length;
  stops[next].focus();
}, true);

document.addEventListener('focusin', (e) => {
  const modal = topDialog();
  if (modal && !modal.contains(e.target)) modal.querySelector('.dialog').focus({ preventScroll: true });
});

// ---- Row and footer actions, account menu ----

document.addEventListener('click', (e) => {
  $('user-menu').classList.add('hidden');
  const el = actionOf(e.target);
  if (!el) return;
  if (press.refused && el === press.el) return;  // meant for what stood there before
  const id = el.dataset.id;
  switch (el.dataset.act) {
    case 'retry': hostBridge.invoke('retry', { id }); break;
    case 'cancel': hostBridge.invoke('cancel', { id }); break;
    case 'resume': hostBridge.invoke('resume_paused'); break;
    case 'cancel-all': hostBridge.invoke('cancel_all'); break;
    case 'clear': hostBridge.invoke('clear_finished'); break;
    case 'report': openReport(); break;
  }
});

$('user-btn').addEventListener('click', (e) => {
  e.stopPropagation();
  $('user-menu').classList.toggle('hidden');
});

$('logout').addEventListener('click', async () => {
  await hostBridge.invoke('logout');
  user = null;
  showLogin();
});

$('pick-folder').addEventListener('click', () => pickAndAdd(true, 'Elige la carpeta a subir'));
$('pick-files').addEventListener('click', () => pickAndAdd(false, 'Elige los archivos a subir'));

// ---- Sign-in ----

// The form checks its fields itself (the view's own hints would speak the system's language, in
// the system's look): the first field that is wrong is marked and takes the focus.
function signInProblem() {
  const email = $('email');
  if (email.value.trim() === '') return [email, 'Escribe tu email.'];
  if (email.validity.typeMismatch) return [email, 'Ese email no está bien escrito.'];
  if ($('password').value === '') return [$('password'), 'Escribe tu contraseña.'];
  return null;
}

for (const id of ['email', 'password']) $(id).addEventListener('input', (e) => e.target.classList.remove('invalid'));

$('login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const problem = signInProblem();
  if (problem) {
    const [field, message] = problem;
    $('login-error').textContent = message;
    field.classList.add('invalid');
    field.focus();
    return;
  }
  for (const id of ['email', 'password']) $(id).classList.remove('invalid');
  const button = $('login-btn');
  button.disabled = true;
  $('login-error').textContent = '';
  let signedIn;
  try {
    signedIn = await hostBridge.invoke('login', {
      email: $('email').value,
      password: $('password').value,
    });
  } catch (err) {
    $('login-error').textContent = errText(err);
    button.disabled = false;
    return;
  }
  button.disabled = false;
  user = signedIn;
  $('password').value = '';
  showMain();
});

// ---- Expired session ----

// Failures that no step handles end up here; an expired session sends the user back to sign in.
window.addEventListener('unhandledrejection', (e) => {
  if (isExpired(e.reason)) sessionExpired();
});

// ---- Start ----

async function boot() {
  const settings = await hostBridge.invoke('get_settings');
  $('email').value = (settings && settings.email) || '';
  // What start-up had to set aside (an unreadable saved queue), over whichever screen comes first.
  if (settings && typeof settings.queue_notice === 'string' && settings.queue_notice) {
    const notice = $('start-notice');
    notice.textContent = settings.queue_notice;
    notice.classList.remove('hidden');
    notice.addEventListener('click', () => notice.classList.add('hidden'));
  }
  try {
    user = await hostBridge.invoke('session_check');
  } catch (e) {
    user = null;
  }
  if (user) showMain();
  else showLogin();
}

boot();
