// app.js - the console's start: the login form or the session of the cookie, the routes
// of the pages (#/systems, #/system/NODE, #/versions/NODE, #/diff/NODE/A/B,
// #/history/PAGE) and the logout.
//
//   <script type="module" src="/console/app.js"></script>

import * as api from './api.js';
import {el, show} from './dom.js';
import * as pages from './pages.js';

const main = document.getElementById('main');
const bar = document.getElementById('bar');
let session = null;  // {user, role} once logged in

const kRoutes = {
  systems: (parts) => pages.systems(main, session, ...parts),
  system: (parts) => pages.system(main, session, ...parts),
  versions: (parts) => pages.versions(main, session, ...parts),
  diff: (parts) => pages.diff(main, session, ...parts),
  history: (parts) => pages.history(main, session, ...parts),
};

function loginForm(note) {
  bar.hidden = true;
  const user = el('input', {id: 'user', name: 'user', autocomplete: 'username', required: true});
  const password = el('input', {id: 'password', name: 'password', type: 'password',
                                autocomplete: 'current-password', required: true});
  const status = el('p', {id: 'message', class: note ? 'error' : 'note', role: 'status'},
                    note || '');
  const form = el('form', {id: 'login-form', class: 'login', onsubmit: async (event) => {
    event.preventDefault();
    try {
      await api.login(user.value, password.value);
      password.value = '';
      await start();
    } catch (e) {
      show(status, e.message);
      status.className = 'error';
    }
  }}, el('h1', {}, 'zcl console'), status, el('label', {}, 'User ', user),
     el('label', {}, 'Password ', password), el('button', {type: 'submit', id: 'login'}, 'Log in'));
  show(main, form);
  user.focus();
}

async function render() {
  if (!session) return;
  const parts = location.hash.replace(/^#\/?/, '').split('/').filter((p) => p !== '')
                    .map(decodeURIComponent);
  const page = kRoutes[parts[0]] ? parts.shift() : 'systems';
  try {
    await kRoutes[page](parts);
  } catch (e) {
    if (e instanceof api.ApiError && e.status === 401) {
      session = null;
      return loginForm('The session ended; log in again.');
    }
    show(main, el('p', {class: 'error', id: 'message'}, e.message));
  }
}

async function start() {
  try {
    session = await api.resume();
  } catch (e) {
    session = null;
  }
  if (!session) return loginForm();
  show(document.getElementById('who'), session.user + ' (' + session.role + ')');
  bar.hidden = false;
  await render();
}

document.getElementById('logout').addEventListener('click', async () => {
  try {
    await api.logout();
  } finally {
    session = null;
    loginForm();
  }
});
window.addEventListener('hashchange', render);
start();
