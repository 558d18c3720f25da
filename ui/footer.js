// The footer: the status line and the buttons of the actions on the whole queue (the report that
// one of them opens is report.js).
import { fmt, num, str } from './format.js';
import { $, setClass, setText, setTitle } from './dom.js';

// The status line keeps its parts: a spinner made anew at every poll would restart its turn.
export function drawStatus(state, items) {
  const sum = state.summary || {};
  const status = $('status');
  const parts = [];
  let kind = '';
  if (state.running) {
    let text = `${num(sum.active)} en curso · ${fmt(state.speed)}/s`;
    // A server that has stopped answering is said long before the attempts give up on it.
    if (num(state.no_answer_for) > 0) {
      kind = ' warn';
      text += ` · sin respuesta del servidor desde hace ${num(state.no_answer_for)} s`;
    }
    parts.push(['spinner', ''], ['', text]);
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
export function drawActions(state, items) {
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
