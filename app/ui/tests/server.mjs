// Serves the four page files the way the desktop shell does: "/" and unknown
// paths give index.html, which alone carries the content security policy.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

export const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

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
  const server = createServer(async (request, response) => {
    const { pathname } = new URL(request.url, 'http://localhost');
    const key = files.has(pathname) ? pathname : '/index.html';
    const headers = { 'content-type': files.get(key), 'cache-control': 'no-store' };
    if (key === '/index.html') headers['content-security-policy'] = CONTENT_SECURITY_POLICY;
    try {
      const body = await readFile(path.join(uiDir, key));
      response.writeHead(200, headers);
      response.end(body);
    } catch (error) {
      response.writeHead(500);
      response.end(String(error));
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((done) => server.close(done)) });
    });
  });
}
