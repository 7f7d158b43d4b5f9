// A template's entries as the page keeps them while they are edited, and what is read from the
// component for each of them. No element is made here: the grid shows the entries, the check
// marks their amounts and the save sends them.
import * as api from './api.js';
import { limited } from './dom.js';

const AMOUNT = /^[+-]?(\d+([.,]\d*)?|[.,]\d+)$/;
let nextKey = 1;

// An amount when the text is a plain number, else an amount expression.
export const isAmount = (text) => AMOUNT.test(text.trim());

// `key` names the line on the page for as long as it is shown, whatever its place or FID.
export function entryFromRow(row) {
  const expression = row.FAmountExp ?? '';
  return {
    key: nextKey++,
    FID: row.FID ?? -1,
    FExplanation: row.FExplanation ?? '',
    FAccountID: row.FAccountID ?? null,
    FDC: row.FDC ?? 1,
    amount: expression !== '' ? expression : (row.FAmount ?? '') === '' ? '' : String(row.FAmount),
    FCurrencyID: row.FCurrencyID ?? null,
    FItemClassID: row.FItemClassID ?? null,
    check: null, // null, 'pending', 'valid', 'invalid'
  };
}

// A new line takes the template's currency: the one its lines use most, else the first known.
export function blankEntry(currencies, entries) {
  const counts = new Map();
  for (const e of entries) if (e.FCurrencyID !== null) counts.set(e.FCurrencyID, (counts.get(e.FCurrencyID) ?? 0) + 1);
  let currency = currencies[0]?.FCurrencyID ?? null;
  let most = 0;
  for (const [id, n] of counts) if (n > most) { most = n; currency = id; }
  return entryFromRow({ FCurrencyID: currency });
}

// The component's calls that a page makes for each of its lines go a few at a time, so that a
// long template does not send hundreds at once.
export const perLine = limited(4);

const itemClassCache = new Map();
// The item classes an account carries (GetItemClass), read once per account.
export function itemClassesOf(accountId) {
  if (accountId === null) return Promise.resolve([]);
  if (!itemClassCache.has(accountId)) {
    itemClassCache.set(accountId, api.call('GetItemClass', { lngFID: accountId })
      .then((answer) => api.rowsOf(answer.result))
      .catch((error) => { itemClassCache.delete(accountId); throw error; }));
  }
  return itemClassCache.get(accountId);
}

// The assignments the item-class links hold win over the entry's own column. They come one
// GetAdds call per stored entry, a few at a time; `changed(entry)` is told of each entry whose
// item class a link sets, as its answer comes.
export async function readItemClassLinks(entries, changed) {
  const queue = entries.filter((e) => e.FID > 0);
  const worker = async () => {
    for (let e = queue.shift(); e; e = queue.shift()) {
      const adds = api.rowsOf((await perLine(() => api.call('GetAdds', { lngFID: e.FID }))).result);
      if (!adds.length || adds[0].FItemClassID === e.FItemClassID) continue;
      e.FItemClassID = adds[0].FItemClassID;
      changed(e);
    }
  };
  await Promise.all(Array.from({ length: 4 }, worker));
}
