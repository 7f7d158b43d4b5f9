// What the pages share about the signed-in session: the user, the host's lists as read since
// signing in, and whether the page shown holds changes that are not saved. The shell (app.js)
// and every page read it; it imports no page, so the modules' imports run one way.
import * as api from './api.js';

// `unsaved` is set by a page holding changes that are not saved yet: leaving it asks first.
export const state = { user: null, lists: {}, unsaved: null };

export const canWrite = () => state.user?.role === 'clerk';

// The host's lists, read once per sign-in.
export async function lists(...names) {
  await Promise.all(names.filter((n) => !state.lists[n]).map(async (n) => {
    state.lists[n] = await api.list(n);
  }));
  return Object.fromEntries(names.map((n) => [n, state.lists[n]]));
}

// The host tells a user no other user's name: the signed-in user by name, others by number.
export function billerName(id) {
  if (id === null || id === undefined || id < 0) return 'none';
  return id === state.user?.user_id ? `you (${state.user.name})` : `user ${id}`;
}
