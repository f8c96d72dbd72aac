// The frame of the page: navigation between its pages, copy buttons, the
// platform class.
import { $ } from './dom.mjs';

const COPY_TIP = 'Kopyala';
const COPIED_TIP = 'Kopyalandı';
const COPY_TIP_MS = 1500;

function showPage(name) {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.page === name);
  }
  for (const page of document.querySelectorAll('.page')) {
    page.hidden = page.dataset.page !== name;
  }
}

export function startPageFrame() {
  if ((navigator.platform || navigator.userAgent || '').includes('Mac')) {
    document.body.classList.add('mac');
  }

  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => showPage(item.dataset.page));
  }

  for (const button of document.querySelectorAll('button.copy')) {
    button.addEventListener('click', () => {
      const text = $(button.dataset.copy).textContent.trim();
      if (text === '' || text === '—') return;
      setTimeout(() => {
        button.title = COPY_TIP;
      }, COPY_TIP_MS);
      try {
        navigator.clipboard.writeText(text).then(() => {
          button.title = COPIED_TIP;
        }, () => {});
      } catch (error) {
        // No clipboard: the value can still be selected by hand.
      }
    });
  }

  for (const value of document.querySelectorAll('.cred-value')) {
    value.addEventListener('click', () => window.getSelection().selectAllChildren(value));
  }
}
