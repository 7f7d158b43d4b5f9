// Saving a template: the checks made before anything is sent, SaveTemplate and then the
// entries' item classes with SaveItemClass, saving as a new template, and deleting it with
// DelTemplate; each failure is told beside its field or above the page. Nothing the user typed
// is dropped on a failed save: the page keeps its entries until a save succeeds.
import * as api from './api.js';
import { h, announce, confirmDialog, messageNodes } from './dom.js';
import { isAmount } from './template-entries.js';

// What the component is sent for the header and entries as they stand (`asNew`: as a new
// template with new entries). `meBiller` makes the signed-in user its biller.
function templateRecord({ classId, header, entries, meBiller }, asNew) {
  const voucherText = String(header.FVoucherID).trim();
  return {
    FID: asNew ? -1 : header.FID,
    FParentID: classId,
    FNumber: header.FNumber.trim(),
    FName: header.FName.trim(),
    FVoucherID: voucherText === '' ? null : Number(voucherText),
    FBillerID: meBiller ? -1 : header.FBillerID,
    Entry: entries.map((e, i) => {
      const text = e.amount.trim();
      const amount = text !== '' && isAmount(text);
      return {
        FID: asNew ? -1 : e.FID,
        FEntryID: i + 1,
        FExplanation: e.FExplanation,
        FAccountID: e.FAccountID,
        FDC: e.FDC,
        FAmount: amount ? Number(text.replace(',', '.')) : null,
        FAmountExp: amount || text === '' ? null : text,
        FCurrencyID: e.FCurrencyID,
        FItemClassID: e.FItemClassID,
      };
    }),
  };
}

// The page's save, save-as-new and delete buttons (the last two only for a stored template) and
// the box above the page that tells what failed. The page gives:
//   root, classId, header, entries   the page, and the template as it is edited
//   writable, readOnlyTitle          whether the user may change it, and what says not
//   grid                             its entry grid (template-grid.js)
//   fields.number, fields.name       {control, setError(message)} of the header's two texts
//   isBiller()                       whether the user asked to be made the biller
//   linksRead()                      the reading of the item-class links, which a save awaits
//   saved()                          told when the page holds nothing unsaved any more
//   reopen(id)                       shows template `id` afresh after it was saved
export function templateActions(page) {
  const { root, classId, header, entries, grid, fields, writable, readOnlyTitle } = page;
  const topError = h('div', { class: 'error-box', role: 'alert', id: 'save-error', hidden: true });

  function showTopError(message, detail) {
    topError.hidden = !message;
    topError.replaceChildren(...(message ? [message, ...(detail ? [' ', ...messageNodes(detail)] : [])] : []));
    if (message) topError.scrollIntoView({ block: 'nearest' });
  }

  // The problems found before anything is sent; marks them beside their fields.
  function localProblems() {
    let problems = 0;
    fields.number.setError(header.FNumber.trim() ? '' : 'Give the template a number.');
    fields.name.setError(header.FName.trim() ? '' : 'Give the template a name.');
    problems += !header.FNumber.trim() + !header.FName.trim();
    entries.forEach((entry, index) => {
      const missing = entry.FAccountID === null;
      if (missing) grid.rowAt(index);
      const box = root.querySelector(`#account-error-${entry.key}`);
      if (box) box.textContent = missing ? 'Choose an account.' : '';
      problems += missing;
    });
    return problems;
  }

  async function save(asNew) {
    showTopError('');
    if (localProblems()) {
      announce('The template was not saved: see the marked fields.');
      return;
    }
    const refused = entries.map((e, i) => (e.check === 'invalid' ? i + 1 : null)).filter((n) => n !== null);
    if (refused.length) {
      const lines = refused.length === 1 ? `Line ${refused[0]} has` : `Lines ${refused.join(', ')} have`;
      const go = await confirmDialog('Save with an expression the database refuses?',
        `${lines} an amount expression the database does not accept, so no voucher can be made from it until it is corrected.`,
        'Save anyway');
      if (!go) return;
    }
    setBusy(true);
    try {
      await page.linksRead();
    } catch (error) {
      setBusy(false);
      showTopError(`The template was not saved: its item classes could not be read (${error.message}).`);
      return;
    }
    const record = templateRecord({ classId, header, entries, meBiller: page.isBiller() }, asNew);
    let id;
    try {
      id = (await api.call('SaveTemplate', { Datas: record })).result;
    } catch (error) {
      setBusy(false);
      explainFailure(error);
      return;
    }
    // The entries as stored, for their identifiers; then their item classes.
    try {
      const stored = api.rowsOf((await api.call('GetTlpEntrysData', { lClassID: id })).result)
        .sort((a, b) => (a.FEntryID ?? 0) - (b.FEntryID ?? 0));
      const links = stored.map((row) => ({ FID: row.FID, FItemClassID: record.Entry[(row.FEntryID ?? 0) - 1]?.FItemClassID ?? null }));
      if (links.length) await api.call('SaveItemClass', { vec: links });
    } catch (error) {
      setBusy(false);
      showTopError(`The template was saved as ${id}, but its item classes were not: ${error.message}`);
      return;
    }
    setBusy(false);
    page.saved();
    announce(`Template ${record.FNumber} saved.`);
    const target = `#/template/${classId}/${id}`;
    if (location.hash !== target) location.hash = target;
    else await page.reopen(id);
  }

  function explainFailure(error) {
    const message = error.message;
    if (/template number\b/i.test(message) || /CheckNumber/.test(message)) {
      fields.number.setError(message);
      fields.number.control.focus();
    } else if (/template name\b/i.test(message) || /CheckName/.test(message)) {
      fields.name.setError(message);
      fields.name.control.focus();
    } else {
      showTopError('The template was not saved:', message);
    }
    announce('The template was not saved.');
  }

  async function remove() {
    const ok = await confirmDialog('Delete this template?',
      `Template ${header.FNumber} "${header.FName}" and its ${entries.length} entries will be deleted. This cannot be undone.`, 'Delete');
    if (!ok) return;
    setBusy(true);
    try {
      await api.call('DelTemplate', { lFID: header.FID });
    } catch (error) {
      setBusy(false);
      showTopError('The template was not deleted:', error.message);
      return;
    }
    page.saved();
    announce(`Template ${header.FNumber} deleted.`);
    location.hash = `#/class/${classId}`;
  }

  const actionButton = (id, text, cls, onclick, hide) => hide ? null : h('button', {
    type: 'button', id, class: cls, disabled: !writable, title: readOnlyTitle, onclick,
  }, text);
  const saveButton = actionButton('save', 'Save', 'primary', () => save(false));
  const saveAsButton = actionButton('save-as-new', 'Save as new', '', () => save(true), header.FID === -1);
  const deleteButton = actionButton('delete', 'Delete', 'danger', remove, header.FID === -1);
  function setBusy(busy) {
    for (const b of [saveButton, saveAsButton, deleteButton]) if (b) b.disabled = busy || !writable;
    root.querySelector('.editor')?.setAttribute('aria-busy', busy ? 'true' : 'false');
  }

  return { saveButton, saveAsButton, deleteButton, topError };
}
