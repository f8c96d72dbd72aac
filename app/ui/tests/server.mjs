// Serves the four page files the way the desktop shell does: "/" and unknown
// paths give index.html, which alone carries the content security policy.
// The files are built as the program's build makes them, once per server.
import { createServer } from 'node:http';
import { buildPage } from '../build_page.mjs';

export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "img-src 'self' data:",
  "style-src 'self'",
  "script-src 'self'",
  "connect-src 'none'",
].join('; ');

const files = new Map([
  ['/index.html', 'text/html'],
  ['/app.js', 'text/javascript'],
  ['/account.js', 'text/javascript'],
  ['/style.css', 'text/css'],
]);

export function startServer() {
  const page = buildPage();
  const server = createServer((request, response) => {
    const { pathname } = new URL(request.url, 'http://localhost');
    const key = files.has(pathname) ? pathname : '/index.html';
    const headers = { 'content-type': files.get(key), 'cache-control': 'no-store' };
    if (key === '/index.html') headers['content-security-policy'] = CONTENT_SECURITY_POLICY;
    response.writeHead(200, headers);
    response.end(page.get(key.slice(1)));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((done) => server.close(done)) });
    });
  });
}
