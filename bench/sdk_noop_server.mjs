// The TypeScript SDK side of bench/startup_bench: the least server the
// official SDK makes, one tool `noop` without arguments, over stdio. The SDK
// comes from the npm packages of tests/e2e (`make e2e-deps`).
const sdk = new URL('../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/server/', import.meta.url);
const { McpServer } = await import(new URL('mcp.js', sdk));
const { StdioServerTransport } = await import(new URL('stdio.js', sdk));

const server = new McpServer({ name: 'sdk-noop', version: '1.0.0' });
server.registerTool('noop', { description: 'Does nothing.' }, async () => ({
  content: [{ type: 'text', text: '{}' }],
}));
await server.connect(new StdioServerTransport());
