// tervak-mcp serve as a process: what ends it, its exit status, what it
// writes where, and how it answers bad input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { TERVAK_MCP, TEST_SERVER, RawProcess, appData, serveEnv, INITIALIZE } from './helpers.mjs';

const PREFIX = 'tervak-mcp: serve MCP over stdio: ';

function serve(t) {
  return new RawProcess(TERVAK_MCP, ['serve'], serveEnv(appData(t)));
}

function ping(id, padTo = 0) {
  const base = { jsonrpc: '2.0', id, method: 'ping', params: { pad: '' } };
  const bare = JSON.stringify(base).length;
  base.params.pad = 'x'.repeat(Math.max(0, padTo - bare));
  return JSON.stringify(base);
}

test('end of input exits 0 and standard output holds only MCP messages', async (t) => {
  const p = serve(t);
  p.send(INITIALIZE);
  p.send('{"jsonrpc":"2.0","method":"notifications/initialized"}');
  p.send('{"jsonrpc":"2.0","id":1,"method":"tools/list"}');
  p.end();
  assert.deepEqual(await p.exit(), { code: 0, signal: null });
  const lines = p.allStdoutLines();
  assert.equal(lines.length, 2);
  for (const line of lines) assert.equal(JSON.parse(line).jsonrpc, '2.0');
  assert.equal(p.stderr, '');
});

test('framing errors end serve with status 1; end of input first does not', async (t) => {
  const rows = [
    { name: 'blank line', input: ping(1) + '\n\n' + ping(2) + '\n', code: 1,
      stderr: PREFIX + 'MCP stdio input must contain one valid JSON message per line\n', replies: 1 },
    { name: 'two values on a line', input: '{} {}\n', code: 1,
      stderr: PREFIX + 'MCP stdio input must contain one valid JSON message per line\n', replies: 0 },
    { name: 'line of 5,242,881 bytes', input: ping(1, 5242881) + '\n', code: 1,
      stderr: PREFIX + 'MCP message exceeds the configured byte limit (5242880 bytes)\n', replies: 0 },
    { name: 'overlong last line without line feed', input: ping(1, 5242881), code: 1,
      stderr: PREFIX + 'MCP message exceeds the configured byte limit (5242880 bytes)\n', replies: 0 },
    { name: 'line of exactly 5,242,880 bytes', input: ping(1, 5242880) + '\n', code: 0, stderr: '', replies: 1 },
    { name: 'valid last line without line feed', input: ping(1), code: 0, stderr: '', replies: 1 },
    { name: 'invalid last line without line feed', input: ping(1) + '\n{"jsonrpc"', code: 0, stderr: '', replies: 1 },
    { name: 'spaces as the last input', input: ping(1) + '\n   ', code: 0, stderr: '', replies: 1 },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const p = serve(t);
      p.sendRaw(row.input);
      p.end();
      assert.deepEqual(await p.exit(), { code: row.code, signal: null });
      assert.equal(p.stderr, row.stderr);
      assert.equal(p.allStdoutLines().length, row.replies);
    });
  }
});

test('SIGINT and SIGTERM end serve with status 0', async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    const p = serve(t);
    p.send(ping(1));
    assert.deepEqual(await p.next(), { jsonrpc: '2.0', id: 1, result: {} });
    p.child.kill(signal);
    assert.deepEqual(await p.exit(), { code: 0, signal: null }, signal);
  }
});

test('a reader that goes away never kills serve with SIGPIPE', async (t) => {
  const p = serve(t);
  p.child.stdout.destroy();
  for (let i = 0; i < 50; i++) p.send(ping(i));
  const { signal } = await p.exit();
  assert.equal(signal, null);
});

test('bad JSON-RPC is refused with the standard codes and serving goes on', async (t) => {
  const p = serve(t);
  p.send(INITIALIZE);
  await p.next();
  const rows = [
    ['{"jsonrpc":"2.0","id":2,"method":"no/such"}', { id: 2, code: -32601 }],
    ['{"jsonrpc":"2.0","id":3,"method":"tools/list","params":[]}', { id: 3, code: -32602 }],
    ['{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"no_such_tool"}}', { id: 4, code: -32602 }],
    ['{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":5}}', { id: 5, code: -32602 }],
    ['{"jsonrpc":"2.0","id":6,"result":{"action":"accept"}}', { code: -32600 }],
    ['{"jsonrpc":"1.0","id":7,"method":"ping"}', { id: 7, code: -32600 }],
    ['"just a string"', { code: -32600 }],
  ];
  for (const [line, want] of rows) {
    p.send(line);
    const reply = await p.next();
    assert.equal(reply.id, want.id, line);
    assert.equal(reply.error?.code, want.code, line);
  }
  p.send(ping(8));
  assert.deepEqual(await p.next(), { jsonrpc: '2.0', id: 8, result: {} });
  p.end();
  assert.deepEqual(await p.exit(), { code: 0, signal: null });
});

