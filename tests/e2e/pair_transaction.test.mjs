// The pair write, transaction status, undo and abort through `serve`,
// driven by the v1 SDK client against two fake live plugins running as
// their own process beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { FAKE_PLUGIN, TERVAK_MCP, appData, serveEnv, startPlugins } from './helpers.mjs';


async function connect(t, env) {
  const client = new Client({ name: 'e2e-pair', version: '1.0.0' }, { capabilities: {} });
  await client.connect(new StdioClientTransport({ command: TERVAK_MCP, args: ['serve'], env, stderr: 'pipe' }));
  t.after(() => client.close());
  return client;
}

// The renamed first Section on both sides keeps the pair in step.
function renamed(pair, name) {
  const next = structuredClone(pair);
  next.cordane.sections[0].name = name;
  next.pulvo.sections[0].name = name;
  return next;
}

test('pair write rolls back, then applies, and undo refuses a repeated instance before any change', async (t) => {
  if (!FAKE_PLUGIN) return t.skip('TERVAK_FAKEPLUGIN_BIN is not set');
  const env = serveEnv(appData(t));
  // Pulvo refuses the first prepare_set only.
  await startPlugins(t, env, [
    '--instance', 'Cordane:c1',
    '--instance', 'Pulvo:p1', '--fault', 'prepare_set:code=PLUGIN_BUSY,message=the host is saving,times=1',
  ]);
  const client = await connect(t, env);
  const call = (name, args) => client.callTool({ name, arguments: args });

  const read = await call('get_plugin_pair_json', {});
  assert.equal(read.isError, undefined);
  const { instanceIds, revisions, pair } = read.structuredContent;
  assert.deepEqual(instanceIds, { cordane: 'c1', pulvo: 'p1' });
  assert.deepEqual(revisions, { cordane: 1, pulvo: 1 });

  const write = { cordaneInstanceId: 'c1', pulvoInstanceId: 'p1', expectedRevisions: revisions };
  const refused = await call('set_plugin_pair_json', { ...write, pair: renamed(pair, 'Verse') });
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.content, [{ type: 'text', text: 'PLUGIN_BUSY: the host is saving' }]);

  // Both sides were taken back: no transaction open, nothing changed.
  const status = await call('get_transaction_status', { instanceIds: ['c1', 'p1'] });
  assert.equal(status.isError, undefined);
  const phases = status.structuredContent.instances.map((s) => [s.instanceId, s.phase, s.currentRevision]);
  assert.deepEqual(phases, [['c1', 'idle', 1], ['p1', 'idle', 1]]);
  for (const s of status.structuredContent.instances) {
    assert.equal(s.currentJson, undefined);
    assert.equal(s.currentSummary.sections[0].name, 'A - Main');
  }

  const applied = await call('set_plugin_pair_json', { ...write, pair: renamed(pair, 'Verse') });
  assert.equal(applied.isError, undefined, JSON.stringify(applied.content));
  const out = applied.structuredContent;
  assert.match(out.transactionId, /^[0-9a-f-]{36}$/);
  assert.equal(out.cordane.revision, 2);
  assert.equal(out.pulvo.revision, 2);
  assert.equal(out.cordane.summary.sections[0].name, 'Verse');
  assert.equal(out.pulvo.json, undefined);
  assert.equal(out.timings.bridgeRequests, 10);

  const repeated = await call('undo_last_change', {
    instanceIds: ['c1', 'p1', 'c1'],
    expectedRevisions: { c1: 2, p1: 2 },
  });
  assert.equal(repeated.isError, true);
  assert.equal(repeated.content[0].text, 'DUPLICATE_INSTANCE_ID: instance "c1" was selected more than once');
  const after = await call('get_plugin_pair_json', { cordaneInstanceId: 'c1', pulvoInstanceId: 'p1' });
  assert.deepEqual(after.structuredContent.revisions, { cordane: 2, pulvo: 2 });

  const undone = await call('undo_last_change', {
    instanceIds: ['c1', 'p1'],
    expectedRevisions: { c1: 2, p1: 2 },
    verbose: true,
  });
  assert.equal(undone.isError, undefined, JSON.stringify(undone.content));
  assert.deepEqual(
    undone.structuredContent.instances.map((m) => [m.instanceId, m.revision, m.json.sections[0].name]),
    [['c1', 3, 'A - Main'], ['p1', 3, 'A - Main']],
  );

  const aborted = await call('abort_transaction', { transactionId: out.transactionId, instanceIds: ['c1', 'gone'] });
  assert.equal(aborted.isError, undefined);
  assert.deepEqual(aborted.structuredContent.instances, [
    { instanceId: 'c1', aborted: false, errorCode: 'TRANSACTION_NOT_FOUND', errorMessage: `no open transaction "${out.transactionId}"` },
    { instanceId: 'gone', aborted: false, errorCode: 'INSTANCE_NOT_FOUND', errorMessage: 'no compatible live instance "gone"' },
  ]);
});
