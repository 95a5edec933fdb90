// The reference for mcp_bench: the official TypeScript SDK client (pinned in
// tests/peers) calling the same server the same way. It stays up and takes
// one command per line on stdin, so the benchmark can alternate it with our
// client round by round; each command answers with one JSON line of times
// in ms:
//   connect N        connect-plus-handshake N times (each closed again)
//   echo N           N echo calls on the open session
//   big N SIZE       N echo calls of a SIZE-byte message
//   quit
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

const [server] = process.argv.slice(2)
const require = createRequire(join(process.env.TOLVAR_PEERS_DIR, 'package.json'))
const { Client } = require('@modelcontextprotocol/sdk/client/index.js')
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js')

const now = () => Number(process.hrtime.bigint()) / 1e6
async function connect() {
  const client = new Client({ name: 'bench', version: '1.0.0' })
  await client.connect(new StdioClientTransport({ command: server, args: [], env: { PATH: process.env.PATH } }))
  return client
}

const client = await connect()
for (let i = 0; i < 50; i++) await client.callTool({ name: 'echo', arguments: { message: 'warm' } })
let seq = 0
console.log(JSON.stringify({ ready: true }))

for await (const line of createInterface({ input: process.stdin })) {
  const [what, n, size] = line.trim().split(/\s+/)
  const ms = []
  if (what === 'quit') break
  if (what === 'connect') {
    for (let i = 0; i < Number(n); i++) {
      const t = now()
      const c = await connect()
      ms.push(now() - t)
      await c.close()
    }
  } else if (what === 'echo') {
    for (let i = 0; i < Number(n); i++) {
      const t = now()
      await client.callTool({ name: 'echo', arguments: { message: `call ${++seq}` } })
      ms.push(now() - t)
    }
  } else if (what === 'big') {
    const big = 'x'.repeat(Number(size))
    for (let i = 0; i < Number(n); i++) {
      const t = now()
      const r = await client.callTool({ name: 'echo', arguments: { message: big } })
      ms.push(now() - t)
      if (!r.content[0].text.endsWith('x')) throw new Error('short answer')
    }
  } else {
    throw new Error(`unknown command: ${line}`)
  }
  console.log(JSON.stringify(ms))
}
await client.close()
