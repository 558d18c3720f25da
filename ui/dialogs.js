// The dialogs and the keyboard.
//
// While a dialog is open the keyboard stays in it: Tab and Shift+Tab go round its controls, and
// focus that lands outside it (a click on the backdrop, a script) is brought back. Escape closes
// it as its own closing button does. Once closed, the focus goes back to the control that opened
// it, or to the one given in its stead when that control is gone.
import { $ } from './dom.js';

const openers = new Map();  // an open dialog's id -> [the element focused before, the stand-in]

// Opens the dialog with the keyboard in `first` (else in the dialog itself).
export function openDialog(id, standIn, first) {
  const modal = $(id);
  if (!modal.classList.contains('hidden')) return;
  openers.set(id, [document.activeElement, standIn]);
  modal.classList.remove('hidden');
  (first || modal.querySelector('.dialog')).focus({ preventScroll: true });
}

export function closeDialog(id) {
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
