'use strict';
// A small page that exercises hostBridge: a command call, the open dialog and dropped files.
const state = document.getElementById('state');
const list = document.getElementById('paths');

function show(paths) {
  list.innerHTML = '';
  (Array.isArray(paths) ? paths : paths ? [paths] : []).forEach((p) => {
    const li = document.createElement('li');
    li.textContent = p;
    list.appendChild(li);
  });
}

hostBridge.invoke('get_settings').then(
  (s) => { state.textContent = 'Servidor: ' + s.server; },
  (e) => { state.textContent = 'Sin respuesta: ' + e; });

document.getElementById('pick').addEventListener('click', () => {
  hostBridge.dialog.open({ directory: false, multiple: true, title: 'Elige los archivos a subir' }).then(show);
});

hostBridge.onDragDrop((e) => {
  document.body.classList.toggle('hot', e.payload.type === 'enter' || e.payload.type === 'over');
  if (e.payload.type === 'drop') show(e.payload.paths);
});