test('every reply carries its request id exactly, lone surrogates too', async (t) => {
  const p = serve(t);
  t.after(() => p.child.kill());
  p.send(INITIALIZE);
  await p.next();
  // JSON.parse keeps a lone surrogate, so two ids that the server mixed up
  // would not come back as sent.
  const ids = ['"\\ud800"', '"\\udfff"', '"\\u00e9"', '"a\\/b"'];
  for (const id of ids) {
    p.send(`{"jsonrpc":"2.0","id":${id},"method":"ping"}`);
    p.send(`{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"no_such_tool"}}`);
  }
  // Calls are answered as they finish: gathered by id.
  const got = new Map();
  for (let i = 0; i < 2 * ids.length; i++) {
    const reply = await p.next();
    got.set(reply.id, [...(got.get(reply.id) ?? []), reply.error ? reply.error.code : reply.result]);
  }
  for (const id of ids) {
    const replies = got.get(JSON.parse(id)) ?? [];
    assert.equal(replies.length, 2, id);
    assert.deepEqual(new Set(replies.map((r) => JSON.stringify(r))), new Set(['{}', '-32602']), id);
  }
  p.end();
  assert.deepEqual(await p.exit(), { code: 0, signal: null });
});

test('end of input and a signal wait for the calls already running', async (t) => {
  for (const stop of ['end of input', 'SIGTERM']) {
    await t.test(stop, async () => {
      const p = new RawProcess(TEST_SERVER, []);
      p.send(INITIALIZE);
      await p.next();
      p.send('{"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"sleep","arguments":{"ms":500}}}');
      await new Promise((r) => setTimeout(r, 100));
      if (stop === 'SIGTERM') p.child.kill('SIGTERM');
      else p.end();
      const reply = await p.next();
      assert.equal(reply.id, 'slow');
      assert.deepEqual(reply.result.structuredContent, { slept: 500 });
      assert.deepEqual(await p.exit(), { code: 0, signal: null });
    });
  }
});

test('serve options are checked before serving', async (t) => {
  const usage =
    'tervak-mcp: usage: tervak-mcp serve [--integration-id <id> --activation-nonce <nonce> --package-hash <hash>]\n';
  const rows = [
    { args: ['--integration-id'], stderr: usage },
    { args: ['--verbose', 'yes'], stderr: 'tervak-mcp: unknown serve option "--verbose"\n' },
    {
      args: ['--integration-id', 'a', '--activation-nonce', 'b'],
      stderr: 'tervak-mcp: integration ID, activation nonce, and package hash must be supplied together\n',
    },
  ];
  for (const row of rows) {
    const p = new RawProcess(TERVAK_MCP, ['serve', ...row.args], serveEnv(appData(t)));
    p.end();
    assert.deepEqual(await p.exit(), { code: 1, signal: null }, row.args.join(' '));
    assert.equal(p.stderr, row.stderr);
    assert.equal(p.stdout, '');
  }
  const empty = new RawProcess(
    TERVAK_MCP,
    ['serve', '--integration-id', '', '--activation-nonce', '', '--package-hash', ''],
    serveEnv(appData(t)),
  );
  empty.send(ping(1));
  assert.deepEqual(await empty.next(), { jsonrpc: '2.0', id: 1, result: {} });
  empty.end();
  assert.deepEqual(await empty.exit(), { code: 0, signal: null });
});

test('without a staging folder serve warns and serves without staged input', async (t) => {
  const dir = appData(t);
  const file = join(dir, 'not-a-folder');
  writeFileSync(file, 'x');
  const p = new RawProcess(TERVAK_MCP, ['serve'], { ...process.env, TERVAK_MCP_APP_DATA: file });
  p.send(INITIALIZE);
  const init = await p.next();
  assert.equal(init.result.serverInfo.name, 'tervak-mcp');
  p.send('{"jsonrpc":"2.0","id":1,"method":"tools/list"}');
  const { tools } = (await p.next()).result;
  if (tools.some((tool) => tool.name === 'get_generation_contract')) {
    p.send('{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_generation_contract","arguments":{}}}');
    const contract = await p.next();
    assert.equal(contract.result.isError, undefined);
    assert.equal(contract.result.structuredContent.stagingDirectory, undefined);
  }
  p.end();
  assert.deepEqual(await p.exit(), { code: 0, signal: null });
  assert.equal(p.stderr, `tervak-mcp: staged JSON input unavailable: mkdir ${file}: not a directory\n`);
});
