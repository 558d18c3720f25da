'use strict';
// The whole behaviour of the window. It holds no upload logic: it asks the back end through
// hostBridge, polls its state every 400 ms and redraws when the answer changes. The back end never
// pushes anything to the page.

// Page state: exactly these four values live between events.
let user = null;        // the signed-in User, or null while the sign-in screen shows
let lastRender = '';    // JSON text of the last get_state answer drawn; empty forces a redraw
let timer = null;       // the one polling interval, or null when not polling
let pickerPath = '';    // the folder the destination picker last listed successfully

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

// ---- Screens ----

function showLogin() {
  $('main').classList.add('hidden');
  $('login').classList.remove('hidden');
  if (timer !== null) {
    clearInterval(timer);
    timer = null;
  }
  setTimeout(() => ($('email').value ? $('password') : $('email')).focus(), 50);
}

function showMain() {
  $('login').classList.add('hidden');
  $('main').classList.remove('hidden');
  $('company').textContent = user.company ? (user.company.name ?? '') : 'Administración';
  $('user-email').textContent = user.email ?? '';
  // The poll redraws only when the state changes, and the state does not know who is signed in:
  // what depends on the user is drawn again here, from the answer drawn last.
  if (lastRender) drawForUser(JSON.parse(lastRender));
  refresh();
  if (timer === null) timer = setInterval(refresh, 400);
}

// ---- Polling and drawing ----

// An administrator (a user without a company) cannot queue files into the root.
function needsCompany(state) {
  return user !== null && !user.company && !state.dest_dir;
}

async function refresh() {
  let state;
  try {
    state = await hostBridge.invoke('get_state');
  } catch (e) {
    // An expired session (the uploads stopped for it) sends the user back to sign in; any other
    // failure keeps the last drawing, and the next poll tries again.
    if (errText(e).includes('Sesión caducada')) { user = null; showLogin(); }
    return;
  }
  const json = JSON.stringify(state);
  if (json === lastRender) return;
  lastRender = json;
  draw(state);
}

// The destination line and the drop zone: the parts of a drawing that depend on the user.
function drawForUser(state) {
  const dest = state.dest_dir || '';
  $('dest').textContent = dest
    ? dest.replace(/\/$/, '')
    : (user && user.company ? 'Raíz de la empresa' : 'Elige la carpeta de una empresa');

  const blocked = needsCompany(state);
  $('dz-title').textContent = blocked
    ? 'Elige primero la carpeta de una empresa'
    : 'Arrastra aquí la tarjeta o la carpeta del día';
  $('dropzone').classList.toggle('disabled', blocked);
  $('pick-folder').disabled = blocked;
  $('pick-files').disabled = blocked;
}

function draw(state) {
  drawForUser(state);

  const items = Array.isArray(state.items) ? state.items : [];
  const queue = $('queue');
  if (items.length === 0) {
    queue.classList.add('hidden');
    queue.innerHTML = '';
  } else {
    queue.classList.remove('hidden');
    queue.innerHTML = items.map(itemHTML).join('');
  }

  const sum = state.summary || {};
  const status = $('status');
  status.className = 'status';
  let html;
  if (state.running) {
    html = '<span class="spinner"></span>' +
      `<span>${num(sum.active)} en curso · ${fmt(state.speed)}/s</span>`;
  } else if (items.length > 0) {
    const warn = num(sum.errors) > 0;
    status.classList.add(warn ? 'warn' : 'ok');
    let text = `${num(sum.done)} subidos y verificados · ${fmt(sum.bytes)}`;
    if (num(sum.skipped) > 0) text += ` · ${num(sum.skipped)} ya existían`;
    if (warn) text += ` · ${num(sum.errors)} errores`;
    html = `<span class="ico ${warn ? 'ico-err' : 'ico-ok'}"></span><span>${text}</span>`;
  } else {
    html = '<span class="muted">Sin subidas</span>';
  }
  if (state.route) html += `<span class="muted">· ${esc(state.route)}</span>`;
  status.innerHTML = html;

  let actions = '';
  if (num(sum.paused) > 0) actions += '<button class="btn" data-act="resume">Continuar pendientes</button>';
  if (state.running) {
    actions += '<button class="btn danger" data-act="cancel-all">Cancelar todo</button>';
  } else if (items.length > 0) {
    actions += '<button class="btn" data-act="report">Informe</button>' +
      '<button class="btn" data-act="clear">Limpiar</button>';
  }
  $('actions').innerHTML = actions;
}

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

