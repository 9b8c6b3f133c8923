// `serve` started by a native package with an integration identity, driven
// by the official v1 SDK client: a receipt after each successful tool call,
// none after a failed one, and none without the identity.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { TERVAK_MCP, appData } from './helpers.mjs';

const NONCE = '00112233445566778899aabbccddeeff';
const PACKAGE_HASH = 'ab'.repeat(32);
const IDENTITY = ['--integration-id', 'openai-native', '--activation-nonce', NONCE, '--package-hash', PACKAGE_HASH];

// A machine of its own: home, configuration folder and application data in
// a temporary folder, and a PATH with nothing of the user's.
function machine(t) {
  const dir = appData(t);
  for (const sub of ['home', 'config', 'data', 'bin']) mkdirSync(join(dir, sub));
  const env = {
    HOME: join(dir, 'home'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    TERVAK_MCP_APP_DATA: join(dir, 'data'),
    PATH: join(dir, 'bin'),
  };
  return { env, receipt: join(dir, 'config', 'Tervak', 'MCP', 'integrations', 'activation', 'openai-native.json') };
}

async function connect(t, args, env) {
  const client = new Client({ name: 'e2e-activation', version: '1.0.0' }, { capabilities: {} });
  await client.connect(new StdioClientTransport({ command: TERVAK_MCP, args: ['serve', ...args], env, stderr: 'pipe' }));
  t.after(() => client.close());
  return client;
}

const contract = (client, args) => client.callTool({ name: 'get_generation_contract', arguments: args });

test('a successful call writes the receipt; a failed one does not', async (t) => {
  const { env, receipt } = machine(t);
  const client = await connect(t, IDENTITY, env);

  const failed = await contract(client, { products: ['nope'] });
  assert.equal(failed.isError, true);
  assert.equal(existsSync(receipt), false, 'no receipt after a failed call');

  const ok = await contract(client, { omitCompositionProcess: true });
  assert.notEqual(ok.isError, true);
  const written = JSON.parse(readFileSync(receipt, 'utf8'));
  assert.deepEqual(Object.keys(written), [
    'format', 'version', 'integrationId', 'activationNonce', 'runtimeVersion', 'executableHash', 'packageHash', 'observedAt',
  ]);
  assert.equal(written.format, 'tervak-native-activation');
  assert.equal(written.version, 1);
  assert.equal(written.integrationId, 'openai-native');
  assert.equal(written.activationNonce, NONCE);
  assert.equal(written.packageHash, PACKAGE_HASH);
  assert.equal(written.runtimeVersion, '1.0.11');
  assert.equal(written.executableHash, createHash('sha256').update(readFileSync(TERVAK_MCP)).digest('hex'));
  assert.match(written.observedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$/);
  assert.equal(statSync(receipt).mode & 0o777, 0o600);
  assert.ok(readFileSync(receipt, 'utf8').endsWith('}\n'));

  // Every later success writes it again.
  const first = written.observedAt;
  await new Promise((r) => setTimeout(r, 5));
  await contract(client, {});
  assert.notEqual(JSON.parse(readFileSync(receipt, 'utf8')).observedAt, first);
});

test('without an identity nothing is recorded', async (t) => {
  const { env, receipt } = machine(t);
  const client = await connect(t, [], env);
  const ok = await contract(client, {});
  assert.notEqual(ok.isError, true);
  assert.equal(existsSync(join(receipt, '..')), false);
});

test('an integration id that is not a native one fails the call and writes nothing', async (t) => {
  const { env, receipt } = machine(t);
  const client = await connect(t, ['--integration-id', '../escape', '--activation-nonce', NONCE, '--package-hash', PACKAGE_HASH], env);
  await assert.rejects(contract(client, {}), /record native activation: unknown native integration "\.\.\/escape"/);
  assert.equal(existsSync(join(receipt, '..', '..')), false);
});
