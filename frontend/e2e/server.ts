// Serves the built page the way the desktop shell does: exact paths only, with
// the content security policy (plus the bundle's script hash) on the page.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join, relative, sep } from 'node:path';

export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'application/font-woff',
  '.m4a': 'audio/m4a',
};

function listFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [path];
  });
}

/** The asset table: absolute path to bytes. */
export function loadAssets(dist: string): Map<string, Buffer> {
  const assets = new Map<string, Buffer>();
  for (const file of listFiles(dist)) {
    assets.set('/' + relative(dist, file).split(sep).join('/'), readFileSync(file));
  }
  return assets;
}

export function scriptHashSource(bundle: Buffer): string {
  return `'sha256-${createHash('sha256').update(bundle).digest('base64')}'`;
}

export function policyWithHashes(hashes: string[]): string {
  return CONTENT_SECURITY_POLICY.replace("script-src 'self'", ["script-src 'self'", ...hashes].join(' '));
}

export interface PageServer {
  origin: string;
  close(): Promise<void>;
}

export async function servePage(dist: string): Promise<PageServer> {
  const assets = loadAssets(dist);
  const scriptHashes = [...assets].filter(([path]) => /^\/assets\/index-[^/]+\.js$/.test(path)).map(([, bytes]) => scriptHashSource(bytes));
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://localhost').pathname;
    const bytes = assets.get(path === '/' ? '/index.html' : path);
    if (!bytes) {
      res.writeHead(404).end();
      return;
    }
    const extension = path === '/' ? '.html' : path.slice(path.lastIndexOf('.'));
    const headers: Record<string, string> = { 'Content-Type': TYPES[extension] ?? 'application/octet-stream' };
    if (extension === '.html') headers['Content-Security-Policy'] = policyWithHashes(scriptHashes);
    res.writeHead(200, headers).end(bytes);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