// One queue row. Its buttons carry data-act and are served by the one click handler below.
function itemHTML(item) {
  const s = item.status;
  let bar = '';
  if (s === 'running') {
    const size = num(item.size);
    const p = size === 0 ? 0 : Math.min(100, num(item.loaded) / size * 100);
    bar = `<div class="bar"><div class="bar-fill" style="width:${p.toFixed(1)}%"></div></div>`;
  }
  const retry = s === 'error'
    ? `<button class="btn small" data-act="retry" data-id="${esc(item.id)}">Reintentar</button>`
    : '';
  const removeTip = s === 'queued' || s === 'running' ? 'Cancelar' : 'Quitar';
  return `<div class="item ${esc(s)}">` +
    `<span class="ico ${STATUS_ICONS[s] || ''}"></span>` +
    '<div class="info">' +
    `<div class="name" title="${esc(item.dest_dir)}${esc(item.name)}">${esc(item.name)}</div>` +
    `<div class="sub">${esc(subText(item))}</div>` +
    bar +
    '</div>' +
    retry +
    `<button class="icon-btn rm" data-act="cancel" data-id="${esc(item.id)}" title="${removeTip}">` +
    '<span class="ico ico-x"></span></button>' +
    '</div>';
}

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
  $('dest-modal').classList.remove('hidden');
  await loadFolder(state.dest_dir || '');
}

async function loadFolder(path) {
  const folders = $('folders');
  folders.innerHTML = '<div class="empty"><span class="spinner"></span></div>';
  let listing;
  try {
    listing = await hostBridge.invoke('ls', { path });
  } catch (e) {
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
    crumbs += `<span class="muted">›</span><button class="crumb${cur}" data-p="${esc(acc)}">${esc(piece)}</button>`;
  });
  $('crumbs').innerHTML = crumbs;

  const list = Array.isArray(listing.folders) ? listing.folders : [];
  folders.innerHTML = list.length === 0
    ? '<div class="empty">Sin subcarpetas</div>'
    : list.map((f) => `<div class="folder" data-p="${esc(f.path)}">` +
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
    $('dest-error').textContent = errText(e);
    return;
  }
  $('new-folder').value = '';
  await loadFolder(parent + name + '/');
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
  $('dest-modal').classList.add('hidden');
  lastRender = '';
  refresh();
});

$('dest-cancel').addEventListener('click', () => $('dest-modal').classList.add('hidden'));

$('change-dest').addEventListener('click', () => openPicker());

// ---- Report ----

async function openReport() {
  const text = await hostBridge.invoke('report');
  $('report-text').textContent = text;
  $('report-modal').classList.remove('hidden');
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

$('report-close').addEventListener('click', () => $('report-modal').classList.add('hidden'));

// ---- Row and footer actions, account menu ----

document.addEventListener('click', (e) => {
  $('user-menu').classList.add('hidden');
  const el = e.target instanceof Element ? e.target.closest('[data-act]') : null;
  if (!el) return;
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

$('login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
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
  if (errText(e.reason).includes('Sesión caducada')) {
    user = null;
    showLogin();
  }
});

// ---- Start ----

async function boot() {
  const settings = await hostBridge.invoke('get_settings');
  $('email').value = (settings && settings.email) || '';
  try {
    user = await hostBridge.invoke('session_check');
  } catch (e) {
    user = null;
  }
  if (user) showMain();
  else showLogin();
}

boot();
