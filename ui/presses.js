// Presses on the buttons of the queue and the footer.
//
// A press acts on the element that was under the pointer when the button went down, as it showed
// then:
// - while the button is held, the drawing waits (an answer that arrives meanwhile is drawn once the
//   press has ended, after its click), so the pressed element is never replaced, moved or changed;
// - a button that came under a still pointer because the drawing changed (a row that slid up after
//   another left, "Limpiar" where "Cancelar todo" stood, a row's "Cancelar" that became "Quitar"
//   as its item ended) does not take a press that begins within pressGuardMs of that change: that
//   press was meant for what stood there before;
// - a row's "Cancelar" or "Quitar" tells the back end which it showed (app.js), so that a press
//   never removes an item that ended after the page last drew it.
//
// What this module keeps (where the pointer is, the press under way, the guarded button) is its
// own: only its listeners and drawUnderPointer change it.

let pressGuardMs = 600;
const pointer = { x: 0, y: 0, inside: false };
const press = { held: false, el: null, refused: false, serial: 0 };
const guard = { el: null, until: 0 };
let pressEnded = () => {};

export const actionOf = (node) => (node instanceof Element ? node.closest('[data-act]') : null);
const actionUnderPointer = () => (pointer.inside ? actionOf(document.elementFromPoint(pointer.x, pointer.y)) : null);
// What a button of the queue or the footer does, as it shows it.
const meaning = (el) => (el ? [el.dataset.act, el.dataset.id, el.dataset.shown, el.textContent].join('\n') : '');

// Whether a button is held down on an element of the queue or the footer.
export const pressHeld = () => press.held;

// Whether a click on `el` belongs to a press that it must not take.
export const pressRefused = (el) => press.refused && el === press.el;

// Where the pointer was last seen over the page, in the view's coordinates.
export const pointerAt = () => ({ x: pointer.x, y: pointer.y, inside: pointer.inside });

// How long a button that the drawing brought under the pointer refuses a press.
export function setPressGuardMs(ms) {
  pressGuardMs = ms;
}

// `then` runs whenever a press ends.
export function onPressEnd(then) {
  pressEnded = then;
}

// Runs a drawing, and notes a button that it brought under a still pointer, or changed there.
export function drawUnderPointer(draw) {
  const before = actionUnderPointer();
  const was = meaning(before);
  draw();
  const after = actionUnderPointer();
  if (after !== null && (after !== before || meaning(after) !== was)) {
    guard.el = after;
    guard.until = performance.now() + pressGuardMs;
  }
}

function endPress() {
  press.held = false;
  press.el = null;
  press.refused = false;
  pressEnded();
}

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
