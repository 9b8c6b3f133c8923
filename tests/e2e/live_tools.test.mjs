// The single-plugin live tools through `serve`, driven by the v1 SDK client
// against fake live plugins running as their own process beside it: list,
// get in both event forms, validate, set (inline and staged), patch from
// the snapshot cache, summaries, timings, recovery hints and the pairing
// warning.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { FAKE_PLUGIN, TERVAK_MCP, appData, serveEnv, startPlugins } from './helpers.mjs';

// An Arvelo document with events that have a compact form.
const ARVELO_DOCUMENT = fileURLToPath(new URL('../../src/projects/testdata/arvelo/valid.json', import.meta.url));

const REVISION_HINT =
  'Recovery: Read the current resource again with its matching get tool, reapply the ' +
  "user's intent, and retry with the new revision. Live set and patch tools revalidate " +
  'before application; use a separate validator for other resources when required.';
const VALIDATION_HINT =
  'Recovery: Fix the reported paths. Live set and patch tools validate before applying and ' +
  'may be retried with the corrected candidate and current revisions; use a validation tool ' +
  'for a dry run.';

async function connect(t, env) {
  const client = new Client({ name: 'e2e-live', version: '1.0.0' }, { capabilities: {} });
  await client.connect(new StdioClientTransport({ command: TERVAK_MCP, args: ['serve'], env, stderr: 'pipe' }));
  t.after(() => client.close());
  const call = (name, args) => client.callTool({ name, arguments: args });
  return { client, call };
}

const TIMING_KEYS = [
  'totalMs',
  'validationMs',
  'bridgeRoundTripMs',
  'bridgeRoundTripSumMs',
  'bridgeRequests',
  'snapshotCacheHits',
];

// The bar members of a Section status, when it has them.
function pickBars(s) {
  const out = {};
  if ('cordaneBars' in s) out.cordaneBars = s.cordaneBars;
  if ('pulvoBars' in s) out.pulvoBars = s.pulvoBars;
  return out;
}

// Every event list of every Pattern of an Arvelo document.
function eventLists(doc) {
  const lists = [];
  for (const section of doc.sections ?? []) {
    for (const pattern of section.sequence ?? []) {
      for (const key of ['notes', 'progression', 'pedal']) {
        if (Array.isArray(pattern[key]) && pattern[key].length > 0) lists.push(pattern[key]);
      }
    }
  }
  return lists;
}

