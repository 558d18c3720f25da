// Signing in and out.
import { errText } from './format.js';
import { $, busyWhile } from './dom.js';
import { setUser } from './state.js';
import { showLogin, showMain } from './session.js';

// The form checks its fields itself (the view's own hints would speak the system's language, in
// the system's look): the first field that is wrong is marked and takes the focus.
function signInProblem() {
  const email = $('email');
  if (email.value.trim() === '') return [email, 'Escribe tu email.'];
  if (email.validity.typeMismatch) return [email, 'Ese email no está bien escrito.'];
  if ($('password').value === '') return [$('password'), 'Escribe tu contraseña.'];
  return null;
}

for (const id of ['email', 'password']) $(id).addEventListener('input', (e) => e.target.classList.remove('invalid'));

$('login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const problem = signInProblem();
  if (problem) {
    const [field, message] = problem;
    $('login-error').textContent = message;
    field.classList.add('invalid');
    field.focus();
    return;
  }
  for (const id of ['email', 'password']) $(id).classList.remove('invalid');
  const button = $('login-btn');
  button.disabled = true;
  $('login-error').textContent = '';
  const done = busyWhile(button);
  let signedIn;
  try {
    signedIn = await hostBridge.invoke('login', {
      email: $('email').value,
      password: $('password').value,
    });
  } catch (err) {
    done();
    $('login-error').textContent = errText(err);
    button.disabled = false;
    return;
  }
  done();
  button.disabled = false;
  setUser(signedIn);
  $('password').value = '';
  showMain();
});

$('logout').addEventListener('click', async () => {
  await hostBridge.invoke('logout');
  setUser(null);
  showLogin();
});
