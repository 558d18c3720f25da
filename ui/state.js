// The page's state between events, and the only functions that change it. Other modules read the
// bindings (an import cannot assign them) and call these functions; what a single module keeps for
// its own drawing (the queue's rows, a dialog's opener, the press under way) stays inside it.

export let user = null;        // the signed-in User, or null while the sign-in screen shows
export let lastRender = '';    // the version of the last get_state answer drawn; empty forces a redraw
export let timer = null;       // the one polling interval, or null when not polling
export let pickerPath = '';    // the folder the destination picker last listed successfully
export let drawn = null;       // the get_state answer drawn last
export let waiting = null;     // a get_state answer that came while a press was held

export function setUser(signedIn) {
  user = signedIn;
}

// Polls with `poll` every 400 ms, unless already polling.
export function startPolling(poll) {
  if (timer === null) timer = setInterval(poll, 400);
}

// Stops the polling; an answer held back for a press is dropped with it.
export function stopPolling() {
  if (timer !== null) {
    clearInterval(timer);
    timer = null;
  }
  waiting = null;
}

// The next answer is drawn whatever its version.
export function forgetDrawing() {
  lastRender = '';
}

export function noteVersion(version) {
  lastRender = version;
}

export function noteDrawn(answer) {
  drawn = answer;
}

export function holdAnswer(polled) {
  waiting = polled;
}

// The answer held back for a press, which is no longer held.
export function takeHeldAnswer() {
  const answer = waiting;
  waiting = null;
  return answer;
}

export function setPickerPath(path) {
  pickerPath = path;
}
