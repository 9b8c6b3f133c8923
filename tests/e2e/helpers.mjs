// Shared helpers of the end-to-end tests: where the binaries are, a fresh
// application-data folder per test, and a raw line-oriented child process.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';

export const TERVAK_MCP = process.env.TERVAK_MCP_BIN;
export const TEST_SERVER = process.env.TERVAK_E2E_SERVER;
if (!TERVAK_MCP || !TEST_SERVER) {
  throw new Error('TERVAK_MCP_BIN and TERVAK_E2E_SERVER must name the built binaries');
}

// A test's folders and processes, cleaned up newest first in one after
// hook, so the fake plugins have stopped writing before their folder is
// removed. Every cleanup runs; the first failure is reported.
const cleanups = new WeakMap();
function atEnd(t, cleanup) {
  let list = cleanups.get(t);
  if (!list) {
    list = [];
    cleanups.set(t, list);
    t.after(async () => {
      let failure;
      while (list.length > 0) {
        try {
          await list.pop()();
        } catch (e) {
          failure ??= e;
        }
      }
      if (failure) throw failure;
    });
  }
  list.push(cleanup);
}

// A fresh application-data folder, removed when the test ends.
export function appData(t) {
  const dir = mkdtempSync(join(tmpdir(), 'tervak-e2e-'));
  atEnd(t, () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The environment for `tervak-mcp serve` on that folder.
export function serveEnv(dir) {
  return { ...process.env, TERVAK_MCP_APP_DATA: dir };
}

// Checks that every object schema with properties refuses other keys.
export function closedObjectSchemas(schema, path = 'inputSchema') {
  const problems = [];
  const walk = (s, p) => {
    if (!s || typeof s !== 'object') return;
    const types = [].concat(s.type ?? []);
    if (types.includes('object') && s.properties && s.additionalProperties !== false) {
      problems.push(p);
    }
    for (const [k, v] of Object.entries(s.properties ?? {})) walk(v, `${p}.${k}`);
    if (s.items) walk(s.items, `${p}[]`);
  };
  walk(schema, path);
  return problems;
}

export const FAKE_PLUGIN = process.env.TERVAK_FAKEPLUGIN_BIN;

// Starts the fake plugin executable with `args` and waits until its
// instances are live; it is stopped when the test ends.
export async function startPlugins(t, env, args) {
  const child = spawn(FAKE_PLUGIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  atEnd(t, async () => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await once(child, 'exit');
    }
  });
  let out = '';
  for await (const chunk of child.stdout) {
    out += chunk;
    if (out.includes('ready\n')) return child;
  }
  throw new Error(`fake plugins did not start: ${stderr}`);
}

// A child process spoken to line by line.
export class RawProcess {
  constructor(command, args, env = process.env) {
    this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stdout = '';
    this.stderr = '';
    this.waiters = [];
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.child.stdout.on('data', (d) => {
      this.stdout += d;
      this.#wake();
    });
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.child.stdin.on('error', () => {});
    this.exited = once(this.child, 'exit').then(([code, signal]) => ({ code, signal }));
    this.exited.then(() => this.#wake());
    this.consumed = 0;
  }

  #wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  send(line) {
    this.child.stdin.write(line + '\n');
  }

  sendRaw(bytes) {
    this.child.stdin.write(bytes);
  }

  end() {
    this.child.stdin.end();
  }

  // The next line written to standard output, parsed; fails after `ms`.
  async next(ms = 10000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const nl = this.stdout.indexOf('\n', this.consumed);
      if (nl >= 0) {
        const line = this.stdout.slice(this.consumed, nl);
        this.consumed = nl + 1;
        return JSON.parse(line);
      }
      if (this.child.exitCode !== null || this.child.signalCode !== null) {
        throw new Error(`process ended before a line came; stderr: ${this.stderr}`);
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no line within the time limit');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  // Every line written to standard output so far must be one JSON-RPC message.
  allStdoutLines() {
    return this.stdout.split('\n').filter((l) => l.length > 0);
  }

  async exit() {
    const r = await this.exited;
    // Let the last output drain.
    await new Promise((resolve) => setImmediate(resolve));
    return r;
  }
}

export const INITIALIZE = JSON.stringify({
  jsonrpc: '2.0',
  id: 0,
  method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});
