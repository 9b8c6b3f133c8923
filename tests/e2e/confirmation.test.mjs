// Confirmation of a protected operation with both official clients: the
// legacy client answers the form the server sends, the 2026-07-28 client
// answers input_required and retries, and a client that cannot elicit gets
// the digest, which a person approves with `tervak-mcp approve` at a
// terminal. The protected tool is the test server's replace_demo, behind
// the real confirmation gate and approval store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { once } from 'node:events';
import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as LegacyTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { Client as ModernClient } from '@modelcontextprotocol/client';
import { StdioClientTransport as ModernTransport } from '@modelcontextprotocol/client/stdio';
import { TERVAK_MCP, TEST_SERVER, appData } from './helpers.mjs';

const FORM_MESSAGE =
  /^Replace saved Cordane project "demo"\?\nApproval digest: ([0-9a-f]{64})\nIf this client cannot elicit confirmation, approve out of band with: tervak-mcp approve \1$/;
const DECLINED = 'human confirmation was declined or invalid; no change was made';
const NEXT_STEP =
  'To go on, a person approves it with that command at a terminal; then repeat the same call within five minutes.';

// The form's message in the error result of a client that cannot show the
// form, which ends with what to do next.
function closedForm(text) {
  assert.ok(text.endsWith(`\n${NEXT_STEP}`), text);
  return text.slice(0, -(NEXT_STEP.length + 1));
}
const ARGS = { projectId: 'demo', expectedRevision: 'r1' };

function serverArgs(dir) {
  return ['--approvals', join(dir, 'approvals')];
}

async function legacy(t, dir, { capabilities = {}, onElicit } = {}) {
  const client = new LegacyClient({ name: 'e2e-legacy', version: '1.0.0' }, { capabilities });
  if (onElicit) client.setRequestHandler(ElicitRequestSchema, onElicit);
  await client.connect(new LegacyTransport({ command: TEST_SERVER, args: serverArgs(dir), stderr: 'pipe' }));
  t.after(() => client.close());
  return client;
}

async function modern(t, dir, { capabilities = {}, onElicit } = {}) {
  const client = new ModernClient(
    { name: 'e2e-modern', version: '1.0.0' },
    { capabilities, versionNegotiation: { mode: { pin: '2026-07-28' } } },
  );
  if (onElicit) client.setRequestHandler('elicitation/create', onElicit);
  await client.connect(new ModernTransport({ command: TEST_SERVER, args: serverArgs(dir), stderr: 'pipe' }));
  t.after(() => client.close());
  return client;
}

