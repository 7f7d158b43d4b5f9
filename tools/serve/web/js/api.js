// The host's public API: JSON over HTTP, the session token carried as a bearer token. The
// token lives in this tab's session storage only. A call refused for an ended session waits
// for `whenSignedOut` (the page asks the user to sign in again) and is then sent once more, so
// that whatever the user was doing goes on where it stood.

const TOKEN_KEY = 'parvolin.session';

export class ApiError extends Error {
  constructor(status, message, hresult) {
    super(message);
    this.status = status;
    this.hresult = hresult;
  }
}

let whenSignedOut = null;
let pendingSignIn = null;

// `handler` returns a promise that settles once the user has signed in again.
export function onSessionEnded(handler) {
  whenSignedOut = handler;
}

export function hasSession() {
  return sessionStorage.getItem(TOKEN_KEY) !== null;
}

async function send(method, path, body) {
  const headers = { Accept: 'application/json' };
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let response;
  try {
    response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
  } catch (error) {
    throw new ApiError(0, `The host cannot be reached (${error.message}).`);
  }
  const text = await response.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    throw new ApiError(response.status, `The host answered ${response.status} with a body that is not JSON.`);
  }
  if (!response.ok) {
    const message = json?.error?.description ?? json?.message ?? `The host answered ${response.status}.`;
    throw new ApiError(response.status, message, json?.error?.hresult);
  }
  return json;
}

async function request(method, path, body) {
  try {
    return await send(method, path, body);
  } catch (error) {
    if (!(error instanceof ApiError) || error.status !== 401 || !whenSignedOut) throw error;
    sessionStorage.removeItem(TOKEN_KEY);
    pendingSignIn ??= whenSignedOut().finally(() => { pendingSignIn = null; });
    await pendingSignIn;
    return send(method, path, body);
  }
}

export async function signIn(name, password) {
  const answer = await send('POST', '/api/v1/login', { name, password });
  sessionStorage.setItem(TOKEN_KEY, answer.token);
  return session();
}

export async function signOut() {
  try {
    await send('POST', '/api/v1/logout');
  } finally {
    sessionStorage.removeItem(TOKEN_KEY);
  }
}

// {name, user_id, role}
export function session() {
  return request('GET', '/api/v1/session');
}

// The user of the token this tab holds, or null when it holds none or it has ended (without
// asking to sign in again: for opening the pages).
export async function storedSession() {
  if (!hasSession()) return null;
  try {
    return await send('GET', '/api/v1/session');
  } catch (error) {
    if (!(error instanceof ApiError) || error.status !== 401) throw error;
    sessionStorage.removeItem(TOKEN_KEY);
    return null;
  }
}

// The rows of one of the host's lists: classes, accounts, currencies, itemclasses, transtables.
export async function list(name) {
  return (await request('GET', `/api/v1/lists/${name}`)).result;
}

// One method of the component; resolves to {result, out}.
export function call(method, args = {}) {
  return request('POST', `/api/v1/${method}`, args);
}

// A recordset ({fields, rows}) as an array of objects keyed by field name.
export function rowsOf(recordset) {
  if (!recordset) return [];
  if (Array.isArray(recordset)) return recordset;
  return recordset.rows.map((row) => Object.fromEntries(recordset.fields.map((f, i) => [f, row[i]])));
}
