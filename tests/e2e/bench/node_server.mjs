// A minimal MCP server on the official TypeScript SDK, the yardstick of the
// MCP benchmark: `node node_server.mjs N` registers N tools, the first of
// them `echo` with one text argument, and serves them over stdio.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { z } from 'zod';

const count = Math.max(1, Number(process.argv[2] ?? 26));
const server = new McpServer({ name: 'node-bench-server', version: '1.0.0' });
server.registerTool(
  'echo',
  {
    title: 'Echo',
    description: 'Echo the text back.',
    inputSchema: { text: z.string().describe('text to echo back') },
    outputSchema: { text: z.string() },
    annotations: { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false },
  },
  async ({ text }) => ({ content: [{ type: 'text', text: JSON.stringify({ text }) }], structuredContent: { text } }),
);
for (let i = 1; i < count; i++) {
  server.registerTool(
    `tool_${i}`,
    { title: `Tool ${i}`, description: 'A trivial tool.', inputSchema: {} },
    async () => ({ content: [{ type: 'text', text: '{}' }], structuredContent: {} }),
  );
}
await server.connect(new StdioServerTransport());
