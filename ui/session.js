// The two screens and the poll that keeps the main one drawn. The page holds no upload logic: it
// asks the back end through hostBridge, polls its state every 400 ms while the main screen shows,
// and redraws when the answer changes. The back end never pushes anything to the page.
import { errText } from './format.js';
import { $ } from './dom.js';
import {
  drawn, forgetDrawing, holdAnswer, lastRender, noteVersion, setUser, startPolling, stopPolling, takeHeldAnswer, user,
} from './state.js';
import { closeDialog } from './dialogs.js';
import { drawUnderPointer, onPressEnd, pressHeld } from './presses.js';
import { draw, drawForUser, fitDest } from './drawing.js';

export function showLogin() {
  $('main').classList.add('hidden');
  $('login').classList.remove('hidden');
  stopPolling();
  // Whoever signs in next chooses a destination from a listing of their own.
  $('dest-use').disabled = true;
  $('create-folder').disabled = true;
  setTimeout(() => ($('email').value ? $('password') : $('email')).focus(), 50);
}

export function showMain() {
  $('login').classList.add('hidden');
  $('main').classList.remove('hidden');
  $('company').textContent = user.company ? (user.company.name ?? '') : 'Administración';
  $('user-email').textContent = user.email ?? '';
  // The poll redraws only when the state changes, and the state does not know who is signed in:
  // what depends on the user is drawn again here, from the answer drawn last.
  if (drawn) drawForUser(drawn);
  fitDest();  // laid out only now that the screen shows
  refresh();
  startPolling(refresh);
}

// The service ended the session: back to the sign-in screen, the e-mail kept, with a word why. The
// picker, which is what asks the service while the main screen shows, closes with its loading
// block; the report closes too, since it would stand over the sign-in form.
export function sessionExpired() {
  setUser(null);
  closeDialog('dest-modal');
  closeDialog('report-modal');
  $('folders').replaceChildren();
  showLogin();
  $('login-error').textContent = 'Sesión caducada. Vuelve a entrar.';
}
export const isExpired = (reason) => errText(reason).includes('Sesión caducada');

export async function refresh() {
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
  if (pressHeld()) {
    holdAnswer(polled);
    return;
  }
  drawAnswer(polled);
}

// Draws the next answer whatever its version (after a change that the page asked for itself).
export function redraw() {
  forgetDrawing();
  refresh();
}

// Draws an answer of the poll.
function drawAnswer(polled) {
  const fresh = lastRender === '';
  noteVersion(polled.version);
  drawUnderPointer(() => draw(polled.answer, fresh));
}

// What came while the button was held is drawn once the press has ended.
onPressEnd(() => {
  const answer = takeHeldAnswer();
  if (answer !== null && answer.version !== lastRender) drawAnswer(answer);
});
