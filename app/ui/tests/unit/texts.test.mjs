// The page's texts made from values.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ago } from '../../src/texts.mjs';

// The moment at which the browser tests' clock stands.
const NOW_MS = Date.UTC(2026, 11, 17, 12, 0, 1);
const NOW = Math.floor(NOW_MS / 1000);

describe('ago', () => {
  it('gives the age texts at their thresholds', () => {
    const cases = [[59, 'az önce'], [60, '1 dk önce'], [3599, '59 dk önce'], [3600, '1 sa önce'], [86399, '23 sa önce'],
      [29 * 86400 + 23 * 3600, '29 gün önce'], [-500, 'az önce']];
    for (const [age, text] of cases) {
      assert.equal(ago(NOW - age, NOW_MS), text, String(age));
    }
    const thirtyDays = ago(NOW - 30 * 86400, NOW_MS);
    assert.equal(thirtyDays, '17.11.2026');
  });
});