// Runs `tervak-mcp approve <digest>` on a pseudo-terminal (util-linux
// script), typing `answer` into it.
async function approveAtTerminal(dir, digest, answer) {
  const child = spawn('script', ['-qec', `${TERVAK_MCP} approve ${digest}`, '/dev/null'], {
    env: { ...process.env, TERVAK_MCP_APP_DATA: dir },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let shown = '';
  child.stdout.on('data', (d) => (shown += d));
  child.stderr.on('data', (d) => (shown += d));
  child.stdin.end(answer);
  const [code] = await once(child, 'exit');
  return { code, shown };
}

test('legacy client: the person accepts the form the server sends, the work runs once', async (t) => {
  const dir = appData(t);
  const asked = [];
  const client = await legacy(t, dir, {
    capabilities: { elicitation: {} },
    onElicit: async (request) => {
      asked.push(request.params);
      return { action: 'accept', content: { confirm: true } };
    },
  });
  const result = await client.callTool({ name: 'replace_demo', arguments: ARGS });
  assert.deepEqual(result.structuredContent, { replaced: 'demo', times: 1 });
  assert.equal(asked.length, 1);
  assert.equal(asked[0].mode, 'form');
  assert.match(asked[0].message, FORM_MESSAGE);
  assert.deepEqual(asked[0].requestedSchema, {
    type: 'object',
    properties: { confirm: { type: 'boolean', description: 'Confirm this exact Tervak operation' } },
    required: ['confirm'],
  });
});

test('legacy client: declining, or confirm false, changes nothing', async (t) => {
  for (const answer of [{ action: 'decline' }, { action: 'accept', content: { confirm: false } }]) {
    const client = await legacy(t, appData(t), { capabilities: { elicitation: {} }, onElicit: async () => answer });
    const result = await client.callTool({ name: 'replace_demo', arguments: ARGS });
    assert.equal(result.isError, true, JSON.stringify(answer));
    assert.deepEqual(result.content, [{ type: 'text', text: DECLINED }]);
  }
});

test('legacy client: an operation that changed under the answer fails clearly, asked once', async (t) => {
  let asked = 0;
  const client = await legacy(t, appData(t), {
    capabilities: { elicitation: {} },
    onElicit: async () => {
      asked += 1;
      return { action: 'accept', content: { confirm: true } };
    },
  });
  const result = await client.callTool({ name: 'replace_demo', arguments: { ...ARGS, drift: true } });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [
    { type: 'text', text: 'the protected operation changed while confirmation was pending; no change was made' },
  ]);
  assert.equal(asked, 1);
});

test('2026-07-28 client: input_required, the answer, one retry', async (t) => {
  const asked = [];
  const client = await modern(t, appData(t), {
    capabilities: { elicitation: { form: {} } },
    onElicit: async (request) => {
      asked.push(request.params);
      return { action: 'accept', content: { confirm: true } };
    },
  });
  const result = await client.callTool({ name: 'replace_demo', arguments: ARGS });
  assert.deepEqual(result.structuredContent, { replaced: 'demo', times: 1 });
  assert.equal(asked.length, 1);
  assert.match(asked[0].message, FORM_MESSAGE);

  const declining = await modern(t, appData(t), {
    capabilities: { elicitation: { form: {} } },
    onElicit: async () => ({ action: 'cancel' }),
  });
  const declined = await declining.callTool({ name: 'replace_demo', arguments: ARGS });
  assert.equal(declined.isError, true);
  assert.equal(declined.content[0].text, DECLINED);
});

for (const [era, connect] of [
  ['legacy', legacy],
  ['2026-07-28', modern],
]) {
  test(`${era} client without elicitation: approved at a terminal, the retry runs exactly once`, async (t) => {
    const dir = appData(t);
    const client = await connect(t, dir);
    const closed = await client.callTool({ name: 'replace_demo', arguments: ARGS });
    assert.equal(closed.isError, true);
    const [, digest] = closedForm(closed.content[0].text).match(FORM_MESSAGE) ?? [];
    assert.ok(digest, closed.content[0].text);

    const refused = await approveAtTerminal(dir, digest, 'Approve\n');
    assert.equal(refused.code, 1);
    // The person sees what the digest stands for before answering.
    assert.match(
      refused.shown,
      /Pending request: Replace saved Cordane project "demo"\?\r\nOperation: update_project\r\nTargets: Cordane, demo\r\nApprove this exact Tervak operation digest\?/,
    );
    assert.match(refused.shown, /approval cancelled; no operation was authorized/);
    assert.deepEqual(readdirSync(join(dir, 'approvals')), [`${digest}.pending.json`]);

    const approved = await approveAtTerminal(dir, digest, ' approve \n');
    assert.equal(approved.code, 0, approved.shown);
    assert.match(approved.shown, /Approved one matching protected Tervak operation for five minutes\./);
    assert.deepEqual(readdirSync(join(dir, 'approvals')), [`${digest}.json`, `${digest}.pending.json`]);

    const done = await client.callTool({ name: 'replace_demo', arguments: ARGS });
    assert.deepEqual(done.structuredContent, { replaced: 'demo', times: 1 });
    assert.deepEqual(readdirSync(join(dir, 'approvals')), [], 'the approval is used up, its question answered');
    const again = await client.callTool({ name: 'replace_demo', arguments: ARGS });
    assert.equal(again.isError, true);
    assert.match(closedForm(again.content[0].text), FORM_MESSAGE);
  });
}
