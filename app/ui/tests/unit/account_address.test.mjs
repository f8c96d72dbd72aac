// The account mail domain and the account service's default address, from
// whatever of the two the shell's build settings name.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { accountDefaults } from '../../src/account_address.mjs';

describe('accountDefaults', () => {
  const cases = [
    ['nothing named', {}, { mailDomain: 'qernomail.com', accountsBase: 'https://qernomail.com' }],
    ['the service', { accountsBase: 'https://posta.example:8443/api' },
      { mailDomain: 'posta.example', accountsBase: 'https://posta.example:8443/api' }],
    ['the domain', { accountMailDomain: 'posta.example' },
      { mailDomain: 'posta.example', accountsBase: 'https://posta.example' }],
    ['both, which need not agree', { accountsBase: 'https://hesap.example', accountMailDomain: 'posta.example' },
      { mailDomain: 'posta.example', accountsBase: 'https://hesap.example' }],
    ['a service that is no address', { accountsBase: 'hesap sunucusu' },
      { mailDomain: 'qernomail.com', accountsBase: 'hesap sunucusu' }],
    ['empty texts', { accountsBase: '', accountMailDomain: '' },
      { mailDomain: 'qernomail.com', accountsBase: 'https://qernomail.com' }],
  ];
  for (const [name, settings, expected] of cases) {
    it(`with ${name}`, () => {
      assert.deepEqual(accountDefaults(settings), expected);
    });
  }
});
