// The real binary for the node tests: started on a free loopback port in a
// fresh temporary folder (its HOME and working folder), ready once it logs
// that it listens. Node built-ins only, so both the integration and the
// browser tests can use it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// `prepare(dir)` fills the folder before the start; without it the folder
// gets a one-line web/index.html. Returns { base, dir, log(), stop() }.
export async function startServer({ prefix = 'orvanta-', password = 'node secret', prepare } = {}) {
  const binary = process.env.ORVANTA_BINARY;
  assert.ok(binary, 'ORVANTA_BINARY is not set');
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  if (prepare) {
    prepare(dir);
  } else {
    mkdirSync(path.join(dir, 'web'));
    writeFileSync(path.join(dir, 'web', 'index.html'), '<title>orvanta</title>');
  }
  const port = await freePort();
  const proc = spawn(binary, ['-port', String(port)], {
    cwd: dir,
    env: { ...process.env, HOME: dir, ORVANTA_PASSWORD: password },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  proc.stdout.on('data', (chunk) => { log += chunk; });
  proc.stderr.on('data', (chunk) => { log += chunk; });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${log}`)), 20000);
    const onData = () => {
      if (log.includes('Listening and serving HTTP')) {
        clearTimeout(timer);
        resolve();
      }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', onData);
    proc.on('exit', (code) => reject(new Error(`server exited ${code}: ${log}`)));
  });
  return {
    base: `http://127.0.0.1:${port}`,
    dir,
    log: () => log,
    stop() {
      proc.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
