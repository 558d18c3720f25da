// The destination picker: a dialog that lists the service's folders, level by level, makes new
// ones and sets where the queued files go.
//
// By the keyboard, as in a file chooser: the folder list is one stop of the Tab cycle (its current
// row), the arrows, Home, End and the page keys move within it, Enter opens the folder, and
// Backspace goes up a level, as the crumbs do. While the keyboard is in the list it stays there
// from one level to the next: on the first row of the folder opened, or on the row of the folder
// just left.
import { errText, esc, num } from './format.js';
import { $, busyWhile } from './dom.js';
import { pickerPath, setPickerPath, user } from './state.js';
import { closeDialog, openDialog } from './dialogs.js';
import { isExpired, redraw, sessionExpired } from './session.js';

export async function openPicker() {
  const state = await hostBridge.invoke('get_state');
  $('dest-error').textContent = '';
  $('new-folder').value = '';
  openDialog('dest-modal', $('change-dest'));
  await loadFolder(state.dest_dir || '');
}

async function loadFolder(path) {
  const folders = $('folders');
  // The rows go: the keys that move in them wait in the list itself.
  const keyboardInList = folders.contains(document.activeElement);
  if (keyboardInList) folders.focus({ preventScroll: true });
  const left = pickerPath;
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
  setPickerPath(listing.path == null ? '' : String(listing.path));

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
    : subfolders.map((f) => `<div class="folder" tabindex="-1" data-p="${esc(f.path)}">` +
        '<span class="ico ico-folder"></span>' +
        `<span class="n">${esc(f.label || f.name)}</span>` +
        `<span class="c">${num(f.count)}</span></div>`).join('');
  // The row that takes the keyboard: the folder just left when going up, else the first.
  const rows = [...folders.querySelectorAll('.folder')];
  const current = rows.find((r) => r.dataset.p === left) || rows[0];
  if (current) current.tabIndex = 0;
  if (keyboardInList && document.activeElement === folders) (current || folders).focus({ preventScroll: true });
  if (current) current.scrollIntoView({ block: 'nearest' });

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
  const done = busyWhile($('create-folder'));
  try {
    await hostBridge.invoke('mkdir', { path: parent, name });
  } catch (e) {
    done();
    if (isExpired(e)) return sessionExpired();
    $('dest-error').textContent = errText(e);
    return;
  }
  done();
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

// The level above the one listed; null at the root.
function parentPath() {
  const pieces = pickerPath.split('/').filter((p) => p !== '');
  if (pieces.length === 0) return null;
  return pieces.slice(0, -1).map((p) => p + '/').join('');
}

// Moves the keyboard to a row of the list, which becomes the list's stop of the Tab cycle.
function moveTo(row) {
  for (const r of $('folders').querySelectorAll('.folder[tabindex="0"]')) r.tabIndex = -1;
  row.tabIndex = 0;
  row.focus({ preventScroll: true });
  row.scrollIntoView({ block: 'nearest' });
}

$('folders').addEventListener('keydown', (e) => {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const rows = [...$('folders').querySelectorAll('.folder')];
  const at = rows.indexOf(document.activeElement);
  const row = at >= 0 ? rows[at] : null;
  const shown = rows.length > 0 && row ? Math.max(1, Math.floor($('folders').clientHeight / row.offsetHeight) - 1) : 1;
  let to = -1;
  switch (e.key) {
    case 'ArrowDown': to = at < 0 ? 0 : Math.min(rows.length - 1, at + 1); break;
    case 'ArrowUp': to = at < 0 ? 0 : Math.max(0, at - 1); break;
    case 'Home': to = 0; break;
    case 'End': to = rows.length - 1; break;
    case 'PageDown': to = Math.min(rows.length - 1, Math.max(at, 0) + shown); break;
    case 'PageUp': to = Math.max(0, at - shown); break;
    case 'Enter':
      if (row) {
        e.preventDefault();
        loadFolder(row.dataset.p);
      }
      return;
    default: return;
  }
  e.preventDefault();
  if (to >= 0 && rows[to]) moveTo(rows[to]);
});

// Backspace goes up a level from anywhere in the picker but its name field.
$('dest-modal').addEventListener('keydown', (e) => {
  if (e.key !== 'Backspace' || e.altKey || e.ctrlKey || e.metaKey || e.target === $('new-folder')) return;
  e.preventDefault();
  const up = parentPath();
  if (up !== null) loadFolder(up);
});

$('create-folder').addEventListener('click', () => createFolder());

$('new-folder').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !$('create-folder').disabled) createFolder();
});

$('dest-use').addEventListener('click', async () => {
  await hostBridge.invoke('set_dest', { dest: pickerPath });
  closeDialog('dest-modal');
  redraw();
});

$('dest-cancel').addEventListener('click', () => closeDialog('dest-modal'));

$('change-dest').addEventListener('click', () => openPicker());

window.addEventListener('resize', () => {
  if (!$('dest-modal').classList.contains('hidden')) fitCrumbs();
});
