// The widely used v1 SDK client in the legacy era: initialize, tools/list,
// tool calls, error results, cancellation and the server-sent elicitation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema, McpError } from '@modelcontextprotocol/sdk/types.js';
import { TERVAK_MCP, TEST_SERVER, appData, serveEnv, closedObjectSchemas } from './helpers.mjs';

const DIGEST = '5f2b9c1e0d4a7b3c6e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d';

async function connect(t, { command, args = [], env, capabilities = {} }) {
  const client = new Client({ name: 'e2e-legacy', version: '1.0.0' }, { capabilities });
  const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

test('tervak-mcp serve: handshake, identity, instructions and tool list', async (t) => {
  const client = await connect(t, { command: TERVAK_MCP, args: ['serve'], env: serveEnv(appData(t)) });
  assert.deepEqual(client.getServerVersion(), {
    name: 'tervak-mcp',
    version: '1.0.11',
    websiteUrl: 'https://tervak.example/mcp',
  });
  assert.ok(
    client
      .getInstructions()
      .startsWith('Use Tervak MCP for saved Cordane, Pulvo, and Arvelo Project Libraries or for live plugin JSON.\n'),
  );
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const { tools } = await client.listTools();
  assert.ok(tools.length <= 26);
  for (const tool of tools) {
    assert.deepEqual(closedObjectSchemas(tool.inputSchema, tool.name), [], tool.name);
    assert.deepEqual(tool.outputSchema, { type: 'object' }, tool.name);
    assert.ok(tool.annotations, tool.name);
  }
});

test('tools: order, fields, results and errors', async (t) => {
  const client = await connect(t, { command: TEST_SERVER });
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((x) => x.name),
    ['echo', 'fail', 'delete_demo', 'sleep'],
  );
  assert.deepEqual(tools[0], {
    name: 'echo',
    title: 'Echo',
    description: 'Echo the text back.',
    inputSchema: {
      type: 'object',
      properties: {
        text: { type: 'string', description: 'text to echo back' },
        repeat: { type: 'integer', description: 'how many times; 1 when omitted' },
      },
      required: ['text'],
      additionalProperties: false,
    },
    outputSchema: { type: 'object' },
    annotations: { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false },
  });

  const ok = await client.callTool({ name: 'echo', arguments: { text: 'ab', repeat: 2 } });
  assert.deepEqual(ok.structuredContent, { text: 'abab' });
  assert.deepEqual(ok.content, [{ type: 'text', text: '{"text":"abab"}' }]);
  assert.equal(ok.isError, undefined);

  const failed = await client.callTool({ name: 'fail', arguments: {} });
  assert.equal(failed.isError, true);
  assert.deepEqual(failed.content, [{ type: 'text', text: 'REVISION_CONFLICT: expected revision 3, found 4' }]);

  const cases = [
    [{ text: 1 }, 'invalid arguments: text: got number, want string'],
    [{}, 'invalid arguments: missing required property "text"'],
    [{ text: 'a', extra: true }, 'invalid arguments: unexpected property "extra"'],
  ];
  for (const [args, text] of cases) {
    const r = await client.callTool({ name: 'echo', arguments: args });
    assert.equal(r.isError, true, text);
    assert.deepEqual(r.content, [{ type: 'text', text }]);
  }

  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32602);
    return true;
  });
});

test('tool calls run concurrently and a cancelled call does not block the rest', async (t) => {
  const client = await connect(t, { command: TEST_SERVER });
  const started = Date.now();
  const three = await Promise.all(
    [1, 2, 3].map(() => client.callTool({ name: 'sleep', arguments: { ms: 500 } })),
  );
  // One after another they would take 1.5 s.
  assert.ok(Date.now() - started < 1300, 'three 500 ms calls overlapped');
  assert.deepEqual(
    three.map((r) => r.structuredContent),
    [{ slept: 500 }, { slept: 500 }, { slept: 500 }],
  );

  const abort = new AbortController();
  const slow = client.callTool({ name: 'sleep', arguments: { ms: 20000 } }, undefined, { signal: abort.signal });
  setTimeout(() => abort.abort(), 100);
  await assert.rejects(slow);
  const after = await client.callTool({ name: 'echo', arguments: { text: 'after' } });
  assert.deepEqual(after.structuredContent, { text: 'after' });
});

test('elicitation: the server asks, keeps serving while it waits, and runs the call again', async (t) => {
  const asked = [];
  const client = new Client({ name: 'e2e-legacy', version: '1.0.0' }, { capabilities: { elicitation: { form: {} } } });
  client.setRequestHandler(ElicitRequestSchema, async (request) => {
    asked.push(request.params);
    // While the form is open the server still answers other calls.
    const during = await client.callTool({ name: 'echo', arguments: { text: 'meanwhile' } });
    assert.deepEqual(during.structuredContent, { text: 'meanwhile' });
    return { action: 'accept', content: { confirm: true } };
  });
  await client.connect(new StdioClientTransport({ command: TEST_SERVER, stderr: 'pipe' }));
  t.after(() => client.close());

  const result = await client.callTool({ name: 'delete_demo', arguments: {} });
  assert.deepEqual(result.structuredContent, { deleted: true });
  assert.equal(asked.length, 1);
  assert.equal(asked[0].mode, 'form');
  assert.match(asked[0].message, new RegExp(`Approval digest: ${DIGEST}`));
  assert.deepEqual(asked[0].requestedSchema, {
    type: 'object',
    properties: { confirm: { type: 'boolean', description: 'Confirm this exact Tervak operation' } },
    required: ['confirm'],
  });
});

test('elicitation declined: the call fails and changes nothing', async (t) => {
  const client = new Client({ name: 'e2e-legacy', version: '1.0.0' }, { capabilities: { elicitation: {} } });
  client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'decline' }));
  await client.connect(new StdioClientTransport({ command: TEST_SERVER, stderr: 'pipe' }));
  t.after(() => client.close());
  const result = await client.callTool({ name: 'delete_demo', arguments: {} });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [
    { type: 'text', text: 'human confirmation was declined or invalid; no change was made' },
  ]);
});

test('a client without elicitation fails closed and sees the out-of-band command', async (t) => {
  const client = await connect(t, { command: TEST_SERVER });
  const result = await client.callTool({ name: 'delete_demo', arguments: {} });
  assert.equal(result.isError, true);
  assert.equal(result.content.length, 1);
  assert.match(result.content[0].text, new RegExp(`tervak-mcp approve ${DIGEST}$`));
});
