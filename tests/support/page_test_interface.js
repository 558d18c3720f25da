// The page's test interface: what the window tests read of the page's state and parts, and the few
// things they do to it, as one object `window.page`. The tests' harness (page_window.cpp) runs this
// in the page once it has loaded; the program never serves it. It reaches the page's own module
// instances by importing them: a document holds one instance of each module address.
(() => {
  const load = (name) => import(`mavrel://app/${name}.js`);
  return Promise.all(['format', 'state', 'queue', 'drawing', 'presses'].map(load))
    .then(([format, state, queue, drawing, presses]) => {
      const page = {
        // Formatting and one queue row, as the page makes them.
        fmt: format.fmt,
        esc: format.esc,
        barWidth: queue.barWidth,
        makeRow: queue.makeRow,
        fillRow: queue.fillRow,
        itemHTML(item) {
          const row = queue.makeRow();
          queue.fillRow(row, item);
          return row.el.outerHTML;
        },
        // What a row shows of each status (the engine's table holds the same).
        rowStates: queue.ROW_STATES,
        // Where row i's slot starts in the queue list drawn last.
        slotTop: queue.slotTop,
        // The page's state, read only.
        get user() { return state.user; },
        get lastRender() { return state.lastRender; },
        get timer() { return state.timer; },
        get pickerPath() { return state.pickerPath; },
        get drawn() { return state.drawn; },
        // The button of the queue or the footer that holds a node, and where the pointer is.
        actionOf: presses.actionOf,
        get pointer() { return presses.pointerAt(); },
        // Changes, through the page's own functions.
        setPressGuardMs: presses.setPressGuardMs,
        stopPolling: state.stopPolling,
        // Draws an answer of get_state as the given version, with every row made anew when fresh.
        draw(version, answer, fresh) {
          state.noteVersion(version);
          drawing.draw(answer, fresh);
        },
      };
      Object.defineProperty(window, 'page', { value: Object.freeze(page) });
      return true;
    });
})()
