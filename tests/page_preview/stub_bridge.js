// A stand-in for the window shell's hostBridge, so that the page can be looked at in a plain browser.
// The scenario is chosen by the URL's hash; each one answers the commands with fixed data and may
// click through the page once it has started.
(() => {
  const scenario = location.hash.slice(1) || 'login';
  const company = { slug: 'acme', name: 'Producciones Acme' };
  const users = {
    company: { email: 'ana@acme.es', name: 'Ana', is_admin: false, company, bucket: 'b', app_name: null },
    admin: { email: 'root@mavrel.es', name: 'Root', is_admin: true, company: null, bucket: 'b', app_name: null },
  };
  const item = (name, status, size, loaded, error, dest) => ({
    id: name + '-id', path: '/media/card/' + name, name, size, mtime: 0, dest_dir: dest || 'rodaje/dia-03/',
    status, loaded, error: error || null, verified: status === 'done', key: null, upload_id: null,
    part_size: 0, etags: {},
  });
  const runningItems = [
    item('A001C003_230512_R1AB.mov', 'done', 1843200000, 1843200000),
    item('A001C004_230512_R1AB.mov', 'running', 2147483648, 966367641),
    item('A001C005_230512_R1AB.mov', 'running', 734003200, 101000000),
    item('A001C006_230512_R1AB.mov', 'queued', 524288000, 0),
    item('clip con <b>marcas</b> & "comillas".mov', 'error', 1200, 0, 'Servidor: 500 <i>fallo</i> interno'),
    item('A001C007_230512_R1AB.mov', 'skipped', 99000, 0),
    item('A001C008_230512_R1AB.mov', 'paused', 31457280, 8388608),
    item('A001C009_230512_R1AB.mov', 'cancelled', 1000, 0),
    item('un nombre de archivo muy largo que no cabe en la fila de ninguna manera posible aunque la ventana sea ancha.mov', 'queued', 1000, 0),
  ];
  const states = {
    empty: { items: [], running: false, speed: 0.0, route: '', dest_dir: '',
      summary: { done: 0, bytes: 0, skipped: 0, errors: 0, active: 0, paused: 0 } },
    running: { items: runningItems, running: true, speed: 48213456.7, route: 'Ruta acelerada (41 ms)',
      dest_dir: 'rodaje/dia-03/', summary: { done: 1, bytes: 1843200000, skipped: 1, errors: 1, active: 4, paused: 1 } },
    idle: { items: runningItems.filter((i) => i.status !== 'running'), running: false, speed: 0.0,
      route: 'Ruta directa (23 ms)', dest_dir: 'clientes/una ruta/bastante larga/que no cabe en la cabecera/rodaje/dia-03/',
      summary: { done: 1, bytes: 1843200000, skipped: 1, errors: 1, active: 2, paused: 1 } },
  };
  const listing = (path) => ({
    path,
    folders: path === '' ? [
      { name: 'acme', path: 'acme/', label: 'Producciones Acme', count: 12, size: 0 },
      { name: 'bravo', path: 'bravo/', label: null, count: 0, size: 0 },
      { name: 'charlie', path: 'charlie/', label: '', count: 3, size: 0 },
      { name: 'x<y>', path: 'x<y>/', label: 'Nombre con <marcas> & "comillas"', count: 1, size: 0 },
    ] : path.split('/').length > 3 ? [] : [
      { name: 'rodaje', path: path + 'rodaje/', label: null, count: 4, size: 0 },
      { name: 'entregas', path: path + 'entregas/', label: null, count: 0, size: 0 },
    ],
    files: [],
  });
  const report = ['Mavrel — informe de subida 2026-12-16T11:19:38Z', 'Destino: rodaje/dia-03/', '']
    .concat(runningItems.map((i) => `${i.status}\t${i.size}\t${i.dest_dir}${i.name}`))
    .concat(['', '1 subidos, 1 ya existían, 1 errores, 1.8 GB']).join('\n');

  const config = {
    login: { user: null, email: '' },
    'login-error': { user: null, email: 'ana@acme.es', after: () => {
      document.getElementById('password').value = 'mala';
      document.getElementById('login-btn').click();
    } },
    running: { user: 'company', state: 'running' },
    idle: { user: 'company', state: 'idle', after: () => document.getElementById('user-btn').click() },
    empty: { user: 'company', state: 'empty' },
    'admin-empty': { user: 'admin', state: 'empty' },
    'picker-admin': { user: 'admin', state: 'empty',
      after: () => window.stubDrag({ payload: { type: 'drop', paths: ['/media/card'] } }) },
    'picker-deep': { user: 'company', state: { ...states.empty, dest_dir: 'acme/rodaje/dia-03/' },
      after: () => document.getElementById('change-dest').click() },
    report: { user: 'company', state: 'idle', after: () => document.querySelector('[data-act=report]').click() },
    drag: { user: 'company', state: 'running', after: () => window.stubDrag({ payload: { type: 'over' } }) },
  }[scenario];

  const stateOf = () => (typeof config.state === 'string' ? states[config.state] : config.state);
  let dragHandler = null;
  window.stubDrag = (ev) => dragHandler(ev);

  window.hostBridge = {
    invoke(cmd, args) {
      const answer = (v) => new Promise((ok) => setTimeout(() => ok(v), 5));
      const reject = (t) => new Promise((ok, no) => setTimeout(() => no(t), 5));
      switch (cmd) {
        case 'get_settings': return answer({ server: 'https://x', email: config.email ?? 'ana@acme.es', dest_dir: '' });
        case 'session_check': return answer(config.user ? users[config.user] : null);
        case 'login': return reject('Servidor: 401 Email o contraseña incorrectos');
        case 'get_state': return answer(stateOf());
        case 'ls': return answer(listing(args.path));
        case 'report': return answer(report);
        case 'add_paths': return answer(0);
        default: return answer(null);
      }
    },
    poll(cmd, args) {
      return this.invoke(cmd, args).then((answer) => ({ answer, version: JSON.stringify(answer) }));
    },
    dialog: { open: () => Promise.resolve(['/media/card']) },
    onDragDrop(handler) { dragHandler = handler; },
  };

  if (config.after) setTimeout(config.after, 200);
})();
