// The Project Library tools through `serve`, with both official clients and
// fake live plugins beside it: create, list and get; a live instance saved
// into a project; update, replacement and delete, each confirmed through
// the form and each refused when the person declines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as LegacyTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { Client as ModernClient } from '@modelcontextprotocol/client';
import { StdioClientTransport as ModernTransport } from '@modelcontextprotocol/client/stdio';
import { FAKE_PLUGIN, TERVAK_MCP, appData, serveEnv, startPlugins } from './helpers.mjs';

const DECLINED = 'human confirmation was declined or invalid; no change was made';
const PROJECT_TOOLS = [
  'list_projects',
  'get_project',
  'create_project',
  'update_project',
  'save_plugin_to_project',
  'delete_project',
];

// A client of either era whose elicitation answer is whatever
// `person.answer` holds; every form it is shown is kept in `person.asked`.
async function connect(t, era, env) {
  const person = { answer: { action: 'decline' }, asked: [] };
  const onElicit = async (request) => {
    person.asked.push(request.params.message);
    return person.answer;
  };
  let client;
  if (era === 'legacy') {
    client = new LegacyClient({ name: 'e2e-library', version: '1.0.0' }, { capabilities: { elicitation: {} } });
    client.setRequestHandler(ElicitRequestSchema, onElicit);
    await client.connect(new LegacyTransport({ command: TERVAK_MCP, args: ['serve'], env, stderr: 'pipe' }));
  } else {
    client = new ModernClient(
      { name: 'e2e-library', version: '1.0.0' },
      { capabilities: { elicitation: { form: {} } }, versionNegotiation: { mode: { pin: '2026-07-28' } } },
    );
    client.setRequestHandler('elicitation/create', onElicit);
    await client.connect(new ModernTransport({ command: TERVAK_MCP, args: ['serve'], env, stderr: 'pipe' }));
  }
  t.after(() => client.close());
  const call = (name, args) => client.callTool({ name, arguments: args });
  return { client, call, person };
}

const ACCEPT = { action: 'accept', content: { confirm: true } };

for (const era of ['legacy', '2026-07-28']) {
  test(`${era} client: the Project Library from create to delete`, async (t) => {
    if (!FAKE_PLUGIN) return t.skip('TERVAK_FAKEPLUGIN_BIN is not set');
    const dir = appData(t);
    const env = serveEnv(dir);
    await startPlugins(t, env, ['--instance', 'Cordane:c1', '--instance', 'Pulvo:p1', '--read-only', 'sync follower']);
    const { client, call, person } = await connect(t, era, env);

    const tools = (await client.listTools()).tools.map((x) => x.name);
    const at = tools.indexOf('list_projects');
    assert.equal(tools[at - 1], 'undo_last_change');
    assert.deepEqual(tools.slice(at, at + 6), PROJECT_TOOLS);

    // Create from the live document, then list and get it back.
    const live = (await call('get_plugin_json', { instanceId: 'c1', format: 'canonical' })).structuredContent.json;
    const created = await call('create_project', { product: 'cordane', name: ' Night Song ', json: live });
    assert.equal(created.isError, undefined, JSON.stringify(created.content));
    const made = created.structuredContent;
    assert.deepEqual(Object.keys(made), [
      'format', 'version', 'projectId', 'plugin', 'name', 'description', 'savedAt', 'revision', 'summary',
    ]);
    assert.equal(made.name, 'Night Song');
    const file = join(dir, 'TERVAK', 'Cordane', 'projects', `${made.projectId}.json`);
    const digest = () => createHash('sha256').update(readFileSync(file)).digest('hex');
    assert.equal(digest(), made.revision);

    const listed = (await call('list_projects', {})).structuredContent.projects;
    assert.deepEqual(listed.map((p) => [p.plugin, p.name, p.revision]), [['Cordane', 'Night Song', made.revision]]);
    const got = (await call('get_project', { product: 'Cordane', projectId: made.projectId })).structuredContent;
    assert.deepEqual(got.json, live);
    assert.equal(got.revision, made.revision);

    // A read-only live instance saved as a new project, with no form.
    const saved = await call('save_plugin_to_project', { instanceId: 'p1', name: 'Groove', verbose: true });
    assert.equal(saved.isError, undefined, JSON.stringify(saved.content));
    assert.equal(saved.structuredContent.plugin, 'Pulvo');
    assert.ok(saved.structuredContent.json.sections);
    assert.equal(person.asked.length, 0);

    // Update: declined changes nothing; accepted replaces the file.
    const changed = structuredClone(live);
    changed.sections[0].name = 'Changed';
    const update = { product: 'Cordane', projectId: made.projectId, expectedRevision: made.revision, json: changed };
    person.answer = { action: 'decline' };
    const declined = await call('update_project', update);
    assert.equal(declined.isError, true);
    assert.equal(declined.content[0].text, DECLINED);
    assert.match(person.asked[0], new RegExp(`^Replace saved Cordane project "${made.projectId}"\\?\\nApproval digest: [0-9a-f]{64}\\n`));
    assert.equal(digest(), made.revision);

    person.answer = ACCEPT;
    const updated = await call('update_project', update);
    assert.equal(updated.isError, undefined, JSON.stringify(updated.content));
    assert.equal(updated.structuredContent.summary.sections[0].name, 'Changed');
    assert.equal(digest(), updated.structuredContent.revision);

    // The live instance replaces the saved project, under the same form.
    const replace = { instanceId: 'c1', projectId: made.projectId, expectedRevision: updated.structuredContent.revision };
    person.answer = { action: 'cancel' };
    const kept = await call('save_plugin_to_project', replace);
    assert.equal(kept.isError, true);
    assert.equal(kept.content[0].text, DECLINED);
    assert.match(person.asked.at(-1), /with the live instance\?\n/);
    assert.equal(digest(), updated.structuredContent.revision);
    person.answer = ACCEPT;
    const replaced = await call('save_plugin_to_project', replace);
    assert.equal(replaced.isError, undefined, JSON.stringify(replaced.content));
    const back = (await call('get_project', { product: 'Cordane', projectId: made.projectId })).structuredContent;
    assert.deepEqual(back.json, live);

    // Delete: declined keeps the file; accepted removes it.
    const del = { product: 'Cordane', projectId: made.projectId.toUpperCase(), expectedRevision: back.revision };
    person.answer = { action: 'decline' };
    const stays = await call('delete_project', del);
    assert.equal(stays.content[0].text, DECLINED);
    assert.ok(existsSync(file));
    person.answer = ACCEPT;
    const deleted = await call('delete_project', del);
    assert.deepEqual(deleted.structuredContent, { projectId: made.projectId.toUpperCase(), deleted: true });
    assert.equal(existsSync(file), false);
    assert.equal(person.asked.length, 6);
    assert.deepEqual((await call('list_projects', { products: ['Cordane'] })).structuredContent.projects, []);
  });
}
