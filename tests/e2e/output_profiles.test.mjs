// The Pulvo output-profile tools through `serve`, driven by the v1 SDK
// client that answers confirmation forms, against two fake Pulvo instances
// running as their own process: the catalogue order, creating and
// activating a profile on both, and deleting it while both use it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { FAKE_PLUGIN, TERVAK_MCP, appData, serveEnv, startPlugins } from './helpers.mjs';

// Every tool of the catalogue, in its order.
const CATALOGUE = [
  'get_generation_contract',
  'list_plugin_instances',
  'get_plugin_json',
  'validate_plugin_json',
  'set_plugin_json',
  'get_plugin_pair_json',
  'validate_json_pair',
  'set_plugin_pair_json',
  'get_transaction_status',
  'abort_transaction',
  'undo_last_change',
  'list_projects',
  'get_project',
  'create_project',
  'update_project',
  'save_plugin_to_project',
  'delete_project',
  'list_pulvo_output_profiles',
  'get_pulvo_output_profile',
  'validate_pulvo_output_profile',
  'create_pulvo_output_profile',
  'update_pulvo_output_profile',
  'delete_pulvo_output_profile',
  'set_pulvo_active_output_profile',
  'patch_plugin_json',
  'patch_plugin_pair_json',
];

const REPLACEMENT_HINT =
  'Recovery: Choose an existing profile from list_pulvo_output_profiles and retry deletion ' +
  'with replacementProfileId.';

function lane(note, name) {
  return { notes: [note, note + 1], labels: [`${name} 1`, ` ${name} 2 `], default_index: 0, channel: 10 };
}

const CLUB_KIT = {
  name: 'Club Kit',
  vendor: 'Tervak',
  description: 'house kit',
  instruments: {
    BD: lane(36, 'Kick'),
    SN: lane(38, 'Snare'),
    D1: lane(45, 'Tom'),
    D2: lane(45, 'Tom'),
    CH: lane(42, 'Hat'),
    OH: lane(46, 'Open'),
  },
};

async function connect(t, env, asked) {
  const client = new Client({ name: 'e2e-profiles', version: '1.0.0' }, { capabilities: { elicitation: {} } });
  client.setRequestHandler(ElicitRequestSchema, async (request) => {
    asked.push(request.params.message.split('\n')[0]);
    return { action: 'accept', content: { confirm: true } };
  });
  await client.connect(new StdioClientTransport({ command: TERVAK_MCP, args: ['serve'], env, stderr: 'pipe' }));
  t.after(() => client.close());
  const call = (name, args) => client.callTool({ name, arguments: args });
  return { client, call };
}

test('serve lists the output-profile tools in catalogue order', async (t) => {
  const env = serveEnv(appData(t));
  const { client } = await connect(t, env, []);
  const listed = (await client.listTools()).tools;
  const names = listed.map((x) => x.name);
  assert.deepEqual(names, CATALOGUE.filter((n) => names.includes(n)));
  for (const n of CATALOGUE.slice(17, 24)) assert.ok(names.includes(n), n);
  const create = listed.find((x) => x.name === 'create_pulvo_output_profile');
  assert.equal(create.title, 'Create a Pulvo output profile');
  assert.deepEqual(create.annotations, {
    readOnlyHint: false,
    destructiveHint: false,
    idempotentHint: false,
    openWorldHint: false,
  });
  const lanes = create.inputSchema.properties.profile.properties.instruments;
  assert.equal(lanes.additionalProperties.properties.channel.description,
    'shared MIDI channel from 1 to 16 for every variant of this lane');
  assert.deepEqual(create.inputSchema.required, ['profile']);
});

test('a profile created and activated on two instances is deleted with a replacement', async (t) => {
  if (!FAKE_PLUGIN) return t.skip('TERVAK_FAKEPLUGIN_BIN is not set');
  const env = serveEnv(appData(t));
  await startPlugins(t, env, ['--instance', 'Pulvo:pulvo-a', '--instance', 'Pulvo:pulvo-b']);
  const asked = [];
  const { call } = await connect(t, env, asked);

  for (const id of ['pulvo-a', 'pulvo-b']) {
    const created = await call('create_pulvo_output_profile', { pulvoInstanceId: id, profile: CLUB_KIT, activate: true });
    assert.equal(created.isError, undefined, created.content[0].text);
    assert.equal(created.structuredContent.instanceId, id);
    assert.equal(created.structuredContent.activeProfileId, 'custom_club_kit');
    assert.equal(created.structuredContent.profile.isActive, true);
    // The plugin received the trimmed labels.
    assert.deepEqual(created.structuredContent.profile.profile.instruments.BD.labels, ['Kick 1', 'Kick 2']);
  }
  assert.deepEqual(asked, [
    'Create and immediately activate this Pulvo MIDI output profile?',
    'Create and immediately activate this Pulvo MIDI output profile?',
  ]);

  const listed = await call('list_pulvo_output_profiles', { pulvoInstanceId: 'pulvo-a' });
  assert.equal(listed.structuredContent.activeProfileId, 'custom_club_kit');
  const revision = listed.structuredContent.profiles.find((p) => p.profileId === 'custom_club_kit').revision;

  // In use on both and no replacement: refused before anyone is asked.
  const refused = await call('delete_pulvo_output_profile', {
    pulvoInstanceId: 'pulvo-a', profileId: 'custom_club_kit', expectedRevision: revision,
  });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^OUTPUT_PROFILE_REPLACEMENT_REQUIRED: the output profile is active in one or more live Pulvo instances; provide replacementProfileId before deleting it; candidates=\[/);
  assert.equal(refused.content[1].text, REPLACEMENT_HINT);
  assert.equal(asked.length, 2);

  const deleted = await call('delete_pulvo_output_profile', {
    pulvoInstanceId: 'pulvo-a',
    profileId: 'custom_club_kit',
    expectedRevision: revision.toUpperCase(),
    replacementProfileId: 'factory_acoustic',
  });
  assert.equal(deleted.isError, undefined, deleted.content[0].text);
  assert.equal(asked[2], 'Delete Pulvo output profile "custom_club_kit", replace it with "factory_acoustic" where active, and affect 2 live instance(s)?');
  assert.deepEqual(deleted.structuredContent, {
    instanceId: 'pulvo-a',
    activeProfileId: 'factory_acoustic',
    profileId: 'custom_club_kit',
    deleted: true,
    contentChanged: false,
    affectedInstanceIds: ['pulvo-a', 'pulvo-b'],
  });

  const a = await call('list_pulvo_output_profiles', { pulvoInstanceId: 'pulvo-a' });
  assert.equal(a.structuredContent.activeProfileId, 'factory_acoustic');
  assert.ok(!a.structuredContent.profiles.some((p) => p.profileId === 'custom_club_kit'));
  const b = await call('list_pulvo_output_profiles', { pulvoInstanceId: 'pulvo-b' });
  assert.equal(b.structuredContent.activeProfileId, 'factory_acoustic');
  assert.ok(b.structuredContent.profiles.some((p) => p.profileId === 'custom_club_kit'));
});
