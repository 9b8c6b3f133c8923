// The v2 client pinned to 2026-07-28: stateless requests, tools/list as the
// first line of the serving process, and input-required results.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { TERVAK_MCP, TEST_SERVER, appData, serveEnv, closedObjectSchemas } from './helpers.mjs';

const PIN = { mode: { pin: '2026-07-28' } };

async function connect(t, { command, args = [], env, capabilities = {}, onElicit }) {
  const client = new Client({ name: 'e2e-modern', version: '1.0.0' }, { capabilities, versionNegotiation: PIN });
  if (onElicit) client.setRequestHandler('elicitation/create', onElicit);
  await client.connect(new StdioClientTransport({ command, args, env, stderr: 'pipe' }));
  t.after(() => client.close());
  return client;
}

test('tervak-mcp serve: a modern tools/list', async (t) => {
  const client = await connect(t, { command: TERVAK_MCP, args: ['serve'], env: serveEnv(appData(t)) });
  assert.equal(client.getServerVersion()?.name, 'tervak-mcp');
  const { tools } = await client.listTools();
  for (const tool of tools) {
    assert.deepEqual(closedObjectSchemas(tool.inputSchema, tool.name), [], tool.name);
  }
});

test('tools/list is the first line the serving process reads', async (t) => {
  const log = join(appData(t), 'first-request');
  const client = await connect(t, { command: TEST_SERVER, args: ['--first-request-log', log] });
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((x) => x.name),
    ['echo', 'fail', 'delete_demo', 'sleep'],
  );
  assert.equal(readFileSync(log, 'utf8'), 'tools/list modern 2026-07-28\n');
  const echo = await client.callTool({ name: 'echo', arguments: { text: 'hi' } });
  assert.deepEqual(echo.structuredContent, { text: 'hi' });
  const failed = await client.callTool({ name: 'fail', arguments: {} });
  assert.equal(failed.isError, true);
});

test('input required: the client answers the form and retries the call', async (t) => {
  const asked = [];
  const client = await connect(t, {
    command: TEST_SERVER,
    capabilities: { elicitation: { form: {} } },
    onElicit: async (request) => {
      asked.push(request.params);
      return { action: 'accept', content: { confirm: true } };
    },
  });
  const result = await client.callTool({ name: 'delete_demo', arguments: {} });
  assert.deepEqual(result.structuredContent, { deleted: true });
  assert.equal(asked.length, 1);
  assert.match(asked[0].message, /^Permanently delete saved Cordane project "demo"\?\nApproval digest: [0-9a-f]{64}\n/);
});

test('input required without the elicitation capability fails closed', async (t) => {
  const client = await connect(t, { command: TEST_SERVER });
  const result = await client.callTool({ name: 'delete_demo', arguments: {} });
  assert.equal(result.isError, true);
  assert.match(result.content[0].text, /tervak-mcp approve [0-9a-f]{64}$/);
});

test('unknown tool is an invalid-params error', async (t) => {
  const client = await connect(t, { command: TEST_SERVER });
  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), (e) => {
    assert.equal(e.code, -32602);
    return true;
  });
});
