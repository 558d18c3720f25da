// The page's start: the modules that draw and serve each part of the window, the one handler of
// the buttons of the queue and the footer, the adding of files, and the first screen.
//
// The page's state lives in state.js, and only its functions change it. Redrawing changes only
// what changed: each element stays as long as what it shows exists (a queue row as long as its
// item, a footer button as long as its action), and only its texts, classes and sizes are brought
// up to date.
import { $, busyWhile } from './dom.js';
import { setUser, user } from './state.js';
import { actionOf, pressRefused } from './presses.js';
import { openReport } from './report.js';
import { needsCompany } from './drawing.js';
import { isExpired, redraw, sessionExpired, showLogin, showMain } from './session.js';
import { openPicker } from './picker.js';
import './signin.js';

// ---- Row and footer actions, account menu ----

document.addEventListener('click', (e) => {
  $('user-menu').classList.add('hidden');
  const el = actionOf(e.target);
  if (!el) return;
  if (pressRefused(el)) return;  // meant for what stood there before
  const id = el.dataset.id;
  switch (el.dataset.act) {
    case 'retry': hostBridge.invoke('retry', { id }); break;
    // As the button showed it: the back end leaves an item that has changed since.
    case 'cancel': hostBridge.invoke('cancel', { id, shown: el.dataset.shown }); break;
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

// ---- Adding files ----

async function addPaths(paths) {
  if (!paths || paths.length === 0) return;
  const state = await hostBridge.invoke('get_state');
  if (needsCompany(state)) {
    // The paths are dropped: the user chooses a folder first and then adds them again.
    return openPicker();
  }
  // A card of thousands of files takes a while to walk.
  const done = busyWhile($('dropzone'));
  try {
    await hostBridge.invoke('add_paths', { paths });
  } finally {
    done();
  }
  redraw();
}

async function pickAndAdd(directory, title) {
  const picked = await hostBridge.dialog.open({ directory, multiple: true, title });
  const paths = picked == null ? [] : (Array.isArray(picked) ? picked : [picked]);
  await addPaths(paths);
}

$('pick-folder').addEventListener('click', () => pickAndAdd(true, 'Elige la carpeta a subir'));
$('pick-files').addEventListener('click', () => pickAndAdd(false, 'Elige los archivos a subir'));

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

// ---- Expired session ----

// Failures that no step handles end up here; an expired session sends the user back to sign in.
window.addEventListener('unhandledrejection', (e) => {
  if (isExpired(e.reason)) sessionExpired();
});

// ---- Start ----

async function boot() {
  const settings = await hostBridge.invoke('get_settings');
  $('email').value = (settings && settings.email) || '';
  // What start-up had to set aside (an unreadable saved queue), above whichever screen comes first,
  // until it is closed (by its button, or a click anywhere on it).
  if (settings && typeof settings.queue_notice === 'string' && settings.queue_notice) {
    const notice = $('start-notice');
    $('start-notice-text').textContent = settings.queue_notice;
    notice.classList.remove('hidden');
    notice.addEventListener('click', () => notice.classList.add('hidden'));
  }
  let signedIn;
  try {
    signedIn = await hostBridge.invoke('session_check');
  } catch (e) {
    signedIn = null;
  }
  setUser(signedIn);
  if (user) showMain();
  else showLogin();
}

boot();
