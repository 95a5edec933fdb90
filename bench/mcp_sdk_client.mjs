// The reference for mcp_bench: the official TypeScript SDK client (pinned in
// tests/peers) calling the same server the same way. Prints one JSON line:
// connect-plus-handshake times, echo latencies and large-echo times, in ms.
import { createRequire } from 'node:module'
import { join } from 'node:path'

const [server, calls, bigSize, connects, bigCalls] = process.argv.slice(2)
const require = createRequire(join(process.env.TOLVAR_PEERS_DIR, 'package.json'))
const { Client } = require('@modelcontextprotocol/sdk/client/index.js')
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js')

const now = () => Number(process.hrtime.bigint()) / 1e6
async function connect() {
  const client = new Client({ name: 'bench', version: '1.0.0' })
  await client.connect(new StdioClientTransport({ command: server, args: [], env: { PATH: process.env.PATH } }))
  return client
}

const connectMs = []
for (let i = 0; i < Number(connects); i++) {
  const t = now()
  const c = await connect()
  connectMs.push(now() - t)
  await c.close()
}
const client = await connect()
for (let i = 0; i < 50; i++) await client.callTool({ name: 'echo', arguments: { message: 'warm' } })
const echoMs = []
for (let i = 0; i < Number(calls); i++) {
  const t = now()
  await client.callTool({ name: 'echo', arguments: { message: `call ${i}` } })
  echoMs.push(now() - t)
}
const big = 'x'.repeat(Number(bigSize))
const bigMs = []
for (let i = 0; i < Number(bigCalls); i++) {
  const t = now()
  const r = await client.callTool({ name: 'echo', arguments: { message: big } })
  bigMs.push(now() - t)
  if (!r.content[0].text.endsWith('x')) throw new Error('short answer')
}
await client.close()
console.log(JSON.stringify({ connect: connectMs, echo: echoMs, big: bigMs }))