test('list, get in both forms, set with a stale revision, patch from the cache', async (t) => {
  if (!FAKE_PLUGIN) return t.skip('TERVAK_FAKEPLUGIN_BIN is not set');
  const env = serveEnv(appData(t));
  await startPlugins(t, env, [
    '--instance', 'Arvelo:a1', '--document', ARVELO_DOCUMENT,
    '--instance', 'Cordane:c1', '--revision', '4',
  ]);
  const { client, call } = await connect(t, env);

  const tools = (await client.listTools()).tools.map((x) => x.name);
  assert.deepEqual(tools.slice(1, 5), ['list_plugin_instances', 'get_plugin_json', 'validate_plugin_json', 'set_plugin_json']);

  const listed = await call('list_plugin_instances', {});
  assert.equal(listed.isError, undefined);
  assert.deepEqual(
    listed.structuredContent.instances.map((p) => [p.instanceId, p.product, p.writable, p.revision]),
    [['a1', 'Arvelo', true, 1], ['c1', 'Cordane', true, 4]],
  );
  const onlyArvelo = await call('list_plugin_instances', { products: ['ARVELO'] });
  assert.deepEqual(onlyArvelo.structuredContent.instances.map((p) => p.instanceId), ['a1']);

  // Arvelo events: compact arrays by default, objects when canonical.
  const compact = await call('get_plugin_json', { instanceId: 'a1' });
  assert.equal(compact.isError, undefined);
  assert.deepEqual(Object.keys(compact.structuredContent), ['timings', 'instance', 'revision', 'contentRevision', 'json']);
  assert.deepEqual(Object.keys(compact.structuredContent.timings), TIMING_KEYS);
  assert.equal(compact.structuredContent.timings.bridgeRequests, 1);
  const canonical = await call('get_plugin_json', { instanceId: 'a1', format: 'canonical' });
  const compactLists = eventLists(compact.structuredContent.json);
  const canonicalLists = eventLists(canonical.structuredContent.json);
  assert.ok(canonicalLists.length > 0, 'the Arvelo document has events');
  assert.ok(canonicalLists.every((l) => l.every((e) => !Array.isArray(e))));
  assert.ok(compactLists.some((l) => l.some((e) => Array.isArray(e))));
  const badFormat = await call('get_plugin_json', { instanceId: 'a1', format: 'Compact' });
  assert.equal(badFormat.isError, true);
  assert.deepEqual(badFormat.content, [{ type: 'text', text: 'INVALID_FORMAT: format must be compact or canonical' }]);

  // A stale write: the plugin's refusal, then its recovery hint.
  const cordane = (await call('get_plugin_json', { instanceId: 'c1' })).structuredContent;
  const stale = await call('set_plugin_json', { instanceId: 'c1', expectedRevision: 3, json: cordane.json });
  assert.equal(stale.isError, true);
  assert.equal(stale.content.length, 2);
  assert.match(stale.content[0].text, /^REVISION_CONFLICT: /);
  assert.equal(stale.content[1].text, REVISION_HINT);

  // A patch at the revision just read is computed from the cache: no get_json.
  const patched = await call('patch_plugin_json', {
    instanceId: 'a1',
    expectedRevision: canonical.structuredContent.revision,
    replacements: [{ path: '/sections/0/name', value: 'Bridge' }],
  });
  assert.equal(patched.isError, undefined, patched.content[0].text);
  const out = patched.structuredContent;
  assert.equal(out.timings.snapshotCacheHits, 1);
  assert.equal(out.timings.bridgeRequests, 1);
  assert.equal(out.revision, canonical.structuredContent.revision + 1);
  assert.equal(out.summary.sections[0].name, 'Bridge');
  assert.equal(out.json, undefined);
  assert.equal(typeof out.changeId, 'string');

  // Two writes at once with the same revision: one applies, one conflicts.
  const doc = (await call('get_plugin_json', { instanceId: 'c1', format: 'canonical' })).structuredContent;
  const [first, second] = await Promise.all(
    ['One', 'Two'].map((name) => {
      const json = structuredClone(doc.json);
      json.sections[0].name = name;
      return call('set_plugin_json', { instanceId: 'c1', expectedRevision: doc.revision, json });
    }),
  );
  const outcomes = [first, second].map((r) => (r.isError ? r.content[0].text.split(':')[0] : 'ok')).sort();
  assert.deepEqual(outcomes, ['REVISION_CONFLICT', 'ok']);
  const winner = first.isError ? second : first;
  assert.equal(winner.structuredContent.revision, doc.revision + 1);
  const after = (await call('get_plugin_json', { instanceId: 'c1' })).structuredContent;
  assert.equal(after.revision, doc.revision + 1);
  assert.equal(after.json.sections[0].name, winner === first ? 'One' : 'Two');
});

