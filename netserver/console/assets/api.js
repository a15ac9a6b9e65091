// api.js - the console's calls to zcl-server: the JSON API (POST /api/OPERATION) with the
// session cookie and the session's CSRF token, and the console's login and logout.
//
//   await login('alice', password);          // the cookie is set; the token stays unseen
//   const systems = await call('listSystems');
//   await logout();

let csrf = '';

// A refusal of the server: its message and HTTP status.
export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

async function send(path, options) {
  const response = await fetch(path, {credentials: 'same-origin', ...options});
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    body = {error: 'the server answered ' + response.status};
  }
  if (!response.ok) throw new ApiError(body.error || 'the server answered ' + response.status,
                                       response.status);
  return body.result;
}

function post(path, args) {
  return send(path, {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf},
    body: JSON.stringify(args),
  });
}

// One JSON API operation; its result, or an ApiError.
export function call(operation, args = {}) {
  return post('/api/' + encodeURIComponent(operation), args);
}

// The session of the cookie, if there is one: {user, role}; null when there is none.
export async function resume() {
  try {
    const session = await send('/console/session', {method: 'GET'});
    csrf = session.csrf;
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) return null;
    throw e;
  }
  return call('whoami');
}

export async function login(user, password) {
  const session = await post('/console/login', {user, password});
  csrf = session.csrf;
  return session;
}

export async function logout() {
  try {
    await post('/console/logout', {});
  } finally {
    csrf = '';
  }
}
