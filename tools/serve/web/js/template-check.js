// The amount expressions of a template's lines, checked with CheckExp as they are typed, and
// the mark beside each amount that says what the check found (a plain number needs none).
import * as api from './api.js';
import { announce, debounce } from './dom.js';
import { isAmount, perLine } from './template-entries.js';

const MARKS = { pending: 'Checking…', valid: '✓ Valid expression', invalid: '✗ Not a valid expression' };

// The checks of the lines under `root`: `schedule(entry)` after its amount changed, `show(entry)`
// once its row's mark is on the page.
export function amountChecks(root) {
  // One debounced check per line, so that typing on one line does not drop another's check;
  // an answer that arrives after the text changed again is dropped.
  const checkers = new Map();
  const checkerOf = (entry) => {
    if (!checkers.has(entry.key)) checkers.set(entry.key, debounce(() => check(entry), 350));
    return checkers.get(entry.key);
  };

  async function check(entry) {
    const text = entry.amount;
    let valid = false;
    try {
      if (entry.amount !== text) return;
      valid = (await perLine(() => api.call('CheckExp', { sExp: text.trim() }))).result === true;
    } catch (error) {
      announce(`The expression could not be checked: ${error.message}`);
      if (entry.amount === text) { entry.check = null; show(entry); }
      return;
    }
    if (entry.amount !== text) return;
    entry.check = valid ? 'valid' : 'invalid';
    show(entry);
  }

  function schedule(entry) {
    const text = entry.amount.trim();
    entry.check = text === '' || isAmount(text) ? null : 'pending';
    show(entry);
    if (entry.check === 'pending') checkerOf(entry)();
  }

  function show(entry) {
    const mark = root.querySelector(`#exp-${entry.key}`);
    if (!mark) return;
    const input = mark.parentElement.querySelector('input');
    mark.textContent = entry.check ? MARKS[entry.check] : isAmount(entry.amount) && entry.amount.trim() ? 'Amount' : '';
    mark.className = `exp-mark ${entry.check ?? 'plain'}`;
    input.setAttribute('aria-invalid', entry.check === 'invalid' ? 'true' : 'false');
  }

  return { schedule, show };
}