test('validation failures, staged files, summaries, timings and the pairing warning', async (t) => {
  if (!FAKE_PLUGIN) return t.skip('TERVAK_FAKEPLUGIN_BIN is not set');
  const dir = appData(t);
  const env = serveEnv(dir);
  await startPlugins(t, env, ['--instance', 'Cordane:c1', '--instance', 'Pulvo:p1']);
  const { call } = await connect(t, env);

  const read = (await call('get_plugin_json', { instanceId: 'c1' })).structuredContent;
  const pulvo = (await call('get_plugin_json', { instanceId: 'p1' })).structuredContent;

  // A document that fails validation lists every path and message.
  const invalid = structuredClone(read.json);
  invalid.sections[0].bass_voicing = 'Loud';
  const dry = await call('validate_plugin_json', { product: 'Cordane', json: invalid });
  assert.equal(dry.structuredContent.valid, false);
  assert.ok(dry.structuredContent.errors.some((e) => e.path === 'cordane.sections[0].bass_voicing'));
  const refused = await call('set_plugin_json', { instanceId: 'c1', expectedRevision: read.revision, json: invalid });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^VALIDATION_FAILED: \[/);
  const problems = JSON.parse(refused.content[0].text.slice('VALIDATION_FAILED: '.length));
  assert.deepEqual(problems, dry.structuredContent.errors);
  assert.equal(refused.content[1].text, VALIDATION_HINT);

  // A staged file inside the staging folder, and one outside it.
  const contract = (await call('get_generation_contract', { products: ['Cordane'], omitCompositionProcess: true }))
    .structuredContent;
  const staging = contract.stagingDirectory;
  assert.equal(staging, join(dir, 'TERVAK', 'MCP', 'staging'));
  // Renamed on the Cordane side only, so the pair is out of step.
  const staged = structuredClone(read.json);
  const name = read.json.sections[0].name;
  staged.sections[0].name = 'Staged';
  writeFileSync(join(staging, 'song.json'), JSON.stringify(staged));
  writeFileSync(join(dir, 'outside.json'), JSON.stringify(staged));
  const outside = await call('set_plugin_json', { instanceId: 'c1', expectedRevision: read.revision, jsonPath: '../../../outside.json' });
  assert.equal(outside.isError, true);
  assert.deepEqual(outside.content, [{ type: 'text', text: `INVALID_STAGED_FILE: staged file must be inside ${staging}` }]);
  const fromFile = await call('set_plugin_json', { instanceId: 'c1', expectedRevision: read.revision, jsonPath: 'song.json' });
  assert.equal(fromFile.isError, undefined, fromFile.content[0].text);
  const written = fromFile.structuredContent;
  assert.deepEqual(Object.keys(written), [
    'timings', 'instanceId', 'revision', 'contentRevision', 'contentChanged', 'changeId', 'summary', 'pairingWarning',
  ]);
  assert.deepEqual(Object.keys(written.timings), TIMING_KEYS);
  assert.equal(written.revision, read.revision + 1);
  assert.equal(written.contentChanged, true);
  assert.equal(written.summary.sections.length, read.json.sections.length);
  assert.equal(written.summary.sections[0].name, 'Staged');
  assert.ok(written.summary.sections[0].bars > 0);
  assert.ok(written.timings.totalMs >= written.timings.bridgeRoundTripMs);
  assert.ok(written.timings.bridgeRoundTripSumMs >= written.timings.bridgeRoundTripMs);
  assert.equal(written.pairingWarning.status, 'outOfStep');
  assert.deepEqual(written.pairingWarning.sections[0], {
    index: 0,
    cordaneName: 'Staged',
    pulvoName: pulvo.json.sections[0].name,
    ...pickBars(written.pairingWarning.sections[0]),
  });

  // The name restored: in step again, no warning.
  const restored = await call('patch_plugin_json', {
    instanceId: 'c1',
    expectedRevision: written.revision,
    replacements: [{ path: '/sections/0/name', value: name }],
  });
  assert.equal(restored.isError, undefined, restored.content[0].text);
  assert.equal(restored.structuredContent.pairingWarning, undefined);

  // Doubling the first Section's bars on the Cordane side leaves Pulvo out of step.
  const progression = read.json.sections[0].progression;
  const patched = await call('patch_plugin_json', {
    instanceId: 'c1',
    expectedRevision: restored.structuredContent.revision,
    replacements: [{ path: '/sections/0/progression', value: `${progression} ${progression}` }],
    verbose: true,
  });
  assert.equal(patched.isError, undefined, patched.content[0].text);
  const warning = patched.structuredContent.pairingWarning;
  assert.equal(warning.status, 'outOfStep');
  assert.equal(warning.pairedProduct, 'Pulvo');
  assert.equal(warning.pairedInstanceId, 'p1');
  assert.equal(warning.pairedRevision, pulvo.revision);
  assert.match(warning.message, /^The write was applied, but Pulvo instance p1 is now out of step with it\./);
  assert.equal(warning.sections[0].index, 0);
  assert.equal(warning.sections[0].cordaneBars, 2 * warning.sections[0].pulvoBars);
  assert.ok(warning.issues.length > 0);
  // Verbose: the applied document instead of its summary.
  assert.equal(patched.structuredContent.summary, undefined);
  assert.equal(patched.structuredContent.json.sections[0].progression, `${progression} ${progression}`);
  // The write and the partner's cached snapshot: one request, two cache hits.
  assert.equal(patched.structuredContent.timings.bridgeRequests, 1);
  assert.equal(patched.structuredContent.timings.snapshotCacheHits, 2);
});
