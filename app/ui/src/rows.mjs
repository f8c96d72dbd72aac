// The pieces of the page's computer lists (saved computers, the account's
// computers).

export const DETAIL_JOIN = ' · ';

// `content` is the button's text, or a node such as spriteIcon() gives:
// a glyph that the system's fonts may lack is drawn as a sprite instead.
export function iconButton(label, content, onClick, className = 'icon') {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.append(content);
  button.title = label;
  button.setAttribute('aria-label', label);
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick();
  });
  return button;
}

// An <svg> showing the page's sprite symbol `id`.
export function spriteIcon(id) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', `#${id}`);
  svg.append(use);
  return svg;
}

// A list row's main button: a title line and a muted detail line.
export function pickButton(title, detail, tooltip, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'pick';
  button.title = tooltip;
  const titleLine = document.createElement('span');
  titleLine.className = 'title';
  titleLine.textContent = title;
  const detailLine = document.createElement('small');
  detailLine.textContent = detail;
  button.append(titleLine, detailLine);
  button.addEventListener('click', onClick);
  return button;
}
